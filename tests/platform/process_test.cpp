/*
 * Starts real programs such as sh, sleep and cat and checks what a child gets from this process,
 * how its output and end come back, and that it does not outlive its owner. ChildProcess covers a
 * child that the test steers itself, and run_captured a whole run with both outputs collected and
 * a time limit. Time bounds sit well below the child's own sleep, so a run that wrongly waits for
 * the child shows up as a failure. Several tests change state of the whole process, such as
 * environment variables or the descriptor limit.
 */
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_stack_cap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace movanith::platform {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty text, not an error; process_state relies on this for
// a process that is gone.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The state letter of /proc/<pid>/stat ('S' sleeping, 'T' stopped, 'Z' zombie …).
char process_state(pid_t pid) {
    // The program name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state
    // S. A missing or cut-off entry gives '?'.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(Process, MissingProgramFailsToSpawnWithTheSystemReason) {
    // One name is a path and the other has to be looked up in PATH; both must report the same
    // reason at spawn time, not as an exit code of a started child.
    for (std::string program : {"/nonexistent/movanith-nothing", "movanith-no-such-program"}) {
        auto child = ChildProcess::spawn(program, {});
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().message, "No such file or directory");
        auto run = run_captured(program, {});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().failure, RunFailure::Spawn);
    }
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto run = run_captured("sh", {"-c", "printf out; printf 'err\\n' >&2; exit 3"});
    ASSERT_TRUE(run) << run.error().cause.message;
    EXPECT_EQ(run->out, "out");
    EXPECT_EQ(run->err, "err\n");
    EXPECT_EQ(run->status.code, 3);
    EXPECT_FALSE(run->status.success());
    EXPECT_FALSE(run->timed_out);
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    // After -c and the script, "sh" becomes $0 and the other five become "$@". printf repeats its
    // format for each of them, so the '|' marks show where an argument ends and that "a b" stayed
    // whole.
    std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ";x",
                                     "-v"};
    auto run = run_captured("sh", args);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "a b|$HOME|*|;x|-v|");
}

TEST(Process, DrainsLargeOutputOnBothPipesAtOnce) {
    // Far more than a pipe buffer on each stream, stderr first: a reader of stdout alone would
    // leave the child blocked on stderr for ever.
    auto run = run_captured(
        "sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; exit 0"},
        RunOptions{10s, 10ms, {}});
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out.size(), 2000000u);
    EXPECT_EQ(run->err.size(), 3000000u);
}

TEST(Process, VariablesSetForTheWebViewStayOutOfTheChildren) {
    ::setenv("MOVANITH_TEST_OTHER", "kept", 1);
    ::setenv("MOVANITH_TEST_USER_SET", "mine", 1);
    // The first name already has a value, so it is neither overwritten nor withheld from children.
    // The second is new, so it is set here and left out of the child's environment.
    set_web_view_variable("MOVANITH_TEST_USER_SET", "ours"); // the user's choice holds
    set_web_view_variable("MOVANITH_TEST_WEB_VIEW_ONLY", "1");
    // The web view's processes take it from our environment.
    EXPECT_STREQ(std::getenv("MOVANITH_TEST_WEB_VIEW_ONLY"), "1");
    EXPECT_STREQ(std::getenv("MOVANITH_TEST_USER_SET"), "mine");
    // ${NAME-unset} prints "unset" only when the variable is absent; one passed on with an empty
    // value would leave the third field empty.
    auto run = run_captured("sh", {"-c", "printf '%s|%s|%s' \"$MOVANITH_TEST_OTHER\" "
                                         "\"$MOVANITH_TEST_USER_SET\" "
                                         "\"${MOVANITH_TEST_WEB_VIEW_ONLY-unset}\""});
    ASSERT_TRUE(run) << run.error().cause.message;
    EXPECT_EQ(run->out, "kept|mine|unset");
}

TEST(Process, StdinIsTheNullDevice) {
    // cat copies its input until the end. The null device ends at once, while an inherited
    // terminal or open pipe would keep it running up to the 5 s limit.
    auto run = run_captured("cat", {}, RunOptions{5s, 10ms, {}});
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out, "");
    EXPECT_TRUE(run->status.success());
}

