#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace movanith::platform {

namespace {

util::Error os_error(int code) {
    return util::Error{std::system_category().message(code)};
}

ExitStatus status_of(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets up one output stream of the child; for a pipe, `read_end` receives our end.
int add_output(SpawnSetup& setup, int child_fd, const StdioTarget& target, UniqueFd& read_end,
               UniqueFd& write_end) {
    switch (target.kind) {
    case StdioTarget::Kind::Null:
        return posix_spawn_file_actions_addopen(&setup.actions, child_fd, "/dev/null", O_WRONLY, 0);
    case StdioTarget::Kind::File: {
        int flags = O_WRONLY | O_CREAT | (target.append ? O_APPEND : O_TRUNC);
        return posix_spawn_file_actions_addopen(&setup.actions, child_fd, target.file.c_str(),
                                                flags, 0644);
    }
    case StdioTarget::Kind::Pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return errno;
        }
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        // dup2 in the child clears close-on-exec on the copy only.
        return posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), child_fd);
    }
    }
    return EINVAL;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string read_to_end(int fd) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return bytes;
}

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
        return std::unexpected(os_error(errno));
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
            return std::unexpected(os_error(errno));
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
    SpawnSetup setup;
    UniqueFd out_write;
    UniqueFd err_write;

    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = add_output(setup, 1, options.out, state->out, out_write);
    }
    if (rc == 0) {
        rc = add_output(setup, 2, options.err, state->err, err_write);
    }
    if (rc == 0 && options.working_dir) {
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
    }
    if (rc == 0) {
        // Not every descriptor in the process is close-on-exec (Asio accepts sockets without
        // it), and a child may outlive the request that started it: it gets stdio only.
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    }
    if (rc != 0) {
        return std::unexpected(os_error(rc));
    }

    // The child starts with default signal handling and nothing blocked, whatever we changed
    // (an ignored SIGPIPE, for one), in a process group of its own.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    bool search = program.find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                               argv.data(), environ)
                : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                              environ);
    if (rc != 0) {
        return std::unexpected(os_error(rc));
    }
    state->pid = pid;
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
            return std::unexpected(os_error(wait_errno));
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

std::expected<CapturedRun, RunError> run_captured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options) {
    SpawnOptions spawn_options{StdioTarget::pipe(), StdioTarget::pipe(), options.working_dir};
    auto child = ChildProcess::spawn(program, args, spawn_options);
    if (!child) {
        return std::unexpected(RunError{RunFailure::Spawn, child.error()});
    }
    CapturedRun run;
    std::thread out_reader(
        [fd = child->take_stdout(), &run]() { run.out = read_to_end(fd.get()); });
    std::thread err_reader(
        [fd = child->take_stderr(), &run]() { run.err = read_to_end(fd.get()); });
    auto join_readers = [&]() {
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
