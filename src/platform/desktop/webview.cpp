// The GTK side of the desktop layer: windows with their web view, the page and asset schemes, the
// script message handler of the bridge and the main loop. Everything here runs on the main
// thread.

#include "platform/desktop/bridge_message.hpp"
#include "platform/desktop/core.hpp"
#include "platform/desktop/drop_paths.hpp"
#include "platform/desktop/message_dialog.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/scheme_paths.hpp"
#include "platform/desktop/testing.hpp"
#include "platform/media_paths.hpp"
#include "platform/mime_types.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace movanith::platform::desktop {

// Runs the application's GTK main loop and its windows, each holding one WebKit view. start_gtk
// must come first, since it creates the shared web context and registers the two URI schemes that
// serve pages and asset files; create_window_impl then wires a view's signals and starts its first
// load. Callbacks find the application through the weak g_core and their window through a weak
// pointer, so one that fires late finds nothing and backs out. Page messages come in through
// on_script_message, and scripts go back through deliver_to_page.
extern const std::string_view bridge_script;

// State of one window, shared by its signal handlers and the Window methods. GTK owns the widgets
// behind the two raw pointers, so code must test closed before it uses them; on_destroy sets it.
struct WindowImpl {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::uint64_t, std::string> listeners; // page listener id → event name
    // Starts true because create_window_impl begins a load at once. when_loaded queues its
    // callbacks in load_waiters while this holds, and on_load_changed runs them.
    bool loading = true;
    std::vector<std::function<void()>> load_waiters;
    bool closed = false;
    // A drag of files over the view belongs to the layer, not to the page (see "drag and drop").
    bool drag_taken = false;
    // True between on_drag_drop asking for the file list and on_drag_data_received getting it. The
    // drop point is kept beside it for the event sent at that later moment.
    bool drop_pending = false;
    double drop_x = 0;
    double drop_y = 0;
    guint leave_source = 0; // the "leave" waiting to see whether a drop follows
};

namespace {

// Weak, so this global does not keep the application alive. It is empty until register_app_core
// runs and again after the core is gone, and callers of current_core must handle null.
std::weak_ptr<AppCore> g_core;
WebKitWebContext* g_context = nullptr;

std::shared_ptr<AppCore> current_core() {
    return g_core.lock();
}

// The slash at the end makes the prefix test compare the whole origin: a host name that merely
// begins with ours and goes on with other letters does not match.
const std::string page_prefix = std::string(page_origin) + "/";

util::Status closed_error(const WindowImpl& window) {
    return util::fail("window " + window.label + " is closed");
}

// Signal data that holds the window weakly: a callback after the window is gone does nothing.
using WeakWindow = std::weak_ptr<WindowImpl>;
// GLib calls this when a signal connection is dropped, which ends the life of the weak pointer
// made for it.
void free_weak_window(gpointer data, GClosure*) {
    delete static_cast<WeakWindow*>(data);
}
// Each connection needs a fresh one, because each connection deletes its own data.
gpointer weak_window(const std::shared_ptr<WindowImpl>& window) {
    return new WeakWindow(window);
}
// The returned shared pointer also keeps the window's state alive for the rest of the callback,
// even if the callback's work closes the window.
std::shared_ptr<WindowImpl> window_of(gpointer data) {
    return static_cast<WeakWindow*>(data)->lock();
}

// ---- schemes

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
                 const std::string& content_type, SoupMessageHeaders* headers) {
    // Takes over the caller's reference to body and, through the response, the headers. A caller
    // that still needs the body must pass an extra reference, as send_card_picture does.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    if (headers != nullptr) {
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response keeps the stream and the stream keeps the bytes, so our three references can go
    // while WebKit is still reading.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void not_found(WebKitURISchemeRequest* request) {
    // The array ends in a NUL that is not part of the answer: sizeof gives 10, the body has 9
    // bytes.
    static constexpr char text[] = "not found";
    finish_with(request, 404, "Not Found", g_bytes_new_static(text, sizeof text - 1), "text/plain",
                nullptr);
}

