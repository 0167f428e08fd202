#include "platform/process.hpp"

#include "util/numbers.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace movanith::platform {

namespace {

ExitStatus status_of(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// One output stream of the child, decided before the fork: the child only opens or duplicates.
struct OutputPlan {
    int pipe_write = -1; // Kind::Pipe: our write end, duplicated onto the stream
    std::string file;    // Kind::File
    int file_flags = 0;
};

util::Status plan_output(const StdioTarget& target, OutputPlan& plan, UniqueFd& read_end,
                         UniqueFd& write_end) {
    switch (target.kind) {
    case StdioTarget::Kind::Null:
        plan.file = "/dev/null";
        plan.file_flags = O_WRONLY;
        return {};
    case StdioTarget::Kind::File:
        plan.file = target.file.string();
        plan.file_flags = O_WRONLY | O_CREAT | (target.append ? O_APPEND : O_TRUNC);
        return {};
    case StdioTarget::Kind::Pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return util::fail(util::errno_text(errno));
        }
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        plan.pipe_write = write_end.get();
        return {};
    }
    }
    return util::fail(util::errno_text(EINVAL));
}

// Everything the child needs, built before the fork: between fork and exec only
// async-signal-safe calls are made, no allocation.
struct SpawnPlan {
    std::vector<std::string> candidates; // program paths tried in order (the search path's)
    std::vector<char*> argv;
    OutputPlan out;
    OutputPlan err;
    std::optional<std::string> working_dir;
    int shared_fd = -1;
    pid_t parent = -1;
    int report = -1;                        // write end of the exec-failure pipe (close-on-exec)
    std::optional<rlimit> descriptor_limit; // the one the program started with, when raised
    std::vector<char*> environment;         // ours, without the web view's own variables
};

// The names of the variables set for the web view's processes only.
std::mutex web_view_variables_mutex;
std::vector<std::string> web_view_variables;

std::vector<char*> child_environment() {
    std::lock_guard lock(web_view_variables_mutex);
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool own = std::any_of(
            web_view_variables.begin(), web_view_variables.end(), [&](const std::string& name) {
                return text.starts_with(name) && text.substr(name.size()).starts_with('=');
            });
        if (!own) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

// The descriptor limit before raise_descriptor_limit(), set once before the raise.
std::mutex start_limit_mutex;
std::optional<rlimit> start_limit;

std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* search = std::getenv("PATH");
    std::string_view path = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) {
            break;
        }
        path.remove_prefix(colon + 1);
    }
    return candidates;
}

// glibc 2.36 declares these without C linkage; the system calls themselves are plain.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_kill(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

[[noreturn]] void child_fail(const SpawnPlan& plan, int error) {
    (void)!::write(plan.report, &error, sizeof error);
    ::_exit(127);
}

void child_output(const SpawnPlan& plan, const OutputPlan& output, int target) {
    if (output.pipe_write >= 0) {
        if (::dup2(output.pipe_write, target) < 0) { // the copy is not close-on-exec
            child_fail(plan, errno);
        }
        return;
    }
    const int fd = ::open(output.file.c_str(), output.file_flags | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0) {
        child_fail(plan, errno);
    }
    ::close(fd);
}

// Runs in the child between fork and exec.
[[noreturn]] void child_exec(const SpawnPlan& plan) {
    // Default signal handling and nothing blocked, whatever we changed (an ignored SIGPIPE, for
    // one).
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        (void)::sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A process group of its own, and it dies with us: a crash or kill -9 of the program must not
    // leave an ffmpeg converting for nobody.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        child_fail(plan, errno);
    }
    if (::getppid() != plan.parent) {
        ::_exit(127); // the program ended before the signal was armed: nobody is left to tell
    }
    if (plan.descriptor_limit) {
        (void)::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit);
    }
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0) {
        child_fail(plan, errno);
    }
    ::close(in);
    child_output(plan, plan.out, 1);
    child_output(plan, plan.err, 2);
    if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) {
        child_fail(plan, errno);
    }
    // Not every descriptor in the process is close-on-exec (Asio accepts sockets without it), and
    // a child may outlive the request that started it: it gets stdio only. Marked rather than
    // closed, so that the failure report stays open until the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (plan.shared_fd >= 0 && ::fcntl(plan.shared_fd, F_SETFD, 0) != 0) {
        child_fail(plan, errno);
    }
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.environment.data());
        // As the search of execvp: a missing or forbidden entry lets the next one try.
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            child_fail(plan, errno);
        }
    }
    child_fail(plan, denied ? EACCES : ENOENT);
}

