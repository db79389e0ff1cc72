/*
 * Keeps the library client's messages in flight in a map guarded by one mutex: put stores the
 * joined buffers under a key, get and keys read them back, and remove and clear drop them. A
 * missing key makes get or remove throw a persistence exception.
 */
#include "mqtt/MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

#include "foundation/CheckedLock.h"

namespace {

// The library's persistence error code.
constexpr int PersistenceError = -2;

} // namespace

// There is nothing to open or close, since the store lives only in this object, so the client id
// and server URI are unused.
void MQTTMemoryPersistence::open(std::string const&, std::string const&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear() {
    CheckedLock lock(storeMutex);
    store.clear();
}

bool MQTTMemoryPersistence::contains_key(std::string const& key) {
    CheckedLock lock(storeMutex);
    return store.find(key) != store.end();
}

mqtt::string_collection MQTTMemoryPersistence::keys() const {
    mqtt::string_collection collection;
    CheckedLock lock(storeMutex);
    for (auto const& entry : store) {
        collection.push_back(entry.first);
    }
    return collection;
}

void MQTTMemoryPersistence::put(std::string const& key,
                                std::vector<mqtt::string_view> const& buffers) {
    // The buffers are joined before the lock is taken, so the lock covers only the map update; an
    // empty buffer list stores an empty string.
    std::string joined;
    for (auto const& buffer : buffers) {
        joined.append(buffer.data(), buffer.size());
    }
    CheckedLock lock(storeMutex);
    store[key] = std::move(joined);
}

std::string MQTTMemoryPersistence::get(std::string const& key) const {
    CheckedLock lock(storeMutex);
    auto const found = store.find(key);
    if (found == store.end()) {
        throw mqtt::persistence_exception(PersistenceError,
                                          "MQTTMemoryPersistance::get(): Key not found.");
    }
    return found->second;
}

void MQTTMemoryPersistence::remove(std::string const& key) {
    CheckedLock lock(storeMutex);
    // erase reports how many entries it removed, so 0 means the key was absent.
    if (store.erase(key) == 0) {
        throw mqtt::persistence_exception(PersistenceError);
    }
}
