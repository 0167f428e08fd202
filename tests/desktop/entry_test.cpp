// The program's start: the context thread and how each failure ends the process.

#include "desktop/window_fixture.hpp"
#include "global_state/entry.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace movanith::test {
namespace {

namespace fs = std::filesystem;

// Starts the driver or the real program as a child process, or calls run_program in this process,
// and checks exit code, standard output and standard error of each way a start can go. Runs that
// end by themselves go through run_to_end, which gathers the three results in one value. The one
// start that succeeds keeps running, so that test reads its pipe until the ready line and then
// ends the driver itself.
struct Finished {
    platform::ExitStatus status;
    std::string out;
    std::string err;
};

// A tool that cannot be run is recorded as a failure with EXPECT, since ASSERT cannot be used in a
// function that returns a value; the caller then gets empty output and its own checks go on.
Finished run_to_end(const std::string& program, const std::vector<std::string>& args) {
    auto result = test::run_tool(program, args);
    EXPECT_TRUE(result) << program;
    if (!result) {
        return {};
    }
    return {result->status, result->out, result->err};
}

TEST(Entry, TheContextIsBuiltOnAThreadWithAnEightMiBStack) {
    TempDir dir;
    platform::SpawnOptions spawn;
    // Standard output has to be a pipe, as the test reads the driver's lines while the driver is
    // still running.
    spawn.out = platform::StdioTarget::pipe();
    auto driver = platform::ChildProcess::spawn(
        driver_program().string(),
        {"--control", (dir / "c.sock").string(), "--data-dir", (dir / "data").string(),
         "--own-display", "--private-network", "--report-stack"},
        spawn);
    ASSERT_TRUE(driver);
    platform::UniqueFd out = driver->take_stdout();
    std::string text;
    // The text read up to the ready line stays in the string, so the stack line printed before it
    // can be searched afterwards.
    EXPECT_TRUE(wait_for_output(out.get(), "ready ", std::chrono::seconds(120), text))
        << "the driver did not say \"ready\" within 120 s; it wrote: " << text;
    // 8 MiB is 8 * 1024 * 1024 = 8388608 bytes; the newline in the pattern rules out a longer
    // number.
    EXPECT_NE(text.find("context stack 8388608\n"), std::string::npos) << text;
    end_driver(*driver);
}

TEST(Entry, AFailingContextEndsWith101BeforeAnyWindow) {
    TempDir dir;
    // The driver's own failure switch makes the context fail; no end_driver is needed because the
    // process has to end by itself.
    const Finished failed = run_to_end(
        driver_program().string(), {"--control", (dir / "c.sock").string(), "--data-dir",
                                    (dir / "data").string(), "--own-display", "--fail-context"});
    EXPECT_EQ(failed.status.code, 101);
    EXPECT_EQ(failed.out, "context stack 8388608\n"); // and no "ready": no window was made
    EXPECT_EQ(failed.err, "the generated application context failed during its creation: a "
                          "context that cannot be built\n");
}

TEST(Entry, AContextBuildThatThrowsEndsWith101AndItsLine) {
    // The override replaces the context build inside this process, so an exception can be thrown
    // from it without a child program.
    global_state::EntryOverrides overrides;
    overrides.build_context = []() -> util::Result<context::AppContext> {
        throw std::runtime_error("embedded table unreadable");
    };
    // The capture has to begin before run_program, which writes the line during the call, and it
    // is read back once that call has returned.
    testing::internal::CaptureStderr();
    const int code = global_state::run_program({"movanith"}, std::move(overrides));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the generated application context failed during its creation: embedded table "
              "unreadable\n");
    // A thrown exception ends with the same code as the context that reports a failure in the test
    // above.
    EXPECT_EQ(code, 101);
}

TEST(Entry, WithoutADisplayTheBuildFailsWithItsCause) {
    TempDir dir;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); // a lock of its own
    // This runs the real program without arguments, not the driver; the variables set above reach
    // it through the inherited environment.
    const Finished failed =
        run_to_end((fs::path(test::binary_dir()) / "src" / "movanith").string(), {});
    // A failed application build ends with 1, which keeps it apart from the 101 of a failed
    // context.
    EXPECT_EQ(failed.status.code, 1);
    EXPECT_EQ(failed.err, "error while building the Movanith application: cannot open the display "
                          "(DISPLAY is not set)\n");
    // The display has to be found missing before anything is written: not even the data folder may
    // exist.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(Entry, ThePolicyPrintsWithoutADisplay) {
    ::unsetenv("DISPLAY");
    // With DISPLAY unset, a print that needed a window would fail here.
    const Finished printed = run_to_end(driver_program().string(), {"--print-policy"});
    EXPECT_TRUE(printed.status.success());
    EXPECT_TRUE(printed.out.starts_with("default-src 'self' movanith-app: asset:; "))
        << printed.out;
    EXPECT_NE(printed.out.find("script-src 'self' 'sha256-"), std::string::npos) << printed.out;
    // The match includes the final newline, so nothing may be printed after the policy.
    EXPECT_TRUE(printed.out.ends_with("style-src 'self' 'unsafe-inline';\n"));
}

} // namespace
} // namespace movanith::test
