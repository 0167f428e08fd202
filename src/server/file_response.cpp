/*
 * Turns the range and date headers of one request into a reply plan, working only on the size and
 * time it is given. The planner checks the date conditions first and returns early when one of
 * them decides; only then does it parse the range, and only if the If-Range date permits. The
 * parser reads the comma-separated terms one by one and fits a single term to the file size. The
 * resulting kind selects the status, the headers and the byte window.
 */
#include "server/file_response.hpp"

#include "http/date.hpp"
#include "http/message.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <array>
#include <cstddef>

namespace movanith::server {

namespace {

// Digits only, no sign: the grammar of byte positions.
std::optional<std::uint64_t> read_digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Checked before the conversion, so that "+5" or "5 " is refused here whatever the converter
    // itself would accept.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    auto value = util::parse_u64(text);
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

struct RangeTerm {
    std::optional<std::uint64_t> first; // absent: a suffix range
    std::optional<std::uint64_t> last;  // absent: to the end of the file
    // A suffix range ("-10") gives only its length.
    std::uint64_t suffix = 0;
};

// Splits at the first dash: "5-9" gives first 5 and last 9, "5-" leaves last absent, "-10" sets
// only the suffix. "5", "-" and the reversed "9-5" give nothing, and so does "1-2-3", whose right
// part "2-3" is not all digits.
std::optional<RangeTerm> read_range_term(std::string_view term) {
    auto dash = term.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view left = term.substr(0, dash);
    std::string_view right = term.substr(dash + 1);
    RangeTerm out;
    if (left.empty()) {
        auto suffix = read_digits(right);
        if (!suffix) {
            return std::nullopt;
        }
        out.suffix = *suffix;
        return out;
    }
    out.first = read_digits(left);
    if (!out.first) {
        return std::nullopt;
    }
    if (!right.empty()) {
        out.last = read_digits(right);
        if (!out.last || *out.last < *out.first) {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

RangeRequest parse_range_header(std::string_view value, std::uint64_t size) {
    value = util::trim(value, util::Blanks::SpaceTab);
    auto equals = value.find('=');
    if (equals == std::string_view::npos ||
        !http::ascii_iequals(util::trim(value.substr(0, equals), util::Blanks::SpaceTab),
                             "bytes")) {
        // Another range unit, or no unit at all: ignored, the whole file is sent.
        return {RangeKind::None, {}};
    }
    std::string_view set = value.substr(equals + 1);
    std::vector<RangeTerm> terms;
    // Terms are all read before their number is judged, so one malformed piece makes the whole
    // header Unsatisfiable, even beside valid ones. An empty piece is malformed too: "bytes=0-1,"
    // fails on what follows the comma.
    while (true) {
        auto comma = set.find(',');
        std::string_view piece = util::trim(set.substr(0, comma), util::Blanks::SpaceTab);
        auto term = read_range_term(piece);
        if (!term) {
            return {RangeKind::Unsatisfiable, {}};
        }
        terms.push_back(*term);
        if (comma == std::string_view::npos) {
            break;
        }
        set.remove_prefix(comma + 1);
    }
    if (terms.size() > 1) {
        return {RangeKind::Multiple, {}};
    }
    const RangeTerm& term = terms.front();
    // Has to come before the arithmetic below: with size 0, size - 1 would wrap around to the
    // largest 64-bit value.
    if (size == 0) {
        return {RangeKind::Unsatisfiable, {}};
    }
    if (!term.first) {
        if (term.suffix == 0) {
            return {RangeKind::Unsatisfiable, {}};
        }
        // A suffix longer than the file means the whole file: with size 1000, "-10" gives 990 to
        // 999 and "-5000" gives 0 to 999.
        const std::uint64_t length = term.suffix < size ? term.suffix : size;
        return {RangeKind::Single, {size - length, size - 1}};
    }
    if (*term.first >= size) {
        return {RangeKind::Unsatisfiable, {}};
    }
    // With size 1000, "990-" and "990-2000" both end at 999. Since first is already known to be
    // below size, the clamped end cannot fall before it.
    std::uint64_t last = term.last.value_or(size - 1);
    if (last >= size) {
        last = size - 1;
    }
    return {RangeKind::Single, {*term.first, last}};
}

namespace {

// Without the header the range stands. Otherwise the date must equal the modification time
// exactly, a later one does not do, and a value that is no date drops the range, which leads to a
// 200 with the whole file.
bool if_range_holds(std::optional<std::string_view> if_range, const FileFacts& file) {
    if (!if_range) {
        return true;
    }
    auto date = http::parse_http_date(*if_range); // an entity tag reads as no date
    return date && *date == file.modified_secs;
}

} // namespace

FileReplyPlan plan_file_reply(const FileRequestHeaders& request, const FileFacts& file) {
    FileReplyPlan plan;
    const std::string last_modified = http::format_http_date(file.modified_secs);
    const std::string size_text = util::format_uint(file.size);

    // Preconditions first (RFC 9110 section 13.2.2), then the range.
    if (request.if_unmodified_since) {
        // A date that cannot be parsed leaves the condition out. Equal times pass; only a file
        // newer than the date gives 412.
        auto since = http::parse_http_date(*request.if_unmodified_since);
        if (since && *since < file.modified_secs) {
            plan.status = 412;
            plan.headers = {{"Content-Length", "0"}};
            return plan;
        }
    }
    if (request.if_modified_since) {
        auto since = http::parse_http_date(*request.if_modified_since);
        // Equality counts as unmodified, as when a client sends back the Last-Modified value it
        // was given.
        if (since && *since >= file.modified_secs) {
            plan.status = 304;
            plan.headers = {{"Last-Modified", last_modified}, {"Accept-Ranges", "bytes"}};
            return plan;
        }
    }

    RangeRequest range;
    if (request.range && if_range_holds(request.if_range, file)) {
        range = parse_range_header(*request.range, file.size);
    }
    switch (range.kind) {
    case RangeKind::None:
        plan.status = 200;
        plan.headers = {{"Content-Type", file.content_type},
                        {"Content-Length", size_text},
                        {"Accept-Ranges", "bytes"},
                        {"Last-Modified", last_modified}};
        plan.send_file = true;
        plan.offset = 0;
        plan.length = file.size;
        return plan;
    case RangeKind::Single: {
        // Both ends are inclusive, hence the + 1: 0 to 8 is 9 bytes.
        const std::uint64_t length = range.range.last - range.range.first + 1;
        plan.status = 206;
        plan.headers = {{"Content-Type", file.content_type},
                        {"Content-Length", util::format_uint(length)},
                        {"Content-Range", "bytes " + util::format_uint(range.range.first) + "-" +
                                              util::format_uint(range.range.last) + "/" +
                                              size_text},
                        {"Accept-Ranges", "bytes"},
                        {"Last-Modified", last_modified}};
        plan.send_file = true;
        plan.offset = range.range.first;
        plan.length = length;
        return plan;
    }
    case RangeKind::Unsatisfiable:
        plan.status = 416;
        plan.headers = {{"Content-Range", "bytes */" + size_text}, {"Content-Length", "0"}};
        return plan;
    case RangeKind::Multiple:
        plan.status = 416;
        plan.body = std::string(multipart_refusal_text);
        plan.headers = {{"Content-Range", "bytes */" + size_text},
                        {"Content-Type", "text/plain; charset=utf-8"},
                        {"Content-Length", util::format_uint(plan.body.size())}};
        return plan;
    }
    return plan;
}

} // namespace movanith::server
