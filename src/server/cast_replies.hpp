#pragma once

// The HTTP forms of cast results, for GET /api/cast/state and the cast routes.

#include "cast/error.hpp"
#include "cast/types.hpp"
#include "http/message.hpp"

namespace movanith::server {

// 200, "application/json", the state's object.
http::Response cast_state_response(const cast::CastState& state);

// Success: cast_state_response. Failure: the kind's status with the error's JSON object.
http::Response cast_result_response(const cast::CastResult& result);

} // namespace movanith::server
