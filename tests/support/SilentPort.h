#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port on loopback where no broker answers: bound only, every
// connection is refused; listening, a connection is taken but nothing is
// ever answered, so the client's attempt stays in flight.
class SilentPort {
public:
    explicit SilentPort(bool listening);
    ~SilentPort();
    SilentPort(SilentPort const&) = delete;
    SilentPort& operator=(SilentPort const&) = delete;

    std::string url() const { return "127.0.0.1:" + std::to_string(number); }

    // Waits (bounded) until a client has connected and sent its first bytes.
    bool waitRequest(int timeoutMs);

private:
    int const fd;
    int accepted = -1;
    uint16_t number = 0;
};

} // namespace testsupport
