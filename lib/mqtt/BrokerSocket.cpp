#include "mqtt/BrokerSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/CheckedLock.h"

namespace {

// The broker's end of a connection, as a url names it.
struct Peer {
    std::string host; // without the brackets of an IPv6 address
    int port = 0;
};

// "scheme://host:port/path"; without a port, MQTT's own for the scheme.
bool peerOf(std::string const& url, Peer& peer) {
    size_t const schemeEnd = url.find("://");
    std::string const scheme = schemeEnd == std::string::npos ? "tcp" : url.substr(0, schemeEnd);
    std::string rest = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('/'));
    size_t portStart = std::string::npos;
    if (!rest.empty() && rest.front() == '[') {
        size_t const close = rest.find(']');
        if (close == std::string::npos) {
            return false;
        }
        peer.host = rest.substr(1, close - 1);
        portStart = rest.find(':', close);
    } else {
        portStart = rest.rfind(':');
        peer.host = rest.substr(0, portStart);
    }
    // Only a plain connection's packets can be read from its socket.
    if (scheme != "tcp" && scheme != "mqtt") {
        return false;
    }
    peer.port = 1883;
    if (portStart != std::string::npos) {
        char* end = nullptr;
        long const port = std::strtol(rest.c_str() + portStart + 1, &end, 10);
        if (*end != '\0' || port <= 0 || port > 65535) {
            return false;
        }
        peer.port = static_cast<int>(port);
    }
    return !peer.host.empty();
}

// Whether descriptor is a stream socket connected to peer; a host that is no
// numeric address matches any.
bool connectedTo(int descriptor, Peer const& peer) {
    struct stat status {};
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) {
        return false;
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    bool const isV4 = inet_pton(AF_INET, peer.host.c_str(), &v4) == 1;
    bool const isV6 = inet_pton(AF_INET6, peer.host.c_str(), &v6) == 1;
    bool const named = !isV4 && !isV6;
    if (address.ss_family == AF_INET) {
        auto const& in = reinterpret_cast<sockaddr_in const&>(address);
        return ntohs(in.sin_port) == peer.port &&
               (named || (isV4 && std::memcmp(&in.sin_addr, &v4, sizeof v4) == 0));
    }
    if (address.ss_family == AF_INET6) {
        auto const& in = reinterpret_cast<sockaddr_in6 const&>(address);
        return ntohs(in.sin6_port) == peer.port &&
               (named || (isV6 && std::memcmp(&in.sin6_addr, &v6, sizeof v6) == 0));
    }
    return false;
}

// The process's descriptors connected to peer.
std::vector<int> socketsTo(Peer const& peer) {
    std::vector<int> found;
    DIR* const directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return found;
    }
    while (dirent const* entry = readdir(directory)) {
        char* end = nullptr;
        long const descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == dirfd(directory)) {
            continue;
        }
        if (connectedTo(static_cast<int>(descriptor), peer)) {
            found.push_back(static_cast<int>(descriptor));
        }
    }
    closedir(directory);
    return found;
}

// The MQTT packets at the head of the unread bytes of descriptor, peeked at
// without taking them: how many bytes wait from the first PUBLISH on. Past
// what one look takes, or in a header cut short, the rest counts as a
// message. The look is short, since it runs after every request: it spans
// 16 acknowledgements, and copying from many small packets costs.
long messageBytes(int descriptor, long unread) {
    constexpr uint8_t Publish = 3;
    std::array<uint8_t, 64> head{};
    ssize_t const seen =
        recv(descriptor, head.data(), std::min(head.size(), static_cast<size_t>(unread)),
             MSG_PEEK | MSG_DONTWAIT);
    if (seen <= 0) {
        return 0;
    }
    size_t at = 0;
    while (at < static_cast<size_t>(seen)) {
        if (head[at] >> 4 == Publish) {
            return unread - static_cast<long>(at);
        }
        // The remaining length: 1 to 4 bytes of 7 bits each, lowest first.
        size_t length = 0;
        size_t next = at + 1;
        for (unsigned shift = 0;; shift += 7, ++next) {
            if (next >= static_cast<size_t>(seen) || shift > 21) {
                return unread - static_cast<long>(at);
            }
            length |= static_cast<size_t>(head[next] & 0x7F) << shift;
            if ((head[next] & 0x80) == 0) {
                break;
            }
        }
        at = next + 1 + length;
    }
    return at >= static_cast<size_t>(unread) ? 0 : unread - static_cast<long>(at);
}

// The inode of descriptor's file; 0 when it has none.
unsigned long inodeOf(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

} // namespace

void BrokerSocket::connecting(std::string const& url) {
    forget();
    Peer peer;
    std::set<unsigned long> before;
    if (peerOf(url, peer)) {
        for (int const socket : socketsTo(peer)) {
            before.insert(inodeOf(socket));
        }
    }
    CheckedLock lock(mutex);
    others = std::move(before);
}

bool BrokerSocket::find(std::string const& url) {
    forget();
    Peer peer;
    if (!peerOf(url, peer)) {
        return false;
    }
    std::vector<int> const sockets = socketsTo(peer);
    CheckedLock lock(mutex);
    int made = -1;
    for (int const socket : sockets) {
        if (others.count(inodeOf(socket)) != 0) {
            continue;
        }
        if (made >= 0) {
            return false;
        }
        made = socket;
    }
    if (made < 0) {
        return false;
    }
    descriptor = made;
    inode = inodeOf(descriptor);
    return true;
}

void BrokerSocket::forget() {
    CheckedLock lock(mutex);
    descriptor = -1;
    inode = 0;
}

long BrokerSocket::unreadMessageBytes() const {
    CheckedLock lock(mutex);
    int unread = 0;
    if (descriptor < 0 || ioctl(descriptor, FIONREAD, &unread) != 0) {
        return -1;
    }
    long const waiting = unread > 0 ? messageBytes(descriptor, unread) : 0;
    // Checked after the look: the descriptor may have been closed and taken
    // by another file since it was found.
    return inodeOf(descriptor) == inode ? waiting : -1;
}
