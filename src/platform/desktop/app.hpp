#pragma once

// The desktop application: windows that each show one of our pages in a web view, the page
// bridge (commands and events), the runtime (io threads and a blocking pool) and shared state
// registered by type.
//
// `App` is the handle: cheap to copy, usable from any thread, valid as long as a copy lives. GTK
// and WebKit are touched only on the main thread; other threads reach it through one FIFO
// (`run_on_main`), which also carries every event and every command reply, in order.

#include "platform/app_events.hpp"
#include "platform/desktop/invoke.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace movanith::platform::desktop {

// The origin our page scheme gives every page, as the view sends it in an Origin header.
inline constexpr std::string_view page_origin = "movanith-app://localhost";

struct PackageInfo {
    std::string name;    // product name, "Movanith"
    std::string version; // "0.2.2"
    util::SemVer semver;
    std::string package_name;
    std::string description;
    std::string authors;
};

struct WindowOptions {
    std::string label;
    std::string page; // key of the page file without the leading "/", e.g. "index.html"
    std::string title;
    int width = 800; // inner size in logical pixels
    int height = 600;
    int min_width = 0; // smallest inner size; 0: none
    int min_height = 0;
};

// What a test or a caller can see of a window's frame.
struct WindowGeometry {
    int width = 0; // inner size in logical pixels
    int height = 0;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
};

class AppCore;
struct WindowImpl;

// One window. Main thread only; every request on a closed window fails with
// "window <label> is closed".
class Window {
public:
    const std::string& label() const;
    util::Status show() const;
    util::Status hide() const;
    util::Status unminimize() const;
    util::Status minimize() const;
    util::Status set_focus() const;
    util::Result<std::string> title() const;
    util::Result<WindowGeometry> geometry() const;

    explicit Window(std::shared_ptr<WindowImpl> impl);

private:
    std::shared_ptr<WindowImpl> impl_;
};

// A core listener of an event: runs on the main thread with the payload.
using EventHandler = std::function<void(const util::Json& payload)>;

class App final : public platform::AppEvents {
public:
    explicit App(std::shared_ptr<AppCore> core);

    const PackageInfo& package_info() const;

    // The application's plug-in settings under the plug-in's name, or null.
    const util::Json* plugin_config(std::string_view plugin) const;

    // Windows, by label (main thread only).
    std::optional<Window> window(std::string_view label) const;
    util::Result<Window> create_window(const WindowOptions& options) const;

    // Events. Names are letters, digits, "-", "/", ":" and "_"; anything else, and any emit once
    // the application is ending, is refused. Emitting never blocks and never waits for the main
    // thread. `emit` reaches the core listeners and the listeners of every page; `emit_to` the
    // listeners of the page in the window with that label.
    util::Status emit(std::string_view name, const util::Json& payload) const;
    util::Status emit(std::string_view name, const util::Json& payload) override {
        return std::as_const(*this).emit(name, payload);
    }
    util::Status emit_to(std::string_view label, std::string_view name,
                         const util::Json& payload) const;
    // A core listener for the application's life.
    util::Status listen(std::string_view name, EventHandler handler) const;

    // A plug-in command ("plugin:<module>|<command>") that the page may call once the permission
    // check admits it. Admitted commands without a handler answer "Command <name> not found".
    using PluginCommand = std::function<void(const App&, InvokeRequest, InvokeReply)>;
    void register_plugin_command(std::string name, PluginCommand handler) const;

    // Shared state, one value per type. Asking for a type never registered aborts the process
    // naming the type: that is a programming error, not a run-time condition.
    template <class T> void manage(std::shared_ptr<T> value) const {
        manage_erased(typeid(T), std::static_pointer_cast<void>(
                                     std::const_pointer_cast<std::remove_const_t<T>>(value)));
    }
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }
    template <class T> std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(try_state_erased(typeid(T)));
    }

    // The per-user application data folder (platform::resolve_app_data_dir).
    util::Result<std::filesystem::path> app_data_dir() const;

    // The asynchronous runtime and the blocking pools, all running from the build on: one for
    // long jobs (probes, refreshes, discovery, casts), one for the short blocking steps of
    // requests (file opens, library queries), which must never wait behind a long job.
    boost::asio::io_context& io() const;
    boost::asio::thread_pool& blocking_pool() const;
    boost::asio::thread_pool& request_pool() const;

    // Runs `task` on the main thread, after everything queued before it. From the main thread
    // itself it is queued too, never run inline.
    void run_on_main(std::function<void()> task) const;

    // Asks the loop to end the application with this exit code (the run-event handler sees
    // ExitRequested, then Exit). Safe from any thread; later requests are ignored.
    void exit(int code) const;
    bool ending() const;

    AppCore& core() const { return *core_; }
    const std::shared_ptr<AppCore>& core_handle() const { return core_; }

private:
    void manage_erased(const std::type_info& type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(const std::type_info& type) const;
    std::shared_ptr<void> try_state_erased(const std::type_info& type) const;

    std::shared_ptr<AppCore> core_;
};

} // namespace movanith::platform::desktop