// Answers from the pages.file function of the settings. An unusable URI, a missing core and a page
// that function does not know all end in the same 404.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    auto core = current_core();
    auto key = page_key_from_uri(webkit_uri_scheme_request_get_uri(request));
    std::optional<std::string> bytes;
    if (core && key && core->settings.pages.file) {
        bytes = core->settings.pages.file(*key);
    }
    if (!bytes) {
        not_found(request);
        return;
    }
    const std::string mime(mime_type_for_path(*key));
    SoupMessageHeaders* headers = nullptr;
    // Only HTML documents get the policy header, and the policy is asked for by key, so it can
    // differ from page to page.
    if (mime == "text/html" && core->settings.pages.policy) {
        headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    core->settings.pages.policy(*key).c_str());
    }
    // The page is moved to the heap and wrapped without copying it again. The deleter runs when
    // the last reference to the GBytes is dropped, which may be long after this function returns.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    finish_with(request, 200, "OK", body, mime, headers);
}

// The real folders of the asset scope, resolved now: the folder may appear after the start.
MediaRoots asset_roots(const AppCore& core) {
    MediaRoots roots;
    auto data = resolve_app_data_dir();
    if (!data) {
        return roots;
    }
    for (const auto& folder : core.asset_folders) {
        // A folder that does not resolve is left out, and the next request tries it again.
        if (auto real = resolve_existing_path((*data / folder.below_app_data).string())) {
            roots.push_back(std::move(*real));
        }
    }
    return roots;
}

// An open file of the asset scope, answered as it is.
void send_file(WebKitURISchemeRequest* request, UniqueFd fd, off_t size, const std::string& mime) {
    // The stream takes over the descriptor and, because of TRUE, closes it. It reads from the
    // descriptor's current offset, so nothing before this may have moved it.
    GInputStream* stream = g_unix_input_stream_new(fd.release(), TRUE);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A picture file larger than this is answered as it is, not read whole to be scaled.
constexpr off_t card_picture_max_file = off_t{64} << 20;

// One card-size answer in the making: decoded and encoded on a worker thread, since a screenful
// of covers would hold the window's loop.
struct CardPicture {
    // Stays open in the job until the answer is sent, because the original file is the fallback
    // when no smaller picture comes out.
    UniqueFd fd;
    off_t size = 0;
    std::string mime;
    // Null means that the file itself is to be sent. When set, type points to a string literal and
    // needs no freeing.
    GBytes* body = nullptr;
    const char* type = nullptr;
};

// The picture scaled down to card size and encoded again (JPEG, PNG when it has transparency);
// nothing when it cannot be read or is no larger than a card.
GBytes* card_picture_bytes(const std::string& bytes, const char** type) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool scaled = false;
    // The loader emits this once it knows the dimensions and before it delivers pixels, so the
    // picture comes out at the reduced size. For 1200 x 1800 the shorter side is 1200, and the
    // result is 320 x 480. A picture whose shorter side is 320 or less leaves scaled false.
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* self, gint width, gint height, gpointer data) {
                         const int side = std::min(width, height);
                         if (side > card_picture_side) {
                             gdk_pixbuf_loader_set_size(
                                 self, std::max(1, width * card_picture_side / side),
                                 std::max(1, height * card_picture_side / side));
                             *static_cast<bool*>(data) = true;
                         }
                     }),
                     &scaled);
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // The close stands first so that it runs even after a failed write; a loader must be closed
    // before its last reference is dropped.
    const bool read = gdk_pixbuf_loader_close(loader, nullptr) && written;
    // The loader owns this pixbuf, which is why the loader is released only after the encoding
    // below.
    GdkPixbuf* pixbuf = read && scaled ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GBytes* result = nullptr;
    gchar* encoded = nullptr;
    gsize encoded_size = 0;
    if (pixbuf != nullptr) {
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        *type = alpha ? "image/png" : "image/jpeg";
        // JPEG cannot store transparency, so a picture with an alpha channel is written as PNG.
        if (alpha ? gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, "png", nullptr,
                                              nullptr)
                  : gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, "jpeg", nullptr,
                                              "quality", "88", nullptr)) {
            // The GBytes takes over the encoded buffer, so it is not freed here.
            result = g_bytes_new_take(encoded, encoded_size);
        }
    }
    g_object_unref(loader);
    return result;
}

