#pragma once

// The update flow on the desktop application: what it needs, taken from the handle.

#include "features/updater/flow.hpp"
#include "platform/desktop/app.hpp"

#include <boost/asio/awaitable.hpp>

namespace movanith::updater {

// The "updater" settings and package version of the application, the executable as found at
// start-up, the program's verified HTTPS client, the blocking pool and the native dialogs.
UpdaterContext updater_context(const platform::desktop::App& app);

boost::asio::awaitable<util::Result<bool>> updater_flow(platform::desktop::App app);

// Started once by the setup hook, right after the tray.
boost::asio::awaitable<void> update_check_task(platform::desktop::App app);

// The body of the `check_update` command.
boost::asio::awaitable<util::Result<bool>> check_update_command(platform::desktop::App app);

} // namespace movanith::updater