// The kernel's struct sched_attr, first version (its header clashes with glibc's sched.h).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};

// Asks the scheduler for long time slices for the calling thread, which the children it forks
// inherit. Conversions, probes and covers are long runs of CPU work beside threads of ours that
// wake to answer a request: a thread with the usual short slice that wakes then takes the core
// from such a child at once rather than after the child's slice, and each child keeps its whole
// share of the CPU (a niceness took that share and starved them while other work kept the cores
// busy). Kernels without custom slices (before 6.12) keep their own.
void ask_for_long_slices() {
    SchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
        return;
    }
    attr.size = sizeof attr;
    attr.sched_runtime = child_time_slice_ns;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Forks on one thread that lives as long as the process: the death signal follows the thread
// that forked, so a child made by a worker thread that ends would die with it.
class Spawner {
public:
    static Spawner& instance() {
        static auto* spawner = new Spawner(); // never destroyed: children outlive static teardown
        return *spawner;
    }

    pid_t fork_exec(const SpawnPlan& plan) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        jobs_.push_back(Job{ticket, &plan});
        wake_.notify_all();
        done_.wait(lock, [&] { return results_.contains(ticket); });
        const pid_t pid = results_[ticket];
        results_.erase(ticket);
        return pid;
    }

private:
    struct Job {
        std::uint64_t ticket;
        const SpawnPlan* plan;
    };

    Spawner() {
        // No signal handler of the program ever runs on this thread.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { run(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run() {
        ask_for_long_slices();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            pid_t pid = ::fork();
            if (pid == 0) {
                child_exec(*job.plan);
            }
            const pid_t result = pid < 0 ? -errno : pid;
            lock.lock();
            results_[job.ticket] = result;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job> jobs_;
    std::map<std::uint64_t, pid_t> results_;
    std::uint64_t next_ticket_ = 0;
};

} // namespace

void set_web_view_variable(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) {
        return; // the user's choice holds, for every child
    }
    std::lock_guard lock(web_view_variables_mutex);
    if (::setenv(name, value, 0) == 0) {
        web_view_variables.emplace_back(name);
    }
}

std::vector<std::string> web_view_variable_names() {
    std::lock_guard lock(web_view_variables_mutex);
    return web_view_variables;
}

void return_free_memory() {
    ::malloc_trim(0);
}

void raise_descriptor_limit() {
    std::lock_guard lock(start_limit_mutex);
    rlimit limit{};
    if (start_limit || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        start_limit = before;
    }
}

