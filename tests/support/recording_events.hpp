/*
 * Keeps a copy of what the code under test emits, so that a test can look at it afterwards. One
 * mutex guards both the list and the refusal switch, so emissions may come from other threads
 * while a test reads. The readers return copies taken under that lock, which later emissions do
 * not change.
 */
#pragma once

// A desktop-event emitter for tests: records every emission, optionally refusing them all.

#include "platform/app_events.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace movanith::test {

struct RecordedEvent {
    std::string name;
    util::Json payload;
};

class RecordingEvents : public platform::AppEvents {
public:
    util::Status emit(std::string_view name, const util::Json& payload) override {
        std::lock_guard lock(mutex_);
        // Recorded before the refusal is looked at, so a refused emission shows up in events() as
        // well.
        events_.push_back({std::string(name), payload});
        if (refuse_) {
            return util::fail("event delivery refused");
        }
        return {};
    }

    void refuse_all(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Matches the whole name and keeps the order of emission; empty when nothing matched.
    std::vector<RecordedEvent> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> found;
        for (const RecordedEvent& event : events_) {
            if (event.name == name) {
                found.push_back(event);
            }
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    bool refuse_ = false;
};

} // namespace movanith::test
