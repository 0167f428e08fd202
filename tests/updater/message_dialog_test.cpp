/*
 * Drives real GTK message dialogs on a virtual X display and checks their look and their answers.
 * A test opens a dialog with show_message_dialog, runs the main loop until the dialog is mapped,
 * presses a button or closes the window, and runs the loop again until the answer arrives. The
 * callback form is used in most tests; the last one awaits the answer in a coroutine on a separate
 * io thread. The tests share one display, and dialogs still open at the end of a test are
 * destroyed before the next.
 */
#include "platform/desktop/message_dialog.hpp"
#include "support/main_loop.hpp"
#include "support/source_paths.hpp"
#include "support/xvfb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace movanith::platform::desktop {
namespace {

// Holds the display for the whole suite and the helpers that find and operate dialogs. The tests
// get no window handle from show_message_dialog, so the helpers search GTK's list of toplevel
// windows instead.
class MessageDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new test::Xvfb(1024, 768);
        // DISPLAY has to be set before GTK is initialised, because that is when GTK opens its
        // default display.
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void TearDown() override {
        // A test that failed midway can leave its dialog open. The next test would count it in
        // wait_for_dialog and might press its buttons.
        for (GtkWindow* w : open_dialogs()) {
            gtk_widget_destroy(GTK_WIDGET(w));
        }
        run_until([] { return true; });
    }

    template <class F> static void run_until(F done) { test::run_main_loop_until(done); }

    // Lists the message dialogs that are mapped; one that is created but not yet shown is left
    // out. The returned pointers hold no reference, so they are valid only while the dialogs
    // exist.
    static std::vector<GtkWindow*> open_dialogs() {
        std::vector<GtkWindow*> out;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                out.push_back(GTK_WINDOW(l->data));
            }
        }
        // The list belongs to the caller, the windows in it do not, so just the list is freed.
        g_list_free(all);
        return out;
    }

    // Runs the main loop until at least `count` dialogs are mapped, then returns the first in
    // GTK's order. That order need not be the order of opening, so with several dialogs open, pick
    // one with dialog_titled.
    static GtkWindow* wait_for_dialog(std::size_t count = 1) {
        run_until([&] { return open_dialogs().size() >= count; });
        return open_dialogs().front();
    }

    // Null when no open dialog has this title.
    static GtkWindow* dialog_titled(const char* title) {
        for (GtkWindow* w : open_dialogs()) {
            if (std::string(gtk_window_get_title(w)) == title) {
                return w;
            }
        }
        return nullptr;
    }

    // The text the dialog shows.
    static std::string shown_text(GtkWindow* dialog) {
        GtkWidget* found = nullptr;
        // Searches the widget tree depth first for the text view named "message-text". It is a
        // std::function because the lambda has to call itself by name.
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
            if (GTK_IS_TEXT_VIEW(w) && std::string(gtk_widget_get_name(w)) == "message-text") {
                found = w;
            }
            if (GTK_IS_CONTAINER(w)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                for (GList* c = children; c != nullptr; c = c->next) {
                    walk(GTK_WIDGET(c->data));
                }
                g_list_free(children);
            }
        };
        walk(GTK_WIDGET(dialog));
        // A missing view gives a marker instead of a crash, so the caller's comparison fails with
        // a readable value.
        if (found == nullptr) {
            return "<no text view>";
        }
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(found));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        // GTK returns a newly allocated copy, which is freed once it has been copied into `out`.
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
        std::string out = text;
        g_free(text);
        // Nothing else may show text: the dialog's own labels stay hidden.
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        // A visible label adds a marker to the result, so comparing it with the message text fails
        // even when the text view itself is right.
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* c = children; c != nullptr; c = c->next) {
            if (GTK_IS_LABEL(c->data) && gtk_widget_get_visible(GTK_WIDGET(c->data))) {
                out += "<visible label>";
            }
        }
        g_list_free(children);
        return out;
    }

    // Presses the button that stands for `response`. ASSERT_NE leaves just this helper when there
    // is no such button, so the calling test carries on after the recorded failure.
    static void click(GtkWindow* dialog, gint response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        ASSERT_NE(button, nullptr);
        gtk_button_clicked(GTK_BUTTON(button));
    }

    static inline test::Xvfb* xvfb_ = nullptr;
};

