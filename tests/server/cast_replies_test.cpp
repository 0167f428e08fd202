/*
 * Checks how a cast outcome becomes an HTTP reply, calling the reply builders directly with no
 * router or socket. An error picks the status and a small JSON object tagged with its kind, which
 * has an id or a message only where the error carries one. A success is the serialized cast state
 * with status 200.
 */
#include "server/cast_replies.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace movanith;
using cast::CastError;

TEST(CastReplies, AFailureCarriesItsKindsStatusAndObject) {
    struct Case {
        CastError error;
        unsigned status;
        const char* json;
    };
    const Case cases[] = {
        {CastError::device_not_found("Dlna:X"), 404, R"({"kind":"deviceNotFound","id":"Dlna:X"})"},
        {CastError::server_not_running(), 503, R"({"kind":"serverNotRunning"})"},
        {CastError::unsupported("no video"), 400, R"({"kind":"unsupported","message":"no video"})"},
        {CastError::session_changed(), 409, R"({"kind":"sessionChanged"})"},
        {CastError::timeout(), 504, R"({"kind":"timeout"})"},
        {CastError::protocol("SOAP fault 701"), 502,
         R"({"kind":"protocol","message":"SOAP fault 701"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // CastResult is an expected type, so the error is wrapped in std::unexpected to take the
        // failure path.
        http::Response reply =
            server::cast_result_response(cast::CastResult(std::unexpected(c.error)));
        EXPECT_EQ(reply.status, c.status);
        ASSERT_NE(reply.headers.find("content-type"), nullptr);
        EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
        // The body is compared as text, so member order and spacing count too.
        EXPECT_EQ(std::get<std::string>(reply.body), c.json);
    }
}

TEST(CastReplies, SuccessIsTheStateUnchanged) {
    cast::CastState state;
    state.movie_id = 5;
    state.playing = true;
    // Both builders must give the same bytes for one state.
    for (const http::Response& reply : {server::cast_result_response(cast::CastResult(state)),
                                        server::cast_state_response(state)}) {
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(std::get<std::string>(reply.body),
                  util::json_text(cast::serialize_cast_state_ipc(state)));
    }
}
