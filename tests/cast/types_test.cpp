/*
 * Pins the JSON that cast states, devices and errors are turned into, and the texts and HTTP
 * statuses that go with the errors. Most tests build a value, serialise it and compare the whole
 * text, so a renamed key, a changed order or an extra field fails them. The last ones follow an
 * error through its wrappers: a result passed to serialize_cast_error, and a transcoding failure
 * translated into a cast failure.
 */
#include "cast/error.hpp"
#include "cast/types.hpp"
#include "media/transcode/hls_error.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace movanith;
using cast::CastError;
using cast::CastErrorKind;

TEST(CastState, InitialStateHasTheTenKeysInOrderAndNoSessionId) {
    cast::CastState state = cast::initial_cast_state();
    // Set so that the test can show it is left out: the expected text has no key for it, even
    // though the state holds a value.
    state.hls_session_id = "internal";
    // Unset optional values are written as null and not dropped, while the episode starts at 0.
    // Whole floating-point numbers keep their fraction, as in 0.0 and 1.0.
    EXPECT_EQ(util::json_text(cast::serialize_cast_state_ipc(state)),
              R"({"deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,)"
              R"("playing":false,"positionSecs":0.0,"volume":1.0,"mode":null,"streamError":null})");
}

TEST(CastState, FilledStateWritesEveryValueAndNonFiniteNumbersAsNull) {
    cast::CastState state;
    state.device_id = "dlna:uuid:1";
    state.device_name = "Living room TV";
    state.movie_id = 42;
    state.episode = 3;
    state.title = "Film";
    state.playing = true;
    state.position_secs = 12.5;
    state.volume = 0.25;
    state.mode = "remux";
    state.stream_error = "gone";
    EXPECT_EQ(util::json_text(cast::serialize_cast_state_ipc(state)),
              R"({"deviceId":"dlna:uuid:1","deviceName":"Living room TV","movieId":42,)"
              R"("episode":3,"title":"Film","playing":true,"positionSecs":12.5,"volume":0.25,)"
              R"("mode":"remux","streamError":"gone"})");

    // JSON has no form for NaN, so writing it as a number would spoil the whole document. Parsing
    // the text strictly checks both that it is still valid JSON and that the value became null.
    state.position_secs = std::numeric_limits<double>::quiet_NaN();
    auto json = util::parse_json_strict(util::json_text(cast::serialize_cast_state_ipc(state)));
    ASSERT_TRUE(json.has_value());
    EXPECT_TRUE((*json)["positionSecs"].is_null());
}

TEST(CastDevice, SerialisesProtocolAsTextAndCapabilitiesNested) {
    struct Case {
        cast::CastProtocol protocol;
        const char* name;
    };
    for (const Case& c : {Case{cast::CastProtocol::Dlna, "dlna"},
                          Case{cast::CastProtocol::Chromecast, "chromecast"},
                          Case{cast::CastProtocol::AirPlay, "airplay"}}) {
        // The middle capability differs from its neighbours, so writing seek in the place of pause
        // or volume would show.
        cast::CastDevice device{"id-1", "TV", c.protocol, "192.168.1.9:8009", {true, false, true},
                                true};
        EXPECT_EQ(util::json_text(cast::serialize_cast_device(device)),
                  std::string(R"({"id":"id-1","name":"TV","protocol":")") + c.name +
                      R"(","address":"192.168.1.9:8009",)"
                      R"("capabilities":{"pause":true,"seek":false,"volume":true},"online":true})");
    }
}

