#pragma once

// Lets the process map only about `stacks` more thread stacks: a thread start past that fails as
// it does when the machine runs out of memory or threads. For a death test's own process (the
// cap holds for every thread); the limit found is restored when the cap goes.

#include <sys/resource.h>

namespace movanith::test {

class ThreadStackCap {
public:
    explicit ThreadStackCap(double stacks);
    ~ThreadStackCap();
    ThreadStackCap(const ThreadStackCap&) = delete;
    ThreadStackCap& operator=(const ThreadStackCap&) = delete;

private:
    rlimit previous_{};
};

} // namespace movanith::test
