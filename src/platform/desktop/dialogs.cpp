/*
 * Lets a page ask the user for files or a folder through the native GTK chooser. A call is read
 * into options, the chooser is shown, and the call returns while the dialog is still open. The
 * response signal later collects the paths and runs the stored callback, which settles the page's
 * reply. A heap object connected to the signal carries that callback across the gap, and all of
 * this belongs on the main thread.
 */
#include "platform/desktop/dialogs.hpp"

#include "platform/desktop/core.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <variant>

namespace movanith::platform::desktop {

namespace {

constexpr std::string_view open_command = "open";

// Allocated when the signal is connected and owned by on_chooser_response from its first line on,
// which frees it when it returns.
struct PendingChooser {
    std::function<void(OpenDialogAnswer)> answered;
};

// The chosen files as paths: none when one of them is not a local file.
OpenDialogAnswer chosen_paths(GtkFileChooser* chooser) {
    // The list and the file objects in it are ours to release, so both early results below wait
    // until the list is freed.
    GSList* files = gtk_file_chooser_get_files(chooser);
    std::vector<std::string> paths;
    std::optional<std::string> refused;
    // A missing list counts as not local, which ends in the same empty answer as a cancelled
    // dialog.
    bool local = files != nullptr;
    for (GSList* item = files; item != nullptr; item = item->next) {
        char* path = g_file_get_path(G_FILE(item->data));
        if (path == nullptr) {
            local = false;
        } else if (!g_utf8_validate(path, -1, nullptr)) {
            char* shown = g_filename_display_name(path);
            refused = "cannot use " + std::string(shown) + ": its path is not valid UTF-8";
            g_free(shown);
        } else {
            paths.emplace_back(path);
        }
        g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    // One bad file decides for the whole selection: with two usable files and one invalid name the
    // answer is the error, and the two paths are dropped. The error also wins over a file that is
    // not local.
    if (refused) {
        return util::fail(std::move(*refused));
    }
    if (!local) {
        return std::optional<std::vector<std::string>>{};
    }
    return std::optional<std::vector<std::string>>(std::move(paths));
}

// A response other than accept, such as cancel or closing the dialog, keeps the empty answer, so
// the callback runs in those cases too.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    // Once: a later response of the same dialog finds nothing to answer.
    g_signal_handlers_disconnect_by_data(dialog, data);
    OpenDialogAnswer answer = std::optional<std::vector<std::string>>{};
    if (response == GTK_RESPONSE_ACCEPT) {
        answer = chosen_paths(GTK_FILE_CHOOSER(dialog));
    }
    // The paths have been read by now. Destroying a native dialog does not release the reference
    // its creator holds, hence the separate unref. The callback comes last, when the dialog is
    // already gone.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    pending->answered(std::move(answer));
}

// An optional boolean of the page's arguments: absent or null is false.
std::expected<bool, std::string> flag_arg(const util::Json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) {
        return false;
    }
    auto value = util::json_as<bool>(*it);
    if (!value) {
        return std::unexpected(invalid_args_text(key, open_command, value.error()));
    }
    return *value;
}

// Raw bytes carry no keys, so their refusal names "directory", the first key read here. The first
// argument that does not convert ends the reading with its own rejection text.
std::expected<OpenDialogOptions, std::string> open_options(const InvokeArgs& raw) {
    const util::Json* args = std::get_if<util::Json>(&raw);
    if (args == nullptr) {
        return std::unexpected(bytes_payload_text("directory", open_command));
    }
    OpenDialogOptions options;
    if (!args->is_object()) {
        return options; // nothing given: a single file
    }
    auto directory = flag_arg(*args, "directory");
    if (!directory) {
        return std::unexpected(directory.error());
    }
    auto multiple = flag_arg(*args, "multiple");
    if (!multiple) {
        return std::unexpected(multiple.error());
    }
    options.directory = *directory;
    options.multiple = *multiple;
    // An absent or null title leaves the one the options start with.
    if (auto title = args->find("title"); title != args->end() && !title->is_null()) {
        auto text = util::json_as<std::string>(*title);
        if (!text) {
            return std::unexpected(invalid_args_text("title", open_command, text.error()));
        }
        options.title = *text;
    }
    return options;
}

} // namespace

void show_open_dialog(const App& app, const std::string& parent_label,
                      const OpenDialogOptions& options,
                      std::function<void(OpenDialogAnswer)> answered) {
    // Stays null when no window has this label or the window is closed; the chooser then opens
    // without a parent.
    GtkWindow* parent = nullptr;
    if (auto it = app.core().windows.find(parent_label); it != app.core().windows.end()) {
        parent = gtk_window_of(*it->second);
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), parent,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // GTK would open on "Recent", where a typed path leads nowhere: start in the home folder.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    // The new object passes to the handler, which frees it. Connecting before the dialog is shown
    // means no response can arrive unheard.
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response),
                     new PendingChooser{std::move(answered)});
    // Shown without a loop of its own: the answer comes through "response".
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Arguments are checked before a dialog opens, so a bad call is rejected without the user seeing
// anything.
void dialog_open_command(const App& app, InvokeRequest request, InvokeReply reply) {
    auto options = open_options(request.args);
    if (!options) {
        reply.reject(util::Json(options.error()));
        return;
    }
    // Copied out because the callback runs after this function has returned and `options` is gone.
    // The callback keeps its own copy of the reply for the same reason.
    const bool multiple = options->multiple;
    show_open_dialog(app, request.window_label, *options,
                     [reply, multiple](OpenDialogAnswer answer) mutable {
                         // Cancelling is not an error: the page gets null. The shape follows the
                         // request, not the number of files: one file "/a" arrives as ["/a"] with
                         // `multiple` and as "/a" without it.
                         if (!answer) {
                             reply.reject(util::Json(answer.error().message));
                         } else if (!*answer || (*answer)->empty()) {
                             reply.resolve(nullptr);
                         } else if (multiple) {
                             reply.resolve(util::Json(**answer));
                         } else {
                             reply.resolve(util::Json((*answer)->front()));
                         }
                     });
}

// Registering makes the command callable but does not admit it: the permission check in
// handle_page_message still comes first. The setup writes a main-thread-only flag, so it has to
// run on that thread.
Plugin dialog_plugin() {
    return {"dialog", [](const App& app) {
                app.core().native_script_dialogs = true;
                app.register_plugin_command("plugin:dialog|open", dialog_open_command);
                return util::Status{};
            }};
}

} // namespace movanith::platform::desktop
