/*
 * Checks the strict JSON parser, the reading of typed members from a parsed value, and the writing
 * of JSON text. Parser failures carry a kind: Data for a repeated key, Syntax for malformed text.
 * Member reads return either a value or an error text, and the same calls serve both objects and
 * arrays because each passes a position and a name.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace movanith::util;

TEST(JsonStrict, RefusesDuplicatesAndBadSyntax) {
    struct Case {
        const char* text;
        bool ok;
        JsonReadErrorKind kind;
        const char* message;
    };
    // A null message means that only the kind is compared. Duplicates count per object, at any
    // depth, so [{"a":1},{"a":2}] passes although "a" occurs twice in the text.
    const Case cases[] = {
        {R"({"a":1,"b":2})", true, {}, ""},
        {R"({"a":1,"a":2})", false, JsonReadErrorKind::Data, "duplicate field `a`"},
        {R"({"x":{"a":1,"a":2}})", false, JsonReadErrorKind::Data, "duplicate field `a`"},
        {R"([{"a":1},{"a":2}])", true, {}, ""},
        {R"({"a":1} x)", false, JsonReadErrorKind::Syntax, nullptr},
        {"", false, JsonReadErrorKind::Syntax, nullptr},
        {"{", false, JsonReadErrorKind::Syntax, nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        // error() may be read only when the parse failed; a row that wrongly parses has already
        // been reported by the expectation above.
        if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
            if (c.message) {
                EXPECT_EQ(parsed.error().message, c.message);
            }
        }
    }
}

// The brackets are never closed, and the parser must still return an error value instead of
// exhausting the stack.
TEST(JsonStrict, DeepNestingIsRefusedNotCrashed) {
    std::string deep(100000, '[');
    auto parsed = parse_json_strict(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, JsonReadErrorKind::Syntax);
}

TEST(JsonMembers, ReadsObjectOrArrayStrictly) {
    // Members of an object are found by name: "positionSecs" is second in the text but is asked
    // for at position 2. The unknown "extra" is ignored, the absent "episode" reads as nullopt,
    // and the integer 2 is accepted as a double.
    auto obj = parse_json_strict(R"({"movieId":3,"positionSecs":2,"extra":null})").value();
    auto members = JsonMembers::of(obj, "ProgressBody", 3).value();
    EXPECT_EQ(members.required<std::int64_t>(0, "movieId").value(), 3);
    EXPECT_EQ(members.optional<std::int64_t>(1, "episode").value(), std::nullopt);
    EXPECT_DOUBLE_EQ(members.required<double>(2, "positionSecs").value(), 2.0);

    // In an array the position selects the value, so index 1 yields 1.
    auto arr = parse_json_strict("[3, 1, 2.5]").value();
    auto by_position = JsonMembers::of(arr, "ProgressBody", 3).value();
    EXPECT_EQ(by_position.optional<std::int64_t>(1, "episode").value(), 1);

    // Null is a value of the wrong type even for an optional member; only an absent key gives
    // nullopt.
    auto bad = parse_json_strict(R"({"movieId":"3","episode":null})").value();
    auto bad_members = JsonMembers::of(bad, "ProgressBody", 3).value();
    EXPECT_EQ(bad_members.required<std::int64_t>(0, "movieId").error(),
              "movieId: invalid type: string \"3\", expected i64");
    EXPECT_EQ(bad_members.optional<std::int64_t>(1, "episode").error(),
              "episode: invalid type: null, expected i64");
    EXPECT_EQ(bad_members.required<double>(2, "positionSecs").error(),
              "missing field `positionSecs`");
    auto fractional = parse_json_strict(R"({"movieId":1.5})").value();
    EXPECT_FALSE(JsonMembers::of(fractional, "P", 1).value().required<std::int64_t>(0, "movieId"));

    EXPECT_EQ(JsonMembers::of(Json("x"), "ProgressBody", 3).error(),
              "invalid type: string \"x\", expected struct ProgressBody");
    // The short array passes JsonMembers::of; the length error appears when the required position
    // 2 is read from one element.
    auto short_array = parse_json_strict("[1]").value();
    EXPECT_EQ(JsonMembers::of(short_array, "ProgressBody", 3)
                  .value()
                  .required<double>(2, "positionSecs")
                  .error(),
              "invalid length 1, expected struct ProgressBody with 3 elements");
}

TEST(JsonText, KeepsKeyOrderAndSurvivesBadUtf8) {
    Json j;
    j["zeta"] = 1;
    j["alpha"] = nullptr;
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one. The lone byte FF is written out as U+FFFD, the bytes EF BF BD.
    j["name"] = std::string("a\xff"
                            "b");
    EXPECT_EQ(json_text(j), "{\"zeta\":1,\"alpha\":null,\"name\":\"a\xEF\xBF\xBD"
                            "b\"}");
}
