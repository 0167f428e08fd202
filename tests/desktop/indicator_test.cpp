// The tray where the display has no XEmbed tray: an indicator that registers with the session
// bus's StatusNotifierWatcher (served here over GDBus) and exports its menu over dbusmenu.

#include "desktop/window_fixture.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {
namespace {

using util::Json;

// Plays the panel's side of the tray protocol on a private bus. The test starts a dbus-daemon,
// exports this watcher interface, takes the watcher's name and only then starts the driver, so the
// registration finds somebody to answer. The registration stores the sender and service string in
// a Watcher, and both lead to the item, its menu path and the exported entries. A click event on
// the last entry then has to end the program with code 0.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The watcher a panel would run: it records the one item that registers.
struct Watcher {
    // Unique bus name of the caller; later calls go to it, and while it is empty nothing has
    // registered yet.
    std::string sender;
    // The argument as the item sent it, which may be an object path or a bus name.
    std::string service;
};

// GDBus runs this on the test's own thread when that thread iterates the main context, so the
// Watcher needs no lock.
void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // The & makes the string a borrowed pointer into the parameters; the assignment below
        // copies it before the call ends.
        g_variant_get(parameters, "(&s)", &service);
        watcher->sender = sender;
        watcher->service = service;
    }
    // Both methods in the XML get this empty reply, as an invocation left unanswered would keep
    // its caller waiting until a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers reads of the three properties in the XML. GDBus takes over the returned value, so it may
// be a new floating one.
GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    const std::string_view name = property;
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder items;
        // The explicit type is what allows an array without elements, the answer given before an
        // item has registered.
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!watcher->service.empty()) {
            g_variant_builder_add(&items, "s", watcher->service.c_str());
        }
        return g_variant_builder_end(&items);
    }
    if (name == "IsStatusNotifierHostRegistered") {
        // Tells the item that a panel is present to show it.
        return g_variant_new_boolean(TRUE);
    }
    // Only ProtocolVersion is left here, since GDBus turns away names that the XML does not
    // declare.
    return g_variant_new_int32(0);
}

// A private session bus on a socket file: abstract sockets would not reach into the program's
// network namespace.
struct SessionBus {
    // Declared before the daemon, so the folder with the socket is destroyed after the daemon's
    // handle.
    TempDir dir{"movanith-bus"};
    std::optional<platform::ChildProcess> daemon;
    std::string address;
};

// Returns null after recording the failure, so a caller has to assert the pointer before using the
// bus.
std::unique_ptr<SessionBus> start_session_bus() {
    auto bus = std::make_unique<SessionBus>();
    platform::SpawnOptions spawn;
    spawn.out = platform::StdioTarget::pipe();
    auto daemon =
        platform::ChildProcess::spawn("dbus-daemon",
                                      {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                       "--address=unix:path=" + (bus->dir / "bus").string()},
                                      spawn);
    if (!daemon) {
        ADD_FAILURE() << "dbus-daemon: " << daemon.error().message;
        return nullptr;
    }
    platform::UniqueFd out = daemon->take_stdout();
    std::string printed;
    // The daemon prints its address once it listens, so waiting for a full line also waits until
    // clients can connect.
    if (wait_for_output(out.get(), "\n", std::chrono::seconds(60), printed)) {
        // Only the first line counts, without its newline; the printed address is used instead of
        // the requested one.
        bus->address = printed.substr(0, printed.find('\n'));
    }
    // The handle moves into the bus before the address check, so an early return destroys it along
    // with the bus.
    bus->daemon = std::move(*daemon);
    if (bus->address.empty()) {
        ADD_FAILURE() << "dbus-daemon printed no address line within 60 s (it wrote \"" << printed
                      << "\")";
        return nullptr;
    }
    return bus;
}

// Makes a blocking call and returns a reference that the caller has to release. Null means that
// the error, or the 10000 ms timeout, has already been recorded as a test failure. Floating
// parameters are consumed by the call, so callers pass g_variant_new results directly.
GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "?");
        g_clear_error(&error);
    }
    return reply;
}

// The menu's top entries as the indicator exports them: id, label, enabled, separator.
struct Exported {
    // Runs in step with the entries: ids[i] is the number that a click on entries[i] has to carry.
    std::vector<int> ids;
    Json entries = Json::array();
};

