#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

namespace movanith::test {

// Runs one coroutine on a fresh io_context of the calling thread until it and everything it
// started have finished, and hands back its result. One still running after `limit` fails the
// test and is ended with its io_context (its result then throws), instead of holding the test.
template <class T>
T run_io(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(180)) {
    std::future<T> result;
    {
        boost::asio::io_context io;
        result = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
        io.run_for(limit);
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ADD_FAILURE() << "a coroutine run by run_io did not end within " << limit.count()
                          << " s";
        }
    }
    return result.get();
}

} // namespace movanith::test
