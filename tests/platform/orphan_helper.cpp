// Stands in for the program in the death-signal test: starts `sleep` from a worker thread that
// ends at once, prints the child's pid and waits until it is killed (its standard input is the null
// device).

#include "platform/process.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <thread>

int main() {
    using namespace movanith::platform;
    std::optional<ChildProcess> child;
    std::thread worker([&] {
        auto spawned = ChildProcess::spawn("sleep", {"600"});
        if (spawned) {
            child.emplace(std::move(*spawned));
        }
    });
    worker.join();
    if (!child) {
        return 1;
    }
    std::cout << child->pid() << std::endl;
    for (;;) {
        ::pause();
    }
}
