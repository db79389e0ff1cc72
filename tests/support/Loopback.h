#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

// 127.0.0.1 at the port (0: a free one, at bind).
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace testsupport
