#include "media/probe_task.hpp"

#include "media/probe.hpp"
#include "util/run_blocking.hpp"

namespace movanith::media {

boost::asio::awaitable<util::Result<util::Result<std::string>>>
probe_movie_task(boost::asio::thread_pool& pool, const std::shared_ptr<library::LibraryDb>& db,
                 std::int64_t movie_id, std::int64_t episode) {
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto probe = [db, movie_id, episode] { return probe_and_rate_movie(db, movie_id, episode); };
    co_return co_await util::run_blocking(pool, std::move(probe));
}

} // namespace movanith::media
