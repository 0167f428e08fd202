#pragma once

// An X server of the test's own (Xvfb on a free display), stopped with the object.

#include "platform/process.hpp"

#include <memory>
#include <string>

namespace movanith::test {

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height and waits until it names its display.
    // Throws when it cannot start.
    explicit Xvfb(int width = 1024, int height = 768);
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    const std::string& display() const { return display_; } // ":N"
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::unique_ptr<platform::ChildProcess> process_;
    std::string display_;
    int width_;
    int height_;
};

} // namespace movanith::test
