#pragma once

// Child processes: argument vectors (never a shell), stdin on the null device, stdout and stderr
// each to a pipe, a file or the null device, every descriptor of ours close-on-exec but the one
// shared on purpose. A child dies with the program (SIGKILL as its death signal), however the
// program ends.
//
// A ChildProcess is signalled only while it has not been reaped, so a pid that the system may
// have given to another process is never hit. It may be shared between threads (for example the
// HLS pacer suspending it while its owner polls it): every member is safe to call concurrently.

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::platform {

// Sets an environment variable for the web view's processes, which take their environment from
// ours, unless the user has set it; the children started here do not inherit it. Call it before
// any other thread starts (setenv is not safe beside them).
void set_web_view_variable(const char* name, const char* value);
// The names set so far, for other ways of starting programs to leave out as well.
std::vector<std::string> web_view_variable_names();

// Raises the soft descriptor limit to the hard one (the first call that can). Children started
// afterwards get the limit the program started with: a program using select() may rely on it.
void raise_descriptor_limit();

// Hands the allocator's free memory back to the system (glibc keeps freed blocks that lie amid
// live ones). It walks the whole heap: call it after a crowd of objects is gone, not per object.
void return_free_memory();

// Where one of the child's output streams goes.
struct StdioTarget {
    enum class Kind { Null, Pipe, File };
    Kind kind = Kind::Null;
    std::filesystem::path file; // Kind::File: created or truncated (appended with `append`)
    bool append = false;

    static StdioTarget null() { return {}; }
    static StdioTarget pipe() { return {Kind::Pipe, {}, false}; }
    static StdioTarget to_file(std::filesystem::path path, bool append = false) {
        return {Kind::File, std::move(path), append};
    }
};

// The scheduler's time slice every child runs with, where the kernel takes one: long, so that
// the program's own threads take a core from a converting or probing child as soon as they wake
// to answer a request.
inline constexpr std::uint64_t child_time_slice_ns = 20'000'000;

struct SpawnOptions {
    StdioTarget out;
    StdioTarget err;
    std::optional<std::filesystem::path> working_dir; // none: inherited
    // One descriptor of ours (3 or above) that the child keeps under the same number, for a file
    // it is to read as /proc/self/fd/<n> (the inode we checked, whatever its name leads to now);
    // -1: none.
    int shared_fd = -1;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;

    bool success() const { return code && *code == 0; }
};

class ChildProcess {
public:
    // Starts `program` with `args` (not including argv[0], which is the program text). A program
    // text without "/" is looked up on the search path. The error carries the system's reason,
    // e.g. "No such file or directory" when the program does not exist.
    static util::Result<ChildProcess> spawn(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // A child still running is killed and reaped: no process outlives its owner.
    ~ChildProcess();

    pid_t pid() const;

    // The read ends of the piped streams, handed over once (invalid otherwise).
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // The exit status once the child has ended (and is then reaped), nothing while it runs.
    util::Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has ended. Other threads may signal or poll meanwhile.
    util::Result<ExitStatus> wait();
    bool reaped() const;

    // SIGKILL, SIGSTOP and SIGCONT. After the child was reaped they do nothing and succeed.
    util::Status kill();
    util::Status suspend();
    util::Status resume();

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Names one process for as long as the machine runs: a pid alone may have been given to another
// process once the first ended. Recorded as text, so that a later run of the program can find it.
struct ProcessIdentity {
    pid_t pid = -1;
    std::uint64_t start_ticks = 0; // start time since boot (/proc/<pid>/stat)
    std::string boot_id;

    bool operator==(const ProcessIdentity&) const = default;
};

// Nothing when the process does not exist (or cannot be read).
std::optional<ProcessIdentity> process_identity(pid_t pid);
// "<pid> <start ticks> <boot id>"
std::string format_process_identity(const ProcessIdentity& identity);
std::optional<ProcessIdentity> parse_process_identity(std::string_view text);

// Kills the process when it still is the one named (checked on a handle that cannot change its
// process meanwhile) and waits up to `wait` for its end. True when it was killed.
bool end_identified_process(const ProcessIdentity& identity, std::chrono::milliseconds wait);

// A program run to its end with both streams captured (each read by its own thread, so neither
// pipe can fill up and stall the child).
struct CapturedRun {
    ExitStatus status;
    bool timed_out = false; // killed at the limit; status is then the kill's
    std::string out;
    std::string err;
};

enum class RunFailure {
    Spawn, // the process, or a reader of its output, could not be started
    Wait,  // polling the child failed
};

struct RunError {
    RunFailure failure;
    util::Error cause;
};

struct RunOptions {
    std::optional<std::chrono::milliseconds> limit; // none: wait as long as it takes
    std::chrono::milliseconds poll_interval{10};
    std::optional<std::filesystem::path> working_dir;
};

// Runs the program with stdout and stderr on pipes. With a limit, a child still running at the
// limit is killed and reaped and the result says timed_out. The deadline starts once the readers
// run. Once the child has ended, a helper it left running that still holds the pipes is waited
// for two seconds at most; what it writes later is not captured.
std::expected<CapturedRun, RunError> run_captured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options = {});

} // namespace movanith::platform
