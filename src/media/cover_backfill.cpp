/*
 * Probes movies and renders their covers on one background thread fed by a closable queue. A burst
 * of scheduled requests collapses into one pass that uses the newest. A pass reads its candidates
 * once, then takes one movie at a time through probe, store, render and store. The library lock is
 * held for the short database steps but not while ffprobe or ffmpeg runs, so each write first
 * checks under the lock that the row may still be written for the stamp taken at the start.
 */
#include "media/cover_backfill.hpp"

#include "library/movies.hpp"
#include "library/probe_stamp.hpp"
#include "library/probe_store.hpp"
#include "media/cover.hpp"
#include "media/probe.hpp"
#include "media/sidecar.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace movanith::media {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A request sent after close() is dropped and answered with false; one queued before it is still
// delivered.
bool CoverBackfillChannel::send(CoverBackfillRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        queue_.push_back(std::move(request));
    }
    ready_.notify_one();
    return true;
}

void CoverBackfillChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

// Blocks until the receiver has left, which includes any pass still running or owed to a queued
// request. The backfill thread must not call this itself: it would wait for its own end.
void CoverBackfillChannel::close_and_wait() {
    close();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return receiver_gone_; });
}

// Closing here as well makes send() fail once nobody is left to receive, instead of queueing
// requests that would never run.
void CoverBackfillChannel::receiver_left() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        receiver_gone_ = true;
    }
    ready_.notify_all();
}

