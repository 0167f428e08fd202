#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The single-file response: which status, headers and byte window a GET or HEAD of one file gets,
// decided from the request's Range and conditional headers and the file's size and time. Pure,
// so that every case can be pinned by a table; the server sends what the plan says.
namespace movanith::server {

// An inclusive byte range of a file.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
    None,          // no Range header, or one of another unit: the whole file
    Single,        // one satisfiable range
    Unsatisfiable, // malformed, or one range that lies past the end
    Multiple,      // more than one range
};

struct RangeRequest {
    RangeKind kind = RangeKind::None;
    ByteRange range; // Single only, clamped to the file
};

// Reads a Range header value ("bytes=0-8", "bytes=-10", "bytes=990-") against a file size.
RangeRequest parse_range_header(std::string_view value, std::uint64_t size);

// What of the request decides the reply. Values are the first header of each name.
struct FileRequestHeaders {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> if_unmodified_since;
    // The Range applies only when this names the file as it is now (its Last-Modified date; no
    // entity tag ever matches, since none is sent): else the whole file goes out, so that a
    // resumed download of a changed file does not join old and new bytes.
    std::optional<std::string_view> if_range;
};

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0; // whole seconds; HTTP dates carry no more
    std::string content_type;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FileReplyPlan {
    unsigned status = 200;
    HeaderList headers;     // Content-Length included
    bool send_file = false; // send file bytes [offset, offset + length)
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string body; // a fixed body instead of file bytes
};

inline constexpr std::string_view multipart_refusal_text = "Cannot serve multipart range requests";

// The reply to a GET of the file; a HEAD gets the same without the body.
FileReplyPlan plan_file_reply(const FileRequestHeaders& request, const FileFacts& file);

} // namespace movanith::server
