#include "platform/runtime_sizes.hpp"

#include <algorithm>
#include <thread>

namespace movanith::platform {

RuntimeSizes runtime_sizes_for(unsigned cores) {
    const std::size_t known = cores == 0 ? 2 : cores;
    RuntimeSizes sizes;
    // One io thread per core: file bodies and many connections keep them all busy, and past 16
    // more threads only add switching.
    sizes.io_threads = std::clamp<std::size_t>(known, 2, 16);
    // Long jobs are bounded whatever the machine: each is mostly waiting (a child, a receiver),
    // and more at once would only start more ffmpeg runs.
    sizes.job_threads = 8;
    // A reader of a slow disk holds its thread; a few spare ones keep the other replies going.
    sizes.request_threads = std::clamp<std::size_t>(known, 4, 16);
    return sizes;
}

RuntimeSizes machine_runtime_sizes() {
    return runtime_sizes_for(std::thread::hardware_concurrency());
}

} // namespace movanith::platform
