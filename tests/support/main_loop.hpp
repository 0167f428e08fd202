#pragma once

// Tests that run GTK in their own process turn its loop themselves.

#include <glib.h>

namespace movanith::test {

// Runs what is pending on the default main context, then waits for events until `done` holds
// (each wakeup checks it again).
template <class F> void run_main_loop_until(F done) {
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

} // namespace movanith::test
