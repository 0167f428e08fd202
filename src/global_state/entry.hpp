#pragma once

// The program's start: the application context built on a thread of its own, the plug-ins, the
// command handler and the setup hook handed to the desktop layer, then the loop.

#include "context/app_context.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/run.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movanith::global_state {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// What a test harness may put in place of the program's own parts; the program uses none.
struct EntryOverrides {
    std::function<util::Result<context::AppContext>()> build_context;
    std::optional<platform::desktop::PageSource> pages;
    platform::desktop::CommandHandler commands;
    // Runs after the setup hook succeeded, on the main thread.
    std::function<void(const platform::desktop::App&)> after_setup;
};

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails with "unable to
// create thread with 8MiB stack: " and the system's error when the thread cannot start.
util::Result<util::Result<context::AppContext>>
build_context_thread(std::function<util::Result<context::AppContext>()> build);

// `main` with the process's arguments (the first is the executable's path): returns the exit
// code when the program does not run (101: the context failed; 0 or 1 for a second launch handed
// to the running instance; 1: the build or the setup hook failed); once the loop has run, the
// process ends inside with the code the application exited with.
int run_program(std::vector<std::string> args, EntryOverrides overrides = {});

} // namespace movanith::global_state