// Runs on the worker thread and touches nothing but the job. A read error, or a file that became
// shorter since its size was taken, leaves body null, and the file is sent as it is.
void read_and_scale(CardPicture& card) {
    std::string bytes(static_cast<std::size_t>(card.size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread leaves the file offset at 0, so send_file can still stream the file from its
        // start. It may return fewer bytes than asked for, hence the loop.
        const ssize_t got = ::pread(card.fd.get(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    if (done == bytes.size()) {
        card.body = card_picture_bytes(bytes, &card.type);
    }
}

// Hands the job to a GTask: the thread function fills it, then the completion callback answers on
// the main loop, so the WebKit calls stay on the main thread.
void send_card_picture(WebKitURISchemeRequest* request, UniqueFd fd, off_t size,
                       const std::string& mime) {
    auto* job = new CardPicture{.fd = std::move(fd), .size = size, .mime = mime};
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* request = static_cast<WebKitURISchemeRequest*>(data);
            auto* job = static_cast<CardPicture*>(g_task_get_task_data(G_TASK(result)));
            if (job->body != nullptr) {
                // finish_with drops one reference to the body and the task data's destructor drops
                // another, so one is added here.
                finish_with(request, 200, "OK", g_bytes_ref(job->body), job->type, nullptr);
            } else {
                send_file(request, std::move(job->fd), job->size, job->mime);
            }
            // Gives back the reference taken when the task was created, which kept the request
            // alive while the worker ran.
            g_object_unref(request);
        },
        g_object_ref(request));
    // Runs when the task is finished with, after the callback. If the descriptor was moved to
    // send_file, the job no longer owns it.
    g_task_set_task_data(task, job, [](gpointer data) {
        auto* job = static_cast<CardPicture*>(data);
        if (job->body != nullptr) {
            g_bytes_unref(job->body);
        }
        delete job;
    });
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<CardPicture*>(data);
        read_and_scale(*job);
        // The file's bytes and the decode are gone: their pages go back to the system rather
        // than stay in this pool thread's arena for the life of the program.
        platform::return_free_memory();
    });
    // GLib holds the task until its callback has run, so our reference is not needed any longer.
    g_object_unref(task);
}

