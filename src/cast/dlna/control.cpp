/*
 * Carries receiver commands and status polls to a DLNA renderer as SOAP calls. Both coroutines
 * first obtain a description from upnp_service_lookup, then hand that same description to each
 * call they make, with action texts built by the messages code. A command stops at its first
 * failed action, while a status query needs the position but gets by without the transport state.
 */
#include "cast/dlna/control.hpp"

#include "cast/dlna/messages.hpp"
#include "cast/dlna/upnp.hpp"

namespace movanith::dlna {

boost::asio::awaitable<std::expected<void, cast::CastError>>
dlna_command(const cast::CastDevice& device, const cast::ReceiverCommand& command) {
    // Built before the first wait: the command only borrows its texts.
    const std::vector<DlnaAction> actions = dlna_actions(command);
    auto description = co_await upnp_service_lookup(device.address);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    // An empty list sends nothing and counts as success once the lookup has worked.
    for (const DlnaAction& action : actions) {
        auto reply = co_await soap_call_evicting(*description, action.service, action.action,
                                                 action.arguments);
        if (!reply) {
            co_return std::unexpected(std::move(reply.error()));
        }
    }
    co_return std::expected<void, cast::CastError>{};
}

boost::asio::awaitable<std::expected<DlnaStatus, cast::CastError>>
dlna_receiver_status(const cast::CastDevice& device) {
    auto description = co_await upnp_service_lookup(device.address);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    const DlnaAction position_query = get_position_info_action();
    auto position_reply = co_await soap_call_evicting(
        *description, position_query.service, position_query.action, position_query.arguments);
    if (!position_reply) {
        co_return std::unexpected(std::move(position_reply.error()));
    }
    auto position = read_position_info(*position_reply);
    if (!position) {
        co_return std::unexpected(std::move(position.error()));
    }
    DlnaStatus status{position->position_secs, position->duration_secs, std::nullopt};
    const DlnaAction state_query = get_transport_info_action();
    // A renderer that answers GetPositionInfo but refuses this action would, with the evicting
    // call, lose its cache entry on each poll and have its description fetched again every time.
    auto state_reply = co_await soap_call(*description, state_query.service, state_query.action,
                                          state_query.arguments);
    if (state_reply) {
        status.state = read_transport_state(*state_reply);
    }
    co_return status;
}

} // namespace movanith::dlna
