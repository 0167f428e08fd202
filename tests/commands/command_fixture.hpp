#pragma once

// The commands on a real library in a temporary folder, a real runtime (io threads and a
// blocking pool) and recorded desktop events; no window.

#include "commands/context.hpp"
#include "commands/dispatch.hpp"
#include "library/database.hpp"
#include "support/recording_events.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::commands::test_fixture {

struct Answer {
    bool ok = false;
    util::Json value;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << (answer.ok ? "resolved " : "rejected ") << util::json_text(answer.value);
}

// A running io_context with its own threads, stopped and joined on destruction.
class Runtime {
public:
    explicit Runtime(std::size_t threads) : work_(io.get_executor()) {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io.run(); });
        }
    }
    ~Runtime() { stop(); }
    void stop() {
        work_.reset();
        io.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = library::open_library_database(dir.path());
        ASSERT_TRUE(opened) << opened.error().message;
        db = *opened;
        context = std::make_shared<CommandContext>();
        context->db = db;
        context->bus = std::make_shared<events::SseBus>();
        context->hub = std::make_shared<cast::CastHub>();
        context->control = std::make_shared<server::ServerControl>();
        context->events = events;
        context->runtime = runtime->io.get_executor();
        context->pool = &pool;
        context->version = "0.2.2";
        context->app_data_dir = [path = dir.path()]() -> util::Result<std::filesystem::path> {
            return path;
        };
        context->backfill = media::start_cover_backfill();
    }

    void TearDown() override {
        context->backfill->close_and_wait(); // no pass of this test runs on into the next
        // Workers still running hand their results to a stopped runtime; queued tasks end with it.
        runtime->stop();
        pool.join();
        runtime.reset();
    }

    // Calls the command; the future holds its one answer.
    std::future<Answer> start(const std::string& name,
                              platform::desktop::InvokeArgs args = util::Json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        platform::desktop::InvokeReply reply(name, [promise](bool ok, util::Json value) {
            promise->set_value({ok, std::move(value)});
        });
        dispatch_command(context, {name, std::move(args), "Main"}, std::move(reply));
        return future;
    }

    // A main-thread command: answered by the time the dispatcher returns.
    Answer call_now(const std::string& name,
                    platform::desktop::InvokeArgs args = util::Json::object()) {
        auto future = start(name, std::move(args));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << name << " had not answered when the dispatcher returned";
        return future.get();
    }

    // Any command, waited for.
    Answer call(const std::string& name,
                platform::desktop::InvokeArgs args = util::Json::object()) {
        return start(name, std::move(args)).get();
    }

    void exec(std::string_view sql) {
        auto guard = library::lock_db(*db);
        ASSERT_TRUE(guard) << guard.error().message;
        auto done = guard->connection().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    movanith::test::TempDir dir{"movanith-commands"};
    std::shared_ptr<library::LibraryDb> db;
    std::shared_ptr<movanith::test::RecordingEvents> events =
        std::make_shared<movanith::test::RecordingEvents>();
    std::optional<Runtime> runtime{std::in_place, 2};
    boost::asio::thread_pool pool{4};
    std::shared_ptr<CommandContext> context;
};

inline Answer resolved(util::Json value) {
    return {true, std::move(value)};
}
inline Answer rejected(util::Json value) {
    return {false, std::move(value)};
}
inline bool operator==(const Answer& a, const Answer& b) {
    return a.ok == b.ok && a.value == b.value;
}

} // namespace movanith::commands::test_fixture
