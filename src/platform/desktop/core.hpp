#pragma once

// Inside the desktop layer: the application's shared core. Only the layer's own files include
// this; GTK types stay in webview.cpp.

#include "platform/desktop/run.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

struct _GtkWindow;

namespace movanith::platform::desktop {

// The folders of the asset scope, resolved against the application data folder at each use.
struct AssetFolder {
    std::string below_app_data; // e.g. "cover"
};

class AppCore {
public:
    explicit AppCore(AppSettings settings);
    ~AppCore();

    AppSettings settings;
    std::vector<AssetFolder> asset_folders;

    // Runtime.
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work;
    std::vector<std::thread> io_threads;
    boost::asio::thread_pool pool;         // long jobs
    boost::asio::thread_pool request_pool; // short blocking steps of requests
    void stop_runtime();

    // The FIFO to the main thread.
    void post(std::function<void()> task);
    void drain();

    // Shared state by type.
    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    // Core listeners (name → handlers) and plug-in commands, from any thread.
    std::mutex registry_mutex;
    std::multimap<std::string, EventHandler, std::less<>> core_listeners;
    std::map<std::string, App::PluginCommand, std::less<>> plugin_commands;

    // Main thread only.
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
    std::uint64_t next_listener_id = 1;
    RunEventHandler on_event;
    bool running = false;
    // Turned on by the opener and the dialog plug-ins (main thread only).
    bool open_links_outside = false;
    bool native_script_dialogs = false;

    std::atomic<bool> exit_requested{false};
    std::atomic<bool> ending{false};
    int exit_code = 0;

    // Replies not yet sent to their page, bounded so a page cannot pile up work.
    std::atomic<std::size_t> pending_replies{0};

private:
    std::mutex fifo_mutex_;
    std::deque<std::function<void()>> fifo_;
    bool drain_scheduled_ = false;
};

// webview.cpp: the GTK side.
util::Status start_gtk(AppCore& core);
util::Result<std::shared_ptr<WindowImpl>> create_window_impl(const App& app,
                                                             const WindowOptions& options);
void schedule_drain(AppCore& core);
void quit_loop();
void run_loop();
// SIGTERM, SIGINT and SIGHUP ask the application to exit with code 0, as "Quit" does.
void watch_exit_signals();
// Delivers an event text to the listeners `ids` of the page in `window`.
void deliver_to_page(WindowImpl& window, const std::string& script);
const std::string& window_label(const WindowImpl& window);
// Page listeners of a window: id → event name.
std::map<std::uint64_t, std::string>& window_listeners(WindowImpl& window);
void destroy_all_windows(AppCore& core);

// The GTK window of a window, for dialogs modal to it; null once it is closed.
_GtkWindow* gtk_window_of(const WindowImpl& window);

// bridge handling (bridge.cpp): a message of the page, on the main thread.
struct PendingReply; // the view's reply object, answered once
void handle_page_message(const App& app, WindowImpl& window, std::string_view text,
                         std::function<void(std::string)> answer);

} // namespace movanith::platform::desktop