// Goes from the URI to a path, from the path to an open file inside the asset folders, and then to
// a full-size or card-size answer. A refusal is a plain 404 that does not tell the page the
// reason.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    auto core = current_core();
    auto path = asset_path_from_uri(webkit_uri_scheme_request_get_uri(request));
    if (!core || !path) {
        not_found(request);
        return;
    }
    const MediaRoots roots = asset_roots(*core);
    auto file = resolve_media_path(roots, *path);
    struct stat info {};
    // The containment check says the real file lies inside; a folder, a FIFO or a device there
    // is still refused.
    if (!file || !file->readable || ::fstat(file->fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        not_found(request);
        return;
    }
    // Reads the flags first, so that just O_NONBLOCK is removed and the others stay. By now the
    // file is known to be a regular one.
    const int flags = ::fcntl(file->fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(file->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // The type comes from the path of the file that was found, not from the text of the URI.
    const std::string mime(mime_type_for_path(file->path));
    // Only raster pictures have a size to scale to.
    if (asset_wants_card_size(webkit_uri_scheme_request_get_uri(request)) &&
        mime.starts_with("image/") && mime != "image/svg+xml" &&
        info.st_size <= card_picture_max_file) {
        send_card_picture(request, std::move(file->fd), info.st_size, mime);
        return;
    }
    send_file(request, std::move(file->fd), info.st_size, mime);
}

// ---- the bridge's message handler

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto window = window_of(data);
    auto core = current_core();
    JSCContext* context = jsc_value_get_context(value);
    // The answer may be given after this handler has returned, so the context and the reply are
    // held until then.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // Must be called exactly once: it sends the reply and drops both references. Copies of the
    // lambda share these raw pointers and add no references of their own.
    auto answer = [reply, context](std::string text) {
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    // Each early exit below still answers, so the page's call ends with an error instead of
    // waiting forever.
    if (!window || !core || window->closed) {
        answer(reply_text(false, util::Json("bridge: the window is closed")));
        return TRUE;
    }
    // Only our own pages talk to the core, whatever a frame posts.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr || !std::string_view(uri).starts_with(page_prefix)) {
        answer(reply_text(false, util::Json("bridge: only pages of " + std::string(page_origin) +
                                            " may call the core")));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer(reply_text(false, util::Json("invalid bridge message: expected a JSON text")));
        return TRUE;
    }
    // The returned text is a new allocation; it is copied into a std::string and freed at once.
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // The duty to answer passes on with the lambda. TRUE tells WebKit that the reply is taken care
    // of, now or later.
    handle_page_message(App(core), *window, message, std::move(answer));
    return TRUE;
}

// ---- navigation

bool on_our_origin(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(page_prefix);
}

// Gathers what opens_outside needs to judge a click: the kind of navigation, the mouse button, the
// modifier keys and the target. A missing URI becomes an empty string.
LinkClick link_click(WebKitNavigationAction* action, bool new_window, const char* uri) {
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    return LinkClick{
        .new_window = new_window,
        .link = webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        .button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .alt = (modifiers & GDK_MOD1_MASK) != 0,
        .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
        .uri = uri != nullptr ? uri : "",
    };
}

// Decides on navigations and new-window requests; for other decisions FALSE leaves WebKit to its
// default. Links meant for the default program are tested first, and what remains loads only as a
// navigation to our own origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto core = current_core();
    if (core && core->open_links_outside &&
        opens_outside(
            link_click(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, uri))) {
        // The view stays on its page even if the default program cannot be started; that failure
        // is just logged.
        webkit_policy_decision_ignore(decision);
        if (auto opened = open_url(uri); !opened) {
            util::log_line("link not opened in the default program: " + opened.error().message);
        }
        return TRUE;
    }
    // No page opens a window of its own, and the window shows only our pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_our_origin(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no page opens a window of its own
}

// Tracks the load for when_loaded and load_page. WebKit reports FINISHED after a failed load too,
// so waiters run then as well and cannot take the call as proof of success.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto window = window_of(data);
    if (!window) {
        return;
    }
    if (event == WEBKIT_LOAD_STARTED) {
        window->loading = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the listeners of the one before are gone with it.
        window->listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->loading = false;
        // The list is moved out first because a waiter may start another load and wait again,
        // which would add to the vector being walked. With loading already false, a when_loaded
        // call from a waiter runs at once unless a new load has begun.
        auto waiters = std::move(window->load_waiters);
        window->load_waiters.clear();
        for (auto& waiter : waiters) {
            waiter();
        }
    }
}

// ---- the page's alert and confirm

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    auto core = current_core();
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and the question before leaving a page are not handled here; FALSE gives them to
    // WebKit's own dialogs.
    if (!core || !core->native_script_dialogs ||
        (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
        return FALSE;
    }
    // The page waits in WebKit until the dialog is closed; the main loop runs on meanwhile.
    webkit_script_dialog_ref(dialog);
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    show_message_dialog(
        MessageDialog{core->settings.package.name, webkit_script_dialog_get_message(dialog),
                      confirm ? MessageButtons::OkCancel : MessageButtons::Ok},
        [dialog, confirm](MessageAnswer answer) {
            if (confirm) {
                // Set before the dialog is closed, since closing lets the page's script go on with
                // the result. Any answer but Ok, including closing the window, makes confirm
                // return false.
                webkit_script_dialog_confirm_set_confirmed(dialog, answer == MessageAnswer::Ok);
            }
            // Lets the page continue; the unref then matches the reference taken before the dialog
            // was shown.
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
    return TRUE;
}

// ---- drag and drop
//
// A drag that offers a list of files is the layer's: WebKit sees none of it (it would navigate
// to the file), and the page of the window gets "window:drag-drop" events with the paths. Other
// drags stay WebKit's, so the page's own drop handling still runs for them.

constexpr std::string_view drag_drop_event = "window:drag-drop";

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// Walks the types offered by the drag's source. The list belongs to the context and is not freed;
// interned atoms can be compared directly.
bool offers_uri_list(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) {
            return true;
        }
    }
    return false;
}

