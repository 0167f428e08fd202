/*
 * Checks how requested paths are turned into open files and kept inside the media roots. A fixture
 * builds a small tree with two roots, a sibling with a similar name, a secret folder and links
 * between them; the tests then resolve paths against it and read the returned descriptors. One
 * test watches pipes and a device with inotify to show that refusing or classifying them does not
 * open them. The last test checks the plain text comparison of a path with a root, without any
 * files.
 */
#include "platform/media_paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace movanith::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_fd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // pread takes its offset from the bytes gathered so far, so the result does not depend on the
    // descriptor's position and does not move it.
    while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Two places (Movies, Other) beside a sibling sharing a prefix (Movies2) and a secret folder.
class TraversalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Links in the temporary folder's own path are resolved first; otherwise the resolved
        // paths compared below could differ from base.
        base = fs::canonical(dir.path());
        write_file(base / "m/Movies/a.mp4", "movie-a");
        write_file(base / "m/Movies/sub/b.mkv", "movie-b");
        write_file(base / "m/Movies/back\\slash.mp4", "backslash-name");
        write_file(base / "m/Movies2/secret.txt", "SECRET-TOKEN-7f3a");
        write_file(base / "secret/secret.txt", "SECRET-TOKEN-7f3a");
        write_file(base / "m/Other/c.mp4", "movie-c");
        // Two links lead out of the roots, one to a file and one to a folder, and the third leads
        // from one root into the other. A rule that refused links as such would pass the first two
        // and fail the third.
        fs::create_symlink(base / "secret/secret.txt", base / "m/Movies/link-out.mp4");
        fs::create_symlink(base / "secret", base / "m/Movies/dir-out");
        fs::create_symlink(base / "m/Other/c.mp4", base / "m/Movies/link-in.mp4");
        roots = {base / "m/Movies", base / "m/Other"};
    }

    test::TempDir dir{"movanith-media-paths"};
    fs::path base;
    MediaRoots roots_list() const { return {roots[0].string(), roots[1].string()}; }
    std::vector<fs::path> roots;
};

TEST_F(TraversalFixture, ServesFilesInsideTheRoots) {
    const auto list = roots_list();
    // Dots, doubled slashes and a step up are accepted as long as the result stays inside a root.
    // The backslash is an ordinary character of a file name here.
    const std::pair<std::string, std::string> cases[] = {
        {"m/Movies/a.mp4", "movie-a"},
        {"m/Movies/sub/b.mkv", "movie-b"},
        {"m/Movies/sub/../a.mp4", "movie-a"},
        {"m/Movies/./sub//b.mkv", "movie-b"},
        {"m/Movies/back\\slash.mp4", "backslash-name"},
        {"m/Movies/link-in.mp4", "movie-c"}, // a link into another root
        {"m/Other/c.mp4", "movie-c"},
    };
    for (const auto& [relative, content] : cases) {
        SCOPED_TRACE(relative);
        auto file = resolve_media_path(list, (base / relative).string());
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(file->readable);
        // Reading through the descriptor shows which file was really opened, beyond what the
        // returned path says.
        EXPECT_EQ(read_fd(file->fd.get()), content);
        EXPECT_EQ(file->path.find(".."), std::string::npos);
    }
    auto link = resolve_media_path(list, (base / "m/Movies/link-in.mp4").string());
    ASSERT_TRUE(link);
    // The path names the link's target, not the link that was asked for.
    EXPECT_EQ(link->path, (base / "m/Other/c.mp4").string());
}

TEST_F(TraversalFixture, RefusesEverythingOutsideTheRoots) {
    const auto list = roots_list();
    // The files behind the first five paths exist, so a refusal there comes from their place and
    // not from absence. The last string has a zero byte after a.mp4: 25 counts that byte and the
    // 24 characters after it. Code that stopped at the zero would see an allowed file, so the
    // whole string must be refused.
    const std::string cases[] = {
        (base / "m/Movies/../Movies2/secret.txt").string(),
        (base / "m/Movies2/secret.txt").string(), // sibling sharing the prefix
        (base / "m/Movies/../../secret/secret.txt").string(),
        (base / "m/Movies/link-out.mp4").string(),       // a link leading out
        (base / "m/Movies/dir-out/secret.txt").string(), // a folder link leading out
        (base / "m/Movies/sub\\..\\..\\..\\secret/secret.txt").string(), // backslashes are names
        (base / "m/Movies/%2e%2e/Movies2/secret.txt").string(),          // no second decoding
        (base / "m/Movies/missing.mp4").string(),
        (base / "m").string(),
        "/etc/passwd",
        "",
        std::string(base / "m/Movies/a.mp4") + std::string("\0/../../secret/secret.txt", 25),
    };
    for (const auto& requested : cases) {
        SCOPED_TRACE(requested);
        EXPECT_FALSE(resolve_media_path(list, requested).has_value());
    }
}

