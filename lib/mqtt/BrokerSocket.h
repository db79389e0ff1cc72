#pragma once

#include <string>

#include "foundation/CheckedMutex.h"

// The connection to the broker as the kernel holds it, to tell whether
// messages wait there unread: the requests that came while the one before
// was handled. The broker's acknowledgements and pings, which come back for
// the service's own publications, are no requests and do not count. The
// MQTT library keeps its socket to itself, so it is found among the
// process's descriptors as the one stream socket connected to the broker's
// address. It is not duplicated, which would keep the connection open
// after the library closed it: its descriptor is checked to be the same
// socket (by inode) at each look. Where it cannot be told apart (several
// connections to the broker in one process), or its packets cannot be read
// (TLS, WebSocket), it is not found, and nothing is known.
// Threads: any; one lock.
class BrokerSocket {
public:
    // Looks for the connection to the broker of url ("tcp://host:port",
    // "mqtt://" or none): true when it was found. A host that is not a
    // numeric address is matched by its port alone.
    bool find(std::string const& url);
    // The connection ended: nothing is known until the next is found.
    void forget();
    // The received bytes that wait unread from the first message (PUBLISH)
    // among them on, 0 when none is; -1 when no connection is known.
    long unreadMessageBytes() const;

private:
    mutable CheckedMutex mutex;
    int descriptor GUARDED_BY(mutex) = -1;
    unsigned long inode GUARDED_BY(mutex) = 0;
};
