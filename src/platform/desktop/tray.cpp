// The notification-area icon: a GtkStatusIcon where an XEmbed tray exists, else an ayatana
// indicator. Both share one GtkMenu built from the entries. Main thread only.

#include "platform/desktop/tray.hpp"

#include "platform/desktop/core.hpp"
#include "platform/desktop/testing.hpp"
#include "platform/paths.hpp"

// GtkStatusIcon is deprecated in GTK 3, yet it is the only GTK form of an XEmbed tray icon.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace movanith::platform::desktop {

namespace {

// Puts an icon with a menu into the desktop's notification area and reports clicks on it.
// build_tray_icon checks the options, builds the GtkMenu, asks has_xembed_tray which backend to
// use and keeps the finished TrayImpl in trays(). The signal handlers get a raw pointer to that
// TrayImpl, so it must stay at one address for as long as the widgets can fire. They reach the
// application through the weak core handle and do nothing once it is gone. tray_state reads the
// menu and the tooltip back from the toolkit's objects rather than from the options.
struct TrayImpl {
    std::weak_ptr<AppCore> core;
    TrayOptions options;
    GtkWidget* menu = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    AppIndicator* indicator = nullptr;
};

// Kept until the process ends: the icon lives as long as the application.
std::map<std::string, std::unique_ptr<TrayImpl>, std::less<>>& trays() {
    // Keyed by the icon's id; std::less<> lets tray_state search with a string_view without
    // building a string. The map holds pointers, so a TrayImpl keeps its address when further
    // icons are added.
    static std::map<std::string, std::unique_ptr<TrayImpl>, std::less<>> all;
    return all;
}

// Key under which build_menu attaches a copy of the entry's id to its menu item. Separators carry
// none, so code that reads this key must expect null.
const char* const entry_id_key = "movanith-tray-entry";

// Asks the X server whether anyone owns the tray selection of the default screen, which is
// "_NET_SYSTEM_TRAY_S0" for screen 0. A display that is missing or not X11 gives false, which
// leads to the indicator.
bool has_xembed_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

// The first pixbuf borrows the bytes of icon.rgba, with rows of width * 4 bytes (128 for an icon
// 32 pixels wide). The copy owns its pixels and so does not depend on the Icon's lifetime; the
// caller must unref it.
GdkPixbuf* pixbuf_of(const Icon& icon) {
    GdkPixbuf* view =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    GdkPixbuf* copy = gdk_pixbuf_copy(view);
    g_object_unref(view);
    return copy;
}

void report_icon_event(TrayImpl& tray, const TrayIconEvent& event) {
    auto core = tray.core.lock();
    if (core && tray.options.on_icon) {
        tray.options.on_icon(App(core), event);
    }
}

// The id string belongs to the menu item. The handler receives a reference to it, not a copy of
// its own.
void on_entry_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<TrayImpl*>(data);
    const auto* id =
        static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), entry_id_key));
    auto core = tray->core.lock();
    if (core && id != nullptr && tray->options.on_menu) {
        tray->options.on_menu(App(core), *id);
    }
}

