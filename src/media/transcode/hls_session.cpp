#include "media/transcode/hls_session.hpp"

#include "media/transcode/hls_encoder.hpp"
#include "media/transcode/hls_pacer.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

namespace movanith::transcode {
namespace {

namespace fs = std::filesystem;

constexpr double reuse_window_secs = 0.75;
constexpr std::size_t log_tail_bytes = 2048;
constexpr std::chrono::milliseconds playlist_poll{100};

struct HlsState {
    std::mutex table_mutex;
    HlsSessionTable table;
    bool closed = false; // at program exit: no new session may start
};

// Never destroyed: the detached pacer thread may still use it while the program exits.
HlsState& hls_state() {
    static auto* state = new HlsState();
    return *state;
}

std::atomic<std::uint64_t> session_counter{0};

// Where a session folder names its ffmpeg, for a later run when this one ended without cleaning
// up (the death signal normally takes the process along).
constexpr std::string_view process_record_name = "ffmpeg.process";
constexpr std::chrono::milliseconds stale_process_wait{2000};

void record_session_process(const fs::path& folder, const platform::ChildProcess& process) {
    auto identity = platform::process_identity(process.pid());
    if (!identity) {
        return;
    }
    const std::string text = platform::format_process_identity(*identity) + "\n";
    const int fd = ::open((folder / process_record_name).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// Ends the recorded conversions of the folders under the root that are still running, so that
// none keeps writing while (or after) the folders are removed.
void end_recorded_processes(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto text = util::read_file_bytes(it->path() / process_record_name);
        if (!text) {
            continue;
        }
        if (auto identity = platform::parse_process_identity(*text)) {
            (void)platform::end_identified_process(*identity, stale_process_wait);
        }
    }
}

// Removes the root when the per-user folder above it is sound; a missing folder is no error.
util::Status remove_hls_root() {
    const fs::path user_dir = platform::user_temp_dir();
    struct stat info {};
    if (::lstat(user_dir.c_str(), &info) != 0 && errno == ENOENT) {
        return {};
    }
    if (auto checked = platform::check_private_dir(user_dir); !checked) {
        return checked;
    }
    end_recorded_processes(hls_temp_root());
    std::error_code ec;
    fs::remove_all(hls_temp_root(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return util::fail(hls_temp_root().string() + ": " + ec.message());
    }
    return {};
}

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Kill and reap; errors are of no use to anyone here.
void end_process(platform::ChildProcess& process) {
    (void)process.kill();
    (void)process.wait();
}

std::string make_session_id(std::int64_t movie_id, std::uint64_t counter) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return util::format_int(movie_id) + "-" + util::format_int(std::max<std::int64_t>(nanos, 0)) +
           "-" + util::format_uint(counter);
}

bool conversion_failed(HlsSession& session) {
    auto status = session.process->try_wait();
    return status && *status && !(*status)->success();
}

bool superseded_since_last_access(const HlsSession& session) {
    return session.superseded_at && *session.superseded_at >= session.last_access;
}

// The replacement rule: a failed session first, then one for the same movie, file and mode, then
// one superseded and untouched since; the oldest access wins within a rule.
HlsSessionTable::iterator pick_victim(HlsSessionTable& table, const HlsStartRequest& request) {
    const std::function<bool(const HlsSession&)> rules[] = {
        [](const HlsSession& s) { return s.failure.has_value(); },
        [&](const HlsSession& s) { return session_matches_request(s, request); },
        [](const HlsSession& s) { return superseded_since_last_access(s); },
    };
    for (const auto& rule : rules) {
        auto best = table.end();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (rule(it->second) &&
                (best == table.end() || it->second.last_access < best->second.last_access)) {
                best = it;
            }
        }
        if (best != table.end()) {
            return best;
        }
    }
    return table.end();
}

// Wakes the playlist wait when something appears in the session folder; without inotify the wait
// simply sleeps its slice.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_.valid() &&
            ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            fd_.reset();
        }
    }

    void wait(std::chrono::milliseconds timeout) {
        if (!fd_.valid()) {
            std::this_thread::sleep_for(timeout);
            return;
        }
        pollfd entry{fd_.get(), POLLIN, 0};
        const int r = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (r > 0) {
            alignas(inotify_event) char buffer[4096];
            while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
            }
        } else if (r < 0 && errno != EINTR) {
            std::this_thread::sleep_for(timeout);
        }
    }

private:
    platform::UniqueFd fd_;
};

// Tears evicted sessions down once the table lock is released (declared before the guard, so it
// runs after): a kill and reap can wait on an ffmpeg stuck on a hung mount, and the folder's
// segments may take gigabytes.
struct DeferredRemoval {
    std::vector<HlsSession> sessions;
    void flush() {
        for (auto& session : sessions) {
            teardown_hls_session(std::move(session));
        }
        sessions.clear();
    }
    ~DeferredRemoval() { flush(); }
};

