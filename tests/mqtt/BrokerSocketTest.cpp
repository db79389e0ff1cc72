#include "mqtt/BrokerSocket.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "support/Loopback.h"

namespace {

// A listening socket on loopback standing for the broker, and connections
// to it standing for the MQTT library's.
class FakeBroker {
public:
    FakeBroker() {
        sockaddr_in address = testsupport::loopback(0);
        socklen_t size = sizeof address;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    ~FakeBroker() { close(listener); }
    FakeBroker(FakeBroker const&) = delete;
    FakeBroker& operator=(FakeBroker const&) = delete;

    // A client's end of a new connection; the broker's end in accepted.
    int connectClient(int& accepted) const {
        int const client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = testsupport::loopback(port);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        accepted = accept(listener, nullptr, nullptr);
        return client;
    }
    std::string url(char const* host = "127.0.0.1") const {
        return std::string("tcp://") + host + ":" + std::to_string(port);
    }

    int listener = -1;
    uint16_t port = 0;
};

// Sends packets from the broker's end, and waits, bounded, until the
// client's end has `unread` bytes unread.
bool arrive(int accepted, int client, std::string const& packets, int unread) {
    if (send(accepted, packets.data(), packets.size(), 0) != static_cast<ssize_t>(packets.size())) {
        return false;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ioctl(client, FIONREAD, &seen) == 0 && seen == unread) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The messages the broker sent and the library has not read yet are
// counted from the first on; its acknowledgements and pings ahead of them
// are not; a header cut short counts as a message coming. The socket is
// found by the url's address and port, a name matching by the port alone,
// and only where its packets can be read.
TEST(BrokerSocket, TheOneConnectionToTheBrokerIsFoundAndItsUnreadBytesCounted) {
    FakeBroker broker;
    int accepted = -1;
    int const client = broker.connectClient(accepted);
    struct Case {
        std::string url;
        bool found;
    };
    std::string const port = std::to_string(broker.port);
    Case const cases[] = {
        {broker.url(), true},
        {broker.url("localhost"), true},
        {"127.0.0.1:" + port, true},
        {"mqtt://127.0.0.1:" + port + "/path", true},
        {broker.url("127.0.0.2"), false},
        {"tcp://[::1]:" + port, false},
        {"tcp://127.0.0.1:" + std::to_string(broker.port + 1), false},
        {"tcp://127.0.0.1:port", false},
        {"tcp://127.0.0.1", false},
        {"ssl://127.0.0.1:" + port, false},
        {"ws://127.0.0.1:" + port, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        BrokerSocket watched;
        EXPECT_EQ(watched.find(c.url), c.found);
        EXPECT_EQ(watched.unreadMessageBytes(), c.found ? 0 : -1);
    }
    BrokerSocket watched;
    ASSERT_TRUE(watched.find(broker.url()));
    std::string const pubackAndPingresp("\x40\x02\x00\x01\xd0\x00", 6);
    std::string const publish("\x30\x05\x00\x01tab", 7);
    ASSERT_TRUE(arrive(accepted, client, pubackAndPingresp, 6));
    EXPECT_EQ(watched.unreadMessageBytes(), 0);
    ASSERT_TRUE(arrive(accepted, client, publish, 13));
    EXPECT_EQ(watched.unreadMessageBytes(), 7);
    std::array<char, 64> buffer{};
    ASSERT_EQ(recv(client, buffer.data(), buffer.size(), 0), 13);
    EXPECT_EQ(watched.unreadMessageBytes(), 0);
    ASSERT_TRUE(arrive(accepted, client, std::string("\x40", 1), 1));
    EXPECT_EQ(watched.unreadMessageBytes(), 1);
    close(client);
    close(accepted);
}

// The connection made since connecting is the library's, whatever other
// connections to the broker the process holds; two made meanwhile cannot
// be told apart: neither is taken. A connection that ended is no longer
// counted, even where its descriptor has gone to another socket since.
TEST(BrokerSocket, NothingIsCountedOfASocketThatCannotBeToldApartOrHasGone) {
    FakeBroker broker;
    int accepted = -1;
    int const first = broker.connectClient(accepted);
    BrokerSocket watched;
    watched.connecting(broker.url());
    int secondAccepted = -1;
    int const second = broker.connectClient(secondAccepted);
    ASSERT_TRUE(watched.find(broker.url()));
    ASSERT_TRUE(arrive(secondAccepted, second, std::string("\x30\x05\x00\x01tab", 7), 7));
    EXPECT_EQ(watched.unreadMessageBytes(), 7) << "the second connection's";
    watched.connecting(broker.url());
    int thirdAccepted = -1;
    int const third = broker.connectClient(thirdAccepted);
    int fourthAccepted = -1;
    int const fourth = broker.connectClient(fourthAccepted);
    EXPECT_FALSE(watched.find(broker.url()));
    EXPECT_EQ(watched.unreadMessageBytes(), -1);
    for (int const socket :
         {second, secondAccepted, third, thirdAccepted, fourth, fourthAccepted}) {
        close(socket);
    }

    BrokerSocket alone;
    ASSERT_TRUE(alone.find(broker.url()));
    // The descriptor closed and given to another socket at once.
    int const other = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(dup2(other, first), first);
    close(other);
    EXPECT_EQ(alone.unreadMessageBytes(), -1);
    alone.forget();
    EXPECT_EQ(alone.unreadMessageBytes(), -1);
    close(first);
    close(accepted);
}

} // namespace
