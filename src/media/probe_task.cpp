#include "media/probe_task.hpp"

#include "media/probe.hpp"
#include "util/run_blocking.hpp"

namespace movanith::media {

boost::asio::awaitable<util::Result<std::string>>
probe_movie_task(boost::asio::thread_pool& pool, std::shared_ptr<library::LibraryDb> db,
                 std::int64_t movie_id, std::int64_t episode) {
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice, which would
    // release the library share once too often.
    auto probe = [db, movie_id, episode]() { return probe_and_rate_movie(db, movie_id, episode); };
    auto outcome = co_await util::run_blocking(pool, std::move(probe));
    if (!outcome) {
        co_return std::unexpected(outcome.error());
    }
    co_return std::move(*outcome);
}

} // namespace movanith::media
