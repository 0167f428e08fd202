#pragma once

// The update flow and its two callers: the start-up check and the `check_update` command.

#include "platform/desktop/message_dialog.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace boost::asio {
class thread_pool;
}
namespace movanith::http {
class Client;
}

namespace movanith::updater {

// Shows an information dialog without a parent window and waits for its answer (on the
// desktop: platform::desktop::show_message_dialog; tests script it).
using ShowDialog = std::function<boost::asio::awaitable<platform::desktop::MessageAnswer>(
    platform::desktop::MessageDialog)>;

// What the flow takes of the application; each run keeps its own copy.
struct UpdaterContext {
    util::Json settings;                          // the "updater" plug-in settings
    std::string running_version;                  // the package version
    util::Result<std::filesystem::path> target;   // the executable an update replaces
    const http::Client* client = nullptr;         // verified HTTPS
    boost::asio::thread_pool* blocking = nullptr; // signature check and installation run there
    ShowDialog show_dialog;
};

// The dialog texts.
platform::desktop::MessageDialog
update_question(const std::string& offered, const std::string& running, const std::string& notes);
platform::desktop::MessageDialog update_installed_notice(const std::string& offered);
platform::desktop::MessageDialog up_to_date_notice();

// false: nothing newer. true: a newer version was offered, whatever the answer. Each run asks
// anew; nothing is kept between runs, and several may run at once.
boost::asio::awaitable<util::Result<bool>> updater_flow(UpdaterContext context);

// Runs the flow once; an error becomes one line on standard error,
// "updater failed: <error and its causes>". Neither outcome shows anything.
boost::asio::awaitable<void> update_check_task(UpdaterContext context);

// The body of `check_update`: false after the "up to date" notice was closed, true when a newer
// version was offered; an error is the rejection text (no dialog).
boost::asio::awaitable<util::Result<bool>> check_update_command(UpdaterContext context);

} // namespace movanith::updater