TEST(CastError, EveryKindHasItsTextStatusAndJson) {
    struct Case {
        CastError error;
        const char* text;
        unsigned status;
        const char* json;
    };
    // Ids and names keep their letter case. An unsupported error gets a prefix in its text but not
    // in its JSON message, while a protocol error's message is the whole text. A full queue and a
    // stopped server share status 503, so the JSON kind is what tells them apart.
    const Case cases[] = {
        {CastError::device_not_found("Dlna:X"), "device not found: Dlna:X", 404,
         R"({"kind":"deviceNotFound","id":"Dlna:X"})"},
        {CastError::server_not_running(), "LAN server not running", 503,
         R"({"kind":"serverNotRunning"})"},
        {CastError::movie_not_found(12), "movie not found: 12", 404,
         R"({"kind":"movieNotFound","id":12})"},
        {CastError::episode_not_found(7, 3), "episode 3 not found for movie 7", 404,
         R"({"kind":"episodeNotFound","movieId":7,"episode":3})"},
        {CastError::unsupported("no video"), "unsupported: no video", 400,
         R"({"kind":"unsupported","message":"no video"})"},
        {CastError::pairing_required("Living room TV"), "Living room TV requires AirPlay pairing",
         409, R"({"kind":"pairingRequired","device":"Living room TV"})"},
        {CastError::busy(), "transcode queue is full", 503, R"({"kind":"busy"})"},
        {CastError::timeout(), "transcode timed out", 504, R"({"kind":"timeout"})"},
        {CastError::not_streamable(), "movie cannot be streamed to this device", 400,
         R"({"kind":"notStreamable"})"},
        {CastError::session_changed(), "the cast session changed before this control ran", 409,
         R"({"kind":"sessionChanged"})"},
        {CastError::protocol("SOAP fault 701"), "SOAP fault 701", 502,
         R"({"kind":"protocol","message":"SOAP fault 701"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cast::cast_error_message(c.error), c.text);
        // The status follows from the kind alone; the id or message plays no part in it.
        EXPECT_EQ(cast::cast_error_status(c.error.kind), c.status);
        EXPECT_EQ(util::json_text(cast::cast_error_json(c.error)), c.json);

        // The desktop form carries the same object.
        auto desktop = cast::serialize_cast_error(cast::CastResult(std::unexpected(c.error)));
        ASSERT_FALSE(desktop.has_value());
        EXPECT_EQ(util::json_text(desktop.error()), c.json);
    }
}

// The wrapper changes failures into JSON but must hand a successful state through as a value,
// still unserialised.
TEST(CastError, SuccessIsTheStateUnchanged) {
    cast::CastState state;
    state.movie_id = 5;
    auto desktop = cast::serialize_cast_error(cast::CastResult(state));
    ASSERT_TRUE(desktop.has_value());
    EXPECT_EQ(*desktop, state);
}

TEST(CastError, HlsFailuresMapToCastFailures) {
    using transcode::HlsError;
    const std::string disabled =
        "Hardware-accelerated transcoding is off \xE2\x80\x94 turn it on in the app, then cast";
    struct Case {
        HlsError hls;
        CastError cast;
    };
    // Transcoding being switched off becomes an unsupported error, hence status 400, while a
    // failed start and the storage limit become protocol errors with 502. The start failure keeps
    // its detail behind a prefix: "boom" turns into "spawn ffmpeg: boom".
    const Case cases[] = {
        {HlsError::busy(), CastError::busy()},
        {HlsError::not_streamable(), CastError::not_streamable()},
        {HlsError::transcode_disabled(), CastError::unsupported(disabled)},
        {HlsError::spawn("boom"), CastError::protocol("spawn ffmpeg: boom")},
        {HlsError::timeout(), CastError::timeout()},
        {HlsError::size_limit(),
         CastError::protocol("Playback reached the temporary storage limit. Stop casting and try "
                             "another file.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(transcode::hls_error_kind_name(c.hls.kind));
        EXPECT_EQ(cast::cast_error_from_hls(c.hls), c.cast);
    }
    EXPECT_EQ(disabled.size(), 76u); // 74 characters, the em dash taking three bytes
    // The prefix is added when the text is made and is not stored in the error, so it appears
    // once.
    EXPECT_EQ(cast::cast_error_message(cast::cast_error_from_hls(HlsError::transcode_disabled())),
              "unsupported: " + disabled);
}
