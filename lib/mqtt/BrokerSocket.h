#pragma once

#include <set>
#include <string>

#include "foundation/CheckedMutex.h"

// The connection to the broker as the kernel holds it, to tell whether
// messages wait there unread: the requests that came while the one before
// was handled. The broker's acknowledgements and pings, which come back for
// the service's own publications, are no requests and do not count. The
// MQTT library keeps its socket to itself, so it is found among the
// process's descriptors as the one stream socket connected to the broker's
// address that was not there before the library began to connect (the
// process may hold others: a program's other clients, or a descriptor it
// was started with). It is not duplicated, which would keep the connection open
// after the library closed it: its descriptor is checked to be the same
// socket (by inode) at each look. Where it cannot be told apart (several
// connections to the broker made meanwhile), or its packets cannot be read
// (TLS, WebSocket), it is not found, and nothing is known.
// Threads: any; one lock.
class BrokerSocket {
public:
    // The library begins to connect to the broker of url ("tcp://host:port",
    // "mqtt://" or none): the connections to it that are already there are
    // not the one it makes. A host that is not a numeric address is matched
    // by its port alone.
    void connecting(std::string const& url);
    // Looks for the connection to the broker of url made since connecting:
    // true when it was found.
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
    // The sockets (by inode) connected to the broker before connecting.
    std::set<unsigned long> others GUARDED_BY(mutex);
};