// Inotify reports every open(2) of a watched file; a location handle is no open.
TEST_F(TraversalFixture, NothingOutsideTheRootsAndNoSpecialFileIsOpened) {
    const fs::path outside_fifo = base / "secret/pipe";
    const fs::path inside_fifo = base / "m/Movies/pipe.mp4";
    ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(inside_fifo.c_str(), 0600), 0);
    const fs::path device = base / "secret/null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    fs::create_symlink(outside_fifo, base / "m/Movies/pipe-out.mp4");

    // A writer waits for a reader of the outside FIFO: any open for reading would release it.
    auto writer =
        ChildProcess::spawn("sh", {"-c", "echo released > '" + outside_fifo.string() + "'"});
    ASSERT_TRUE(writer);
    // Non-blocking, so that the read below returns at once with an error when no event is waiting.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    // The watches are set before the first path is resolved, or an early open would go unseen. The
    // link to the outside pipe needs no watch of its own because it leads to a watched file.
    for (const fs::path& path : {outside_fifo, inside_fifo, device}) {
        ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
    }

    const auto list = roots_list();
    for (const fs::path& requested : {outside_fifo, base / "m/Movies/pipe-out.mp4", device}) {
        EXPECT_FALSE(resolve_media_path(list, requested.string())) << requested;
    }
    // A pipe inside a root is found, unlike those outside, but is marked as not readable instead
    // of being opened.
    auto inside = resolve_media_path(list, inside_fifo.string());
    ASSERT_TRUE(inside);
    EXPECT_FALSE(inside->readable);

    // The buffer is aligned for the event structure that inotify writes into it.
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "a file was opened";
    auto status = writer->try_wait();
    ASSERT_TRUE(status);
    // An empty value means that the writer is still running. It would wait for ever, hence the
    // kill after it.
    EXPECT_FALSE(status->has_value()) << "the writer was released";
    ASSERT_TRUE(writer->kill());
}

TEST_F(TraversalFixture, SessionFilesRefuseAFinalLink) {
    const auto list = roots_list();
    // The same link is accepted with the default setting in the tests above, so the refusal here
    // comes from FinalLink::Refuse alone.
    EXPECT_FALSE(
        resolve_media_path(list, (base / "m/Movies/link-in.mp4").string(), FinalLink::Refuse));
    EXPECT_TRUE(resolve_media_path(list, (base / "m/Movies/a.mp4").string(), FinalLink::Refuse));
}

TEST_F(TraversalFixture, RootsAreResolvedLikeRequests) {
    fs::create_symlink(base / "m/Movies", base / "alias");
    auto root = resolve_existing_path((base / "alias").string());
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, (base / "m/Movies").string());
    // Both sides end up as real paths: the root became m/Movies, and alias/a.mp4 resolves to
    // m/Movies/a.mp4, which lies below it. Comparing the unresolved names would refuse the file.
    EXPECT_TRUE(resolve_media_path({*root}, (base / "alias/a.mp4").string()));
    EXPECT_FALSE(resolve_existing_path((base / "nowhere").string()));
}

TEST(PathWithinRoot, WholeComponentsOnly) {
    EXPECT_TRUE(path_within_root("/m/Movies", "/m/Movies"));
    EXPECT_TRUE(path_within_root("/m/Movies", "/m/Movies/a.mkv"));
    // The root "/" already ends in a separator, so the rule that one must follow the root's name
    // needs an exception here.
    EXPECT_TRUE(path_within_root("/", "/etc/passwd"));
    // The root's text is a prefix of this path, but the next character is 2 and not a slash.
    EXPECT_FALSE(path_within_root("/m/Movies", "/m/Movies2/a.mkv"));
    EXPECT_FALSE(path_within_root("/m/Movies", "/m/Movie"));
    EXPECT_FALSE(path_within_root("/m/Movies", "/m"));
    // An empty root is a prefix of any text and must still match nothing.
    EXPECT_FALSE(path_within_root("", "/m"));
}

} // namespace
} // namespace movanith::platform
