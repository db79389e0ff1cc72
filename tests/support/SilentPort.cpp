/*
 * Binds a socket to a kernel-chosen loopback port and, when listening, queues connections without
 * accepting them. waitRequest accepts one connection and waits for its first bytes without ever
 * answering; the accepted socket is held open until destruction.
 */
#include "support/SilentPort.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "support/Loopback.h"

namespace testsupport {

SilentPort::SilentPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    auto* const raw = reinterpret_cast<sockaddr*>(&address);
    // Failures are reported to the test, but construction goes on.
    EXPECT_EQ(::bind(fd, raw, length), 0);
    EXPECT_EQ(::getsockname(fd, raw, &length), 0);
    number = ntohs(address.sin_port);
    if (listening) {
        // Room for a client's retries, none of them ever accepted.
        EXPECT_EQ(::listen(fd, 4), 0);
    }
}

SilentPort::~SilentPort() {
    for (int open : {accepted, fd}) {
        if (open >= 0) {
            ::close(open);
        }
    }
}

bool SilentPort::waitRequest(int timeoutMs) {
    pollfd listener{fd, POLLIN, 0};
    if (::poll(&listener, 1, timeoutMs) != 1) {
        return false;
    }
    accepted = ::accept(fd, nullptr, nullptr);
    pollfd request{accepted, POLLIN, 0};
    std::array<char, 256> bytes{};
    // recv returning 0 would mean the client closed before sending, which counts as no request.
    return accepted >= 0 && ::poll(&request, 1, timeoutMs) == 1 &&
           ::recv(accepted, bytes.data(), bytes.size(), 0) > 0;
}

} // namespace testsupport
