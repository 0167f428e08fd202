#include "support/xvfb.hpp"

#include "support/child_output.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace movanith::test {

Xvfb::Xvfb(int width, int height) : width_(width), height_(height) {
    // -displayfd picks a free display and writes its number to stdout once it accepts clients.
    auto child = platform::ChildProcess::spawn(
        "Xvfb",
        {"-displayfd", "1", "-screen", "0",
         std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
         "-noreset"},
        platform::SpawnOptions{platform::StdioTarget::pipe(), platform::StdioTarget::null(), {}});
    if (!child) {
        throw std::runtime_error("start Xvfb: " + child.error().message);
    }
    process_ = std::make_unique<platform::ChildProcess>(std::move(*child));
    platform::UniqueFd out = process_->take_stdout();
    std::string number;
    if (!wait_for_output(out.get(), "\n", std::chrono::seconds(60), number)) {
        ::kill(process_->pid(), SIGKILL);
        (void)process_->wait();
        process_.reset();
        throw std::runtime_error("Xvfb named no display within 60 s (it wrote \"" + number + "\")");
    }
    number.erase(number.find('\n'));
    if (number.empty()) {
        throw std::runtime_error("Xvfb named no display");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (process_) {
        // SIGTERM lets it remove its lock file; SIGKILL would leave the display taken, so it
        // comes only when the server has not ended within a loaded machine's time.
        ::kill(process_->pid(), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto ended = process_->try_wait();
            if (!ended || *ended) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(process_->pid(), SIGKILL);
                (void)process_->wait();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

} // namespace movanith::test
