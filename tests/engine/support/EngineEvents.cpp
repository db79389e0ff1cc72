/*
 * Turns engine signals into text events that tests can count or wait for. The constructor connects
 * one slot per signal and stores a matching disconnect closure, which the destructor runs. Every
 * slot funnels into `record`, which appends under the mutex and wakes waiters. The readers
 * `count`, `waitFor` and `all` take the same mutex, so events may arrive from any thread.
 */
#include "support/EngineEvents.h"

#include <algorithm>
#include <chrono>

namespace enginetest {

using velt::ZRV480::Bus::Common::ErrorCode;

namespace {

// Connects `slot` and returns a closure that disconnects it by id. The closure holds the signal by
// reference, so the engine must outlive this object.
template <typename... Args, typename Slot>
std::function<void()> attach(Signal<Args...>& signal, Slot slot) {
    int const id = signal.connect(slot);
    return [&signal, id] { signal.disconnect(id); };
}

std::string percent(float value) {
    // Truncates toward zero: 99.9 is recorded as "99".
    return std::to_string(static_cast<int>(value));
}

} // namespace

EngineEvents::EngineEvents(Engine& engine) {
    disconnects = {
        attach(engine.boardOnline,
               [this](uint8_t address) { record("online " + std::to_string(address)); }),
        attach(engine.boardOffline,
               [this](uint8_t address) { record("offline " + std::to_string(address)); }),
        attach(engine.boardGivenUp,
               [this](uint8_t address) { record("givenUp " + std::to_string(address)); }),
        attach(engine.boardConfigChanged, [this] { record("configChanged"); }),
        attach(engine.boardConfigStored,
               [this](uint8_t address) { record("configStored " + std::to_string(address)); }),
        attach(engine.stopped, [this] { record("stopped"); }),
        attach(engine.fileTransmitFinished,
               [this](ErrorCode code) {
                   // The error code is recorded as its integer value, so tests match numbers, not
                   // names.
                   record("transmitFinished " + std::to_string(static_cast<int>(code)));
               }),
        attach(engine.fileReceiveFinished,
               [this](ErrorCode code) {
                   record("receiveFinished " + std::to_string(static_cast<int>(code)));
               }),
        attach(engine.fileTransmitProgress,
               [this](float value) { record("transmitProgress " + percent(value)); }),
        attach(engine.fileReceiveProgress,
               [this](float value) { record("receiveProgress " + percent(value)); }),
    };
}

EngineEvents::~EngineEvents() {
    for (auto const& disconnect : disconnects) {
        disconnect();
    }
}

void EngineEvents::record(std::string const& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    // All waiters are woken; each one rechecks its own count.
    changed.notify_all();
}

size_t EngineEvents::count(std::string const& event) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

bool EngineEvents::waitFor(std::string const& event, size_t times, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested first and after every wake-up. The call returns false only if the
    // count is still short when the timeout runs out.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= times;
    });
}

std::vector<std::string> EngineEvents::all() const {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy, so callers may read it while new events are recorded.
    return events;
}

} // namespace enginetest
