/*
 * Turns a cast outcome into a JSON reply: a state goes out with status 200, while an error's kind
 * picks the status and the error fills the body.
 */
#include "cast/http_replies.hpp"

namespace movanith::cast {

http::Response cast_state_response(const CastState& state) {
    return http::json_response(200, util::json_text(serialize_cast_state_ipc(state)));
}

http::Response cast_result_response(const CastResult& result) {
    if (!result) {
        return http::json_response(cast_error_status(result.error().kind),
                                   util::json_text(cast_error_json(result.error())));
    }
    return cast_state_response(*result);
}

} // namespace movanith::cast