TEST(Process, ChildIsKilledAtTheLimit) {
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured("sleep", {"30"}, RunOptions{200ms, 10ms, {}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    // Passing the limit is no RunError: the run comes back with timed_out set and the signal that
    // ended the child.
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_LT(elapsed, 5s);
}

TEST(Process, KillAtTheLimitTakesHelpersHoldingThePipes) {
    // The shell's own child keeps the pipes open; without killing it too the readers would wait
    // for it.
    auto start = std::chrono::steady_clock::now();
    // The second command keeps the shell from replacing itself with sleep, so sleep really is a
    // separate process below the child.
    auto run = run_captured("sh", {"-c", "sleep 30; echo never"}, RunOptions{200ms, 10ms, {}});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, AHelperLeftHoldingThePipesIsNotWaitedFor) {
    // The shell ends at once; the sleep it leaves behind keeps both pipes open. Its pid goes to
    // stderr so that the test can end it.
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured("sh", {"-c", "sleep 30 & echo $! >&2; echo done"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run);
    // The check for a positive number matters: kill with pid 0 would signal the test's own process
    // group.
    if (int helper = std::atoi(run->err.c_str()); helper > 0) {
        ::kill(helper, SIGKILL);
    }
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status.code, 0);
    EXPECT_EQ(run->out, "done\n");
    // Twenty seconds leave room for a slow machine but stay below the helper's 30 s.
    EXPECT_LT(elapsed, 20s) << "the run waited for the helper's end";
}

TEST(Process, OutputToFilesAndTheNullDevice) {
    test::TempDir dir("movanith-process");
    auto log = dir / "ffmpeg.log";
    {
        // The first target is for standard output and the second for standard error, so "dropped"
        // goes to the null device and the log holds just "first".
        auto child = ChildProcess::spawn(
            "sh", {"-c", "echo first >&2; echo dropped"},
            SpawnOptions{StdioTarget::null(), StdioTarget::to_file(log), std::nullopt});
        ASSERT_TRUE(child);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
    {
        // The true asks for appending, so the line from the first child stays.
        auto child = ChildProcess::spawn(
            "sh", {"-c", "echo second >&2"},
            SpawnOptions{StdioTarget::null(), StdioTarget::to_file(log, true), std::nullopt});
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait());
    }
    EXPECT_EQ(read_file(log), "first\nsecond\n");
    {
        // Without that flag an existing log is emptied first, which leaves only "third".
        auto child = ChildProcess::spawn(
            "sh", {"-c", "echo third >&2"},
            SpawnOptions{StdioTarget::null(), StdioTarget::to_file(log), std::nullopt});
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait());
    }
    EXPECT_EQ(read_file(log), "third\n");
}

TEST(Process, WorkingFolderIsUsed) {
    test::TempDir dir("movanith-process");
    RunOptions options;
    options.working_dir = dir.path();
    auto run = run_captured("pwd", {}, options);
    ASSERT_TRUE(run);
    // pwd may print the path with links resolved, so the expected path is made canonical too.
    EXPECT_EQ(run->out, std::filesystem::canonical(dir.path()).native() + "\n");
}

TEST(Process, ChildInheritsNoDescriptorOfOurs) {
    // Pipes of another child and a file of ours stay open here while the second child runs.
    auto holder = ChildProcess::spawn("sleep", {"5"},
                                      SpawnOptions{StdioTarget::pipe(), StdioTarget::pipe(), {}});
    ASSERT_TRUE(holder);
    UniqueFd out = holder->take_stdout();
    UniqueFd err = holder->take_stderr();
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Libraries open some without close-on-exec (Asio's accepted sockets, for one).
    UniqueFd plain(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(out.valid() && err.valid() && file.valid() && plain.valid());
    // The shell expands $$ to its own pid, so the listing shows what reached the spawned child and
    // not what this process holds.
    auto run = run_captured("sh", {"-c", "ls /proc/$$/fd"});
    ASSERT_TRUE(run);
    std::set<std::string> child_fds;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        child_fds.insert(line);
    }
    // Finding the standard streams proves that the listing worked; an empty one would pass the
    // checks that follow.
    for (std::string fd : {"0", "1", "2"}) {
        EXPECT_TRUE(child_fds.contains(fd)) << fd;
    }
    for (int ours : {out.get(), err.get(), file.get(), plain.get()}) {
        EXPECT_FALSE(child_fds.contains(std::to_string(ours))) << ours;
    }
    // Ends the sleep early; reaping it is left to the destructor of holder.
    ASSERT_TRUE(holder->kill());
}

TEST(Process, ASharedDescriptorReachesTheChildAloneAndNamesTheFileItOpened) {
    test::TempDir dir("movanith-process");
    std::ofstream(dir / "source") << "checked bytes";
    UniqueFd shared(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(shared.valid() && other.valid());
    // The name now leads elsewhere; the descriptor still holds what was opened.
    std::ofstream(dir / "elsewhere") << "other bytes";
    // The rename puts another file under the name "source", so a child that opened the path again
    // would print "other bytes".
    std::filesystem::rename(dir / "elsewhere", dir / "source");

    // The descriptor keeps its number in the child, which lets the script name it as
    // /proc/self/fd/<n>. There self is cat, so the descriptor has to survive the start of the
    // shell and then that of cat.
    const std::string n = std::to_string(shared.get());
    SpawnOptions options{StdioTarget::to_file(dir / "out"), StdioTarget::to_file(dir / "err"), {}};
    options.shared_fd = shared.get();
    // The source file has no line break at its end. The bare echo supplies one, so the content is
    // the first line and the descriptor numbers follow on lines of their own.
    auto child = ChildProcess::spawn(
        "sh", {"-c", "cat /proc/self/fd/" + n + "; echo; ls /proc/$$/fd"}, options);
    ASSERT_TRUE(child) << child.error().message;
    // Polling with a deadline, in place of a plain wait, turns a stuck child into a failure that
    // shows what it had written.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<ExitStatus> ended;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto polled = child->try_wait();
        ASSERT_TRUE(polled);
        // The inner optional stays empty while the child runs, and this keeps the loop going.
        ended = *polled;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the child had not ended after 30 s; it wrote: "
                       << read_file(dir / "out");
    EXPECT_TRUE(ended->success()) << read_file(dir / "err");

    std::istringstream lines(read_file(dir / "out"));
    std::string content;
    std::getline(lines, content);
    EXPECT_EQ(content, "checked bytes");
    std::set<std::string> child_fds;
    for (std::string line; std::getline(lines, line);) {
        child_fds.insert(line);
    }
    EXPECT_TRUE(child_fds.contains(n));
    // Sharing one descriptor must not let through the others that are open here.
    EXPECT_FALSE(child_fds.contains(std::to_string(other.get())));
    // Shared here and close-on-exec as before: the next child does not get it.
    EXPECT_EQ(::fcntl(shared.get(), F_GETFD), FD_CLOEXEC);

    // A standard stream's number would replace that stream in the child.
    SpawnOptions standard;
    standard.shared_fd = 2;
    auto refused = ChildProcess::spawn("true", {}, standard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Bad file descriptor");
}

// The slice the scheduler gives a thread or process (sched_getattr's sched_runtime); 0 where the
// kernel keeps no slices of fair tasks (before 6.12).
std::uint64_t time_slice_of(pid_t pid) {
    // The kernel fills this by position, so order and widths must match its sched_attr: 4 + 4 + 8
    // + 4 + 4 + 8 + 8 + 8 = 48 bytes. The size passed to the call tells it how much it may write.
    struct {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime;
        std::uint64_t sched_deadline;
        std::uint64_t sched_period;
    } attr{};
    if (::syscall(SYS_sched_getattr, pid, &attr, sizeof attr, 0) != 0) {
        return 0;
    }
    return attr.sched_runtime;
}

TEST(Process, ChildrenRunWithTheLongTimeSliceAndTheProgramKeepsItsOwn) {
    // Pid 0 means the calling thread.
    const std::uint64_t own = time_slice_of(0);
    if (own == 0) {
        GTEST_SKIP() << "this kernel keeps no time slices of its own for ordinary threads";
    }
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    // Read right after spawn returns, so the child's slice must already be set by then.
    EXPECT_EQ(time_slice_of(child->pid()), child_time_slice_ns);
    // Spawning must not leave the longer slice on the thread that asked for it. The next check
    // makes sure the two values differ, without which the comparison would prove nothing.
    EXPECT_EQ(time_slice_of(0), own);
    EXPECT_NE(own, child_time_slice_ns);
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
}

TEST(Process, SuspendResumeKillAndPoll) {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    // The call succeeded but the child still runs, so the optional inside is empty.
    EXPECT_FALSE(*polled);

    ASSERT_TRUE(child->suspend());
    auto until = std::chrono::steady_clock::now() + 20s;
    // A signal takes effect some time after it is sent, so the state is polled. The loop also ends
    // at the time limit, and the check after it then reports the state that was found.
    while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(process_state(pid), 'T');
    ASSERT_TRUE(child->resume());
    until = std::chrono::steady_clock::now() + 20s;
    // Waits for the stopped state to go away and not for 'S', since a resumed process may briefly
    // be in another state.
    while (process_state(pid) == 'T' && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(process_state(pid), 'T');

    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // A child ended by a signal has no exit code; the status carries one or the other.
    EXPECT_FALSE(status->code);
    EXPECT_TRUE(child->reaped());

    // Reaped: the pid may belong to someone else now, so nothing is sent, and nothing fails.
    EXPECT_TRUE(child->kill());
    // All three calls report success on a reaped child, so callers need not check for its end
    // before pausing or killing it.
    EXPECT_TRUE(child->suspend());
    EXPECT_TRUE(child->resume());
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    // The status is remembered after reaping, so asking again gives the same answer, although the
    // kernel no longer has it.
    EXPECT_EQ((*again)->signal, SIGKILL);
}

TEST(Process, SignalsFromOtherThreadsWhileOneWaits) {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    // Atomic because the pacer thread reads it while this thread writes it.
    std::atomic<bool> stop = false;
    // Keeps stopping, resuming and polling while the main thread is blocked in wait. Its try_wait
    // may be the call that sees the end first, and wait must still return the status.
    std::thread pacer([&]() {
        while (!stop) {
            (void)child->suspend();
            (void)child->resume();
            (void)child->try_wait();
        }
    });
    // The delay lets the other two threads overlap for a while. SIGKILL also ends a child that the
    // pacer has just stopped, so the run cannot hang on a paused one.
    std::thread killer([&]() {
        std::this_thread::sleep_for(100ms);
        (void)child->kill();
    });
    auto status = child->wait();
    // Set after wait has returned, so the pacer's calls go on across the moment of reaping.
    stop = true;
    pacer.join();
    killer.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, OwnerGoingAwayKillsAndReapsTheChild) {
    pid_t pid = -1;
    {
        // Leaving this block destroys the owner while the child still has most of its 30 s to go.
        // The check below sends signal 0, which only tests whether the pid exists and would still
        // succeed for a zombie.
        auto child = ChildProcess::spawn("sleep", {"30"});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped, not a zombie: the pid no longer names a child of ours.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A descriptor that becomes readable when the process ends, whoever its parent is.
UniqueFd watch_process(pid_t pid) {
    // The descriptor stays tied to this one process, so a reused pid cannot mislead the test. The
    // grandchild is not a child of this process, so waitpid could not be used on it.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ended_within(const UniqueFd& watch, std::chrono::milliseconds limit) {
    pollfd entry{watch.get(), POLLIN, 0};
    // poll gives 1 when the process has ended, 0 at the time limit and -1 on an error, and the
    // last two count as not ended. A limit of 0 ms just looks once.
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

TEST(Process, ChildDiesWithAKilledProgramEvenWhenItsSpawningThreadEnded) {
    auto program = ChildProcess::spawn(ORPHAN_HELPER, {},
                                       SpawnOptions{StdioTarget::pipe(), StdioTarget::null(), {}});
    ASSERT_TRUE(program) << program.error().message;
    UniqueFd out = program->take_stdout();
    std::string line;
    char c;
    // Reads one byte at a time and stops at the line break. The helper stays alive with its output
    // open, so reading to the end of the stream would block.
    while (::read(out.get(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const pid_t grandchild = std::stoi(line);
    // Opened before the helper is killed, while the pid surely still means the grandchild.
    UniqueFd watch = watch_process(grandchild);
    ASSERT_TRUE(watch.valid());
    // The worker thread that made it is gone; the child is not.
    EXPECT_FALSE(ended_within(watch, 0ms));

    ASSERT_TRUE(program->kill());
    ASSERT_TRUE(program->wait());
    // The helper gets SIGKILL and cannot clean up, so the end of the grandchild has to come from
    // the kernel's death signal. That signal is tied to the thread that started the child, and the
    // earlier 0 ms check covers the end of the helper's worker thread.
    EXPECT_TRUE(ended_within(watch, 10s));
    (void)::syscall(SYS_pidfd_send_signal, watch.get(), SIGKILL, nullptr, 0); // after a failure
}

TEST(Process, RaisedDescriptorLimitIsOursAloneChildrenGetTheStartingOne) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    // The hard limit must lie above 512, or raising the lowered soft limit would change nothing
    // visible.
    ASSERT_GT(start.rlim_max, 512u);
    rlimit lowered = start;
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    raise_descriptor_limit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    // Raising goes all the way up to the hard limit.
    EXPECT_EQ(raised.rlim_cur, start.rlim_max);
    // The shell prints its soft limit. It must be the 512 in force before raise_descriptor_limit
    // was called, not the raised value.
    auto run = run_captured("/bin/sh", {"-c", "ulimit -Sn"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "512\n") << "a child inherited the raised limit";
    (void)::setrlimit(RLIMIT_NOFILE, &start);
}

TEST(Process, IdentityNamesOneProcessAndSurvivesItsText) {
    auto self = process_identity(::getpid());
    ASSERT_TRUE(self);
    // A line break at the end is accepted, so an identity stored as a line of text can be read
    // back.
    EXPECT_EQ(parse_process_identity(format_process_identity(*self) + "\n"), self);
    EXPECT_FALSE(process_identity(-1));
    // The text is a pid, a start time and one more word. Refused are missing fields, a pid that is
    // no number, zero or too large for its type, a negative start time, and a fourth field.
    for (std::string_view bad :
         {"", "12", "12 34", "x 34 id", "12 -3 id", "0 34 id", "12 34 a b", "99999999999 34 id"}) {
        EXPECT_FALSE(parse_process_identity(bad)) << bad;
    }
}

TEST(Process, OnlyTheIdentifiedProcessIsEnded) {
    struct Case {
        std::uint64_t tick_shift;
        bool ended;
    };
    // With a shift of 0 the start time matches and the child is ended. With 1 the pid is right but
    // the start time is not, so the process must be left alone and the call returns false.
    for (Case c : {Case{0, true}, Case{1, false}}) {
        auto child = ChildProcess::spawn("sleep", {"600"});
        ASSERT_TRUE(child);
        auto identity = process_identity(child->pid());
        ASSERT_TRUE(identity);
        identity->start_ticks += c.tick_shift; // another process that once had this pid
        EXPECT_EQ(end_identified_process(*identity, 10s), c.ended);
        auto polled = child->try_wait();
        ASSERT_TRUE(polled);
        // try_wait does not block, so in the first case the child must have ended before the
        // function returned. In the second it still runs and is killed when child goes out of
        // scope.
        EXPECT_EQ(polled->has_value(), c.ended) << c.tick_shift;
    }
}

// Run in a process of its own (the cap on thread stacks holds for all of it); exits 0 when every
// check holds.
[[noreturn]] void run_without_room_for_the_second_reader() {
    // The spawning thread exists before the cap, so that only the readers need new stacks.
    auto warm = ChildProcess::spawn("true", {});
    bool ok = warm && warm->wait().has_value();
    // Declared outside the block so that the result can be read after the cap is lifted.
    std::optional<std::expected<CapturedRun, RunError>> run;
    const auto start = std::chrono::steady_clock::now();
    {
        // The factor is chosen so that the first of the two reader threads still gets its stack
        // and the second does not.
        test::ThreadStackCap cap(1.5);
        run.emplace(run_captured("sleep", {"30"}));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Results are gathered in one flag because this process reports through its exit code. The
    // prefix of the message tells a failed reader from a program that could not be started.
    ok = ok && !*run && (*run).error().failure == RunFailure::Spawn &&
         (*run).error().cause.message.starts_with("start output reader: ");
    // The child was ended and reaped, not left running nor a zombie.
    int raw = 0;
    // waitpid on -1 with ECHILD means that no child is left at all. A running one would give 0
    // because of WNOHANG, and a zombie would give its pid.
    ok = ok && elapsed < 10s && ::waitpid(-1, &raw, WNOHANG) < 0 && errno == ECHILD;
    // With room again the same run works.
    auto again = run_captured("echo", {"back"});
    ok = ok && again && again->out == "back\n";
    // Leaves at once, without destructors or exit handlers, so nothing can hang or change the
    // code.
    std::_Exit(ok ? 0 : 1);
}

TEST(ProcessDeathTest, AReaderThatCannotStartIsAnErrorAndLeavesNoChild) {
    // This style starts the test binary again for the check, so it does not inherit a copy of a
    // process whose other threads are missing after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_room_for_the_second_reader(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace movanith::platform