namespace {

// How long a captured run still reads its pipes once its child has ended.
constexpr auto kOutputGrace = std::chrono::seconds(2);

// Reads the descriptor to its end (a read error ends it, keeping what was read), or until the
// stop descriptor becomes readable: then it takes what the pipe already holds, without waiting
// for more, and ends.
std::string read_until_end_or_stop(int fd, int stop_fd) {
    std::string bytes;
    char buffer[16384];
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[1].revents != 0) {
            // A writer that keeps going could refill the pipe forever: take at most a few of its
            // buffers.
            (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (std::size_t taken = 0; taken < (1u << 20);) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    bytes.append(buffer, static_cast<std::size_t>(n));
                    taken += static_cast<std::size_t>(n);
                } else if (!(n < 0 && errno == EINTR)) {
                    break;
                }
            }
            break;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    return bytes;
}

} // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex mutex; // guards reaped/status and orders every signal before the reap
    bool reaped = false;
    ExitStatus status;
    UniqueFd out;
    UniqueFd err;

    // Caller holds the mutex. Signals the child's process group (the child leads it), so that
    // helpers it started go with it; falls back to the child alone.
    util::Status signal_locked(int sig) {
        if (reaped) {
            return {};
        }
        if (::kill(-pid, sig) == 0) {
            return {};
        }
        if (::kill(pid, sig) == 0 || errno == ESRCH) {
            return {};
        }
        return util::fail(util::errno_text(errno));
    }

    // Caller holds the mutex.
    util::Result<bool> reap_locked() {
        if (reaped) {
            return true;
        }
        for (;;) {
            int raw = 0;
            pid_t r = ::waitpid(pid, &raw, WNOHANG);
            if (r == pid) {
                reaped = true;
                status = status_of(raw);
                return true;
            }
            if (r == 0) {
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            return util::fail(util::errno_text(errno));
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (state_) {
            (void)kill();
            (void)wait();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (state_ && !reaped()) {
        (void)kill();
        (void)wait();
    }
}

util::Result<ChildProcess> ChildProcess::spawn(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const SpawnOptions& options) {
    auto state = std::make_unique<State>();
    UniqueFd out_write;
    UniqueFd err_write;
    SpawnPlan plan;
    if (auto planned = plan_output(options.out, plan.out, state->out, out_write); !planned) {
        return std::unexpected(planned.error());
    }
    if (auto planned = plan_output(options.err, plan.err, state->err, err_write); !planned) {
        return std::unexpected(planned.error());
    }
    if (options.working_dir) {
        plan.working_dir = options.working_dir->string();
    }
    if (options.shared_fd >= 0 && options.shared_fd < 3) {
        return util::fail(util::errno_text(EBADF)); // it would replace a standard stream
    }
    plan.shared_fd = options.shared_fd;
    plan.candidates = program_candidates(program);
    plan.argv.reserve(args.size() + 2);
    plan.argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        plan.argv.push_back(const_cast<char*>(arg.c_str()));
    }
    plan.argv.push_back(nullptr);
    plan.environment = child_environment();
    plan.parent = ::getpid();
    {
        std::lock_guard lock(start_limit_mutex);
        plan.descriptor_limit = start_limit;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return util::fail(util::errno_text(errno));
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    plan.report = report_write.get();

    const pid_t pid = Spawner::instance().fork_exec(plan);
    if (pid < 0) {
        return util::fail(util::errno_text(-pid));
    }
    state->pid = pid;
    // The child's copies are its own now; ours must go, or the readers never see an end.
    report_write.reset();
    out_write.reset();
    err_write.reset();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        state->reaped = true;
        return util::fail(util::errno_text(child_error));
    }
    return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

UniqueFd ChildProcess::take_stdout() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->out);
}

UniqueFd ChildProcess::take_stderr() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->err);
}

util::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    std::lock_guard lock(state_->mutex);
    auto done = state_->reap_locked();
    if (!done) {
        return std::unexpected(done.error());
    }
    if (!*done) {
        return std::optional<ExitStatus>{};
    }
    return std::optional<ExitStatus>{state_->status};
}

util::Result<ExitStatus> ChildProcess::wait() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->reaped) {
                return state_->status;
            }
        }
        // Wait for the end without reaping, so that the reap (and the end of signalling) happens
        // under the mutex.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
        if (r != 0 && errno == EINTR) {
            continue;
        }
        int wait_errno = r != 0 ? errno : 0;
        std::lock_guard lock(state_->mutex);
        auto done = state_->reap_locked();
        if (state_->reaped) {
            return state_->status;
        }
        if (!done) {
            return std::unexpected(done.error());
        }
        if (wait_errno != 0) {
            return util::fail(util::errno_text(wait_errno));
        }
    }
}

bool ChildProcess::reaped() const {
    std::lock_guard lock(state_->mutex);
    return state_->reaped;
}

util::Status ChildProcess::kill() {
    std::lock_guard lock(state_->mutex);
    return state_->signal_locked(SIGKILL);
}

util::Status ChildProcess::suspend() {
    std::lock_guard lock(state_->mutex);
    return state_->signal_locked(SIGSTOP);
}

util::Status ChildProcess::resume() {
    std::lock_guard lock(state_->mutex);
    return state_->signal_locked(SIGCONT);
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = util::read_file_bytes("/proc/" + util::format_int(pid) + "/stat");
    auto boot = util::read_file_bytes("/proc/sys/kernel/random/boot_id");
    if (!stat || !boot) {
        return std::nullopt;
    }
    // The name in parentheses may hold blanks; the fields after it are plain. The start time is
    // the 22nd field, the 20th after the name.
    std::string_view rest(*stat);
    const std::size_t close = rest.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(close + 1);
    std::string_view field;
    for (int i = 0; i < 20; ++i) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::size_t end = std::min(rest.find(' '), rest.size());
        field = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    auto ticks = util::parse_u64(field);
    while (!boot->empty() && (boot->back() == '\n' || boot->back() == ' ')) {
        boot->pop_back();
    }
    if (!ticks || boot->empty()) {
        return std::nullopt;
    }
    return ProcessIdentity{pid, *ticks, std::move(*boot)};
}

