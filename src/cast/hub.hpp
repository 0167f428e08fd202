#pragma once

// The cast hub: the receivers the application knows, the one cast session and the locks that keep
// concurrent operations on it apart. Created once at start-up and shared by the desktop commands,
// the LAN routes and the position poller.
//
// Lock order: the operation lock, then one short lock. The state lock and the device-table lock
// are never held together, and neither is held across a receiver call, a network or disk wait or
// a database statement.

#include "cast/error.hpp"
#include "cast/types.hpp"
#include "util/async_mutex.hpp"
#include "util/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace movanith::cast {

// Device id (exact, case-sensitive) to receiver.
using DeviceTable = std::map<std::string, CastDevice>;

struct CastHub {
    // Rebuilt only by discovery.
    std::mutex devices_mutex;
    DeviceTable devices;
    // Signalled by a successful play; the position poller waits on it beside its timer.
    util::Notifier poller_wake;
    std::mutex state_mutex;
    CastState state = initial_cast_state();
    // Advanced (sequentially consistent, under the state lock) whenever the session on a receiver
    // is replaced or ends; late operations and polls compare it and discard their result.
    std::atomic<std::uint64_t> session_counter{0};
    // Advanced (under the state lock) by every select and control that writes the state: a poll
    // that asked the receiver before one of them carries an answer older than the change.
    std::atomic<std::uint64_t> control_counter{0};
    // Held by select, control and play for their whole run, receiver calls included, so that at
    // most one of them acts on receivers. Guards no data; waiters are served in arrival order.
    util::AsyncMutex operation_lock;
};

// Exclusive access to one value of the hub for a short, wait-free section. An earlier holder that
// failed half-way leaves the value as it is; the lock stays usable.
template <class T> class HubGuard {
public:
    HubGuard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

using CastStateGuard = HubGuard<CastState>;
using DeviceTableGuard = HubGuard<DeviceTable>;

// Waits (asynchronously, in arrival order) for the operation lock; dropping the guard releases it.
// A wait that was cancelled gives an empty guard: the caller holds nothing and must stop.
boost::asio::awaitable<util::AsyncMutex::Guard> lock_cast_hub(CastHub& hub);

// What an operation whose wait for the lock was cancelled ends with: `protocol`
// "cast operation lock: wait cancelled".
CastError lock_wait_cancelled();

CastStateGuard lock_cast_state(CastHub& hub);
DeviceTableGuard lock_device_table(CastHub& hub);

// A copy of the device with that id, or deviceNotFound carrying the id as given.
std::expected<CastDevice, CastError> find_cast_device(CastHub& hub, std::string_view id);

// A copy of the state, taken under the short state lock only (never the operation lock).
CastState cast_state_snapshot(CastHub& hub);

} // namespace movanith::cast
