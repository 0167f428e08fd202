#pragma once

#include "util/error.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace movanith::util {

namespace detail {

template <class R, class Fn> Result<R> invoke_catching(Fn& fn) noexcept {
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(fn);
            return {};
        } else {
            return Result<R>(std::invoke(fn));
        }
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what()});
    } catch (...) {
        return std::unexpected(Error{"unknown exception"});
    }
}

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with what
// `fn` returned. An exception escaping `fn` comes back as an error value holding its what();
// when `fn` itself returns a Result, the two failures stay apart (Result<Result<T>>).
template <class Fn> struct BlockingInitiation {
    boost::asio::thread_pool* pool;

    template <class Handler> void operator()(Handler handler, Fn task) const {
        using R = std::invoke_result_t<Fn&>;
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(*pool, [handler = std::move(handler), task = std::move(task),
                                  work = std::move(work)]() mutable {
            Result<R> result = invoke_catching<R>(task);
            auto executor = work.get_executor();
            boost::asio::post(executor,
                              [handler = std::move(handler), result = std::move(result)]() mutable {
                                  std::move(handler)(std::move(result));
                              });
            work.reset();
        });
    }
};

} // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with what
// `fn` returned. An exception escaping `fn` comes back as an error value holding its what();
// when `fn` itself returns a Result, the two failures stay apart (Result<Result<T>>).
template <class Fn>
boost::asio::awaitable<Result<std::invoke_result_t<Fn&>>>
run_blocking(boost::asio::thread_pool& pool, Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
    detail::BlockingInitiation<Fn> initiation{&pool};
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Result<R>)>(
        initiation, boost::asio::use_awaitable, std::move(fn));
}

} // namespace movanith::util