// Turns the entries into widgets in their given order. On success the caller owns one reference to
// the menu; the items keep a pointer to the tray, so the menu must not outlive it.
util::Result<GtkWidget*> build_menu(TrayImpl& tray) {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) {
        return util::fail("the tray menu could not be created");
    }
    for (const auto& entry : tray.options.menu) {
        if (entry.separator) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        if (item == nullptr) {
            gtk_widget_destroy(menu);
            return util::fail("the tray menu entry `" + entry.id + "` could not be created");
        }
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // The item gets its own copy of the id, and GLib runs the deleter when the item goes away.
        g_object_set_data_full(G_OBJECT(item), entry_id_key, new std::string(entry.id),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(item, "activate", G_CALLBACK(on_entry_activate), &tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // A new widget's reference is floating. Sinking it makes it ours, which build_tray_icon gives
    // back if a later step fails.
    g_object_ref_sink(menu);
    return menu;
}

// GDK numbers the buttons 1 left, 2 middle, 3 right; further ones, such as the back button of a
// mouse, become Other.
MouseButton button_of(guint button) {
    switch (button) {
    case 1:
        return MouseButton::Left;
    case 2:
        return MouseButton::Middle;
    case 3:
        return MouseButton::Right;
    default:
        return MouseButton::Other;
    }
}

// Presses and releases are ours to report: returning TRUE keeps GTK from its own activate and
// popup-menu, which fire on the press.
gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<TrayImpl*>(data);
    TrayIconEvent reported;
    // GDK sends the double-press event in addition to the plain presses. A double click therefore
    // arrives as Click Down, Click Up, Click Down, DoubleClick Down, Click Up, and a handler that
    // acts on Click sees those too.
    reported.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                        ? TrayEventKind::DoubleClick
                        : TrayEventKind::Click;
    reported.button = button_of(event->button);
    reported.state = ButtonState::Down;
    report_icon_event(*tray, reported);
    return TRUE;
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<TrayImpl*>(data);
    const MouseButton button = button_of(event->button);
    report_icon_event(*tray, {TrayEventKind::Click, button, ButtonState::Up});
    // The event is reported before the menu opens. The right button opens it regardless of the
    // options, the left one if menu_on_left_click is set.
    if (button == MouseButton::Right ||
        (button == MouseButton::Left && tray->options.menu_on_left_click)) {
        gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
}

// The indicator's host reads the picture from a file: it goes to a folder only we can read.
util::Result<std::string> private_icon_folder() {
    // XDG_RUNTIME_DIR only when it is absolute; otherwise GLib's own fallback, the cache folder.
    const auto runtime = platform::runtime_dir();
    const std::string folder =
        (runtime ? runtime->string() : std::string(g_get_user_cache_dir())) + "/movanith-tray";
    // A folder left by an earlier run is fine, so EEXIST is no error; the checks below decide
    // whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::fail_errno("tray icon folder " + folder, errno);
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test. The chmod restores mode 0700 on a folder that already existed with wider rights.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || ::chmod(folder.c_str(), 0700) != 0) {
        return util::fail("tray icon folder " + folder + " is not a folder of ours");
    }
    return folder;
}

// Saves the picture, then creates the indicator that names it. Each failure returns before
// tray.indicator is set, so the caller has just the menu to clean up.
util::Status build_indicator(TrayImpl& tray, GdkPixbuf* pixbuf) {
    auto folder = private_icon_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // The id is part of the file name, so icons with different ids use different files. For the id
    // "main" the file is movanith-tray-main.png, while the indicator is given the name without
    // ".png" and finds the file through the theme path.
    const std::string name = "movanith-tray-" + tray.options.id;
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, (*folder + "/" + name + ".png").c_str(), "png", &error, nullptr)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return util::fail("tray icon picture: " + text);
    }
    // Made from its properties: both convenience constructors are deprecated from
    // libayatana-appindicator 0.5.94 on, and the properties are the same in every version.
    tray.indicator = APP_INDICATOR(g_object_new(
        APP_INDICATOR_TYPE, "id", tray.options.id.c_str(), "category", "ApplicationStatus",
        "icon-name", name.c_str(), "icon-theme-path", folder->c_str(), nullptr));
    app_indicator_set_title(tray.indicator, tray.options.tooltip.c_str());
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    // The list is ours to free, the widgets in it are not. Separators have no id and are skipped
    // by the null test.
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray.menu));
    for (GList* it = items; it != nullptr; it = it->next) {
        const auto* id =
            static_cast<const std::string*>(g_object_get_data(G_OBJECT(it->data), entry_id_key));
        if (id != nullptr && !tray.options.activate_entry.empty() &&
            *id == tray.options.activate_entry) {
            app_indicator_set_secondary_activate_target(tray.indicator, GTK_WIDGET(it->data));
        }
    }
    g_list_free(items);
    // A new indicator starts passive, which hosts do not show; this makes it appear, after the
    // title and menu are in place.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

} // namespace

std::optional<Icon> default_window_icon(const App& app) {
    return app.core().settings.default_icon;
}