// A point of the view in CSS pixels.
util::Json css_point(const WindowImpl& window, gint x, gint y) {
    // Widget coordinates grow with the zoom while CSS pixels do not: at zoom 2, the widget point
    // 300, 100 is 150, 50 for the page. A zoom of 0 or less counts as 1, which avoids dividing by
    // zero.
    double zoom = webkit_web_view_get_zoom_level(window.view);
    if (zoom <= 0) {
        zoom = 1;
    }
    return util::Json{{"x", x / zoom}, {"y", y / zoom}};
}

void emit_drag_event(const WindowImpl& window, util::Json payload) {
    if (auto core = current_core()) {
        (void)App(core).emit_to(window.label, drag_drop_event, payload);
    }
}

// Removing the source also deletes its weak window pointer. The id goes back to 0 so that the same
// source is not removed twice.
void cancel_pending_leave(WindowImpl& window) {
    if (window.leave_source != 0) {
        g_source_remove(window.leave_source);
        window.leave_source = 0;
    }
}

// Claims a drag that offers files and tells the page where it is. FALSE leaves other drags to
// WebKit, while TRUE ends the signal before WebKit's own handler.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
    auto window = window_of(data);
    if (!window || !offers_uri_list(context)) {
        return FALSE;
    }
    // The pointer is over the view again, so a leave still waiting from before is no longer true.
    cancel_pending_leave(*window);
    window->drag_taken = true;
    window->drop_pending = false;
    // Copy is preferred when the source offers it, so dropping files here does not ask for them to
    // be moved.
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) != 0
                        ? GDK_ACTION_COPY
                        : gdk_drag_context_get_suggested_action(context),
                    time);
    emit_drag_event(*window, util::Json{{"type", "over"}, {"position", css_point(*window, x, y)}});
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto window = window_of(data);
    if (!window || !window->drag_taken) {
        return;
    }
    // This signal has no return value to claim it with, so its emission is stopped by name to keep
    // WebKit's handler from seeing it.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also leaves right before a drop: the leave waits until the events already queued
    // have run, and a drop among them takes it back.
    cancel_pending_leave(*window);
    // Idle priority is below that of the window system's events, so a drop already queued runs
    // first and on_drag_drop removes this source. Without a drop, the page gets its "leave".
    window->leave_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            if (auto window = window_of(data)) {
                // Cleared here because the source ends with this call; otherwise
                // cancel_pending_leave would later try to remove an id that is gone.
                window->leave_source = 0;
                window->drag_taken = false;
                emit_drag_event(*window, util::Json{{"type", "leave"}});
            }
            return G_SOURCE_REMOVE;
        },
        weak_window(window), [](gpointer data) { delete static_cast<WeakWindow*>(data); });
}

// Starts the second half of a drop: it remembers the point, asks the source for the file list and
// returns. The page hears of the drop in on_drag_data_received.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    auto window = window_of(data);
    if (!window || !offers_uri_list(context)) {
        return FALSE;
    }
    cancel_pending_leave(*window);
    window->drop_pending = true;
    window->drop_x = x;
    window->drop_y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto window = window_of(data);
    // Data that on_drag_drop did not ask for belongs to WebKit's own handling and passes through.
    if (!window || !window->drop_pending) {
        return;
    }
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    window->drop_pending = false;
    window->drag_taken = false;
    std::vector<std::string> paths;
    const gint length = gtk_selection_data_get_length(selection);
    // The length is negative when the source delivered nothing. The paths then stay empty, but the
    // "drop" event is still sent, so the page can end its drag display.
    if (length > 0 && gtk_selection_data_get_target(selection) == uri_list_atom()) {
        const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
        paths = local_paths_of_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
    }
    // The second flag is FALSE so that the source does not delete its files after the drop.
    gtk_drag_finish(context, TRUE, FALSE, time);
    emit_drag_event(*window,
                    util::Json{{"type", "drop"},
                               {"paths", std::move(paths)},
                               {"position", css_point(*window, static_cast<gint>(window->drop_x),
                                                      static_cast<gint>(window->drop_y))}});
}

