#pragma once

// HLS conversion sessions: one ffmpeg per session writing fragmented-MP4 HLS into its own folder
// under the private temporary root, at most 2 at a time in one process-wide table.

#include "media/transcode/hls_error.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::transcode {

enum class HlsMode {
    Remux,     // every kept stream copied
    Transcode, // video to H.264, audio to AAC
};

using HlsInstant = std::chrono::steady_clock::time_point;
using HlsClock = std::function<HlsInstant()>;

// How a start runs. The program keeps the defaults; a test passes a clock it moves itself, a
// shorter playlist wait, or no pacer thread.
struct HlsTuning {
    HlsClock now; // the clock of the session's access times; empty: the steady clock
    std::chrono::milliseconds playlist_wait{8000};
    bool start_pacer = true; // the first session of the process starts the pacer thread
};

struct HlsStartRequest {
    std::filesystem::path source;
    // The source as opened and checked by the caller: ffmpeg then reads that same file through
    // the descriptor, and `source` only names the stream (reuse, replacement). None: ffmpeg
    // opens `source` itself.
    std::shared_ptr<const platform::UniqueFd> source_fd{};
    std::filesystem::path ffmpeg; // program path (ffmpeg_sidecar_path)
    std::int64_t movie_id = 0;
    double start_offset = 0.0; // seconds into the file
    HlsMode mode = HlsMode::Remux;
    HlsTuning tuning{};
};

struct HlsStarted {
    std::string session_id;
    std::string playlist_url; // "/stream/<id>/master.m3u8"
};

struct HlsSession {
    std::string id;
    // Shared, so that a halted conversion can be reaped once the table lock is released while its
    // session stays in the table.
    std::shared_ptr<platform::ChildProcess> process;
    std::filesystem::path source;
    std::filesystem::path folder;           // as created: hls_temp_root() / id
    std::filesystem::path canonical_folder; // its resolved form, for the session file route
    std::optional<HlsError> failure;        // set when the pacer stopped the session
    HlsClock clock;                         // of last_access and superseded_at: the start request's
    HlsInstant last_access;
    std::optional<HlsInstant> superseded_at;
    std::int64_t movie_id = 0;
    double start_offset = 0.0;
    double client_position = 0.0;
    bool transcode = false;
    bool suspended = false;
};

// Session id -> session. Holds at most 2 entries.
using HlsSessionTable = std::map<std::string, HlsSession, std::less<>>;

// Exclusive access to the process-wide table for as long as the guard lives.
class HlsSessionsGuard {
public:
    HlsSessionsGuard(std::unique_lock<std::mutex> lock, HlsSessionTable& table)
        : lock_(std::move(lock)), table_(&table) {}

    HlsSessionTable& sessions() { return *table_; }
    HlsSessionTable* operator->() { return table_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    HlsSessionTable* table_;
};

HlsSessionsGuard lock_hls_sessions();

// The current time on the session's clock.
HlsInstant hls_session_now(const HlsSession& session);

// <system temp>/movanith-<uid>/movanith-hls; the per-user folder is private (0700, ours, no link).
std::filesystem::path hls_temp_root();

// Creates the per-user folder and the root when missing and checks the per-user folder.
util::Status ensure_hls_temp_root();

std::expected<HlsMode, HlsError> hls_mode_for_playability(std::string_view playability,
                                                          bool hw_accel_enabled);

std::string hls_playlist_url(std::string_view session_id);

// The conversion's command line for a session folder. `encoder` is used for Transcode only;
// `readrate_burst` says whether ffmpeg knows "-readrate_initial_burst".
std::vector<std::string> hls_ffmpeg_arguments(const HlsStartRequest& request,
                                              const std::filesystem::path& folder,
                                              std::string_view encoder, bool readrate_burst);

// Same movie, same source file (component by component) and same mode.
bool session_matches_request(const HlsSession& session, const HlsStartRequest& request);

// Starts a session or reuses a running one, then waits (up to the tuning's 8 s) for its playlist.
std::expected<HlsStarted, HlsError> start_hls_session(const HlsStartRequest& request);

// Records a client's position (seconds into the stream) and refreshes the access time.
std::expected<void, HlsError> touch_hls_session(std::string_view session_id, double position);

// What the session-file route serves from: the folder as created and resolved, and the failure
// a stopped session keeps. None for an unknown session; the look counts as an access.
struct HlsSessionFiles {
    std::filesystem::path folder;
    std::filesystem::path canonical_folder;
    std::optional<HlsError> failure;
};
std::optional<HlsSessionFiles> access_hls_session_files(std::string_view session_id);

// Under the table lock: ends the process, removes the folder and stores the failure; the session
// stays in the table so that clients keep receiving the failure.
void stop_hls_session(HlsSession& session, HlsError error);

// The part of a stop that must happen under the lock: the process is killed (not waited for) and
// the failure stored. The caller reaps the returned process and removes the folder once the lock
// is released: a reap can wait on an ffmpeg stuck on a hung mount.
std::shared_ptr<platform::ChildProcess> halt_hls_session(HlsSession& session, HlsError error);

// On a session already out of the table: kill, reap, remove the folder.
void teardown_hls_session(HlsSession session);

// Program exit: empties the table, ends every session, removes the temporary root.
void stop_all_hls_sessions();

// Program exit: closes the table to new starts for good (a start arriving later, from a request
// or a cast finishing meanwhile, answers busy and spawns nothing), then stop_all_hls_sessions.
void end_hls_sessions_at_exit();

// Start-up: removes a root left by an earlier run; reports anything but a missing folder.
void remove_stale_hls_root();

// The last 2048 bytes of "ffmpeg.log" in the folder, trimmed; none when unreadable or empty.
std::optional<std::string> read_ffmpeg_log_tail(const std::filesystem::path& folder);

} // namespace movanith::transcode
