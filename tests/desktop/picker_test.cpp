// The page's file and folder chooser ("plugin:dialog|open") in a desktop layer of the test's own:
// GTK's chooser dialog is found among the windows and operated as a user would, and the call's
// answer is what the page would get.

#include "platform/desktop/app.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/run.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace movanith::platform::desktop {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Stays empty until the reply callback runs; then holds the success flag together with the result
// or, on failure, the error.
struct Answer {
    std::optional<std::pair<bool, Json>> value;
};

class Picker : public ::testing::Test {
protected:
    // The folders, settings variables and DISPLAY are set before build_app, since GLib caches the
    // home and XDG directories on first use; set later, the chooser could look at the real
    // account.
    static void SetUpTestSuite() {
        home_ = new test::TempDir("movanith-picker");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "TMPDIR"}) {
            // Each folder is named after its variable, so the home folder is home_/HOME.
            // TheChooserOpensInTheHomeFolder relies on that name.
            const fs::path dir = *home_ / name;
            fs::create_directories(dir);
            // Leaves the owner as the only one with access, which the XDG rules demand of the
            // runtime directory.
            fs::permissions(dir, fs::perms::owner_all);
            ::setenv(name, dir.c_str(), 1);
        }
        ::unsetenv("GTK_USE_PORTAL");               // GTK's own chooser, not a desktop portal's
        ::setenv("GSETTINGS_BACKEND", "memory", 1); // the chooser's own settings stay in memory
        xvfb_ = new test::Xvfb(1280, 900);
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        AppSettings settings;
        settings.package.name = "Movanith";
        // The argument is ignored: whichever page is asked for gets the same document, so
        // "index.html" needs no file on disk.
        settings.pages.file = [](std::string_view) -> std::optional<std::string> {
            return "<!doctype html><title>picker</title>";
        };
        settings.plugins_in_order = {dialog_plugin()};
        auto app = build_app(std::move(settings));
        // A failed ASSERT only returns from this function, leaving app_ null for SetUp to notice.
        ASSERT_TRUE(app) << app.error().message;
        app_ = new App(*app);
        // The label has to stay "Main", because call() names that window as the sender of its
        // requests.
        auto window =
            app_->create_window({.label = "Main", .page = "index.html", .title = "Movanith"});
        ASSERT_TRUE(window) << window.error().message;
    }

    // The layer stays up to the process's end; only the folders go.
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    // app_ is assigned only once build_app has succeeded. A fatal failure here makes gtest skip
    // the test body, which would otherwise dereference a null pointer.
    void SetUp() override { ASSERT_NE(app_, nullptr); }
    void TearDown() override {
        // A test that stopped early may leave its chooser open, and the next test would find that
        // one instead of its own. The search starts afresh on each turn because a destroyed widget
        // may no longer be used.
        while (GtkWindow* open = chooser()) {
            gtk_widget_destroy(GTK_WIDGET(open));
        }
        run_until([] { return true; });
    }

    template <class F> static void run_until(F done) { test::run_main_loop_until(done); }

    // Returns a mapped toplevel that is, or is not, a file chooser dialog, and null if there is
    // none. Hidden windows are skipped, and with several matches the last one in GTK's list wins.
    static GtkWindow* toplevel(bool want_chooser) {
        GtkWindow* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
            const bool is_chooser = GTK_IS_FILE_CHOOSER_DIALOG(l->data);
            if (is_chooser == want_chooser && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                found = GTK_WINDOW(l->data);
            }
        }
        // Frees the list cells only; the windows in it belong to GTK, so the returned pointer is
        // borrowed.
        g_list_free(all);
        return found;
    }
    static GtkWindow* chooser() { return toplevel(true); }

    // Calls the command as the page of "Main" does.
    static std::shared_ptr<Answer> call(InvokeArgs args) {
        // The callback keeps its own share of the answer, so a reply that comes after the test has
        // let go of it still has somewhere to write.
        auto answer = std::make_shared<Answer>();
        dialog_open_command(*app_, InvokeRequest{"plugin:dialog|open", std::move(args), "Main"},
                            InvokeReply("plugin:dialog|open", [answer](bool ok, Json value) {
                                answer->value.emplace(ok, std::move(value));
                            }));
        return answer;
    }

    // The dialog becomes visible only as the main loop runs, so the loop is turned until a mapped
    // chooser turns up.
    static GtkWindow* wait_for_chooser() {
        run_until([] { return chooser() != nullptr; });
        return chooser();
    }

    // Selects `names` inside `folder` as a user would (several: the folder's whole content), then
    // presses the button.
    static void choose(GtkWindow* dialog, const fs::path& folder,
                       const std::vector<std::string>& names, gint response) {
        GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_current_folder(files, folder.c_str());
        std::vector<std::string> wanted;
        for (const auto& name : names) {
            wanted.push_back((folder / name).string());
        }
        // The folder loads in the background; the selection holds once it has.
        run_until([&] {
            // The selection is made again on every turn, since one made before the folder has
            // loaded does not hold.
            if (wanted.size() == 1) {
                gtk_file_chooser_select_filename(files, wanted.front().c_str());
            } else {
                // Selecting everything means that `names` must list the whole folder; one extra
                // entry on disk and the comparison below would never match.
                gtk_file_chooser_select_all(files); // as Ctrl+A does
            }
            // The caller owns both the list and its strings, hence the full free after they are
            // copied.
            GSList* chosen = gtk_file_chooser_get_filenames(files);
            std::vector<std::string> got;
            for (GSList* l = chosen; l != nullptr; l = l->next) {
                got.emplace_back(static_cast<char*>(l->data));
            }
            g_slist_free_full(chosen, g_free);
            // Order counts: for {"a", "b"} the chooser has to report a before b.
            return got == wanted;
        });
        // Emits the dialog's response signal directly, so no button has to be located or clicked.
        gtk_dialog_response(GTK_DIALOG(dialog), response);
    }

    // Turns the main loop until the callback has filled the answer, then returns a copy of it.
    static std::pair<bool, Json> answer_of(const std::shared_ptr<Answer>& answer) {
        run_until([&] { return answer->value.has_value(); });
        return *answer->value;
    }

    // Only the folders are deleted at the end of the suite; the display and the app are
    // deliberately never freed, so GTK does not lose its X server while still running.
    static inline test::TempDir* home_ = nullptr;
    static inline test::Xvfb* xvfb_ = nullptr;
    static inline App* app_ = nullptr;
};