util::Status build_tray_icon(const App& app, TrayOptions options) {
    // Tested before any widget exists, so a duplicate id leaves the first icon untouched.
    if (trays().contains(options.id)) {
        return util::fail("a tray icon with the id `" + options.id + "` already exists");
    }
    const Icon& icon = options.icon;
    // pixbuf_of reads height rows of width * 4 bytes without a check of its own, so the size must
    // match exactly: 32 x 32 needs 4096 bytes. The cast makes the product a size_t, so it does not
    // overflow an int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return util::fail("the tray icon's picture is not an RGBA image of its size");
    }
    auto tray = std::make_unique<TrayImpl>();
    tray->core = app.core_handle();
    tray->options = std::move(options);
    auto menu = build_menu(*tray);
    if (!menu) {
        return std::unexpected(menu.error());
    }
    tray->menu = *menu;
    GdkPixbuf* pixbuf = pixbuf_of(tray->options.icon);
    util::Status built;
    // The backend is chosen once, here. An XEmbed tray that starts later does not change an icon
    // already built.
    if (has_xembed_tray()) {
        tray->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        gtk_status_icon_set_name(tray->status_icon, tray->options.id.c_str());
        gtk_status_icon_set_title(tray->status_icon, tray->options.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(tray->status_icon, tray->options.tooltip.c_str());
        g_signal_connect(tray->status_icon, "button-press-event", G_CALLBACK(on_status_press),
                         tray.get());
        g_signal_connect(tray->status_icon, "button-release-event", G_CALLBACK(on_status_release),
                         tray.get());
        gtk_status_icon_set_visible(tray->status_icon, TRUE);
    } else {
        built = build_indicator(*tray, pixbuf);
    }
    // The status icon holds its own reference and the indicator reads the saved file, so ours can
    // go in both cases.
    g_object_unref(pixbuf);
    if (!built) {
        // Destroying the menu before the function returns matters: its items point to the
        // TrayImpl, which the unique_ptr deletes on return.
        gtk_widget_destroy(tray->menu);
        g_object_unref(tray->menu);
        return built;
    }
    // Copied first, so the key does not depend on the object moved from in the same call.
    const std::string id = tray->options.id;
    trays().emplace(id, std::move(tray));
    return {};
}

util::Result<util::Json> tray_state(const App&, std::string_view id) {
    auto it = trays().find(id);
    if (it == trays().end()) {
        return util::fail("no tray icon `" + std::string(id) + "`");
    }
    const TrayImpl& tray = *it->second;
    util::Json entries = util::Json::array();
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray.menu));
    for (GList* item = items; item != nullptr; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            entries.push_back(util::Json{{"separator", true}});
            continue;
        }
        const auto* entry_id =
            static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), entry_id_key));
        // The label and the indicator's title below belong to the toolkit, unlike the status
        // icon's tooltip, which is a fresh copy and is freed.
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        entries.push_back(util::Json{{"id", entry_id != nullptr ? *entry_id : std::string()},
                                     {"text", label != nullptr ? label : ""},
                                     {"enabled", gtk_widget_get_sensitive(widget) == TRUE}});
    }
    g_list_free(items);
    util::Json state{{"id", tray.options.id},
                     {"menu", entries},
                     {"menu_visible", gtk_widget_get_mapped(tray.menu) == TRUE}};
    if (tray.status_icon != nullptr) {
        state["backend"] = "status-icon";
        gchar* tooltip = gtk_status_icon_get_tooltip_text(tray.status_icon);
        state["tooltip"] = tooltip != nullptr ? tooltip : "";
        g_free(tooltip);
        state["embedded"] = gtk_status_icon_is_embedded(tray.status_icon) == TRUE;
        // The icon's own X window, for asking the X server where it is shown and whether it is.
        state["window"] = gtk_status_icon_get_x11_window_id(tray.status_icon);
        GdkRectangle area{};
        // The geometry is left out of the answer when GTK cannot tell it.
        if (gtk_status_icon_get_geometry(tray.status_icon, nullptr, &area, nullptr)) {
            state["geometry"] = util::Json{
                {"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
        }
    } else {
        state["backend"] = "indicator";
        const char* title = app_indicator_get_title(tray.indicator);
        state["tooltip"] = title != nullptr ? title : "";
    }
    return state;
}

} // namespace movanith::platform::desktop
