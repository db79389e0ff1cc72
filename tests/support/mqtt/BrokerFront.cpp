/*
 * Sits between the client and a broker on its own loopback port: one thread accepts, and one
 * thread per connection reads the CONNECT until its protocol level is known. MQTT 5 is refused
 * when no CONNACK properties were given; otherwise the CONNECT goes to the broker, an MQTT 5
 * CONNACK comes back with the given properties appended, and bytes are then relayed both ways.
 * Every thread waits at most 50 ms at a time and rechecks stopping, so the destructor's joins end
 * soon.
 */
#include "support/mqtt/BrokerFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "support/Loopback.h"

namespace mqtttest {

using testsupport::loopback;

namespace {

// Each wait of the threads is this long, so they see a stop soon.
constexpr int PollMs = 50;

// False on a time-out as well as on no data, so callers loop back and check stopping.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, PollMs) > 0;
}

bool sendAll(int fd, char const* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE.
        ssize_t const sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// The protocol level of a CONNECT packet once enough of it is at hand: -1
// while more is needed. Fixed header (type, remaining length of one to four
// bytes), then the protocol name "MQTT" with its length, then the level.
int protocolLevel(std::string const& packet) {
    // at ends on the last remaining-length byte. Example: with a one-byte length, at is 1, and the
    // level is at index 1 + 1 + 6 = 8, after the two-byte name length and the four name bytes.
    size_t at = 1;
    while (at < packet.size() && at < 5 && (static_cast<unsigned char>(packet[at]) & 0x80) != 0) {
        ++at;
    }
    size_t const level = at + 1 + 6;
    return level < packet.size() ? static_cast<unsigned char>(packet[level]) : -1;
}

} // namespace

BrokerFront::BrokerFront(uint16_t upstream) : BrokerFront(upstream, "") {}

BrokerFront::BrokerFront(uint16_t upstream, std::string connackProperties)
    : brokerPort(upstream), addedProperties(std::move(connackProperties)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener, 16) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // port stays 0 when any setup step fails; the acceptor still starts.
        port = ntohs(address.sin_port);
    }
    acceptor = std::thread([this] { acceptLoop(); });
}

BrokerFront::~BrokerFront() {
    stopping = true;
    // The acceptor is joined first, so no connection thread is added while the vector is walked.
    acceptor.join();
    for (auto& connection : connections) {
        connection.join();
    }
    close(listener);
}

std::string BrokerFront::url() const {
    return "127.0.0.1:" + std::to_string(port);
}

void BrokerFront::acceptLoop() {
    while (!stopping) {
        if (!readable(listener)) {
            continue;
        }
        int const client = accept(listener, nullptr, nullptr);
        if (client >= 0) {
            connections.emplace_back([this, client] { serve(client); });
        }
    }
}

void BrokerFront::serve(int client) {
    std::string connect;
    char buffer[512];
    // Ends once the level is known, or on stop.
    while (!stopping && protocolLevel(connect) < 0) {
        if (!readable(client)) {
            continue;
        }
        ssize_t const got = recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            close(client);
            return;
        }
        connect.append(buffer, static_cast<size_t>(got));
    }
    bool const mqtt5 = protocolLevel(connect) == 5;
    if (mqtt5 && addedProperties.empty()) {
        // Unacceptable protocol level, in MQTT 3.1.1's form.
        char const refusal[] = {0x20, 0x02, 0x00, 0x01};
        sendAll(client, refusal, sizeof(refusal));
        ++refusedCount;
        close(client);
        return;
    }
    // MQTT 3.1.1 traffic passes unchanged; for MQTT 5 the relay starts only after the CONNACK is
    // rewritten.
    int const broker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(brokerPort);
    if (broker >= 0 &&
        ::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        sendAll(broker, connect.data(), connect.size()) &&
        (!mqtt5 || passConnack(client, broker))) {
        relay(client, broker);
    }
    close(broker);
    close(client);
}

bool BrokerFront::passConnack(int client, int broker) const {
    // Type, remaining length, flags, reason code, properties length, all of
    // one byte each in a CONNACK this small, then the properties.
    std::string packet;
    char buffer[512];
    // Reads until the whole CONNACK is in, as told by its one-byte remaining length.
    while (!stopping && (packet.size() < 2 || packet.size() < 2u + uint8_t(packet[1]))) {
        if (!readable(broker)) {
            continue;
        }
        ssize_t const got = recv(broker, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        packet.append(buffer, static_cast<size_t>(got));
    }
    // A remaining length or property length needing more than one byte is not handled here and
    // ends the connection.
    if (packet.size() < 5 || (uint8_t(packet[1]) & 0x80) != 0 || (uint8_t(packet[4]) & 0x80) != 0) {
        return false;
    }
    size_t const end = 2u + uint8_t(packet[1]);
    // Bytes that came after the CONNACK in the same reads are sent on after it.
    std::string rest = packet.substr(end);
    std::string const properties = packet.substr(5, end - 5) + addedProperties;
    // The new remaining length counts flags, reason code and the property length byte. Example: a
    // CONNACK of remaining length 3 with no properties plus 4 added bytes becomes remaining length
    // 7 with property length 4.
    std::string rewritten = {packet[0], static_cast<char>(3 + properties.size()), packet[2],
                             packet[3], static_cast<char>(properties.size())};
    rewritten += properties + rest;
    return sendAll(client, rewritten.data(), rewritten.size());
}

void BrokerFront::relay(int client, int broker) const {
    char buffer[4096];
    while (!stopping) {
        pollfd entries[] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
        if (poll(entries, 2, PollMs) <= 0) {
            continue;
        }
        for (int side = 0; side < 2; ++side) {
            // Hang-up and error are read too, so recv returns 0 or -1 and the relay ends; serve
            // then closes both sockets.
            if ((entries[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t const got = recv(entries[side].fd, buffer, sizeof(buffer), 0);
            if (got <= 0 || !sendAll(entries[1 - side].fd, buffer, static_cast<size_t>(got))) {
                return;
            }
        }
    }
}

} // namespace mqtttest