TEST_F(Picker, AFolderChosenReachesThePage) {
    test::TempDir media("movanith-picker-media");
    fs::create_directories(media / "Films A");
    // The "unknown" key has no meaning to the command and must not make it reject the call.
    auto answer = call(Json{{"directory", true},
                            {"multiple", false},
                            {"title", "Choose a folder with your videos"},
                            {"unknown", 1}});
    GtkWindow* dialog = wait_for_chooser();
    // Modal to the page's window, with the page's title, for folders only.
    EXPECT_EQ(gtk_window_get_transient_for(dialog), toplevel(false));
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_STREQ(gtk_window_get_title(dialog), "Choose a folder with your videos");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    choose(dialog, media.path(), {"Films A"}, GTK_RESPONSE_ACCEPT);
    // With "multiple" false the answer is a bare string, not a list of one.
    EXPECT_EQ(answer_of(answer), std::make_pair(true, Json((media / "Films A").string())));
}

// GTK's own first place is "Recent", a list in which a typed path leads nowhere; the chooser
// opens in the home folder, folders and files alike.
TEST_F(Picker, TheChooserOpensInTheHomeFolder) {
    for (const bool directory : {true, false}) {
        SCOPED_TRACE(directory ? "folder" : "file");
        auto answer = call(Json{{"directory", directory}});
        GtkWindow* dialog = wait_for_chooser();
        // GTK hands over a newly allocated string, which is released with g_free below.
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        EXPECT_STREQ(folder, (*home_ / "HOME").c_str());
        g_free(folder);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        EXPECT_EQ(answer_of(answer), std::make_pair(true, Json(nullptr)));
        // The old dialog must be gone before the next pass, or wait_for_chooser would return it at
        // once.
        run_until([] { return chooser() == nullptr; });
    }
}

