#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace movanith::test {

// A one-time signal between a test and the threads it holds or waits for. Every wait has a
// deadline, and a gate still shut when the test's Gate goes (an assertion that failed returned
// early) opens, so that a failing test never leaves a thread held for ever. Threads get a Pass:
// it shares the gate's state and may outlive the Gate.
class Gate {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };

public:
    class Pass {
    public:
        // True once the gate is open; false when `limit` passed first.
        bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
            std::unique_lock lock(state_->mutex);
            return state_->changed.wait_for(lock, limit, [&] { return state_->open; });
        }
        void open() const {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
            state_->changed.notify_all();
        }

    private:
        friend class Gate;
        explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }

    Pass pass() const { return pass_; }
    void open() const { pass_.open(); }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return pass_.wait(limit);
    }

private:
    Pass pass_{std::make_shared<State>()};
};

} // namespace movanith::test
