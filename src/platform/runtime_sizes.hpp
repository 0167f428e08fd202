#pragma once

// How many threads the program's asynchronous runtime and its two blocking pools get on this
// machine. The program, the LAN harness and the benchmarks all size themselves from here, so
// that what is measured is what runs.

#include <cstddef>

namespace movanith::platform {

struct RuntimeSizes {
    // The io_context's threads: connections, event streams, cast traffic.
    std::size_t io_threads = 2;
    // Long jobs, which may each hold a thread for seconds: probes, playlist waits, refreshes,
    // discovery, Chromecast operations, the start-up ffmpeg detections.
    std::size_t job_threads = 8;
    // Short blocking steps of requests (file opens and reads, library queries, session files):
    // a pool of their own, so that they never queue behind a long job.
    std::size_t request_threads = 4;
};

// The sizes for a machine of `cores` cores (0: unknown).
RuntimeSizes runtime_sizes_for(unsigned cores);

// The sizes for this machine.
RuntimeSizes machine_runtime_sizes();

} // namespace movanith::platform
