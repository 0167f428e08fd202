/*
 * Maps a path or a bare extension to a media type by binary search in a compile-time table. The
 * path lookup cuts out the text after the last dot of the last component and hands it to the
 * extension lookup, which lowers its letters and searches. Both fall back to the generic
 * octet-stream type rather than report a failure. The views they return point at string constants,
 * so they stay valid after the call.
 */
#include "platform/mime_types.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace movanith::platform {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

// Extension (lower case) → the first media type web servers list for it, sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> mime_table = {{
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"divx", "video/divx"},
    {"dts", "audio/vnd.dts"},
    {"f4v", "video/mp4"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m2t", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"m2v", "video/mpeg"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4s", "video/iso.segment"},
    {"m4v", "video/x-m4v"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"qt", "video/quicktime"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"txt", "text/plain"},
    {"vob", "video/x-ms-vob"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
}};

// The binary search below needs this order, so a row added in the wrong place stops the build. So
// does a declared size larger than the number of rows: the spare rows would be empty strings after
// "zip".
static_assert(std::is_sorted(mime_table.begin(), mime_table.end()));

} // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
    // The longest extension in the table has four characters, so the limit of eight turns away no
    // known one and keeps the copy below short. A longer row would need a higher limit.
    if (extension.empty() || extension.size() > 8) {
        return octet_stream;
    }
    std::string lower(extension);
    for (char& c : lower) {
        // Only ASCII letters are lowered, whatever the locale; other bytes stay and then match no
        // row.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    auto it =
        std::lower_bound(mime_table.begin(), mime_table.end(), lower,
                         [](const auto& row, const std::string& key) { return row.first < key; });
    // The search gives the first row not below the key, which need not be equal: "m4" lands on
    // "m4a" and is unknown.
    if (it == mime_table.end() || it->first != lower) {
        return octet_stream;
    }
    return it->second;
}

std::string_view mime_type_for_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // Dots in folder names do not count: "/a.b/README" has no extension. A name that starts with
    // its only dot does have one, so ".mkv" gives "video/x-matroska", while "movie." passes on an
    // empty extension.
    if (dot == std::string_view::npos || !util::is_valid_utf8(name)) {
        return octet_stream;
    }
    return mime_type_for_extension(name.substr(dot + 1));
}

} // namespace movanith::platform