TEST_F(MessageDialogTest, EachButtonSetAnswersWithTheButtonOrClosed) {
    struct Case {
        MessageButtons buttons;
        std::vector<gint> present;
        std::optional<gint> press; // none: closed by the window manager's close
        MessageAnswer expected;
    } cases[] = {
        {MessageButtons::Ok, {GTK_RESPONSE_OK}, GTK_RESPONSE_OK, MessageAnswer::Ok},
        {MessageButtons::Ok, {GTK_RESPONSE_OK}, std::nullopt, MessageAnswer::Closed},
        {MessageButtons::YesNo,
         {GTK_RESPONSE_YES, GTK_RESPONSE_NO},
         GTK_RESPONSE_YES,
         MessageAnswer::Yes},
        {MessageButtons::YesNo,
         {GTK_RESPONSE_YES, GTK_RESPONSE_NO},
         GTK_RESPONSE_NO,
         MessageAnswer::No},
        {MessageButtons::YesNo,
         {GTK_RESPONSE_YES, GTK_RESPONSE_NO},
         std::nullopt,
         MessageAnswer::Closed},
        {MessageButtons::OkCancel,
         {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL},
         GTK_RESPONSE_OK,
         MessageAnswer::Ok},
        {MessageButtons::OkCancel,
         {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL},
         GTK_RESPONSE_CANCEL,
         MessageAnswer::Cancel},
        {MessageButtons::OkCancel,
         {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL},
         std::nullopt,
         MessageAnswer::Closed},
    };
    // Every response looked up for each button set. For MessageButtons::Ok just GTK_RESPONSE_OK
    // may have a button and the other four must have none; GTK_RESPONSE_CLOSE is in no set, so a
    // button for it fails in each case.
    const gint all[] = {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_YES, GTK_RESPONSE_NO,
                        GTK_RESPONSE_CLOSE};
    for (const auto& c : cases) {
        // A list rather than a single value, so that a callback run twice would show up as two
        // answers in the comparison below.
        std::vector<MessageAnswer> answers;
        show_message_dialog({"Movanith Update", "Movanith is up to date.", c.buttons},
                            [&](MessageAnswer a) { answers.push_back(a); });
        GtkWindow* dialog = wait_for_dialog();
        EXPECT_STREQ(gtk_window_get_title(dialog), "Movanith Update");
        // The dialog stands alone, with no parent window.
        EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_INFO);
        EXPECT_EQ(shown_text(dialog), "Movanith is up to date.");
        for (gint response : all) {
            bool expected =
                std::find(c.present.begin(), c.present.end(), response) != c.present.end();
            EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response) != nullptr,
                      expected)
                << response;
        }
        if (c.press) {
            click(dialog, *c.press);
        } else {
            // Asks for the window to be closed much as a window manager's close button does, so no
            // button response is involved and the answer has to be Closed.
            gtk_window_close(dialog);
        }
        // Waits for the dialog to go as well as for the answer. Otherwise the next round's
        // wait_for_dialog could return the old dialog.
        run_until([&] { return !answers.empty() && open_dialogs().empty(); });
        EXPECT_EQ(answers, std::vector<MessageAnswer>{c.expected});
    }
}

TEST_F(MessageDialogTest, TextIsShownLiterally) {
    // Holds printf directives, Pango markup, an entity and a line break. Treated as markup,
    // "&amp;" would be shown as "&" and the comparison would fail.
    const std::string text = "%s %n %d <b>bold</b> &amp; <span foreground='red'>x</span>\nline 2";
    std::optional<MessageAnswer> answer;
    show_message_dialog({"<i>title</i> %s", text, MessageButtons::Ok},
                        [&](MessageAnswer a) { answer = a; });
    GtkWindow* dialog = wait_for_dialog();
    EXPECT_EQ(shown_text(dialog), text);
    EXPECT_STREQ(gtk_window_get_title(dialog), "<i>title</i> %s");
    click(dialog, GTK_RESPONSE_OK);
    run_until([&] { return answer.has_value(); });
}

