/*
 * Runs one update from the version check to the replaced executable. updater_flow builds the
 * Updater, looks for a newer version, asks the user, downloads the package and leaves checking and
 * writing it to verify_and_install; a failing step ends the run with its error. update_check_task
 * and check_update_command wrap that flow: the first logs an error, the second returns it and
 * shows a notice when nothing is newer.
 */
#include "features/updater/flow.hpp"

#include "features/updater/fetch.hpp"
#include "features/updater/minisign.hpp"
#include "features/updater/updater.hpp"
#include "http/client.hpp"
#include "platform/install.hpp"
#include "util/log.hpp"
#include "util/run_blocking.hpp"
#include "util/text.hpp"

#include <span>
#include <string>

namespace movanith::updater {

using platform::desktop::MessageAnswer;
using platform::desktop::MessageButtons;

namespace {

// Verifies and installs on the blocking pool: both are long and block.
boost::asio::awaitable<util::Status> verify_and_install(const UpdaterContext& context,
                                                        const Updater& updater,
                                                        const AvailableUpdate& update,
                                                        std::string package) {
    // A view into `package`, which is taken by value so that the bytes stay in this coroutine's
    // frame while the pool works on them; it must not be changed or moved from before that ends.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                              package.size());
    // The lambda captures by reference, so this frame has to stay alive until the job has
    // finished.
    auto done = co_await util::run_blocking(*context.blocking, [&]() -> util::Status {
        // The signature comes first: a package that fails it never reaches install_executable.
        if (auto verified = verify_minisign(updater.key, update.signature, bytes); !verified) {
            return util::fail_with("verify update signature", verified.error());
        }
        // The path was looked up when the context was made, but a failure of that lookup is
        // reported only here, after the download and the signature check.
        if (!context.target) {
            return util::fail_with("install update", context.target.error());
        }
        if (auto installed = platform::install_executable(*context.target, bytes); !installed) {
            return util::fail_with("install update", installed.error());
        }
        return {};
    });
    // Two layers of result: the outer error is run_blocking's own, the inner status comes from the
    // lambda and already names its step.
    if (!done) {
        co_return util::fail_with("install update", done.error());
    }
    co_return *done;
}

} // namespace

platform::desktop::MessageDialog
update_question(const std::string& offered, const std::string& running, const std::string& notes) {
    std::string message = "Movanith " + offered + " is now available. You have " + running +
                          ".\n\nWould you like to install it now?";
    if (!notes.empty()) {
        message += "\n\nRelease Notes:\n" + notes;
    }
    return {"Movanith Update", std::move(message), MessageButtons::YesNo};
}

platform::desktop::MessageDialog update_installed_notice(const std::string& offered) {
    return {"Movanith Update Installed",
            "Movanith " + offered +
                " has been installed.\n\nQuit Movanith and open it again to finish updating.",
            MessageButtons::Ok};
}

platform::desktop::MessageDialog up_to_date_notice() {
    return {"Movanith Update", "Movanith is up to date.", MessageButtons::Ok};
}

boost::asio::awaitable<util::Result<bool>> updater_flow(UpdaterContext context) {
    auto updater = build_updater(context.settings, context.running_version);
    if (!updater) {
        co_return std::unexpected(updater.error());
    }
    auto checked = co_await check_for_update(*updater, *context.client);
    if (!checked) {
        co_return std::unexpected(checked.error());
    }
    // The result held no error; an empty optional inside it means that no newer version is
    // offered.
    if (!*checked) {
        co_return false;
    }
    const AvailableUpdate update = std::move(**checked);
    // Notes made only of blanks become empty, and update_question then leaves out the "Release
    // Notes" part.
    std::string notes(util::trim(update.notes.value_or(""), util::Blanks::Unicode));

    platform::desktop::MessageDialog question =
        update_question(update.version, updater->running_text, notes);
    MessageAnswer answer = co_await context.show_dialog(std::move(question));
    // Any other answer ends the run before anything is downloaded. It still returns true, so
    // check_update_command does not claim that the program is up to date.
    if (answer != MessageAnswer::Yes) {
        co_return true;
    }

    // The program's callbacks do nothing: no progress is shown.
    ProgressCallback on_progress = [](std::size_t, std::optional<std::uint64_t>) {};
    std::function<void()> on_finished = [] {};
    auto package =
        co_await download_package(*context.client, update, updater->running_text, on_progress);
    if (!package) {
        co_return std::unexpected(package.error());
    }
    on_finished();
    if (auto installed =
            co_await verify_and_install(context, *updater, update, std::move(*package));
        !installed) {
        co_return std::unexpected(installed.error());
    }
    platform::desktop::MessageDialog installed = update_installed_notice(update.version);
    co_await context.show_dialog(std::move(installed));
    co_return true;
}

boost::asio::awaitable<void> update_check_task(UpdaterContext context) {
    auto outcome = co_await updater_flow(context);
    if (!outcome) {
        util::log_line("updater failed: " + outcome.error().message);
    }
}

boost::asio::awaitable<util::Result<bool>> check_update_command(UpdaterContext context) {
    // The flow gets a copy, because show_dialog is needed again below for the notice.
    auto outcome = co_await updater_flow(context);
    if (!outcome) {
        co_return std::unexpected(outcome.error());
    }
    if (!*outcome) {
        platform::desktop::MessageDialog notice = up_to_date_notice();
        co_await context.show_dialog(std::move(notice));
        co_return false;
    }
    co_return true;
}

} // namespace movanith::updater
