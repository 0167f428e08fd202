/*
 * Turns cast states and results into JSON replies; a successful result goes through the same
 * function as a plain state query, so both have one form.
 */
#include "server/cast_replies.hpp"

#include "util/json.hpp"

namespace movanith::server {

http::Response cast_state_response(const cast::CastState& state) {
    return http::json_response(200, util::json_text(cast::serialize_cast_state_ipc(state)));
}

http::Response cast_result_response(const cast::CastResult& result) {
    if (!result) {
        return http::json_response(cast::cast_error_status(result.error().kind),
                                   util::json_text(cast::cast_error_json(result.error())));
    }
    return cast_state_response(*result);
}

} // namespace movanith::server