TEST_F(MessageDialogTest, ALongTextScrollsAndKeepsTheButtonsOnScreen) {
    std::string text;
    // Builds at least 100 KiB of text. Each line carries the text's size before it was added, so
    // the lines differ: the first says 0 and the second 37, the length of the first.
    while (text.size() < 100 * 1024) {
        text += "Release note line " + std::to_string(text.size()) + " with some words.\n";
    }
    std::optional<MessageAnswer> answer;
    show_message_dialog({"Movanith Update", text, MessageButtons::YesNo},
                        [&](MessageAnswer a) { answer = a; });
    GtkWindow* dialog = wait_for_dialog();
    GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    // A widget's allocated height is 1 until its first layout, so the sizes below mean something
    // only after this wait.
    run_until([&] { return gtk_widget_get_mapped(no) && gtk_widget_get_allocated_height(no) > 1; });
    int x = 0, y = 0;
    gtk_window_get_position(dialog, &x, &y);
    int width = 0, height = 0;
    gtk_window_get_size(dialog, &width, &height);
    // The window must fit the height of the virtual screen, which is 768.
    EXPECT_LE(height, xvfb_->height());
    int bx = 0, by = 0;
    // Finds the button's top left corner in the dialog's coordinates. Adding its height gives its
    // lower edge, which must lie within the window and not be pushed out by the text.
    ASSERT_TRUE(gtk_widget_translate_coordinates(no, GTK_WIDGET(dialog), 0, 0, &bx, &by));
    EXPECT_LE(by + gtk_widget_get_allocated_height(no), height);
    EXPECT_EQ(shown_text(dialog), text);

    // A picture of the screen for whoever checks the look.
    std::filesystem::path artifacts =
        std::filesystem::path(test::source_dir()) / "test-artifacts" / "updater";
    std::filesystem::create_directories(artifacts);
    run_until([] { return true; });
    GdkWindow* root = gdk_get_default_root_window();
    // Copies the whole screen into a new pixbuf that the test owns and releases with
    // g_object_unref.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, xvfb_->width(), xvfb_->height());
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (artifacts / "long-message-dialog.png").c_str(), "png",
                                nullptr, nullptr));
    g_object_unref(shot);

    click(dialog, GTK_RESPONSE_NO);
    run_until([&] { return answer.has_value(); });
    EXPECT_EQ(*answer, MessageAnswer::No);
}

TEST_F(MessageDialogTest, SeveralAreOpenAtOnceAndAnswerApart) {
    std::optional<MessageAnswer> first, second;
    show_message_dialog({"first", "one", MessageButtons::YesNo},
                        [&](MessageAnswer a) { first = a; });
    show_message_dialog({"second", "two", MessageButtons::YesNo},
                        [&](MessageAnswer a) { second = a; });
    // Both dialogs have to be mapped before either is looked up by title.
    wait_for_dialog(2);
    click(dialog_titled("second"), GTK_RESPONSE_NO);
    run_until([&] { return second.has_value(); });
    // Answering the dialog opened last must neither answer nor close the first.
    EXPECT_FALSE(first.has_value());
    ASSERT_NE(dialog_titled("first"), nullptr);
    click(dialog_titled("first"), GTK_RESPONSE_YES);
    run_until([&] { return first.has_value(); });
    EXPECT_EQ(*first, MessageAnswer::Yes);
    EXPECT_EQ(*second, MessageAnswer::No);
}

// Awaits one dialog and stores its answer as an int. `run_on_main` is taken by value so that it
// lives in the coroutine's frame; `answer` must outlive the coroutine.
boost::asio::awaitable<void> ask(RunOnMain run_on_main, std::atomic<int>* answer) {
    MessageDialog dialog{"Movanith Update", "asked from a coroutine", MessageButtons::YesNo};
    MessageAnswer a = co_await show_message_dialog(std::move(run_on_main), std::move(dialog));
    *answer = static_cast<int>(a);
    // The main loop may be blocked waiting for events, and a change to an atomic does not wake it.
    // The store comes first, so the woken loop finds the answer.
    g_main_context_wakeup(nullptr);
}

// The awaiting coroutine's only io thread runs other work while the dialog is open.
TEST_F(MessageDialogTest, ACoroutineWaitsWithoutHoldingItsThread) {
    boost::asio::io_context io(1);
    // Keeps io.run() from returning while the io context has nothing to do, as before the
    // coroutine is spawned.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    RunOnMain run_on_main = [](std::function<void()> task) {
        // GLib's C interface takes a function pointer and a data pointer, so the task moves to the
        // heap. The last argument deletes it once GLib is done with it, and G_SOURCE_REMOVE makes
        // it run just once.
        auto* boxed = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    // -1 stands for no answer yet.
    std::atomic<int> answer{-1};
    boost::asio::co_spawn(io, ask(run_on_main, &answer), boost::asio::detached);
    GtkWindow* dialog = wait_for_dialog();
    std::atomic<bool> io_free{false};
    // The runner is the one thread that runs this io context. If the wait for the dialog blocked
    // it, this task would never run and io_free would stay false.
    boost::asio::post(io, [&] {
        io_free = true;
        g_main_context_wakeup(nullptr);
    });
    run_until([&] { return io_free.load(); });
    // Still unanswered, which shows that the posted task ran during the wait and not after it.
    EXPECT_EQ(answer.load(), -1);
    click(dialog, GTK_RESPONSE_YES);
    run_until([&] { return answer.load() != -1; });
    EXPECT_EQ(answer.load(), static_cast<int>(MessageAnswer::Yes));
    // Dropping the guard lets io.run() return once its work is finished. The join has to come
    // before `io` and the thread object are destroyed.
    guard.reset();
    runner.join();
}

} // namespace
} // namespace movanith::platform::desktop
