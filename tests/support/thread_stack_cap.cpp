/*
 * Caps the address space of the process at what it has mapped now plus room for the given number
 * of default thread stacks. With 8 MiB stacks, a value of 2.5 leaves 20 MiB.
 */
#include "support/thread_stack_cap.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace movanith::test {
namespace {

std::size_t default_stack_size() {
    pthread_attr_t attributes;
    // Stays at 8 MiB when the default attributes cannot be read.
    std::size_t size = 8u << 20;
    if (pthread_getattr_default_np(&attributes) == 0) {
        (void)pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

std::size_t mapped_bytes() {
    std::size_t pages = 0;
    // The first number in statm is the total mapped size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

ThreadStackCap::ThreadStackCap(double stacks) {
    // One heap for every thread: a new thread's own heap would take 64 MiB of the room.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)::getrlimit(RLIMIT_AS, &previous_);
    rlimit cap = previous_;
    // Only the soft limit moves, so the old value can be set again without privileges.
    cap.rlim_cur = mapped_bytes() +
                   static_cast<std::size_t>(stacks * static_cast<double>(default_stack_size()));
    (void)::setrlimit(RLIMIT_AS, &cap);
}

ThreadStackCap::~ThreadStackCap() {
    (void)::setrlimit(RLIMIT_AS, &previous_);
}

} // namespace movanith::test
