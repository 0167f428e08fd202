/*
 * Runs an HTTP server over a temporary folder tree and checks which files a /media request may
 * read, and with which status, headers and bytes. The fixture writes the tree, registers two of
 * its folders as places and routes requests through serve_library_file, with a root cache that
 * takes its time from a field of the fixture. Tests send their requests over a socket, mostly
 * through fetch, which also checks that no reply holds the secret text planted outside the places.
 * The cache's time stands still unless a test moves it, so a change to the places or their folders
 * shows only after the clock has been advanced far enough.
 */
#include "http/date.hpp"
#include "http/extract.hpp"
#include "http/http_fixture.hpp"
#include "http/router.hpp"
#include "library_fixture.hpp"
#include "server/file_response.hpp"
#include "server/media_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace movanith::server {
namespace {

namespace fs = std::filesystem;
using test::get_request;

// Content of the files that lie outside the places, so that a leak can be spotted in a reply of
// whatever status.
constexpr std::string_view secret_token = "SECRET-TOKEN-5b91e";

// The parent folders come first because ofstream does not create them and would fail without a
// word. Binary mode keeps the sizes exact, and the temporary stream closes at the end of its
// statement, so the file is complete on return.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The letters a to z repeated, so that a slice shows where it was cut: byte 0 is 'a' and byte 990
// is 'c', since 990 = 38 * 26 + 2.
std::string range_bytes() {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

class MediaFiles : public ::testing::Test, protected test::LibraryFixture {
protected:
    void SetUp() override {
        // With links in the temporary path resolved up front, the only links in play are the ones
        // made below.
        base = fs::canonical(dir.path());
        write_file(base / "m/Movies/a.mp4", "movie-a");
        write_file(base / "m/Movies/sub/b.MKV", "movie-b");
        write_file(base / "m/Movies/noext", "no-extension");
        write_file(base / "m/Movies/range.bin", range_bytes());
        // The name holds a single backslash, which is an ordinary character in a POSIX file name
        // and not a separator.
        write_file(base / "m/Movies/back\\slash.mp4", "backslash-name");
        fs::create_directories(base / "m/Movies/folder");
        // Movies2 begins with the text "Movies" but is not inside that folder, so comparing paths
        // as plain strings would wrongly let it through.
        write_file(base / "m/Movies2/secret.txt", secret_token);
        write_file(base / "secret/secret.txt", secret_token);
        write_file(base / "m/Other/c.webm", "movie-c");
        // Two links lead out of the places, one to a file and one to a folder, and must be
        // refused. The third ends in another registered place and must be served: the end of the
        // link decides, not where the link lies.
        fs::create_symlink(base / "secret/secret.txt", base / "m/Movies/link-out.mp4");
        fs::create_symlink(base / "secret", base / "m/Movies/dir-out");
        fs::create_symlink(base / "m/Other/c.webm", base / "m/Movies/link-in.webm");
        write_file(cover_dir() / "12-00000000000000ff.jpg", "jpeg-bytes");
        // Only these two folders become places. The cover folder is not registered; serve passes
        // it along separately with each request.
        movies_place = add_place(base / "m/Movies");
        add_place(base / "m/Other");

        // The lambda reads the field at each call, so adding to clock ages the cached list without
        // any sleeping.
        cache.now = [this] { return clock; };
        http::Router router;
        router.get("/media/{*path}", [this](http::Request& request) { return serve(request); });
        server = std::make_unique<test::ServedHandler>(std::move(router).build());
    }

    // Stands in for the application's handler. When the path parameter cannot be read as text, the
    // error value itself becomes the response; otherwise the path goes on as decoded, and
    // serve_library_file alone decides whether it is allowed.
    boost::asio::awaitable<http::Response> serve(http::Request& request) {
        auto path = http::path_text(request, "path");
        if (!path) {
            co_return std::move(path.error());
        }
        co_return serve_library_file(cache, *db, cover_dir(), *path, request);
    }

    // A failed exchange is recorded as a test failure and yields an empty reply, so callers can
    // look at its fields without a check of their own.
    test::HttpReply fetch(const std::string& target, const std::vector<std::string>& headers = {},
                          std::string_view method = "GET") {
        auto reply = test::http_exchange(server->port(), get_request(target, headers, method));
        EXPECT_TRUE(reply) << target;
        if (!reply) {
            return {};
        }
        // Checked here and not in single tests, so that a refusal that still carries file content
        // fails too.
        EXPECT_EQ(reply->body.find(secret_token), std::string::npos) << target;
        return *reply;
    }

    // "/media" followed by the absolute path as it is, each "/" a separator.
    std::string media(const std::string& relative) { return "/media" + (base / relative).string(); }

    fs::path base;
    std::int64_t movies_place = 0;
    MediaRootCache cache;
    MediaRootCache::Clock::time_point clock = MediaRootCache::Clock::now();
    // Declared last and therefore destroyed first, while the cache, the clock and the database
    // that its handler reaches through this still exist.
    std::unique_ptr<test::ServedHandler> server;
};

// Gives a missing header a visible text, so that one comparison can test for a value or for
// absence, and an empty value is not mistaken for a missing one.
std::string header_or(const test::HttpReply& reply, std::string_view name) {
    const std::string* value = reply.header(name);
    return value ? *value : "<absent>";
}

TEST_F(MediaFiles, ServesFilesOfThePlacesAndTheCoverFolder) {
    struct Case {
        std::string target;
        std::string body;
        std::string type;
    };
    // The upper-case .MKV shows that the type does not depend on case, and a name without an
    // extension falls back to application/octet-stream. A ".." is not refused as such:
    // sub/../a.mp4 stays inside the place. The target with %2F is the first one again with three
    // slashes encoded, and must reach the same file.
    const Case cases[] = {
        {media("m/Movies/a.mp4"), "movie-a", "video/mp4"},
        {media("m/Movies/sub/b.MKV"), "movie-b", "video/x-matroska"},
        {media("m/Movies/noext"), "no-extension", "application/octet-stream"},
        {media("m/Movies/back%5Cslash.mp4"), "backslash-name", "video/mp4"},
        {media("m/Movies/link-in.webm"), "movie-c", "video/webm"}, // a link into another place
        {media("m/Movies/sub/../a.mp4"), "movie-a", "video/mp4"},
        {"/media/" + base.string().substr(1) + "%2Fm%2FMovies%2Fa.mp4", "movie-a", "video/mp4"},
        {"/media" + (cover_dir() / "12-00000000000000ff.jpg").string(), "jpeg-bytes", "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = fetch(c.target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(header_or(reply, "Content-Type"), c.type);
        EXPECT_EQ(header_or(reply, "Accept-Ranges"), "bytes");
        EXPECT_NE(header_or(reply, "Last-Modified"), "<absent>");
        EXPECT_EQ(header_or(reply, "Cache-Control"), "<absent>");
    }
}

TEST_F(MediaFiles, TraversalInEveryFormIsRefusedWithoutAByte) {
    // The climbs are written plainly, percent-encoded in both letter cases, with encoded slashes
    // and with backslashes. In the last target, a reader that stops at the zero byte sees the
    // allowed a.mp4, while one that resolves the dots drops a.mp4, Movies and m and lands on
    // secret/secret.txt; neither reading may be served.
    const std::string targets[] = {
        media("m/Movies/../Movies2/secret.txt"),
        media("m/Movies/%2e%2e/Movies2/secret.txt"),
        media("m/Movies/%2E%2E/%2E%2E/secret/secret.txt"),
        media("m/Movies/..%2F..%2Fsecret%2Fsecret.txt"),
        media("m/Movies/sub%5C..%5C..%5C..%5Csecret/secret.txt"),
        media("m/Movies/sub\\..\\..\\..\\secret/secret.txt"),
        media("m/Movies2/secret.txt"), // a sibling sharing the prefix
        media("m/Movies/link-out.mp4"),
        media("m/Movies/dir-out/secret.txt"),
        media("secret/secret.txt"),
        media("m/Movies/missing.mp4"), // inside a place but absent: 403, not 404
        "/media/etc/passwd",
        "/media//etc/passwd",
        "/media/" + base.string().substr(1) + "/m/Movies/a.mp4%00/../../../secret/secret.txt",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto reply = fetch(target);
        // A missing file inside a place and an existing file outside get the same answer, so the
        // reply does not tell them apart.
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, "");
    }
}

// These paths exist inside a place but cannot be sent as a file, which gives 404 where a path that
// fails the place check gives 403.
TEST_F(MediaFiles, FolderAndUnreadableFilesAreNotFound) {
    EXPECT_EQ(fetch(media("m/Movies/folder")).status, 404u);
    if (::geteuid() != 0) { // root reads whatever the mode says
        write_file(base / "m/Movies/locked.mp4", "locked");
        // Without any mode bits the file cannot be opened, yet its path still resolves, because
        // that needs rights on the folders only. The request thus passes the place check and fails
        // later.
        fs::permissions(base / "m/Movies/locked.mp4", fs::perms::none);
        auto reply = fetch(media("m/Movies/locked.mp4"));
        EXPECT_EQ(reply.status, 404u);
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(MediaFiles, ByteRanges) {
    const std::string all = range_bytes();
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // Both ends of a range are included, so 0-8 is nine bytes. "-10" means the last ten, 990 to
    // 999, and an end past the file is cut, so 995-5000 gives five bytes. A start at 1000 or
    // beyond has nothing to send and gives 416 with the full size. Malformed ranges are refused
    // the same way, not ignored, and so is a list of two ranges, with a text in the body.
    const Case cases[] = {
        {"bytes=0-8", 206, "bytes 0-8/1000", all.substr(0, 9)},
        {"bytes=-10", 206, "bytes 990-999/1000", all.substr(990)},
        {"bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
        {"bytes=0-", 206, "bytes 0-999/1000", all},
        {"bytes=995-5000", 206, "bytes 995-999/1000", all.substr(995)},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=2000-3000", 416, "bytes */1000", ""},
        {"bytes=x-y", 416, "bytes */1000", ""},
        {"bytes=5", 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", 416, "bytes */1000", "Cannot serve multipart range requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto reply = fetch(media("m/Movies/range.bin"), {"Range: " + c.range});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(header_or(reply, "Content-Range"), c.content_range);
        EXPECT_EQ(reply.body, c.body);
        // The length is that of the slice, 9 in the first case, and an explicit 0 for the refusals
        // without a body.
        EXPECT_EQ(header_or(reply, "Content-Length"), std::to_string(c.body.size()));
    }
}

TEST_F(MediaFiles, ConditionalRequestsAndHead) {
    struct stat info {};
    ASSERT_EQ(::stat((base / "m/Movies/range.bin").c_str(), &info), 0);
    // HTTP dates hold whole seconds, so the nanoseconds of the file time are left out, and one
    // second less is the nearest date that differs.
    const std::string modified = http::format_http_date(info.st_mtim.tv_sec);
    const std::string earlier = http::format_http_date(info.st_mtim.tv_sec - 1);
    const std::string target = media("m/Movies/range.bin");

    auto plain = fetch(target);
    EXPECT_EQ(header_or(plain, "Last-Modified"), modified);
    // A date equal to the file's own counts as unmodified, giving 304 here and 200 for
    // If-Unmodified-Since. With the date one second earlier the file is newer, so the two answers
    // become 200 and 412.
    EXPECT_EQ(fetch(target, {"If-Modified-Since: " + modified}).status, 304u);
    EXPECT_EQ(fetch(target, {"If-Modified-Since: " + earlier}).status, 200u);
    EXPECT_EQ(fetch(target, {"If-Unmodified-Since: " + earlier}).status, 412u);
    EXPECT_EQ(fetch(target, {"If-Unmodified-Since: " + modified}).status, 200u);
    // A resumed download names the file it began: only that file's bytes are joined to it.
    EXPECT_EQ(fetch(target, {"Range: bytes=0-2", "If-Range: " + modified}).status, 206u);
    // Neither an earlier date nor an entity tag matches the file's date, so the Range header is
    // dropped and all 1000 bytes are sent.
    for (const std::string& other : {earlier, std::string("\"v1\"")}) {
        SCOPED_TRACE(other);
        auto whole = fetch(target, {"Range: bytes=0-2", "If-Range: " + other});
        EXPECT_EQ(whole.status, 200u);
        EXPECT_EQ(header_or(whole, "Content-Range"), "<absent>");
        EXPECT_EQ(whole.body, plain.body);
    }

    // A raw connection is kept open here because the second request has to follow the HEAD on the
    // same socket.
    auto connection = test::RawConnection(server->port());
    ASSERT_TRUE(connection.send(get_request(target, {"Range: bytes=0-8"}, "HEAD")));
    // The last argument marks a reply to HEAD, whose Content-Length of 9 announces bytes that
    // never follow.
    auto head = connection.read_reply(std::chrono::seconds(5), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206u);
    EXPECT_EQ(header_or(*head, "Content-Length"), "9");
    EXPECT_EQ(head->body, "");
    // The connection stays usable: no body bytes were sent.
    ASSERT_TRUE(connection.send(get_request(target, {"Range: bytes=0-2"})));
    auto next = connection.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "abc");
}

// A page or picture planted in a place folder comes from the phone page's origin: it must never be
// sniffed into another type, nor run script there when a browser opens it as a document. Every
// outcome of the file response carries both headers; the specified ones stay as they were.
TEST_F(MediaFiles, PlantedPagesAreNeitherSniffedNorRunWithThePhonePagesOrigin) {
    const std::string page =
        "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    write_file(base / "m/Movies/planted.svg", page);
    write_file(base / "m/Movies/planted.html", "<script>fetch('/api/movies')</script>");
    write_file(base / "m/Movies/planted.htm", "<script>fetch('/api/movies')</script>");
    struct stat info {};
    ASSERT_EQ(::stat((base / "m/Movies/planted.svg").c_str(), &info), 0);
    const std::string modified = http::format_http_date(info.st_mtim.tv_sec);
    struct Case {
        std::string name;
        std::string target;
        std::vector<std::string> headers;
        std::string method;
        unsigned status;
        std::string type;
    };
    // The declared types stay truthful, text/html included, because the protection lies in the two
    // extra headers. Replies that carry no file content, 416, 304 and 404, have no Content-Type.
    const Case cases[] = {
        {"svg", media("m/Movies/planted.svg"), {}, "GET", 200, "image/svg+xml"},
        {"html", media("m/Movies/planted.html"), {}, "GET", 200, "text/html"},
        {"htm", media("m/Movies/planted.htm"), {}, "GET", 200, "text/html"},
        {"range", media("m/Movies/planted.svg"), {"Range: bytes=0-3"}, "GET", 206, "image/svg+xml"},
        {"unsatisfiable",
         media("m/Movies/planted.svg"),
         {"Range: bytes=9000-"},
         "GET",
         416,
         "<absent>"},
        {"not modified",
         media("m/Movies/planted.svg"),
         {"If-Modified-Since: " + modified},
         "GET",
         304,
         "<absent>"},
        {"head", media("m/Movies/planted.svg"), {}, "HEAD", 200, "image/svg+xml"},
        {"a folder", media("m/Movies/folder"), {}, "GET", 404, "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConnection connection(server->port());
        ASSERT_TRUE(connection.send(get_request(c.target, c.headers, c.method)));
        auto reply = connection.read_reply(std::chrono::seconds(5), c.method == "HEAD");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // Counting guards against a header added twice, which a lookup by name need not reveal.
        EXPECT_EQ(reply->header_count("X-Content-Type-Options"), 1u);
        EXPECT_EQ(header_or(*reply, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply->header_count("Content-Security-Policy"), 1u);
        // A bare sandbox policy gives the document an opaque origin and forbids scripts, so a
        // planted page opened directly cannot act as the phone page.
        EXPECT_EQ(header_or(*reply, "Content-Security-Policy"), "sandbox");
        EXPECT_EQ(header_or(*reply, "Content-Type"), c.type);
        EXPECT_EQ(header_or(*reply, "Cache-Control"), "<absent>");
        if (c.status == 200 && c.method == "GET") {
            EXPECT_EQ(header_or(*reply, "Accept-Ranges"), "bytes");
            EXPECT_NE(header_or(*reply, "Last-Modified"), "<absent>");
        }
    }
    // The file is sent unaltered, script and all.
    EXPECT_EQ(fetch(media("m/Movies/planted.svg")).body, page);
}

TEST_F(MediaFiles, RootsAreCachedForTwoSeconds) {
    write_file(base / "later/new.mp4", "new");
    EXPECT_EQ(fetch(media("m/Movies/a.mp4")).status, 200u); // builds the list
    const auto later_place = add_place(base / "later");
    // At 1.9 s the list is still reused, and the next 100 ms bring it to exactly 2.0 s, where it
    // is rebuilt. Reuse therefore needs an age strictly below two seconds.
    clock += std::chrono::milliseconds(1900);
    EXPECT_EQ(fetch(media("later/new.mp4")).status, 403u); // the cached list
    clock += std::chrono::milliseconds(100);
    EXPECT_EQ(fetch(media("later/new.mp4")).status, 200u); // 2.0 s: rebuilt

    // Removal has the same delay as adding: the list rebuilt just above still names both places,
    // so their files stay readable until it expires.
    remove_place(later_place);
    remove_place(movies_place);
    EXPECT_EQ(fetch(media("later/new.mp4")).status, 200u); // still cached
    clock += std::chrono::seconds(2);
    EXPECT_EQ(fetch(media("later/new.mp4")).status, 403u);
    EXPECT_EQ(fetch(media("m/Movies/a.mp4")).status, 403u);
    // The cover folder stays servable without any place that covers it.
    EXPECT_EQ(fetch("/media" + (cover_dir() / "12-00000000000000ff.jpg").string()).status, 200u);
}

// A place whose folder is gone when the list is built is skipped, so requests get an ordinary 403
// and not a server error.
TEST_F(MediaFiles, AMissingPlaceFolderIsLeftOut) {
    fs::rename(base / "m/Other", base / "m/Other-away");
    clock += std::chrono::seconds(3);
    EXPECT_EQ(fetch(media("m/Other-away/c.webm")).status, 403u);
    fs::rename(base / "m/Other-away", base / "m/Other");
    EXPECT_EQ(fetch(media("m/Other/c.webm")).status, 403u); // until the next rebuild
    clock += std::chrono::seconds(2);
    EXPECT_EQ(fetch(media("m/Other/c.webm")).status, 200u);
}

TEST_F(MediaFiles, ADatabaseFailureIsAnInternalError) {
    // The cache of this test is still empty, so the first request has to query the places. A list
    // cached earlier would hide the failure.
    exec("DROP TABLE progress; DROP TABLE movie; DROP TABLE place;");
    testing::internal::CaptureStderr();
    auto reply = fetch(media("m/Movies/a.mp4"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500u);
    // The client gets a fixed text, while the details go to the log on stderr.
    EXPECT_EQ(reply.body, "internal error");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(err.rfind("api query: ", 0), 0u) << err;
}

} // namespace
} // namespace movanith::server