bool create_log_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

HlsSessionsGuard lock_hls_sessions() {
    HlsState& state = hls_state();
    return HlsSessionsGuard(std::unique_lock(state.table_mutex), state.table);
}

HlsInstant hls_session_now(const HlsSession& session) {
    return session.clock ? session.clock() : std::chrono::steady_clock::now();
}

fs::path hls_temp_root() {
    return platform::user_temp_dir() / "movanith-hls";
}

util::Status ensure_hls_temp_root() {
    const fs::path user_dir = platform::user_temp_dir();
    if (auto made = platform::make_private_dir(user_dir); !made) {
        return made;
    }
    const fs::path root = hls_temp_root();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::fail(root.string() + ": " + util::errno_text(errno));
    }
    return {};
}

std::expected<HlsMode, HlsError> hls_mode_for_playability(std::string_view playability,
                                                          bool hw_accel_enabled) {
    if (playability == "remux") {
        return HlsMode::Remux;
    }
    if (playability == "transcode") {
        if (!hw_accel_enabled) {
            return std::unexpected(HlsError::transcode_disabled());
        }
        return HlsMode::Transcode;
    }
    return std::unexpected(HlsError::not_streamable());
}

std::string hls_playlist_url(std::string_view session_id) {
    return "/stream/" + std::string(session_id) + "/master.m3u8";
}

namespace {

std::string ffmpeg_input(const HlsStartRequest& request) {
    if (request.source_fd) {
        // The child holds the descriptor under the same number; opening this reopens its inode.
        return "/proc/self/fd/" + util::format_int(request.source_fd->get());
    }
    // An absolute path never reads as an option.
    std::error_code ec;
    fs::path source = fs::absolute(request.source, ec);
    return ec ? request.source.string() : source.string();
}

} // namespace

std::vector<std::string> hls_ffmpeg_arguments(const HlsStartRequest& request,
                                              const fs::path& folder, std::string_view encoder,
                                              bool readrate_burst) {
    const bool transcode = request.mode == HlsMode::Transcode;
    const EncoderArguments encoder_args = encoder_arguments(encoder);
    std::vector<std::string> args{"-y"};
    if (readrate_burst) {
        args.insert(args.end(), {"-readrate", "1", "-readrate_initial_burst", "60"});
    }
    if (transcode) {
        args.insert(args.end(), encoder_args.input.begin(), encoder_args.input.end());
    }
    if (std::isfinite(request.start_offset) && request.start_offset > 0) {
        args.insert(args.end(), {"-ss", util::format_fixed(request.start_offset, 3)});
    }
    args.insert(args.end(), {"-i", ffmpeg_input(request)});
    // Subtitle and data streams cannot go into fMP4 HLS; one video and one audio stream suffice.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
    if (transcode) {
        args.insert(args.end(), encoder_args.output.begin(), encoder_args.output.end());
        args.insert(args.end(),
                    {"-c:a", "aac", "-b:a", "160k", "-force_key_frames", "expr:gte(t,n_forced*4)"});
    } else {
        args.insert(args.end(), {"-c", "copy"});
    }
    args.insert(args.end(),
                {"-f", "hls", "-hls_time", "4", "-hls_segment_type", "fmp4",
                 "-hls_fmp4_init_filename", "init.mp4", "-hls_playlist_type", "event", "-hls_flags",
                 "independent_segments", "-hls_segment_filename",
                 (folder / "seg_%05d.m4s").string(), (folder / "master.m3u8").string()});
    return args;
}

bool session_matches_request(const HlsSession& session, const HlsStartRequest& request) {
    return session.movie_id == request.movie_id && session.source == request.source &&
           session.transcode == (request.mode == HlsMode::Transcode);
}

