/*
 * Implements the application handle, command replies and event delivery on top of one shared
 * AppCore. Work for the windows is queued by post() and run in order by drain(), while the io
 * threads and two pools carry the rest. Listeners, plugin commands and managed states are guarded
 * by mutexes, but the window map is used without one, so calls that touch it must not overlap a
 * drain. An emitted event is checked at once and delivered later: core listeners first, then the
 * pages that listen.
 */
#include "platform/desktop/app.hpp"

#include "platform/desktop/bridge_message.hpp"
#include "platform/desktop/core.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace movanith::platform::desktop {

namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    // The demangler allocates with malloc, so its result is released with free, after the copy is
    // made. On failure the pointer is null, which free accepts, and the raw type name is used.
    std::free(demangled);
    return name;
}

util::Status check_event(const AppCore& core, std::string_view name) {
    if (!valid_event_name(name)) {
        return util::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` "
                          "and `_`");
    }
    // Checked when the event is emitted, not when it is delivered: an event queued before the flag
    // was set still goes through.
    if (core.ending.load()) {
        return util::fail("the application is ending");
    }
    return {};
}

// Every page listener of `name` in one window, as a delivery script; empty when none listens.
std::string script_for(WindowImpl& window, std::string_view name, const util::Json& payload) {
    // The ids are gathered first so that one script serves all listeners of the window, instead of
    // one delivery per listener.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, event] : window_listeners(window)) {
        if (event == name) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        return {};
    }
    return event_delivery_script(name, payload, ids);
}

} // namespace

// ---- InvokeReply

struct InvokeReply::State {
    std::string command;
    Sink sink;
    std::mutex mutex;
    bool answered = false;

    void answer(bool ok, util::Json value) {
        Sink taken;
        {
            // The first answer wins and later ones are dropped silently. The sink is moved out
            // under the lock but called after it is released, so a sink that asks answered() does
            // not deadlock.
            std::lock_guard lock(mutex);
            if (answered) {
                return;
            }
            answered = true;
            taken = std::move(sink);
        }
        if (taken) {
            taken(ok, std::move(value));
        }
    }

    // Copies of a reply share this state, so this runs when the last copy goes away. A command
    // that forgot to answer is then rejected rather than leaving its caller waiting; after an
    // answer it does nothing.
    ~State() { answer(false, util::Json("command " + command + " ended without a reply")); }
};

InvokeReply::InvokeReply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void InvokeReply::resolve(util::Json value) {
    state_->answer(true, std::move(value));
}

void InvokeReply::reject(util::Json value) {
    state_->answer(false, std::move(value));
}

bool InvokeReply::answered() const {
    // True as soon as an answer is claimed, which can be shortly before the sink has finished
    // running.
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(cause);
    return text;
}

std::string missing_key_text(std::string_view key, std::string_view command) {
    // For key "id" and command "play" the full text reads: invalid args `id` for command `play`:
    // command play missing required key id.
    std::string cause = "command ";
    cause.append(command).append(" missing required key ").append(key);
    return invalid_args_text(key, command, cause);
}

std::string bytes_payload_text(std::string_view key, std::string_view command) {
    std::string cause = "command ";
    cause.append(command)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return invalid_args_text(key, command, cause);
}

// ---- AppCore

AppCore::AppCore(AppSettings s)
    : settings(std::move(s)), pool(std::max<std::size_t>(settings.blocking_threads, 1)),
      request_pool(std::max<std::size_t>(settings.request_threads, 1)) {
    // The work guard must exist before the threads start: run() returns at once on a context with
    // nothing to do, and the threads would end.
    io_work.emplace(io.get_executor());
    // A setting of 0 is raised to 1, as for both pools, so there is at least one thread to run
    // handlers.
    for (std::size_t i = 0; i < std::max<std::size_t>(settings.io_threads, 1); ++i) {
        io_threads.emplace_back([this] { io.run(); });
    }
}

AppCore::~AppCore() {
    stop_runtime();
}

void AppCore::stop_runtime() {
    io_work.reset();
    // Makes run() return without starting the handlers still queued; the joins below then wait
    // only for those already running.
    io.stop();
    for (auto& thread : io_threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            // When the stop comes from an io thread, that thread cannot join itself. It is
            // detached, because destroying a joinable std::thread in the clear below would
            // terminate the program.
            thread.detach();
        }
    }
    // An empty list makes a second call harmless, such as the destructor after an explicit stop.
    io_threads.clear();
}

void AppCore::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(fifo_mutex_);
        fifo_.push_back(std::move(task));
        // Only the post that finds no drain pending schedules one: three posts before a drain give
        // one schedule_drain call and one batch of three.
        if (!drain_scheduled_) {
            drain_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        schedule_drain(*this);
    }
}

void AppCore::drain() {
    std::deque<std::function<void()>> batch;
    {
        // The queue is taken and the flag cleared under the same lock. Otherwise a task could be
        // queued after the swap while the flag still promised a drain, and nothing would run it.
        // The lock is gone before the tasks run, so they may post again.
        std::lock_guard lock(fifo_mutex_);
        batch.swap(fifo_);
        drain_scheduled_ = false;
    }
    // Tasks queued while these run land in a later batch, after them.
    for (auto& task : batch) {
        task();
    }
}

// ---- Window

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const {
    return window_label(*impl_);
}

// ---- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const PackageInfo& App::package_info() const {
    return core_->settings.package;
}

const util::Json* App::plugin_config(std::string_view plugin) const {
    const util::Json& plugins = core_->settings.plugins;
    // Settings that are not an object count as having no entry for any plugin. The returned
    // pointer leads into the core's settings, so it must not outlive the core.
    if (!plugins.is_object()) {
        return nullptr;
    }
    auto it = plugins.find(std::string(plugin));
    return it == plugins.end() ? nullptr : &*it;
}

std::optional<Window> App::window(std::string_view label) const {
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) {
        return std::nullopt;
    }
    return Window(it->second);
}

util::Result<Window> App::create_window(const WindowOptions& options) const {
    if (core_->windows.contains(options.label)) {
        return util::fail("a window with the label `" + options.label + "` already exists");
    }
    auto impl = create_window_impl(*this, options);
    if (!impl) {
        return std::unexpected(impl.error());
    }
    // Registered only once creation has succeeded, so a failure leaves the label free, and while
    // the window is being created a lookup by label does not find it.
    core_->windows.emplace(options.label, *impl);
    return Window(*impl);
}

util::Status App::emit(std::string_view name, const util::Json& payload) const {
    if (auto ok = check_event(*core_, name); !ok) {
        return ok;
    }
    // The task owns copies of the name and payload, since the caller's may be gone when it runs,
    // and holds the core alive until then. Success from emit therefore means queued, not
    // delivered.
    core_->post([core = core_, name = std::string(name), payload] {
        std::vector<EventHandler> handlers;
        {
            // The handlers are copied so that none runs under the registry lock: a handler may
            // itself call listen(). A listener added that way first hears the next event.
            std::lock_guard lock(core->registry_mutex);
            auto [begin, end] = core->core_listeners.equal_range(name);
            for (auto it = begin; it != end; ++it) {
                handlers.push_back(it->second);
            }
        }
        for (const auto& handler : handlers) {
            handler(payload);
        }
        for (auto& [label, window] : core->windows) {
            if (auto script = script_for(*window, name, payload); !script.empty()) {
                deliver_to_page(*window, script);
            }
        }
    });
    return {};
}

util::Status App::emit_to(std::string_view label, std::string_view name,
                          const util::Json& payload) const {
    if (auto ok = check_event(*core_, name); !ok) {
        return ok;
    }
    core_->post([core = core_, label = std::string(label), name = std::string(name), payload] {
        // The label is looked up when the task runs. A window gone by then is skipped silently,
        // although the caller was already told of success. Core listeners are not called on this
        // path.
        auto it = core->windows.find(label);
        if (it == core->windows.end()) {
            return;
        }
        if (auto script = script_for(*it->second, name, payload); !script.empty()) {
            deliver_to_page(*it->second, script);
        }
    });
    return {};
}

util::Status App::listen(std::string_view name, EventHandler handler) const {
    // The name is tested separately so that an ending application does not refuse the listener;
    // check_event then only supplies the error text.
    if (!valid_event_name(name)) {
        return check_event(*core_, name);
    }
    std::lock_guard lock(core_->registry_mutex);
    core_->core_listeners.emplace(std::string(name), std::move(handler));
    return {};
}

void App::register_plugin_command(std::string name, PluginCommand handler) const {
    std::lock_guard lock(core_->registry_mutex);
    // A second handler for the same command replaces the first, whereas listeners of one event add
    // up.
    core_->plugin_commands.insert_or_assign(std::move(name), std::move(handler));
}

void App::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    // One value per type: a later one replaces the earlier, which lives on for those who still
    // hold its pointer.
    core_->states.insert_or_assign(std::type_index(type), std::move(value));
}

std::shared_ptr<void> App::try_state_erased(const std::type_info& type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(std::type_index(type));
    return it == core_->states.end() ? nullptr : it->second;
}

std::shared_ptr<void> App::state_erased(const std::type_info& type) const {
    auto value = try_state_erased(type);
    if (!value) {
        // A missing state is treated as a programming error: the type is logged and the process
        // aborts. Code that can do without the state uses try_state_erased.
        util::log_line("state not managed for type " + type_name(type) +
                       "; register it with App::manage before asking for it");
        std::abort();
    }
    return value;
}

util::Result<std::filesystem::path> App::app_data_dir() const {
    return platform::resolve_app_data_dir();
}

boost::asio::io_context& App::io() const {
    return core_->io;
}

boost::asio::thread_pool& App::blocking_pool() const {
    return core_->pool;
}

boost::asio::thread_pool& App::request_pool() const {
    return core_->request_pool;
}

void App::run_on_main(std::function<void()> task) const {
    core_->post(std::move(task));
}

void App::exit(int code) const {
    // The first call decides the code: exit(1) followed by exit(0) ends with 1.
    if (core_->exit_requested.exchange(true)) {
        return;
    }
    // Queued like other tasks, so events emitted before the exit are delivered first. The code is
    // stored before the handler runs and before the loop is told to quit.
    core_->post([core = core_, code] {
        core->exit_code = code;
        App app(core);
        RunEvent requested(RunEventKind::ExitRequested, {}, code);
        if (core->on_event) {
            core->on_event(app, requested);
        }
        quit_loop();
    });
}

bool App::ending() const {
    // Separate from the flag that exit() sets itself, so this can still be false just after exit()
    // was called.
    return core_->ending.load();
}

} // namespace movanith::platform::desktop
