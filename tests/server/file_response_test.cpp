/*
 * Checks how a Range header is parsed and how request headers, together with a file's size, time
 * and type, become a reply plan of status, headers and byte span. The parser is tested alone
 * first; the later tests go through plan_file_reply with one shared set of facts, so their
 * expected numbers derive from a size of 1000 and a modification time of 08:49:37. Tables hold the
 * cases, and SCOPED_TRACE names the row that failed.
 */
#include "server/file_response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movanith::server {
namespace {

// Returns the first header whose name matches exactly, case included. A missing one gives a marker
// text, so that a test can tell it from a header with an empty value.
std::string header(const FileReplyPlan& plan, std::string_view name) {
    for (const auto& [key, value] : plan.headers) {
        if (key == name) {
            return value;
        }
    }
    return "<absent>";
}

// The offsets are inclusive and count only in rows of kind Single; the other rows leave them at 0
// and the loop does not compare them.
struct RangeCase {
    const char* header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

TEST(RangeHeader, TableOfCases) {
    // A suffix of 10 on 1000 bytes starts at 1000 - 10 = 990 and ends at 999. A malformed range in
    // the bytes unit is Unsatisfiable, while a header without that unit is None, as if it had not
    // been sent. Two ranges are Multiple even when one of them lies past the end, as 2000-3000
    // does.
    const RangeCase cases[] = {
        {"bytes=0-8", 1000, RangeKind::Single, 0, 8},
        {"bytes=-10", 1000, RangeKind::Single, 990, 999},
        {"bytes=990-", 1000, RangeKind::Single, 990, 999},
        {"bytes=0-", 1000, RangeKind::Single, 0, 999},
        {"bytes=500-5000", 1000, RangeKind::Single, 500, 999}, // end past the file is clamped
        {"bytes=999-999", 1000, RangeKind::Single, 999, 999},
        {"bytes=-5000", 1000, RangeKind::Single, 0, 999}, // suffix longer than the file
        {"BYTES=1-2", 1000, RangeKind::Single, 1, 2},
        {"bytes= 3-4 ", 1000, RangeKind::Single, 3, 4},
        {"bytes=1000-", 1000, RangeKind::Unsatisfiable},     // start at the size
        {"bytes=1001-2000", 1000, RangeKind::Unsatisfiable}, // start past the size
        {"bytes=-0", 1000, RangeKind::Unsatisfiable},
        {"bytes=0-0", 0, RangeKind::Unsatisfiable},    // empty file
        {"bytes=5-3", 1000, RangeKind::Unsatisfiable}, // last before first
        {"bytes=a-b", 1000, RangeKind::Unsatisfiable},
        {"bytes=abc", 1000, RangeKind::Unsatisfiable},
        {"bytes=10", 1000, RangeKind::Unsatisfiable}, // no hyphen
        {"bytes=", 1000, RangeKind::Unsatisfiable},
        {"bytes=-", 1000, RangeKind::Unsatisfiable},
        {"bytes=+1-5", 1000, RangeKind::Unsatisfiable},
        {"bytes=0x10-20", 1000, RangeKind::Unsatisfiable},
        {"bytes=1-2,", 1000, RangeKind::Unsatisfiable},
        {"bytes=99999999999999999999-", 1000, RangeKind::Unsatisfiable}, // overflow
        {"bytes=0-1,5-6", 1000, RangeKind::Multiple},
        {"bytes=0-8, -10", 1000, RangeKind::Multiple},
        {"bytes=0-1,2000-3000", 1000, RangeKind::Multiple},
        {"items=0-5", 1000, RangeKind::None}, // another unit is ignored
        {"0-5", 1000, RangeKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto parsed = parse_range_header(c.header, c.size);
        EXPECT_EQ(parsed.kind, c.kind);
        if (c.kind == RangeKind::Single) {
            EXPECT_EQ(parsed.range, (ByteRange{c.first, c.last}));
        }
    }
}

// The time is in seconds since the Unix epoch and equals Sun, 06 Nov 1994 08:49:37 GMT, the date
// the tests below expect or compare with.
const FileFacts facts{1000, 784111777, "video/mp4"};

TEST(FilePlan, PlainRequestSendsTheWholeFile) {
    auto plan = plan_file_reply({}, facts);
    EXPECT_EQ(plan.status, 200u);
    EXPECT_TRUE(plan.send_file);
    EXPECT_EQ(plan.offset, 0u);
    EXPECT_EQ(plan.length, 1000u);
    EXPECT_EQ(header(plan, "Content-Type"), "video/mp4");
    EXPECT_EQ(header(plan, "Content-Length"), "1000");
    EXPECT_EQ(header(plan, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(plan, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(header(plan, "Cache-Control"), "<absent>");
}

TEST(FilePlan, OneRangeIsPartialContent) {
    FileRequestHeaders request;
    request.range = "bytes=990-";
    auto plan = plan_file_reply(request, facts);
    EXPECT_EQ(plan.status, 206u);
    // Bytes 990 to 999 with both ends included: 999 - 990 + 1 = 10.
    EXPECT_EQ(plan.offset, 990u);
    EXPECT_EQ(plan.length, 10u);
    EXPECT_EQ(header(plan, "Content-Range"), "bytes 990-999/1000");
    EXPECT_EQ(header(plan, "Content-Length"), "10");

    // A range that covers the whole file is still answered as a part, with 206 and a
    // Content-Range, not as a plain 200.
    request.range = "bytes=0-";
    plan = plan_file_reply(request, facts);
    EXPECT_EQ(plan.status, 206u);
    EXPECT_EQ(header(plan, "Content-Range"), "bytes 0-999/1000");
    EXPECT_EQ(plan.length, 1000u);
}

TEST(FilePlan, UnsatisfiableAndMultipleRanges) {
    FileRequestHeaders request;
    // The last valid offset is 999, so a start at 1000 leaves nothing to send. The Content-Range
    // of a 416 gives just the size, from which a client can form a valid range.
    request.range = "bytes=1000-";
    auto plan = plan_file_reply(request, facts);
    EXPECT_EQ(plan.status, 416u);
    EXPECT_FALSE(plan.send_file);
    EXPECT_EQ(plan.body, "");
    EXPECT_EQ(header(plan, "Content-Range"), "bytes */1000");

    // Each of these ranges could be served alone; their number is what gets refused. Unlike the
    // refusal above, this one has a body, and Content-Length must match its 37 characters.
    request.range = "bytes=0-1,5-6";
    plan = plan_file_reply(request, facts);
    EXPECT_EQ(plan.status, 416u);
    EXPECT_FALSE(plan.send_file);
    EXPECT_EQ(plan.body, "Cannot serve multipart range requests");
    EXPECT_EQ(header(plan, "Content-Range"), "bytes */1000");
    EXPECT_EQ(header(plan, "Content-Length"), "37");
}

// An unset optional is a header the request does not carry.
struct ConditionalCase {
    const char* name;
    std::optional<std::string_view> modified_since;
    std::optional<std::string_view> unmodified_since;
    std::optional<std::string_view> range;
    unsigned status;
};

TEST(FilePlan, ConditionalRequestsCompareWholeSeconds) {
    // The file was modified at 08:49:37.
    const ConditionalCase cases[] = {
        {"IMS equal", "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt, 304},
        {"IMS later", "Sun, 06 Nov 1994 09:00:00 GMT", std::nullopt, std::nullopt, 304},
        {"IMS earlier", "Sun, 06 Nov 1994 08:49:36 GMT", std::nullopt, std::nullopt, 200},
        {"IMS unreadable", "soon", std::nullopt, std::nullopt, 200},
        {"IMS before a range", "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, "bytes=0-1", 304},
        {"IUS earlier", std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", std::nullopt, 412},
        {"IUS equal", std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, 200},
        {"IUS later with range", std::nullopt, "Mon, 07 Nov 1994 00:00:00 GMT", "bytes=0-1", 206},
        {"IUS unreadable", std::nullopt, "never", std::nullopt, 200},
        {"IUS wins over IMS", "Sun, 06 Nov 1994 09:00:00 GMT", "Sun, 06 Nov 1994 08:00:00 GMT",
         std::nullopt, 412},
    };
    // The rows fix an order: If-Unmodified-Since is judged first (412), then If-Modified-Since
    // (304), and the range last. One second is enough to change the outcome, and an unreadable
    // date counts as no condition.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileRequestHeaders request;
        request.if_modified_since = c.modified_since;
        request.if_unmodified_since = c.unmodified_since;
        request.range = c.range;
        auto plan = plan_file_reply(request, facts);
        EXPECT_EQ(plan.status, c.status);
        // 304 and 412 must not send the file.
        EXPECT_EQ(plan.send_file, c.status == 200 || c.status == 206);
        if (c.status == 304) {
            EXPECT_EQ(header(plan, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
        }
    }
}

// An equal date, in whichever HTTP form, keeps the range; other values drop it and the whole file
// goes out. That is decided before the range is judged: bytes=5000- on 1000 bytes gives 416 with
// an equal date but 200 with another one.
TEST(FilePlan, IfRangeServesThePartOnlyOfTheFileItNames) {
    // The file was modified at 08:49:37; the server sends no entity tag.
    struct Case {
        const char* name;
        std::optional<std::string_view> if_range;
        std::optional<std::string_view> range;
        unsigned status;
    };
    const Case cases[] = {
        {"date equal", "Sun, 06 Nov 1994 08:49:37 GMT", "bytes=0-5", 206},
        {"date equal, another form", "Sunday, 06-Nov-94 08:49:37 GMT", "bytes=0-5", 206},
        {"date earlier", "Sun, 06 Nov 1994 08:49:36 GMT", "bytes=0-5", 200},
        {"date later", "Sun, 06 Nov 1994 08:49:38 GMT", "bytes=0-5", 200},
        {"strong tag", "\"abc\"", "bytes=0-5", 200},
        {"weak tag", "W/\"abc\"", "bytes=0-5", 200},
        {"unreadable", "yesterday", "bytes=0-5", 200},
        {"empty", "", "bytes=0-5", 200},
        {"without a range", "\"abc\"", std::nullopt, 200},
        {"unsatisfiable range, date equal", "Sun, 06 Nov 1994 08:49:37 GMT", "bytes=5000-", 416},
        {"unsatisfiable range, date other", "Sun, 06 Nov 1994 08:49:36 GMT", "bytes=5000-", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileRequestHeaders request;
        request.if_range = c.if_range;
        request.range = c.range;
        auto plan = plan_file_reply(request, facts);
        EXPECT_EQ(plan.status, c.status);
        // A dropped range must leave no trace in the plan, or a client would take the whole file
        // for a part.
        if (c.status == 200) {
            EXPECT_EQ(plan.offset, 0u);
            EXPECT_EQ(plan.length, 1000u);
            EXPECT_EQ(header(plan, "Content-Range"), "<absent>");
        }
    }
}

} // namespace
} // namespace movanith::server
