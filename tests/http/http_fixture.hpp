/*
 * Runs one http::Handler behind a real loopback TCP socket so that tests can talk to it as
 * ordinary clients. The constructor listens on a free port, has a server adopt the listener,
 * spawns the serve coroutine and only then starts the threads that run it. Completion of that
 * coroutine sets a shared flag, which done() and wait_done() read, and firing the trigger is what
 * asks it to end. The destructor fires the trigger, waits a bounded time, stops the io_context and
 * joins.
 */
#pragma once

#include "http/listen.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "util/trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace movanith::test {

// Takes the receiver by value so that it lives in the coroutine frame for the whole wait.
inline boost::asio::awaitable<void> wait_trigger(util::TriggerReceiver receiver) {
    co_await receiver.wait();
}

// A handler served on 127.0.0.1 (any free port) by a few threads of its own io_context.
class ServedHandler {
public:
    explicit ServedHandler(http::Handler handler, http::ServerOptions options = {},
                           int threads = 2) {
        auto listener = http::listen_tcp_v4("127.0.0.1", 0, 128);
        EXPECT_TRUE(listener.has_value());
        auto port = http::local_port(**listener);
        port_ = *port;
        EXPECT_TRUE(http::set_non_blocking(**listener).has_value());
        auto server =
            http::Server::adopt(io_.get_executor(), **listener, std::move(handler), options);
        EXPECT_TRUE(server.has_value());
        server_ = *server;
        auto [sender, receiver] = util::make_trigger();
        trigger_ = std::move(sender);
        // Members are destroyed in reverse order, done_ before io_, so the completion handler
        // keeps its own reference to the flag.
        auto done = done_;
        boost::asio::co_spawn(io_, server_->serve(wait_trigger(std::move(receiver))),
                              [done](std::exception_ptr, util::Status) { done->store(true); });
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~ServedHandler() {
        trigger_.fire();
        wait_done(std::chrono::seconds(10));
        // Makes the threads leave run() even if serve() has not ended in time; the joins could
        // otherwise wait forever.
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    std::uint16_t port() const { return port_; }
    http::Server& server() { return *server_; }
    boost::asio::io_context& io() { return io_; }
    void fire_shutdown() { trigger_.fire(); }
    bool done() const { return done_->load(); }
    bool wait_done(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done_->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done_->load();
    }

private:
    boost::asio::io_context io_;
    std::shared_ptr<http::Server> server_;
    util::TriggerSender trigger_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

} // namespace movanith::test
