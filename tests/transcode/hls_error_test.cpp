/*
 * Runs a table of HlsError values through the message, JSON, status reply and clone functions in
 * one loop, so that the text and body a client sees stay fixed, and checks separately the reply
 * function that is handed its status.
 */
#include "media/transcode/hls_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movanith::transcode {
namespace {

struct ErrorCase {
    HlsError error;
    std::string text;
    std::string json;
    // What hls_error_status_response must pick from the error alone: 404 for a timeout, 507 for
    // the size limit, 500 for the others in the table.
    unsigned session_status;
};

TEST(HlsError, TextsJsonAndSessionStatuses) {
    const ErrorCase cases[] = {
        {HlsError::busy(), "transcode busy: 2 sessions already running", R"({"kind":"busy"})", 500},
        {HlsError::not_streamable(), "movie plays directly; no session needed",
         R"({"kind":"notStreamable"})", 500},
        {HlsError::transcode_disabled(), "hardware transcode is turned off",
         R"({"kind":"transcodeDisabled"})", 500},
        {HlsError::spawn("boom \"x\""), "spawn ffmpeg: boom \"x\"",
         R"({"kind":"spawn","message":"boom \"x\""})", 500},
        {HlsError::timeout(), "ffmpeg produced no playlist in time", R"({"kind":"timeout"})", 404},
        {HlsError::size_limit(),
         "Playback reached the temporary storage limit. Stop casting and try another file.",
         R"({"kind":"sizeLimit"})", 507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hls_error_message(c.error), c.text);
        EXPECT_EQ(util::json_text(hls_error_json(c.error)), c.json);
        const HlsErrorReply reply = hls_error_status_response(c.error);
        EXPECT_EQ(reply.status, c.session_status);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body, c.json);
        EXPECT_EQ(clone_hls_error(c.error), c.error);
    }
}

TEST(HlsError, ResponseKeepsTheGivenStatus) {
    // The table above gives busy a 500, so a 503 here can only come from the argument.
    const HlsErrorReply reply = hls_error_response(503, HlsError::busy());
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, R"({"kind":"busy"})");
}

} // namespace
} // namespace movanith::transcode