CoverBackfillChannel::Wait
CoverBackfillChannel::receive(CoverBackfillRequest& out,
                              std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    // Closing counts as news, so a receiver without a time-out wakes up too. TimedOut therefore
    // means that the channel is still open and empty.
    auto has_news = [&] { return !queue_.empty() || closed_; };
    if (timeout) {
        if (!ready_.wait_for(lock, *timeout, has_news)) {
            return Wait::TimedOut;
        }
    } else {
        ready_.wait(lock, has_news);
    }
    // The queue is looked at before the closed state: Closed is reported only after the last
    // queued request has been handed out.
    if (queue_.empty()) {
        return Wait::Closed;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::Received;
}

namespace {

util::Result<library::DbGuard> lock_library(library::LibraryDb& db) {
    auto guard = library::lock_db_mutex(db);
    if (!guard) {
        return util::fail_quoting("db lock", guard.error());
    }
    return guard;
}

util::Result<std::vector<library::BackfillRow>> read_candidates(library::LibraryDb& db) {
    auto guard = lock_library(db);
    if (!guard) {
        return std::unexpected(guard.error());
    }
    return library::read_backfill_candidates(guard->connection());
}

// False only when the movie's row is known to be gone; a failed look leaves the step to run and
// report as it does.
bool still_in_library(library::LibraryDb& db, std::int64_t id) {
    auto guard = lock_library(db);
    if (!guard) {
        return true;
    }
    return library::movie_row_exists(guard->connection(), id).value_or(true);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Under the library lock: runs `write` when the backfill may still write the movie's row; false
// when it may not (the refresh or a probe changed the row meanwhile).
template <class Write>
util::Result<bool> write_if_allowed(library::LibraryDb& db, std::int64_t id,
                                    const std::string& stamp, Write write) {
    // One guard spans both the check and the write, so no other holder of the lock can change the
    // row between them.
    auto guard = lock_library(db);
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto allowed = backfill_probe_write_allowed(guard->connection(), id, stamp);
    if (!allowed) {
        return std::unexpected(allowed.error());
    }
    if (!*allowed) {
        return false;
    }
    if (auto written = write(guard->connection()); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

enum class StepOutcome { Covered, Skipped };

struct PassContext {
    // A reference only: the request's database must stay alive for the whole pass.
    library::LibraryDb& db;
    fs::path cover_dir;
    fs::path ffprobe;
    fs::path ffmpeg;
};

// An error means the movie failed, and the caller then stamps it as probed. Skipped means the file
// or the row changed meanwhile; the caller leaves such a movie unstamped.
util::Result<StepOutcome> movie_step(const PassContext& pass, const library::BackfillRow& row,
                                     const fs::path& file, const std::string& stamp) {
    auto probe = probe_media_file(pass.ffprobe, file);
    if (!probe) {
        return std::unexpected(probe.error());
    }
    // The fresh probe's duration wins; the one stored in the row stands in when the probe found
    // none.
    const std::optional<double> duration = probe->duration ? probe->duration : row.duration;
    // A different stamp after the probe means the file changed while ffprobe ran, so its result
    // may describe either state and is not stored.
    if (library::probe_source_stamp(file) != stamp) {
        return StepOutcome::Skipped;
    }
    auto probed = write_if_allowed(pass.db, row.id, stamp, [&](library::Connection& connection) {
        return library::store_backfill_probe(connection, row.id, probe_columns(*probe), stamp);
    });
    if (!probed) {
        return std::unexpected(probed.error());
    }
    if (!*probed) {
        return StepOutcome::Skipped;
    }

    const fs::path cover = pass.cover_dir / cover_file_name(row.id, stamp);
    std::error_code ec;
    fs::create_directories(cover.parent_path(), ec);
    if (ec) {
        return util::fail_errno("create cover dir", ec.value());
    }
    if (auto rendered = render_cover(pass.ffmpeg, file, cover, cover_seek_seconds(duration));
        !rendered) {
        return std::unexpected(rendered.error());
    }
    // Rendering takes time as well, so the stamp is compared once more before the picture's path
    // reaches the database.
    if (library::probe_source_stamp(file) != stamp) {
        remove_quietly(cover);
        return StepOutcome::Skipped;
    }
    // Stored last, so that the row names the picture only after it has been rendered.
    auto covered = write_if_allowed(pass.db, row.id, stamp, [&](library::Connection& connection) {
        return library::store_cover(connection, row.id, library::path_text(cover));
    });
    if (!covered) {
        return std::unexpected(covered.error());
    }
    if (!*covered) {
        remove_quietly(cover);
        return StepOutcome::Skipped;
    }
    return StepOutcome::Covered;
}

// A failed movie leaves the candidate set: it is stamped as probed where the check allows.
void stamp_failed_movie(library::LibraryDb& db, std::int64_t id, const std::string& stamp) {
    // A refused write returns false and is passed over silently; only an error is logged.
    auto stamped = write_if_allowed(db, id, stamp, [&](library::Connection& connection) {
        return library::mark_probed(connection, id, stamp);
    });
    if (!stamped) {
        util::log_line("probe stamp failed for movie " + util::format_int(id) + ": " +
                       stamped.error().message);
    }
}

// Checks and prepares what every movie needs, so a failure here ends the pass before the first
// one. The publish callback may be missing, which announce allows for.
util::Result<PassContext> begin_pass(const CoverBackfillRequest& request) {
    if (!request.db || !request.resolve_app_data_dir) {
        return util::fail("cover backfill request is incomplete");
    }
    auto app_data = request.resolve_app_data_dir();
    if (!app_data) {
        return std::unexpected(app_data.error());
    }
    PassContext pass{*request.db, *app_data / "cover", ffprobe_sidecar_path(),
                     ffmpeg_sidecar_path()};
    std::error_code ec;
    fs::create_directories(pass.cover_dir, ec);
    if (ec) {
        return util::fail_errno("create cover dir", ec.value());
    }
    return pass;
}

} // namespace

void run_cover_backfill_pass(const CoverBackfillRequest& request,
                             std::chrono::milliseconds announce_interval) {
    auto pass = begin_pass(request);
    if (!pass) {
        util::log_line("cover backfill aborted: " + pass.error().message);
        return;
    }
    auto candidates = read_candidates(pass->db);
    if (!candidates) {
        util::log_line("cover backfill aborted: " + candidates.error().message);
        return;
    }
    // The list is cleared even without a callback, so it cannot grow through the whole pass.
    auto announce = [&](std::vector<std::int64_t>& updated) {
        if (!updated.empty() && request.publish_movies_updated) {
            request.publish_movies_updated(updated);
        }
        updated.clear();
    };

    std::vector<std::int64_t> updated;
    auto last_announcement = Clock::now();
    for (const auto& row : *candidates) {
        // Candidates are read once; a movie removed since is not worth an ffprobe and ffmpeg run.
        if (still_in_library(pass->db, row.id)) {
            const fs::path file = library::primary_media_path(row.path, row.children_json);
            // Taken before any work on the movie: the later comparisons and the failure stamp all
            // refer to this state of the file.
            const std::string stamp = library::probe_source_stamp(file);
            auto outcome = movie_step(*pass, row, file, stamp);
            if (!outcome) {
                // The error's own message only: the causes it wraps are left out of this line.
                util::log_line("cover backfill skipped movie " + util::format_int(row.id) + ": " +
                               std::string(outcome.error().own_message()));
                stamp_failed_movie(pass->db, row.id, stamp);
            } else if (*outcome == StepOutcome::Covered) {
                updated.push_back(row.id);
            }
        }
        // Covered movies are announced in batches, checked after each candidate. With an interval
        // of 2 s and covers finished at 1 s and 2.5 s, both ids go out together at 2.5 s.
        if (!updated.empty() && Clock::now() - last_announcement >= announce_interval) {
            announce(updated);
            last_announcement = Clock::now();
        }
    }
    // Sends the ids gathered since the last announcement, whatever the interval.
    announce(updated);
}

void cover_backfill_thread(std::shared_ptr<CoverBackfillChannel> channel,
                           CoverBackfillTiming timing) {
    // Its destructor releases close_and_wait() when the thread function returns. The channel
    // parameter outlives this local, so the reference is still valid then.
    struct LeaveOnExit {
        CoverBackfillChannel& channel;
        ~LeaveOnExit() { channel.receiver_left(); }
    } leave_on_exit{*channel};

    CoverBackfillRequest held;
    while (channel->receive(held) == CoverBackfillChannel::Wait::Received) {
        // Debounce: each further request replaces the held one and restarts the wait.
        CoverBackfillRequest next;
        // With a debounce of 500 ms, requests at 0, 300 and 700 ms give one pass at about 1200 ms,
        // with the third request. Closing the channel ends the wait early, and the held request
        // still gets its pass.
        while (channel->receive(next, timing.debounce) == CoverBackfillChannel::Wait::Received) {
            held = std::move(next);
        }
        // An exception leaving a thread function would end the whole program, so a failed pass is
        // logged and the loop goes on.
        try {
            run_cover_backfill_pass(held, timing.announce_interval);
        } catch (...) {
            util::log_line("cover backfill panicked; scheduler remains available");
        }
        // Lets go of the finished request before what may be a long wait for the next one.
        held = {};
    }
}

// The detached thread shares ownership of the channel, so either side may let go first;
// close_and_wait() takes the place of a join. If the thread cannot be started, the channel is
// returned already closed: sends fail and close_and_wait() returns at once.
std::shared_ptr<CoverBackfillChannel> start_cover_backfill(CoverBackfillTiming timing) {
    auto made = std::make_shared<CoverBackfillChannel>();
    try {
        std::thread([made, timing] { cover_backfill_thread(made, timing); }).detach();
    } catch (const std::exception&) {
        made->receiver_left();
    }
    return made;
}

bool schedule_cover_backfill(CoverBackfillChannel* scheduler, CoverBackfillRequest request) {
    // A null scheduler and a closed channel are treated alike: the request is dropped, logged and
    // answered with false.
    if (scheduler == nullptr || !scheduler->send(std::move(request))) {
        util::log_line("cover backfill scheduler is unavailable");
        return false;
    }
    return true;
}

} // namespace movanith::media
