#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <sstream>
#include <string_view>
#include <thread>

namespace movanith::test {

// Waits for a condition that another thread or process makes true: asks `holds()` every `every`
// until it is true; once `limit` has passed, one last look decides. A condition that holds
// returns at once, so the limit is what a loaded machine may need, not what a quiet one takes.
// A failure says how long it waited (gtest prints the condition's expression beside it).
template <class Holds>
::testing::AssertionResult
eventually(Holds holds, std::chrono::milliseconds limit = std::chrono::seconds(30),
           std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds()) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(every);
    }
    if (holds()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "not within " << std::chrono::duration<double>(limit).count() << " s";
}

// The same, naming what it waits for, and on failure what `seen()` (anything a stream takes)
// showed at the last look.
template <class Holds, std::invocable Seen>
::testing::AssertionResult
eventually(std::string_view what, Holds holds, Seen seen,
           std::chrono::milliseconds limit = std::chrono::seconds(30),
           std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    auto waited = eventually(holds, limit, every);
    if (!waited) {
        std::ostringstream last;
        last << seen();
        return ::testing::AssertionFailure()
               << waited.message() << ": " << what << "; last seen: " << last.str();
    }
    return waited;
}

} // namespace movanith::test