// ---- window events

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // Asks the application before a window closes. TRUE keeps it open; FALSE lets GTK destroy it,
    // which leads on to on_destroy. Without a core nobody can object, and the window closes.
    auto window = window_of(data);
    auto core = current_core();
    if (!window || !core) {
        return FALSE;
    }
    RunEvent event(RunEventKind::WindowCloseRequested, window->label);
    if (core->on_event) {
        core->on_event(App(core), event);
    }
    return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto window = window_of(data);
    auto core = current_core();
    if (!window) {
        return;
    }
    // Set before anything else, because the widget pointers cannot be used from here on and the
    // event handler below may call Window methods.
    window->closed = true;
    window->listeners.clear();
    if (!core) {
        return;
    }
    // The local shared pointer keeps the state alive past this erase. The event comes afterwards,
    // so its handler finds the window already missing from the map.
    core->windows.erase(window->label);
    RunEvent event(RunEventKind::WindowDestroyed, window->label);
    if (core->on_event && !core->ending.load()) {
        core->on_event(App(core), event);
    }
}

// Returns an empty string when the data folder cannot be resolved; start_gtk then passes null and
// WebKit picks its own location.
std::string data_folder(std::string_view name) {
    auto data = resolve_app_data_dir();
    if (!data) {
        return {};
    }
    return (*data / "webview" / name).string();
}

} // namespace

// ---- the loop

util::Status start_gtk(AppCore& core) {
    int argc = 0;
    char** argv = nullptr;
    // The check variant returns false without a display instead of ending the process, so the
    // caller gets an error with the display's name.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = g_getenv("DISPLAY");
        return util::fail(std::string("cannot open the display ") +
                          (display != nullptr ? display : "(DISPLAY is not set)"));
    }
    // Local storage and caches live in a folder of ours, so the page's settings survive.
    const std::string data = data_folder("data");
    const std::string cache = data_folder("cache");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
        cache.empty() ? nullptr : cache.c_str(), nullptr);
    // The context holds its own reference to the manager, so ours is released next.
    g_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Chooses WebKit's model with the least caching.
    webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
    // Marked secure so that WebKit does not treat what these schemes load as mixed content.
    for (const std::string_view scheme : {page_scheme, asset_scheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security,
                                                              std::string(scheme).c_str());
    }
    // Must be done before a window loads its first page. The handlers need no user data, as they
    // find the application through current_core.
    webkit_web_context_register_uri_scheme(g_context, std::string(page_scheme).c_str(),
                                           on_page_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(g_context, std::string(asset_scheme).c_str(),
                                           on_asset_request, nullptr, nullptr);

    // An icon whose byte count does not fit its size is skipped without an error: 48 x 48 needs
    // 9216 bytes. The check protects the pixbuf, which trusts the given dimensions.
    if (const auto& icon = core.settings.default_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                     icon->height, icon->width * 4, nullptr, nullptr);
        // The first pixbuf merely borrows the settings' bytes. GTK keeps the icon for later
        // windows, so it gets a copy with pixels of its own.
        GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf);
        gtk_window_set_default_icon(copy);
        g_object_unref(copy);
        g_object_unref(pixbuf);
    }
    return {};
}

void register_app_core(const std::shared_ptr<AppCore>& core) {
    g_core = core;
}

