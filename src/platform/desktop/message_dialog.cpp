/*
 * Shows GTK message dialogs that answer through a callback, and lets tests read and answer the
 * open ones. Showing a dialog puts its text into a scrolled text view, ties the callback to the
 * response signal and adds the widget to a shared list. The response handler undoes all of this
 * before it calls back. The test functions address a dialog by its position in that list, so
 * positions shift when an older dialog closes. The list has no lock, so every function here
 * belongs on the main thread.
 */
#include "platform/desktop/message_dialog.hpp"

#include "platform/desktop/testing.hpp"

#include <gtk/gtk.h>

namespace movanith::platform::desktop {

namespace {

// Beyond this the text scrolls, so that the buttons stay on screen.
constexpr int max_text_height = 400;
constexpr int text_width = 360;

GtkButtonsType gtk_buttons(MessageButtons buttons) {
    switch (buttons) {
    case MessageButtons::YesNo:
        return GTK_BUTTONS_YES_NO;
    case MessageButtons::OkCancel:
        return GTK_BUTTONS_OK_CANCEL;
    case MessageButtons::Ok:
        break;
    }
    return GTK_BUTTONS_OK;
}

// A window closed without a button responds with GTK_RESPONSE_DELETE_EVENT, which the default case
// turns into Closed.
MessageAnswer answer_of(gint response) {
    switch (response) {
    case GTK_RESPONSE_OK:
        return MessageAnswer::Ok;
    case GTK_RESPONSE_YES:
        return MessageAnswer::Yes;
    case GTK_RESPONSE_NO:
        return MessageAnswer::No;
    case GTK_RESPONSE_CANCEL:
        return MessageAnswer::Cancel;
    default:
        return MessageAnswer::Closed;
    }
}

// Holds the callback of one open dialog on the heap. It is created when the signal is connected,
// and on_response deletes it at the first response.
struct Answered {
    std::function<void(MessageAnswer)> callback;
};

// The dialogs open now, oldest first: what the window driver of the tests reads and answers.
std::vector<GtkWidget*>& open_dialogs() {
    static std::vector<GtkWidget*> dialogs;
    return dialogs;
}

void forget_dialog(GtkWidget* dialog) {
    auto& dialogs = open_dialogs();
    std::erase(dialogs, dialog);
}

// Finds the text by widget type: GTK's own labels are still children of the message area, only
// hidden, and the scroller is what show_message_dialog added beside them. Without a scroller the
// result is empty.
std::string text_of(GtkWidget* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    std::string text;
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (!GTK_IS_SCROLLED_WINDOW(child->data)) {
            continue;
        }
        // A text view scrolls by itself, so GTK puts no viewport between it and the scroller and
        // the direct child is the view.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(child->data));
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
        text = shown;
        g_free(shown);
    }
    g_list_free(children);
    return text;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answered = static_cast<Answered*>(data);
    // Once: destroying the dialog does not answer again.
    g_signal_handlers_disconnect_by_data(dialog, data);
    // The callback is moved out first because its holder is deleted next. It runs last, when the
    // dialog has left both the list and the screen, so it may open another dialog and will not
    // find this one among those shown.
    auto callback = std::move(answered->callback);
    delete answered;
    forget_dialog(GTK_WIDGET(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (callback) {
        callback(answer_of(response));
    }
}

} // namespace

void show_message_dialog(const MessageDialog& dialog, std::function<void(MessageAnswer)> answered) {
    // The text goes into a label of our own, never through a format or markup.
    GtkWidget* window = GTK_WIDGET(
        g_object_new(GTK_TYPE_MESSAGE_DIALOG, "message-type", GTK_MESSAGE_INFO, "buttons",
                     gtk_buttons(dialog.buttons), "use-markup", FALSE, nullptr));
    gtk_window_set_title(GTK_WINDOW(window), dialog.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

    // A read-only text view: plain text by construction, and fast with long texts.
    GtkWidget* view = gtk_text_view_new();
    // The length counts bytes, not characters, and GTK expects the text to be UTF-8.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), dialog.message.data(),
                             static_cast<gint>(dialog.message.size()));
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // Looks like the dialog's own text: no frame, the window's background.
    GtkStyleContext* style = gtk_widget_get_style_context(view);
    gtk_style_context_add_class(style, "dialog-text");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "textview.dialog-text, textview.dialog-text text "
                                    "{ background-color: transparent; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so the one from creation is
    // dropped here.
    g_object_unref(css);
    gtk_widget_set_name(view, "message-text");

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // Makes the scroller ask for the height of its text: a short message takes just the room it
    // needs, while one 900 pixels high stops at the 400 set below and scrolls. Without it the
    // scroller would ask only for its small minimum height.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_widget_set_size_request(scroller, text_width, -1);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), max_text_height);
    gtk_container_add(GTK_CONTAINER(scroller), view);

    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
    // The dialog's own (empty) text labels give way to ours.
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* child = children; child != nullptr; child = child->next) {
        // Hiding alone would not last, since gtk_widget_show_all below would show the labels
        // again.
        gtk_widget_set_no_show_all(GTK_WIDGET(child->data), TRUE);
        gtk_widget_hide(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    g_signal_connect(window, "response", G_CALLBACK(on_response),
                     new Answered{std::move(answered)});
    open_dialogs().push_back(window);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// Returns copies in the order of opening, so an entry's position is the index that
// answer_message_dialog takes, for as long as no dialog opens or closes in between.
std::vector<ShownMessageDialog> shown_message_dialogs() {
    std::vector<ShownMessageDialog> shown;
    for (GtkWidget* dialog : open_dialogs()) {
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        shown.push_back({title != nullptr ? title : "", text_of(dialog)});
    }
    return shown;
}

// Goes through the real button, so a test takes the same path as a user. The click runs
// on_response before this returns: by then the callback has run and the dialog has left the list.
util::Status answer_message_dialog(std::size_t index, MessageAnswer answer) {
    auto& dialogs = open_dialogs();
    if (index >= dialogs.size()) {
        return util::fail("no message dialog " + std::to_string(index) + " is open");
    }
    GtkWidget* dialog = dialogs[index];
    if (answer == MessageAnswer::Closed) {
        // GTK delivers this close from the main loop, so the dialog can still be listed when this
        // returns.
        gtk_window_close(GTK_WINDOW(dialog)); // as the window manager's close does
        return {};
    }
    gint response = GTK_RESPONSE_OK;
    switch (answer) {
    case MessageAnswer::Yes:
        response = GTK_RESPONSE_YES;
        break;
    case MessageAnswer::No:
        response = GTK_RESPONSE_NO;
        break;
    case MessageAnswer::Cancel:
        response = GTK_RESPONSE_CANCEL;
        break;
    default:
        break;
    }
    // Only buttons the dialog really has can be pressed: answering Yes to an OkCancel dialog finds
    // no widget, fails and leaves the dialog open.
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) {
        return util::fail("the message dialog has no such button");
    }
    gtk_button_clicked(GTK_BUTTON(button));
    return {};
}

} // namespace movanith::platform::desktop