namespace {

// A running session for the same stream within the reuse window; the look counts as an access.
std::optional<HlsStarted> reuse_session(HlsSessionTable& table, const HlsStartRequest& request) {
    for (auto& [id, session] : table) {
        if (session_matches_request(session, request) &&
            std::abs(session.start_offset - request.start_offset) < reuse_window_secs &&
            !session.failure && !conversion_failed(session)) {
            session.last_access = hls_session_now(session);
            return HlsStarted{id, hls_playlist_url(id)};
        }
    }
    return std::nullopt;
}

// Makes room for one more session: a full table gives up its victim (torn down by `removals`
// once the lock is released), or the start is refused as busy.
std::expected<void, HlsError> evict_for(HlsSessionTable& table, const HlsStartRequest& request,
                                        DeferredRemoval& removals) {
    if (table.size() < 2) {
        return {};
    }
    auto victim = pick_victim(table, request);
    if (victim == table.end()) {
        return std::unexpected(HlsError::busy());
    }
    removals.sessions.push_back(std::move(victim->second));
    table.erase(victim);
    return {};
}

struct SpawnedConversion {
    std::string id;
    fs::path folder;
    fs::path canonical_folder;
    platform::ChildProcess process;
    FolderWatch watch; // set up before the start, so that no playlist can slip past it
};

// A fresh session folder with its ffmpeg started in it; nothing is left behind on a failure.
std::expected<SpawnedConversion, HlsError> spawn_conversion(const HlsStartRequest& request,
                                                            std::string_view encoder, bool burst) {
    const std::string id = make_session_id(request.movie_id, session_counter.fetch_add(1));
    const fs::path folder = hls_temp_root() / id;
    if (auto root = ensure_hls_temp_root(); !root) {
        return std::unexpected(HlsError::spawn(root.error().message));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(HlsError::spawn(ec.message()));
    }
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
        remove_folder(folder);
        return std::unexpected(HlsError::spawn("resolve session directory: " + ec.message()));
    }

    const std::vector<std::string> args = hls_ffmpeg_arguments(request, folder, encoder, burst);
    const fs::path log = folder / "ffmpeg.log";
    platform::SpawnOptions options;
    options.out = platform::StdioTarget::null();
    options.err =
        create_log_file(log) ? platform::StdioTarget::to_file(log) : platform::StdioTarget::null();
    if (request.source_fd) {
        options.shared_fd = request.source_fd->get();
    }
    FolderWatch watch(folder);
    auto child = platform::ChildProcess::spawn(request.ffmpeg.string(), args, options);
    if (!child) {
        std::string message = child.error().message;
        if (auto tail = read_ffmpeg_log_tail(folder)) {
            message += ": " + *tail;
        }
        remove_folder(folder);
        return std::unexpected(HlsError::spawn(std::move(message)));
    }
    record_session_process(folder, *child);
    return SpawnedConversion{id, folder, std::move(canonical), std::move(*child), std::move(watch)};
}

// Enters the new session; the sessions of the same stream count as superseded from now on.
void add_session(HlsSessionTable& table, const HlsStartRequest& request,
                 SpawnedConversion& spawned) {
    for (auto& [other_id, session] : table) {
        if (session_matches_request(session, request)) {
            session.superseded_at = hls_session_now(session);
        }
    }
    const HlsClock& clock = request.tuning.now;
    table.emplace(spawned.id, HlsSession{
                                  .id = spawned.id,
                                  .process = std::make_shared<platform::ChildProcess>(
                                      std::move(spawned.process)),
                                  .source = request.source,
                                  .folder = spawned.folder,
                                  .canonical_folder = spawned.canonical_folder,
                                  .failure = std::nullopt,
                                  .clock = clock,
                                  .last_access = clock ? clock() : std::chrono::steady_clock::now(),
                                  .superseded_at = std::nullopt,
                                  .movie_id = request.movie_id,
                                  .start_offset = request.start_offset,
                                  .client_position = 0.0,
                                  .transcode = request.mode == HlsMode::Transcode,
                                  .suspended = false,
                              });
}

// Whether the playlist appears in the folder within `wait`. A folder that is gone means the
// session was ended meanwhile (the program's exit, a start that took its place): no playlist
// will come, and the start fails at once instead of at the end of the wait.
bool wait_for_playlist(const fs::path& folder, FolderWatch& watch, std::chrono::milliseconds wait) {
    const fs::path playlist = folder / "master.m3u8";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::error_code ec;
    for (;;) {
        const auto current = std::chrono::steady_clock::now();
        if (current >= deadline) {
            return false;
        }
        if (fs::exists(playlist, ec)) {
            return true;
        }
        if (!fs::exists(folder, ec) && !ec) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current) +
            std::chrono::milliseconds(1);
        watch.wait(std::min(playlist_poll, left));
    }
}

// A session without a playlist in time leaves the table and ends; the error quotes ffmpeg's log.
HlsError give_up_session(const std::string& id, const fs::path& folder,
                         std::chrono::milliseconds waited) {
    const std::optional<std::string> tail = read_ffmpeg_log_tail(folder);
    std::optional<HlsSession> taken;
    {
        auto guard = lock_hls_sessions();
        auto it = guard->find(id);
        if (it != guard->end()) {
            taken.emplace(std::move(it->second));
            guard->erase(it);
        }
    }
    if (taken) {
        teardown_hls_session(std::move(*taken));
    }
    if (!tail) {
        return HlsError::timeout();
    }
    const std::string seconds = util::format_double(std::chrono::duration<double>(waited).count());
    return HlsError::spawn("no HLS playlist after " + seconds + "s; ffmpeg said: " + *tail);
}

} // namespace