TEST_F(Picker, MultipleAnswersAListAndFilesAreTheDefault) {
    test::TempDir media("movanith-picker-media");
    fs::create_directories(media / "a");
    fs::create_directories(media / "b");
    auto folders = call(Json{{"directory", true}, {"multiple", true}});
    GtkWindow* dialog = wait_for_chooser();
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    choose(dialog, media.path(), {"a", "b"}, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer_of(folders),
              std::make_pair(true, Json::array({(media / "a").string(), (media / "b").string()})));

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // chooser lists the folder.
    std::ofstream(media / "clip.mkv") << "x";
    // Null counts as absent: a single file.
    auto file = call(Json{{"directory", nullptr}, {"multiple", nullptr}, {"title", nullptr}});
    dialog = wait_for_chooser();
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    choose(dialog, media.path(), {"clip.mkv"}, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer_of(file), std::make_pair(true, Json((media / "clip.mkv").string())));
}

TEST_F(Picker, CancelledOrClosedAnswersNull) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        auto answer = call(Json{{"directory", true}});
        GtkWindow* dialog = wait_for_chooser();
        if (close) {
            // Closing sends a delete event, which GtkDialog reports as GTK_RESPONSE_DELETE_EVENT,
            // so this pass brings a different response code from the cancel below, with the same
            // null expected.
            gtk_window_close(dialog);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        EXPECT_EQ(answer_of(answer), std::make_pair(true, Json(nullptr)));
        run_until([] { return chooser() == nullptr; });
    }
}

TEST_F(Picker, AFolderWhosePathIsNotUtf8IsRefusedWithAText) {
    test::TempDir media("movanith-picker-media");
    // The byte 0xFF never occurs in valid UTF-8, yet Linux accepts it in a file name. The space
    // after it also ends the hex escape.
    const std::string name = "bad\xff name";
    fs::create_directories(media / name);
    auto answer = call(Json{{"directory", true}});
    choose(wait_for_chooser(), media.path(), {name}, GTK_RESPONSE_ACCEPT);
    const auto [ok, value] = answer_of(answer);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string());
    // EF BF BD is U+FFFD, the replacement character that stands for the bad byte. Only the end is
    // compared, since the text before it includes the temporary folder's path.
    EXPECT_TRUE(
        value.get<std::string>().ends_with("bad\xEF\xBF\xBD name: its path is not valid UTF-8"))
        << value;
}

TEST_F(Picker, IllTypedArgumentsRejectBeforeAnyDialog) {
    const std::string bytes_cause =
        "command open expected a value for key directory but the IPC call used a bytes payload";
    struct Case {
        InvokeArgs args;
        // Only the start is compared, so for the wrongly typed JSON values the wording of the
        // cause after the colon is left open.
        std::string rejection_start;
    } cases[] = {
        {Json{{"directory", "yes"}}, "invalid args `directory` for command `open`: "},
        {Json{{"directory", true}, {"multiple", 1}},
         "invalid args `multiple` for command `open`: "},
        {Json{{"title", 5}}, "invalid args `title` for command `open`: "},
        {std::string("raw"), "invalid args `directory` for command `open`: " + bytes_cause},
    };
    for (const auto& c : cases) {
        auto answer = call(c.args);
        // No main loop has run since the call, so the reply must have been given from inside it.
        ASSERT_TRUE(answer->value.has_value()); // at once
        EXPECT_FALSE(answer->value->first);
        EXPECT_TRUE(answer->value->second.get<std::string>().starts_with(c.rejection_start))
            << answer->value->second;
    }
    run_until([] { return true; });
    EXPECT_EQ(chooser(), nullptr);
}

} // namespace
} // namespace movanith::platform::desktop
