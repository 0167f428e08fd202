#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace movanith::test {

// Runs one coroutine on a fresh io_context of the calling thread until it and everything it
// started have finished, and hands back its result.
template <class T> T run_io(boost::asio::awaitable<T> body) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    io.run();
    return result.get();
}

} // namespace movanith::test