std::string format_process_identity(const ProcessIdentity& identity) {
    return util::format_int(identity.pid) + " " + util::format_uint(identity.start_ticks) + " " +
           identity.boot_id;
}

std::optional<ProcessIdentity> parse_process_identity(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto pid = util::parse_i64(text.substr(0, first));
    auto ticks = util::parse_u64(text.substr(first + 1, second - first - 1));
    std::string_view boot = text.substr(second + 1);
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() || !ticks || boot.empty() ||
        boot.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    return ProcessIdentity{static_cast<pid_t>(*pid), *ticks, std::string(boot)};
}

bool end_identified_process(const ProcessIdentity& identity, std::chrono::milliseconds wait) {
    // The handle names this process even when it ends and its pid is reused; the identity is
    // checked after it was taken.
    UniqueFd handle(open_pidfd(identity.pid));
    if (!handle.valid() || process_identity(identity.pid) != identity) {
        return false;
    }
    if (pidfd_kill(handle.get(), SIGKILL) != 0) {
        return false;
    }
    pollfd ended{handle.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int r = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r >= 0 || errno != EINTR) {
            return true;
        }
    }
}

std::expected<CapturedRun, RunError> run_captured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options) {
    SpawnOptions spawn_options{StdioTarget::pipe(), StdioTarget::pipe(), options.working_dir};
    auto child = ChildProcess::spawn(program, args, spawn_options);
    if (!child) {
        return std::unexpected(RunError{RunFailure::Spawn, child.error()});
    }
    // Readable once the readers are to stop waiting for the end of their pipes.
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        auto cause = util::errno_text(errno);
        (void)child->kill();
        (void)child->wait();
        return std::unexpected(RunError{RunFailure::Spawn, util::Error{"stop pipe: " + cause}});
    }
    UniqueFd stop_read(stop_pipe[0]);
    UniqueFd stop_write(stop_pipe[1]);
    std::mutex readers_mutex;
    std::condition_variable readers_cv;
    int readers_left = 2;
    auto reader = [&](UniqueFd fd, std::string& into) {
        return [&, fd = std::move(fd)]() {
            into = read_until_end_or_stop(fd.get(), stop_read.get());
            std::lock_guard lock(readers_mutex);
            --readers_left;
            readers_cv.notify_all();
        };
    };
    CapturedRun run;
    std::thread out_reader;
    std::thread err_reader;
    try {
        out_reader = std::thread(reader(child->take_stdout(), run.out));
        err_reader = std::thread(reader(child->take_stderr(), run.err));
    } catch (const std::system_error& error) {
        // Nothing is left running: the child goes, and a reader that did start then sees the end
        // of its pipe.
        (void)child->kill();
        (void)child->wait();
        if (out_reader.joinable()) {
            out_reader.join();
        }
        return std::unexpected(RunError{
            RunFailure::Spawn, util::Error{std::string("start output reader: ") + error.what()}});
    }
    // The child has ended, but a helper it left running may still hold its pipes: that one's
    // output is not waited for beyond a short grace.
    auto join_readers = [&]() {
        {
            std::unique_lock lock(readers_mutex);
            if (!readers_cv.wait_for(lock, kOutputGrace, [&] { return readers_left == 0; })) {
                char one = 1;
                while (::write(stop_write.get(), &one, 1) < 0 && errno == EINTR) {
                }
            }
        }
        out_reader.join();
        err_reader.join();
    };

    auto deadline = options.limit ? std::optional(std::chrono::steady_clock::now() + *options.limit)
                                  : std::nullopt;
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) {
            (void)child->kill();
            (void)child->wait();
            join_readers();
            return std::unexpected(RunError{RunFailure::Wait, polled.error()});
        }
        if (*polled) {
            run.status = **polled;
            break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            (void)child->kill();
            auto ended = child->wait();
            if (ended) {
                run.status = *ended;
            }
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(options.poll_interval);
    }
    join_readers();
    return run;
}

} // namespace movanith::platform
