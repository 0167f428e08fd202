#pragma once

// The texts of DLNA control, free of any I/O: which SOAP actions a command sends with which
// argument texts, the DIDL-Lite metadata of a load, H:MM:SS times, and the readers of the two
// status replies.

#include "cast/error.hpp"
#include "cast/types.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::dlna {

// One SOAP action: a fragment of the service type, the action name and the inner XML of the
// action element (already escaped).
struct DlnaAction {
    std::string service;
    std::string action;
    std::string arguments;

    bool operator==(const DlnaAction&) const = default;
};

// The actions of a command, in the order they are sent; each is sent only when the one before
// succeeded (a load's Play follows a successful SetAVTransportURI).
std::vector<DlnaAction> dlna_actions(const cast::ReceiverCommand& command);

inline constexpr std::string_view instance_only_arguments = "<InstanceID>0</InstanceID>";
DlnaAction get_position_info_action();
DlnaAction get_transport_info_action();

// The one-item DIDL-Lite document of a load, title and URL escaped once.
std::string didl_lite_metadata(std::string_view title, std::string_view url);

// The SOAP 1.1 request body of one action on a service of type `service_type` (written as is).
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments);

// "H:MM:SS" of whole seconds: negative and NaN count as 0, beyond 2^64 - 1 saturates.
std::string format_hms_time(double seconds);

// [H:][M:]S of finite decimal numbers, white space around the whole allowed; pieces left of the
// hours are ignored. Nothing for an empty piece, "inf", "nan", hex or an overflow.
std::optional<double> parse_hms_time(std::string_view text);

// The DesiredVolume of a level: clamped to 0–1, times 100, rounded half away from zero; NaN 0.
int dlna_volume(double level);

struct PositionInfo {
    double position_secs = 0.0;
    std::optional<double> duration_secs;
};

// The first RelTime and TrackDuration of a GetPositionInfo reply (local names, ASCII case
// ignored); without a readable RelTime: "no RelTime in position info".
std::expected<PositionInfo, cast::CastError> read_position_info(std::string_view reply);

// The state of a GetTransportInfo reply, when it names one this program knows.
std::optional<cast::TransportState> read_transport_state(std::string_view reply);

} // namespace movanith::dlna
