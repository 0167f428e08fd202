/*
 * Runs scripts in a window's web view, takes pictures of it and compares two saved pictures. Each
 * function that takes a window first looks up its WebKit view and reports the window as closed
 * when there is none. Script evaluation and the page snapshot are asynchronous: they return at
 * once, and WebKit's completion later passes the result or the failure to the caller's callback.
 * The screen capture and the pixel count finish before they return and hand back their result
 * directly. Failures travel as error values with a readable message.
 */
#include "window_surface.hpp"

#include "platform/desktop/testing.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace movanith::driver {

using platform::desktop::web_view_of;
using platform::desktop::Window;

namespace {

std::unexpected<util::Error> closed(const Window& window) {
    return util::fail("window " + window.label() + " is closed");
}

} // namespace

// The text is run as the body of an async function, so it has to use return to yield a value, and
// a returned promise is awaited before the completion runs.
void evaluate_in_page(const Window& window, const std::string& body,
                      std::function<void(util::Result<util::Json>)> done) {
    WebKitWebView* view = web_view_of(window);
    if (view == nullptr) {
        // With no view, the callback runs before this function returns, so a caller must be ready
        // for it on its own stack.
        done(closed(window));
        return;
    }
    // The C API carries only a raw pointer, so the callback moves to the heap; the completion
    // takes it back into a unique_ptr, which frees it on each return path.
    auto* callback = new std::function<void(util::Result<util::Json>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(util::Result<util::Json>)>> done(
                static_cast<std::function<void(util::Result<util::Json>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                // The message is copied first because clearing the error frees its text.
                std::string message = error != nullptr ? error->message : "script failed";
                g_clear_error(&error);
                (*done)(util::fail(message));
                return;
            }
            // Undefined has no JSON form, so a script that returns nothing yields JSON null
            // instead of a failure.
            util::Json json = nullptr;
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                if (text != nullptr) {
                    json = util::Json::parse(text, nullptr, false);
                    g_free(text);
                }
            }
            g_object_unref(value);
            (*done)(std::move(json));
        },
        callback);
}

void snapshot_page(const Window& window, const std::filesystem::path& png,
                   std::function<void(util::Status)> done) {
    WebKitWebView* view = web_view_of(window);
    if (view == nullptr) {
        done(closed(window));
        return;
    }
    // Holds its own copy of the path, since the caller's reference may be gone by the time the
    // snapshot is ready.
    struct Job {
        std::filesystem::path png;
        std::function<void(util::Status)> done;
    };
    auto* job = new Job{png, std::move(done)};
    // WebKit renders the visible part of the page itself, so windows lying over the view do not
    // appear, unlike in capture_view_on_screen.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
                std::string message = error != nullptr ? error->message : "snapshot failed";
                g_clear_error(&error);
                job->done(util::fail(message));
                return;
            }
            const cairo_status_t status =
                cairo_surface_write_to_png(surface, job->png.string().c_str());
            // Released before the status is checked, so a failed write does not leak the surface.
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) {
                job->done(
                    util::fail(std::string("write snapshot: ") + cairo_status_to_string(status)));
                return;
            }
            job->done({});
        },
        job);
}

util::Status capture_view_on_screen(const Window& window, const std::filesystem::path& png) {
    WebKitWebView* web_view = web_view_of(window);
    if (web_view == nullptr) {
        return closed(window);
    }
    GtkWidget* view = GTK_WIDGET(web_view);
    GdkWindow* drawn = gtk_widget_get_window(view);
    // An unrealized view has no GdkWindow and an unmapped one shows nothing, so neither has screen
    // pixels to read.
    if (drawn == nullptr || !gtk_widget_get_mapped(view)) {
        return util::fail("the view of " + window.label() + " is not on screen");
    }
    GtkAllocation box;
    gtk_widget_get_allocation(view, &box);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(drawn, &x, &y);
    // A widget without its own GdkWindow draws into its parent's, and its allocation is an offset
    // there. With that window at (100, 50) and the allocation at (0, 40), the capture starts at
    // (100, 90). A widget with its own window already has its corner as the origin.
    if (!gtk_widget_get_has_window(view)) {
        x += box.x;
        y += box.y;
    }
    // The root window's pixels: every window over the view is in them, as on screen.
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, box.width, box.height);
    if (picture == nullptr) {
        return util::fail("the screen could not be read");
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    if (!saved) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return util::fail("write screen capture: " + message);
    }
    return {};
}

// Counts pixels inside the box, not channels, and fails if the pictures cannot be compared.
util::Result<std::size_t> count_changed_pixels(const std::filesystem::path& a,
                                               const std::filesystem::path& b, PictureBox box,
                                               int tolerance) {
    auto load = [](const std::filesystem::path& path) -> util::Result<GdkPixbuf*> {
        GError* error = nullptr;
        GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
        if (picture == nullptr) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            return util::fail("read " + path.string() + ": " + message);
        }
        return picture;
    };
    auto first = load(a);
    if (!first) {
        return std::unexpected(first.error());
    }
    // load hands over an owned reference; wrapping it before the second load releases the first
    // picture if that load fails.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> one(*first, g_object_unref);
    auto second = load(b);
    if (!second) {
        return std::unexpected(second.error());
    }
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> two(*second, g_object_unref);
    const int width = gdk_pixbuf_get_width(one.get());
    const int height = gdk_pixbuf_get_height(one.get());
    if (width != gdk_pixbuf_get_width(two.get()) || height != gdk_pixbuf_get_height(two.get())) {
        return util::fail("the pictures differ in size");
    }
    // The box must be non-empty and may touch the far edges: in a picture 100 wide, x 90 with
    // width 10 passes and width 11 fails. The loops below rely on this to stay within the pixel
    // data.
    if (box.x < 0 || box.y < 0 || box.width <= 0 || box.height <= 0 || box.x + box.width > width ||
        box.y + box.height > height) {
        return util::fail("the box lies outside the pictures");
    }
    // 8-bit RGB or RGBA either way; the pixel stride may differ between the two.
    const int channels_one = gdk_pixbuf_get_n_channels(one.get());
    const int channels_two = gdk_pixbuf_get_n_channels(two.get());
    const guchar* pixels_one = gdk_pixbuf_read_pixels(one.get());
    const guchar* pixels_two = gdk_pixbuf_read_pixels(two.get());
    // Rows can be padded, so row starts are found by the row stride, not by width times channels.
    const int stride_one = gdk_pixbuf_get_rowstride(one.get());
    const int stride_two = gdk_pixbuf_get_rowstride(two.get());
    std::size_t changed = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            const guchar* p = pixels_one + y * stride_one + x * channels_one;
            const guchar* q = pixels_two + y * stride_two + x * channels_two;
            // Only red, green and blue are compared; alpha is ignored.
            for (int c = 0; c < 3; ++c) {
                // A difference equal to the tolerance still counts as the same: with tolerance 8,
                // 100 against 108 is unchanged and 100 against 109 is changed. The break keeps a
                // pixel from counting more than once.
                if (std::abs(int(p[c]) - int(q[c])) > tolerance) {
                    ++changed;
                    break;
                }
            }
        }
    }
    return changed;
}

} // namespace movanith::driver