// Unpacks a GetLayout reply into plain values. A failed call gives an empty menu, which the
// polling caller treats as not yet complete.
Exported exported_menu(GDBusConnection* connection, const std::string& name,
                       const std::string& menu_path) {
    Exported menu;
    const char* names[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
    // for every property.
    GVariant* layout = call(connection, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, names));
    if (layout == nullptr) {
        return menu;
    }
    guint revision = 0;
    GVariant* root = nullptr;
    // The @ hands out the root tuple as a new reference: item id, properties and children, so
    // index 2 below is the array of children.
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child sits in a variant of its own, which has to be opened before its id and
        // properties can be read.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* type = nullptr;
        const gchar* label = nullptr;
        // The protocol leaves out properties at their default, and a failed lookup leaves the
        // variable as it is, so an entry without "enabled" counts as enabled.
        gboolean enabled = TRUE;
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        if (type != nullptr && std::string_view(type) == "separator") {
            menu.entries.push_back(Json{{"separator", true}});
        } else {
            menu.entries.push_back(
                Json{{"text", label != nullptr ? label : ""}, {"enabled", enabled == TRUE}});
        }
        menu.ids.push_back(id);
        // The type and label pointers borrow from the properties, so these are released only after
        // the JSON entry has copied the text.
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return menu;
}

TEST(Indicator, RegistersWithTheWatcherExportsTheMenuAndQuitsWhenClicked) {
    auto bus = start_session_bus();
    ASSERT_TRUE(bus);
    GError* error = nullptr;
    // The message bus flag makes GDBus say Hello and receive a unique name, without which the bus
    // would not accept the calls that follow.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus->address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << (error != nullptr ? error->message : "?");

    // Passed to GDBus as a bare pointer without a free function, so it has to stay in scope while
    // watcher calls can still be dispatched.
    Watcher watcher;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name also finds
    // the object behind it. An id of 0 means failure.
    ASSERT_NE(g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                node->interfaces[0], &vtable, &watcher, nullptr,
                                                nullptr),
              0u);
    GVariant* owned =
        call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u));
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    // The bus address is in the environment only around this start, so later tests do not pick up
    // a bus that is gone.
    WindowDriver driver({.private_network = true});
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(driver.started());
    const Json state = driver.request({{"op", "tray"}})["value"];
    // Checked before the wait below, which would otherwise block if the program had chosen another
    // kind of tray.
    EXPECT_EQ(state["backend"], "indicator");

    // The registration arrives as a call on this thread's main context.
    while (watcher.sender.empty()) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // A service of "/a/b" is used as the path itself, while a bus name such as "org.a.b" means the
    // standard path. The calls go to the sender either way.
    const std::string item_path =
        watcher.service.starts_with("/") ? watcher.service : "/StatusNotifierItem";
    GVariant* menu_property =
        call(connection, watcher.sender, item_path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_NE(menu_property, nullptr);
    GVariant* menu_value = nullptr;
    g_variant_get(menu_property, "(v)", &menu_value);
    // Copied into a std::string because the pointer is valid only until the value is released
    // below.
    const std::string menu_path = g_variant_get_string(menu_value, nullptr);
    g_variant_unref(menu_value);
    g_variant_unref(menu_property);

    // The panel groups the item by its category and finds its picture by the icon name in its
    // icon folder.
    std::map<std::string, std::string> item;
    for (const char* name : {"Category", "IconName", "IconThemePath"}) {
        GVariant* property =
            call(connection, watcher.sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        ASSERT_NE(property, nullptr);
        GVariant* value = nullptr;
        g_variant_get(property, "(v)", &value);
        item[name] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(property);
    }
    EXPECT_EQ(item["Category"], "ApplicationStatus");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(item["IconThemePath"] + "/" + item["IconName"] + ".png"))
        << "icon \"" << item["IconName"] << "\" in folder \"" << item["IconThemePath"] << "\"";

    const Json expected = Json::array({
        {{"text", "Server running \u00b7 127.0.0.1:6600"}, {"enabled", false}},
        {{"text", "Movanith 0.2.2"}, {"enabled", false}},
        {{"separator", true}},
        {{"text", "Open Movanith"}, {"enabled", true}},
        {{"text", "Quit"}, {"enabled", true}},
    });
    // The menu is exported from the program's loop; ask until it is all there.
    Exported menu;
    // At most 500 tries with 20 ms between them, about 10 s of waiting; each try replaces the
    // whole menu, so a partial one never mixes with a later one.
    for (int i = 0; i < 500 && menu.entries.size() < 5; ++i) {
        menu = exported_menu(connection, watcher.sender, menu_path);
        if (menu.entries.size() < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_SAME_JSON(menu.entries, expected);
    // Fatal on purpose, because ids[4] is read next.
    ASSERT_EQ(menu.ids.size(), 5u);

    // Index 4 is "Quit", the fifth expected entry. The event carries the item's id, its kind, an
    // unused value and a timestamp of 0.
    GVariant* clicked =
        call(connection, watcher.sender, menu_path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", menu.ids[4], "clicked", g_variant_new_int32(0), 0u));
    // A missing reply has already been recorded by call; the check only keeps null away from the
    // unref, and the exit is still awaited.
    if (clicked != nullptr) {
        g_variant_unref(clicked);
    }
    auto status = driver.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);

    g_dbus_node_info_unref(node);
    g_object_unref(connection);
}

} // namespace
} // namespace movanith::test
