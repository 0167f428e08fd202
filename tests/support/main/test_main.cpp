// gtest's main with a watchdog. A wait that has no deadline of its own would otherwise hang until
// ctest kills the binary, and ctest's kill loses everything the test printed. Past the limit
// without a test starting or ending, the watchdog names the test, prints the stacks of its
// threads and ends the binary with gtest's output up to then.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Watchdog : ::testing::EmptyTestEventListener {
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point last = Clock::now();
    std::string running = "(the test program's start)";
    bool done = false;

    void mark(std::string what) {
        std::lock_guard lock(mutex);
        last = Clock::now();
        running = std::move(what);
        changed.notify_all();
    }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        mark(std::string(suite.name()) + " (its set-up)");
    }
    void OnTestStart(const ::testing::TestInfo& test) override {
        mark(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        mark(std::string(test.test_suite_name()) + " (after " + test.name() + ")");
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
        mark(std::string(suite.name()) + " (its tear-down)");
    }

    void watch(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        while (!done) {
            if (changed.wait_until(lock, last + limit) == std::cv_status::timeout && !done &&
                Clock::now() >= last + limit) {
                std::fprintf(stderr,
                             "\n[watchdog] %s has run for %lld s without ending: it waits for "
                             "something that does not come. The stacks of its threads:\n",
                             running.c_str(), static_cast<long long>(limit.count()));
                std::fflush(stdout);
                std::fflush(stderr);
                const std::string command = "timeout 90 gdb -batch -nx -p " +
                                            std::to_string(::getpid()) +
                                            " -ex 'thread apply all bt 30' 1>&2 2>/dev/null";
                (void)std::system(command.c_str());
                std::fprintf(stderr, "[watchdog] ending %s\n", running.c_str());
                std::fflush(stderr);
                std::_Exit(124);
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // MOVANITH_TEST_WATCHDOG=<seconds>; 0 turns it off (a debugger's breakpoints).
    const char* configured = std::getenv("MOVANITH_TEST_WATCHDOG");
    const long seconds = configured != nullptr ? std::atol(configured) : 240;
    auto* watchdog = new Watchdog; // gtest owns listeners once appended
    std::thread guard;
    if (seconds > 0) {
        ::testing::UnitTest::GetInstance()->listeners().Append(watchdog);
        guard =
            std::thread([watchdog, seconds] { watchdog->watch(std::chrono::seconds(seconds)); });
    }
    const int result = RUN_ALL_TESTS();
    if (guard.joinable()) {
        {
            std::lock_guard lock(watchdog->mutex);
            watchdog->done = true;
            watchdog->changed.notify_all();
        }
        guard.join();
    } else {
        delete watchdog;
    }
    return result;
}