// Queues one drain on the main loop rather than running it in the caller. Default priority puts it
// ahead of ordinary idle work, and the core is looked up when it runs, so a drain that comes too
// late does nothing.
void schedule_drain(AppCore&) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            if (auto core = current_core()) {
                core->drain();
            }
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

// Blocks until quit_loop ends it.
void run_loop() {
    gtk_main();
}

void watch_exit_signals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib runs this callback from the main loop and not inside the signal handler, so it may
        // call ordinary code such as exit. Returning CONTINUE keeps the watch for a further
        // signal.
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                if (auto core = current_core()) {
                    App(core).exit(0);
                }
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

void quit_loop() {
    // gtk_main_quit is an error when no loop runs, so a call before the start or after the end is
    // ignored.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void destroy_all_windows(AppCore& core) {
    // Destroying a window runs on_destroy, which erases its label from core.windows. Walking a
    // separate map keeps that erase from invalidating the loop and keeps each window's state alive
    // meanwhile.
    auto windows = std::move(core.windows);
    core.windows.clear();
    for (auto& [label, window] : windows) {
        if (!window->closed && window->window != nullptr) {
            gtk_widget_destroy(GTK_WIDGET(window->window));
        }
    }
}

// ---- windows

util::Result<std::shared_ptr<WindowImpl>> create_window_impl(const App&,
                                                             const WindowOptions& options) {
    // g_context is set by start_gtk, so no window can be made before it.
    if (g_context == nullptr) {
        return util::fail("the desktop layer is not started");
    }
    auto impl = std::make_shared<WindowImpl>();
    impl->label = options.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script goes into the top frame of pages that match this pattern, before the
    // page's own scripts run, so they can use the bridge from their first line.
    const gchar* allowed[] = {"movanith-app://localhost/*", nullptr};
    const std::string source(bridge_script);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name must equal the detail after "::" in the signal below, or messages would not reach
    // on_script_message.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "movanith",
                                                                                nullptr)) {
        g_object_unref(content);
        return util::fail("cannot register the page bridge's message handler");
    }
    g_signal_connect_data(content, "script-message-with-reply-received::movanith",
                          G_CALLBACK(on_script_message), weak_window(impl), free_weak_window,
                          GConnectFlags{});

    // The context and the content manager can be set only while the view is being constructed,
    // hence the property form. The view then holds its own reference to the manager.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    impl->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    // The page's copy buttons write the clipboard after a click.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr, nullptr,
                          GConnectFlags{});
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), nullptr, nullptr, GConnectFlags{});
    g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr, nullptr,
                          GConnectFlags{});
    // The drag handlers are connected as a set and share the window's drag fields; leaving one out
    // would break the sequence of over, leave and drop.
    g_signal_connect_data(view, "drag-motion", G_CALLBACK(on_drag_motion), weak_window(impl),
                          free_weak_window, GConnectFlags{});
    g_signal_connect_data(view, "drag-leave", G_CALLBACK(on_drag_leave), weak_window(impl),
                          free_weak_window, GConnectFlags{});
    g_signal_connect_data(view, "drag-drop", G_CALLBACK(on_drag_drop), weak_window(impl),
                          free_weak_window, GConnectFlags{});
    g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_drag_data_received),
                          weak_window(impl), free_weak_window, GConnectFlags{});
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), weak_window(impl),
                          free_weak_window, GConnectFlags{});

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->window = GTK_WINDOW(window);
    gtk_window_set_title(impl->window, options.title.c_str());
    gtk_window_set_default_size(impl->window, options.width, options.height);
    // A minimum given for one side alone works too: the other stays 0, which sets no limit.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(impl->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // The window takes ownership of the view, so destroying the window ends both.
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete_event), weak_window(impl),
                          free_weak_window, GConnectFlags{});
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), weak_window(impl),
                          free_weak_window, GConnectFlags{});

    // Loading starts after the handlers and the script are in place, so the first load already
    // passes through them.
    webkit_web_view_load_uri(impl->view, (page_prefix + options.page).c_str());
    gtk_widget_show_all(window);
    return impl;
}

