/*
 * Runs one list of path and content type pairs through mime_type_for_path and compares each
 * result. The rows cover extensions in upper case, several extensions that share a type, and a
 * name with two dots, where the last extension decides. A path without a known extension must give
 * application/octet-stream rather than an error or an empty text.
 */
#include "platform/mime_types.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace movanith::platform {
namespace {

TEST(MimeTypes, LibraryRowsAndFallbacks) {
    const std::pair<const char*, const char*> cases[] = {
        {"/m/a.mp4", "video/mp4"},
        {"/m/a.m4v", "video/x-m4v"},
        {"/m/a.MKV", "video/x-matroska"},
        {"/m/a.webm", "video/webm"},
        {"/m/a.mov", "video/quicktime"},
        {"/m/a.avi", "video/x-msvideo"},
        {"/m/a.wmv", "video/x-ms-wmv"},
        {"/m/a.flv", "video/x-flv"},
        {"/m/a.ts", "video/vnd.dlna.mpeg-tts"},
        {"/m/a.m2ts", "video/vnd.dlna.mpeg-tts"},
        {"/m/a.mts", "video/vnd.dlna.mpeg-tts"},
        {"/m/a.m2t", "video/vnd.dlna.mpeg-tts"},
        {"/m/a.mpg", "video/mpeg"},
        {"/m/a.mpeg", "video/mpeg"},
        {"/m/a.3gp", "video/3gpp"},
        {"/m/a.ogv", "video/ogg"},
        {"/m/a.vob", "video/x-ms-vob"},
        {"/cover/12-00000000000000ff.jpg", "image/jpeg"},
        {"/m/a.JPEG", "image/jpeg"},
        {"/m/a.png", "image/png"},
        {"/m/a.webp", "image/webp"},
        {"/m/a.tar.mp4", "video/mp4"},
        {"/m/noext", "application/octet-stream"},
        {"/m/a.unknownext", "application/octet-stream"},
        {"/m/a.", "application/octet-stream"},
        {"/m.mp4/noext", "application/octet-stream"}, // only the last component counts
        {"/m/a\xff.mp4", "application/octet-stream"}, // a name that is not valid text
    };
    for (const auto& [path, type] : cases) {
        // The rows share one expectation, so the trace is what tells which path failed in the
        // output.
        SCOPED_TRACE(path);
        EXPECT_EQ(mime_type_for_path(path), type);
    }
}

} // namespace
} // namespace movanith::platform
