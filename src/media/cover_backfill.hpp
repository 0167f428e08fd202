#pragma once

// The cover and probe backfill: after a library refresh, one background thread probes every
// movie that has neither a cover nor a probe time, stores its probe columns and playability,
// renders its cover picture and announces the movies it updated.

#include "library/database.hpp"
#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace movanith::media {

// What a pass takes from the application: the library, the application-data folder (resolved
// anew by every pass) and the announcement of updated movies (publish_movies_updated over the
// event bus and the desktop event).
struct CoverBackfillRequest {
    std::shared_ptr<library::LibraryDb> db;
    std::function<util::Result<std::filesystem::path>()> resolve_app_data_dir;
    std::function<void(const std::vector<std::int64_t>&)> publish_movies_updated;
};

// An unbounded multi-producer channel of requests with one receiver.
class CoverBackfillChannel {
public:
    // False once the channel is closed (the thread is gone).
    bool send(CoverBackfillRequest request);
    void close();
    // Closes the channel and waits until its receiver has left (after the pass it is in), so that
    // nothing of a pass outlives what its owner tears down next.
    void close_and_wait();
    // Said by the receiver as it leaves.
    void receiver_left();

    enum class Wait { Received, TimedOut, Closed };
    // Waits for the next request, without a limit when `timeout` is none.
    Wait receive(CoverBackfillRequest& out,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CoverBackfillRequest> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

struct CoverBackfillTiming {
    std::chrono::milliseconds debounce{500};
    std::chrono::milliseconds announce_interval{750};
};

// The thread's body: waits for a request, debounces further ones, runs one pass with the newest,
// and again; returns only when the channel is closed (and closes it when it leaves).
void cover_backfill_thread(std::shared_ptr<CoverBackfillChannel> channel,
                           CoverBackfillTiming timing = {});

// One pass over the candidates. Failures are printed on standard error, never returned.
void run_cover_backfill_pass(
    const CoverBackfillRequest& request,
    std::chrono::milliseconds announce_interval = std::chrono::milliseconds{750});

// A new scheduler: the sending end of a channel whose detached thread runs with `timing`. Its
// owner (the application, a test) closes it; the thread ends after the pass it is in. A channel
// that cannot get its thread comes back closed, its receiver gone.
std::shared_ptr<CoverBackfillChannel> start_cover_backfill(CoverBackfillTiming timing = {});

// Sends one request to the scheduler; a missing or closed one prints "cover backfill scheduler is
// unavailable" on standard error. Returns whether it was sent.
bool schedule_cover_backfill(CoverBackfillChannel* scheduler, CoverBackfillRequest request);

} // namespace movanith::media
