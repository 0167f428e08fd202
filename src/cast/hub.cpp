/*
 * Gives access to the hub's shared data through guards that hold the matching mutex while they
 * live. The lookup and the snapshot lock, copy and release, so callers can work on the result
 * across a suspension without holding a lock.
 */
#include "cast/hub.hpp"

namespace movanith::cast {

boost::asio::awaitable<util::AsyncMutex::Guard> lock_cast_hub(CastHub& hub) {
    co_return co_await hub.operation_lock.lock();
}

CastError lock_wait_cancelled() {
    return CastError::protocol("cast operation lock: wait cancelled");
}

CastStateGuard lock_cast_state(CastHub& hub) {
    return CastStateGuard(hub.state_mutex, hub.state);
}

DeviceTableGuard lock_device_table(CastHub& hub) {
    return DeviceTableGuard(hub.devices_mutex, hub.devices);
}

std::expected<CastDevice, CastError> find_cast_device(CastHub& hub, std::string_view id) {
    auto table = lock_device_table(hub);
    auto found = table->find(std::string(id));
    if (found == table->end()) {
        return std::unexpected(CastError::device_not_found(std::string(id)));
    }
    // The copy is made while the table is still locked, so a discovery that replaces the table
    // afterwards cannot invalidate it.
    return clone_cast_device(found->second);
}

CastState cast_state_snapshot(CastHub& hub) {
    auto state = lock_cast_state(hub);
    return clone_cast_state(*state);
}

} // namespace movanith::cast