// Null once the window is closed, because the GtkWindow may no longer exist then.
GtkWindow* gtk_window_of(const WindowImpl& window) {
    return window.closed ? nullptr : window.window;
}

const std::string& window_label(const WindowImpl& window) {
    return window.label;
}

// A live reference, not a copy. The map empties when a new document is committed and when the
// window is destroyed, so the ids are valid for one document.
std::map<std::uint64_t, std::string>& window_listeners(WindowImpl& window) {
    return window.listeners;
}

// Runs the script without waiting for it or looking at its result. A closed window drops it
// silently, which lets senders skip a check of their own.
void deliver_to_page(WindowImpl& window, const std::string& script) {
    if (window.closed) {
        return;
    }
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// This and the following methods test closed first and return an error, since a Window can outlive
// its GtkWindow.
util::Status Window::show() const {
    if (impl_->closed) {
        return closed_error(*impl_);
    }
    gtk_widget_show(GTK_WIDGET(impl_->window));
    return {};
}

util::Status Window::hide() const {
    if (impl_->closed) {
        return closed_error(*impl_);
    }
    // Hiding keeps the widgets and the loaded page, so show brings the window back as it was.
    gtk_widget_hide(GTK_WIDGET(impl_->window));
    return {};
}

util::Status Window::unminimize() const {
    if (impl_->closed) {
        return closed_error(*impl_);
    }
    gtk_window_deiconify(impl_->window);
    return {};
}

util::Status Window::minimize() const {
    if (impl_->closed) {
        return closed_error(*impl_);
    }
    gtk_window_iconify(impl_->window);
    return {};
}

util::Status Window::set_focus() const {
    if (impl_->closed) {
        return closed_error(*impl_);
    }
    // A request to the window manager, which may decline to give the focus.
    gtk_window_present_with_time(impl_->window, GDK_CURRENT_TIME);
    return {};
}

util::Result<std::string> Window::title() const {
    if (impl_->closed) {
        return std::unexpected(closed_error(*impl_).error());
    }
    const char* title = gtk_window_get_title(impl_->window);
    return std::string(title != nullptr ? title : "");
}

util::Result<WindowGeometry> Window::geometry() const {
    if (impl_->closed) {
        return std::unexpected(closed_error(*impl_).error());
    }
    WindowGeometry geometry;
    gtk_window_get_size(impl_->window, &geometry.width, &geometry.height);
    geometry.visible = gtk_widget_get_visible(GTK_WIDGET(impl_->window));
    // There is no GdkWindow before the widget is realized; minimized then keeps its default value.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window))) {
        geometry.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    geometry.focused = gtk_window_is_active(impl_->window);
    return geometry;
}

// ---- for the window driver

_WebKitWebView* web_view_of(const Window& window) {
    // Looks the window up by label among the open ones. on_destroy erases closed windows, so they
    // give null.
    auto core = current_core();
    if (!core) {
        return nullptr;
    }
    auto it = core->windows.find(window.label());
    return it != core->windows.end() ? it->second->view : nullptr;
}

void load_page(const Window& window, const std::string& page) {
    auto core = current_core();
    if (!core) {
        return;
    }
    if (auto it = core->windows.find(window.label()); it != core->windows.end()) {
        // Set here and not left to the load signal, which arrives later: a when_loaded call right
        // after load_page would otherwise run at once for the old page.
        it->second->loading = true;
        webkit_web_view_load_uri(it->second->view, (page_prefix + page).c_str());
    }
}

void when_loaded(const Window& window, std::function<void()> done) {
    auto core = current_core();
    // Without a core the iterator is an empty placeholder, and the next test checks the core
    // before looking at it.
    auto it = core ? core->windows.find(window.label()) : decltype(core->windows)::iterator{};
    // A window that is unknown or already closed counts as loaded, so the caller is not left
    // waiting for a load that cannot finish.
    if (!core || it == core->windows.end() || !it->second->loading) {
        done();
        return;
    }
    it->second->load_waiters.push_back(std::move(done));
}

} // namespace movanith::platform::desktop
