#pragma once

// Addresses handed to the user's default programs (browser, mail, telephony), and which link
// clicks of a page leave the window for them.

#include "platform/desktop/run.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>

namespace movanith::platform::desktop {

// http, https, mailto and tel: the only addresses that ever leave the window. The scheme is
// compared without regard to case.
bool external_scheme(std::string_view uri);

// Main thread only: opens `url` in the default program of its scheme. Other schemes are refused;
// a launch failure is GLib's message.
util::Status open_url(const std::string& url);

// A navigation of the page as the view reports it.
struct LinkClick {
    bool new_window = false; // the link asks for a window of its own (target "_blank")
    bool link = false;       // a link was activated (not a script, a form or a reload)
    unsigned button = 0;     // 1: left; 0: none (activated from the keyboard)
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    std::string_view uri;
};

// A plain left click (or activation from the keyboard) on a "_blank" link, or one with Ctrl or
// Shift, on an external address.
bool opens_outside(const LinkClick& click);

// The opener: from its set-up on, such clicks go to `open_url` and never into the window.
Plugin opener_plugin();

} // namespace movanith::platform::desktop
