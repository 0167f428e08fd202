// The flow on the desktop application: what it takes from the handle, and the real dialogs.

#include "context/updater_settings.hpp"
#include "features/updater/app_updater.hpp"
#include "platform/desktop/run.hpp"
#include "platform/paths.hpp"
#include "support/xvfb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace movanith::updater {
namespace {

using platform::desktop::App;
using platform::desktop::MessageAnswer;
using platform::desktop::MessageButtons;
using platform::desktop::MessageDialog;

// The coroutine and the map hook fill one instance of this on the test's stack, and the test reads
// it only after run_app has returned. The false and empty defaults mean that a step which never
// ran fails its expectation instead of passing by accident.
struct Seen {
    util::Json settings;
    std::string version;
    bool target_is_executable = false;
    bool blocking_is_the_apps = false;
    std::optional<std::string> default_error;
    std::optional<MessageAnswer> answer;
    std::string dialog_title;
};

// Answers every message dialog with Yes as soon as it is on screen.
gboolean answer_when_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
        static_cast<Seen*>(data)->dialog_title = gtk_window_get_title(GTK_WINDOW(widget));
        g_object_ref(widget);
        // Answering waits for the main loop to be idle, so the response comes after the map
        // emission has finished rather than inside it. The reference taken above keeps the dialog
        // alive until then, and the callback gives it back.
        g_idle_add(
            [](gpointer dialog) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
                g_object_unref(dialog);
                // The callback must run once only: a second run would use a dialog whose reference
                // is already released.
                return G_SOURCE_REMOVE;
            },
            widget);
    }
    // TRUE keeps the emission hook installed. FALSE would remove it after the first mapped widget,
    // which need not be a message dialog.
    return TRUE;
}

boost::asio::awaitable<void> exercise(App app, Seen* seen) {
    UpdaterContext context = updater_context(app);
    seen->settings = context.settings;
    seen->version = context.running_version;
    // The target is tested before it is dereferenced, so an empty one records false.
    seen->target_is_executable = context.target && *context.target == platform::executable_path();
    // Addresses are compared, so an equal but separate pool would not pass.
    seen->blocking_is_the_apps = context.blocking == &app.blocking_pool();

    // The built-in settings: no feed, so the command fails before any request or dialog.
    auto outcome = co_await check_update_command(app);
    seen->default_error = outcome ? std::string("no error") : outcome.error().message;

    MessageDialog question{"Movanith Update", "asked through the application",
                           MessageButtons::YesNo};
    seen->answer = co_await context.show_dialog(std::move(question));
    // Ends the run with the exit code that the test expects from run_app. It comes last because
    // the answer has to be stored first.
    app.exit(0);
}

TEST(AppUpdater, TakesItsPartsFromTheApplicationAndShowsRealDialogs) {
    // Declared first, so that it is destroyed after the application, and started before build_app
    // so that DISPLAY already names it.
    test::Xvfb xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    platform::desktop::AppSettings settings;
    settings.package.name = "Movanith";
    settings.package.version = std::string(context::package_version);
    settings.package.semver = util::parse_semver(context::package_version).value();
    settings.plugins = util::Json{{"updater", context::updater_plugin_settings()}};
    Seen seen;
    settings.setup = [&seen](const App& app) -> util::Status {
        // Setup only launches the coroutine and returns success; waiting here for the dialog's
        // answer would hold up the main loop that has to deliver it.
        boost::asio::co_spawn(app.io(), exercise(app, &seen), boost::asio::detached);
        return {};
    };
    auto app = platform::desktop::build_app(std::move(settings));
    ASSERT_TRUE(app) << app.error().message;
    // The signal belongs to GtkWidget, so the hook sees every kind of widget and filters by type
    // itself. It is installed before the run so that no dialog can appear unanswered.
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, answer_when_mapped,
                               &seen, nullptr);
    EXPECT_EQ(platform::desktop::run_app(*app, [](const App&, platform::desktop::RunEvent&) {}), 0);

    EXPECT_EQ(seen.settings, context::updater_plugin_settings());
    EXPECT_EQ(seen.version, "0.2.2");
    EXPECT_TRUE(seen.target_is_executable);
    EXPECT_TRUE(seen.blocking_is_the_apps);
    // The exact message holds only for a build without an endpoint, so a build configured with one
    // skips this check.
    if (context::update_endpoint().empty()) {
        EXPECT_EQ(seen.default_error,
                  "invalid updater configuration: no update endpoint is configured");
    }
    EXPECT_EQ(seen.dialog_title, "Movanith Update");
    EXPECT_EQ(seen.answer, MessageAnswer::Yes);
}

} // namespace
} // namespace movanith::updater
