// The core side of the page bridge: admission, the event module's commands and the hand-off to
// the program's command handler. Runs on the main thread, inside the delivery of the message.

#include "platform/desktop/bridge_message.hpp"
#include "platform/desktop/core.hpp"
#include "platform/process.hpp"

namespace movanith::platform::desktop {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view event_module = "plugin:event|";
// Far above what a page has in flight; a page that piles up more gets refusals, not memory use.
constexpr std::size_t max_pending_replies = 4096;
constexpr std::size_t large_reply_size = 1u << 20;

// A text member of the arguments, or the rejection text.
std::expected<std::string, std::string> text_arg(const util::Json& args, std::string_view key,
                                                 std::string_view command) {
    auto it = args.find(std::string(key));
    if (it == args.end()) {
        return std::unexpected(missing_key_text(key, command));
    }
    auto text = util::json_as<std::string>(*it);
    if (!text) {
        return std::unexpected(invalid_args_text(key, command, text.error()));
    }
    return *text;
}

util::Json payload_arg(const util::Json& args) {
    auto it = args.find("payload");
    return it == args.end() ? util::Json(nullptr) : *it;
}

void event_command(const App& app, WindowImpl& window, std::string_view name,
                   const InvokeArgs& raw_args, InvokeReply reply) {
    const std::string command(name);
    if (!std::holds_alternative<util::Json>(raw_args)) {
        reply.reject(util::Json(bytes_payload_text("event", command)));
        return;
    }
    const util::Json& args = std::get<util::Json>(raw_args);
    auto event = text_arg(args, "event", name);
    if (!event) {
        reply.reject(util::Json(event.error()));
        return;
    }
    if (name == "listen") {
        if (!valid_event_name(*event)) {
            reply.reject(util::Json(invalid_args_text("event", command,
                                                      "Event name must include only alphanumeric "
                                                      "characters, `-`, `/`, `:` and `_`")));
            return;
        }
        const std::uint64_t id = app.core().next_listener_id++;
        window_listeners(window).emplace(id, *event);
        reply.resolve(util::Json(id));
    } else if (name == "unlisten") {
        auto id = args.find("id");
        if (id == args.end()) {
            reply.reject(util::Json(missing_key_text("id", command)));
            return;
        }
        auto number = util::json_as<std::uint64_t>(*id);
        if (!number) {
            reply.reject(util::Json(invalid_args_text("id", command, number.error())));
            return;
        }
        window_listeners(window).erase(*number);
        reply.resolve(nullptr);
    } else if (name == "emit") {
        if (auto sent = app.emit(*event, payload_arg(args)); !sent) {
            reply.reject(util::Json(sent.error().message));
            return;
        }
        reply.resolve(nullptr);
    } else if (name == "emit_to") {
        auto label = text_arg(args, "target", name);
        if (!label) {
            reply.reject(util::Json(label.error()));
            return;
        }
        if (auto sent = app.emit_to(*label, *event, payload_arg(args)); !sent) {
            reply.reject(util::Json(sent.error().message));
            return;
        }
        reply.resolve(nullptr);
    } else {
        reply.reject(util::Json("Command plugin:event|" + command + " not found"));
    }
}

} // namespace

void handle_page_message(const App& app, WindowImpl& window, std::string_view text,
                         std::function<void(std::string)> answer) {
    AppCore& core = app.core();
    auto call = parse_bridge_message(text);
    if (!call) {
        answer(reply_text(false, util::Json(call.error())));
        return;
    }
    if (core.pending_replies.load() >= max_pending_replies) {
        answer(reply_text(false, util::Json("bridge: too many calls in flight")));
        return;
    }
    ++core.pending_replies;
    // Every answer goes through the FIFO, so replies and events reach the page in the order
    // they were given, whichever thread gave them.
    std::weak_ptr<AppCore> weak = app.core_handle();
    InvokeReply reply(call->command, [weak, answer = std::move(answer)](bool ok, util::Json value) {
        auto core = weak.lock();
        if (!core) {
            return;
        }
        std::string text = reply_text(ok, value);
        // The value's tree is gone before the text is handed on; a large answer (the whole
        // library) leaves its pages to the system once both are gone, instead of keeping them
        // in the allocator's free lists for the life of the process.
        value = nullptr;
        const bool large = text.size() >= large_reply_size;
        core->post([core, answer, text = std::move(text), large]() mutable {
            --core->pending_replies;
            answer(std::move(text));
            if (large) {
                core->post([] { platform::return_free_memory(); });
            }
        });
    });
    InvokeRequest request{std::move(call->command), std::move(call->args), window_label(window)};

    if (!request.command.starts_with(plugin_prefix)) {
        if (core.settings.commands) {
            core.settings.commands(app, std::move(request), std::move(reply));
        } else {
            reply.reject(util::Json("Command " + request.command + " not found"));
        }
        return;
    }
    // Without a permission check nothing of the plug-ins is admitted.
    auto admitted =
        core.settings.admit
            ? core.settings.admit(request.command, page_origin, request.window_label)
            : util::Status(util::fail("Command " + request.command + " not allowed by ACL"));
    if (!admitted) {
        reply.reject(util::Json(admitted.error().message));
        return;
    }
    if (request.command.starts_with(event_module)) {
        const std::string name = request.command.substr(event_module.size());
        event_command(app, window, name, request.args, std::move(reply));
        return;
    }
    App::PluginCommand handler;
    {
        std::lock_guard lock(core.registry_mutex);
        if (auto it = core.plugin_commands.find(request.command);
            it != core.plugin_commands.end()) {
            handler = it->second;
        }
    }
    if (!handler) {
        reply.reject(util::Json("Command " + request.command + " not found"));
        return;
    }
    handler(app, std::move(request), std::move(reply));
}

} // namespace movanith::platform::desktop