std::expected<HlsStarted, HlsError> start_hls_session(const HlsStartRequest& given) {
    HlsStartRequest request = given;
    if (!std::isfinite(request.start_offset)) {
        request.start_offset = 0.0; // no position to seek to
    }
    // Found out before the table is locked: the first run takes a moment.
    const bool burst = readrate_burst_supported(request.ffmpeg);
    const std::string encoder =
        request.mode == HlsMode::Transcode ? hls_encoder_for(request.ffmpeg) : std::string();

    // Before anything starts: without its pacer a session would never be paced or removed.
    if (request.tuning.start_pacer) {
        if (auto pacer = ensure_hls_pacer_started(); !pacer) {
            return std::unexpected(HlsError::spawn(pacer.error().message));
        }
    }

    DeferredRemoval removals;
    auto guard = lock_hls_sessions();
    if (hls_state().closed) {
        // The program is ending: an ffmpeg started now would outlive it.
        return std::unexpected(HlsError::busy());
    }
    HlsSessionTable& table = guard.sessions();
    if (auto reused = reuse_session(table, request)) {
        return std::move(*reused);
    }
    if (auto room = evict_for(table, request, removals); !room) {
        return std::unexpected(std::move(room.error()));
    }
    auto spawned = spawn_conversion(request, encoder, burst);
    if (!spawned) {
        return std::unexpected(std::move(spawned.error()));
    }
    add_session(table, request, *spawned);
    guard.unlock();
    // Not after the playlist wait: the victim's segments may take gigabytes.
    removals.flush();

    if (wait_for_playlist(spawned->folder, spawned->watch, request.tuning.playlist_wait)) {
        return HlsStarted{spawned->id, hls_playlist_url(spawned->id)};
    }
    return std::unexpected(
        give_up_session(spawned->id, spawned->folder, request.tuning.playlist_wait));
}

std::expected<void, HlsError> touch_hls_session(std::string_view session_id, double position) {
    auto guard = lock_hls_sessions();
    auto it = guard->find(session_id);
    if (it == guard->end()) {
        return std::unexpected(HlsError::timeout());
    }
    if (!std::isfinite(position) || position < 0) {
        return std::unexpected(HlsError::not_streamable());
    }
    HlsSession& session = it->second;
    session.last_access = hls_session_now(session);
    if (session.failure) {
        return std::unexpected(clone_hls_error(*session.failure));
    }
    session.client_position = position;
    return {};
}

std::optional<HlsSessionFiles> access_hls_session_files(std::string_view session_id) {
    auto guard = lock_hls_sessions();
    auto it = guard->find(session_id);
    if (it == guard->end()) {
        return std::nullopt;
    }
    HlsSession& session = it->second;
    session.last_access = hls_session_now(session);
    return HlsSessionFiles{session.folder, session.canonical_folder, session.failure};
}

std::shared_ptr<platform::ChildProcess> halt_hls_session(HlsSession& session, HlsError error) {
    (void)session.process->kill();
    session.suspended = false;
    session.failure = std::move(error);
    return session.process;
}

void stop_hls_session(HlsSession& session, HlsError error) {
    (void)halt_hls_session(session, std::move(error))->wait();
    remove_folder(session.folder);
}

void teardown_hls_session(HlsSession session) {
    end_process(*session.process);
    remove_folder(session.folder);
}

void stop_all_hls_sessions() {
    std::vector<HlsSession> taken;
    {
        auto guard = lock_hls_sessions();
        for (auto& [id, session] : guard.sessions()) {
            taken.push_back(std::move(session));
        }
        guard->clear();
    }
    for (auto& session : taken) {
        teardown_hls_session(std::move(session));
    }
    (void)remove_hls_root();
}

void end_hls_sessions_at_exit() {
    {
        auto guard = lock_hls_sessions();
        hls_state().closed = true;
    }
    stop_all_hls_sessions();
}

void remove_stale_hls_root() {
    if (auto removed = remove_hls_root(); !removed) {
        util::log_line("stale HLS temp root not removed: " + removed.error().message);
    }
}

std::optional<std::string> read_ffmpeg_log_tail(const fs::path& folder) {
    std::optional<std::string> read = util::read_file_bytes(folder / "ffmpeg.log");
    if (!read) {
        return std::nullopt;
    }
    std::string bytes = std::move(*read);
    if (bytes.size() > log_tail_bytes) {
        bytes.erase(0, bytes.size() - log_tail_bytes);
    }
    std::string text = util::lossy_utf8(bytes);
    const std::string_view trimmed = util::trim(text, util::Blanks::AsciiSpace);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

} // namespace movanith::transcode
