/*
 * Checks that read_json_record fills a struct from parsed JSON as a list of field descriptors
 * directs. The table gives each JSON text with either the expected record or the expected refusal
 * text, and the loop parses the text, reads it with sample_fields and compares the outcome. The
 * rows cover objects in any key order, arrays read by position, defaults for absent fields, and
 * which refusal is reported.
 */
#include "util/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace movanith::util;

namespace {

struct Sample {
    static constexpr std::string_view record_name = "Sample";
    std::string name;
    // An explicit null does not count as left out: {"name":"g","count":null} is refused, while
    // {"name":"c"} keeps 7.
    std::int64_t count = 7; // kept when the field is left out
    std::optional<double> ratio;
};

// The order here is the array order, so ["d", 3] gives name "d" and count 3 and leaves ratio
// empty. It also decides which refusal is reported when several fields are bad.
constexpr auto sample_fields =
    fields(required_field("name", &Sample::name), optional_field("count", &Sample::count),
           optional_field("ratio", &Sample::ratio));

} // namespace

TEST(Fields, ReadARecordInOrderKeepingDefaultsAndStoppingAtTheFirstRefusal) {
    struct Case {
        const char* json;
        std::optional<std::string> name; // none: refused
        std::int64_t count;
        std::optional<double> ratio;
        const char* refusal;
    };
    const Case cases[] = {
        {R"({"name":"a","count":2,"ratio":0.5})", "a", 2, 0.5, ""},
        {R"({"ratio":1,"name":"b","other":null})", "b", 7, 1.0, ""},
        {R"({"name":"c"})", "c", 7, std::nullopt, ""},
        {R"(["d", 3])", "d", 3, std::nullopt, ""},
        {R"(["e", 3, 2.5])", "e", 3, 2.5, ""},
        {R"({"count":2})", std::nullopt, 0, std::nullopt, "missing field `name`"},
        // The first field refused is the one named, whatever follows.
        {R"({"name":5,"count":"x"})", std::nullopt, 0, std::nullopt,
         "name: invalid type: integer `5`, expected a string"},
        {R"({"name":"f","count":"x","ratio":"y"})", std::nullopt, 0, std::nullopt,
         "count: invalid type: string \"x\", expected i64"},
        {R"({"name":"g","count":null})", std::nullopt, 0, std::nullopt,
         "count: invalid type: null, expected i64"},
        {R"({"name":"h","ratio":true})", std::nullopt, 0, std::nullopt,
         "ratio: invalid type: boolean `true`, expected f64"},
        {R"([])", std::nullopt, 0, std::nullopt,
         "invalid length 0, expected struct Sample with 3 elements"},
        {R"("i")", std::nullopt, 0, std::nullopt,
         "invalid type: string \"i\", expected struct Sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_json_record(parse_json_strict(c.json).value(), sample_fields);
        // Without a record there are no members to compare, so a refused row ends after its error
        // text is checked.
        if (!c.name) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->name, *c.name);
        EXPECT_EQ(read->count, c.count);
        EXPECT_EQ(read->ratio, c.ratio);
    }
}
