#include "server/lan_server.hpp"

#include "http/listen.hpp"
#include "media/sidecar.hpp"
#include "media/transcode/hls_encoder.hpp"
#include "platform/paths.hpp"
#include "server/capability.hpp"
#include "server/media_files.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace movanith::server {

namespace {

std::string no_free_port_text(const LanServerOptions& options) {
    unsigned last = static_cast<unsigned>(options.first_port) + options.port_count - 1;
    // The dash is U+2013.
    return "no free port in " + util::format_uint(options.first_port) + "\u2013" +
           util::format_uint(last) + " for the LAN server";
}

util::Result<LanCapabilities> make_capabilities(const LanServerOptions& options) {
    auto generate = options.generate ? options.generate : generate_capability;
    auto control = generate();
    if (!control) {
        return util::fail_with("generate control capability", control.error());
    }
    auto media = generate();
    if (!media) {
        return util::fail_with("generate media capability", media.error());
    }
    auto desktop = generate();
    if (!desktop) {
        return util::fail_with("generate desktop SSE capability", desktop.error());
    }
    return LanCapabilities{std::move(*control), std::move(*media), std::move(*desktop)};
}

} // namespace

util::Status start_lan_server(const LanServerServices& services, const LanServerOptions& options) {
    // A recorded server means one runs: nothing to do.
    if (lan_server_info(*services.control)) {
        return {};
    }

    // The cover folder under the application data folder.
    auto app_data =
        services.app_data_dir ? services.app_data_dir() : platform::resolve_app_data_dir();
    if (!app_data) {
        return util::fail_with("start LAN server", app_data.error());
    }
    std::filesystem::path cover_dir = *app_data / "cover";
    std::error_code created;
    std::filesystem::create_directories(cover_dir, created);
    if (created) {
        return util::fail_with("start LAN server",
                               util::with_context("create cover dir", {created.message()}));
    }

    // The first port of the range where socket, bind and listen all succeed.
    std::shared_ptr<platform::UniqueFd> listener;
    std::uint16_t port = 0;
    for (unsigned i = 0; i < options.port_count && !listener; ++i) {
        auto candidate = static_cast<std::uint16_t>(options.first_port + i);
        auto bound = http::listen_tcp_v4(options.bind_address, candidate, options.backlog);
        if (bound) {
            listener = std::move(*bound);
            port = candidate;
        }
    }
    if (!listener) {
        util::log_line("LAN server not started: " + no_free_port_text(options));
        return {};
    }

    // Non-blocking, as the I/O driver wants it.
    if (auto switched = http::set_non_blocking(*listener); !switched) {
        util::log_line("LAN server not started: " + switched.error().message);
        return {};
    }

    // Fresh capabilities; the socket closes with `listener` on failure.
    auto capabilities = make_capabilities(options);
    if (!capabilities) {
        return util::fail_with("start LAN server", util::with_context("generate LAN capabilities",
                                                                      capabilities.error()));
    }

    // The record of this instance.
    std::uint64_t instance = 0;
    {
        std::unique_lock lock(services.control->server_info_mutex);
        instance = services.control->instance_counter.fetch_add(1) + 1;
        services.control->server_info = LanServerInfo{*capabilities, instance, port};
    }

    // The shutdown trigger, replacing any older sending half.
    auto [sender, receiver] = util::make_trigger();
    {
        std::lock_guard lock(services.control->shutdown_trigger_mutex);
        services.control->shutdown_trigger = std::move(sender);
    }

    // The router over this start's state.
    LanRouterState state;
    state.cover_dir = cover_dir;
    state.capabilities = *capabilities;
    state.db = services.db;
    state.bus = services.bus;
    state.hub = services.hub;
    state.control = services.control;
    state.media_roots = std::make_shared<MediaRootCache>();
    http::Handler router = build_lan_router(state, *services.blocking_pool, options.router);

    // The task, detached: it clears the record when it ends. On a strand: its shutdown race must
    // not complete its two branches on two io threads at once.
    boost::asio::co_spawn(boost::asio::make_strand(services.runtime),
                          lan_server_task(std::move(listener), std::move(router),
                                          std::move(receiver), instance, services.control,
                                          options.http),
                          boost::asio::detached);
    // The one-time looks at ffmpeg (read-rate option, encoder test encodes) would otherwise
    // sit on the first play's path.
    boost::asio::post(*services.blocking_pool,
                      [] { transcode::detect_hls_capabilities(media::ffmpeg_sidecar_path()); });
    return {};
}

boost::asio::awaitable<void> lan_shutdown_signal(util::TriggerReceiver receiver) {
    co_await receiver.wait();
}

namespace {

// The shutdown signal handed to the server, which also completes once serving has ended by
// itself: no waiter is left behind by a server that is gone.
boost::asio::awaitable<void> shutdown_or_end(util::TriggerReceiver shutdown,
                                             util::TriggerReceiver ended) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (lan_shutdown_signal(std::move(shutdown)) || ended.wait());
}

} // namespace

boost::asio::awaitable<void> lan_server_task(std::shared_ptr<platform::UniqueFd> listener,
                                             http::Handler router, util::TriggerReceiver shutdown,
                                             std::uint64_t instance_number,
                                             std::shared_ptr<ServerControl> control,
                                             http::ServerOptions options) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto server = http::Server::adopt(executor, *listener, std::move(router), options);
    listener.reset(); // the server holds its own descriptor of the socket now
    if (!server) {
        util::log_line("LAN server failed to start: " + server.error().message);
    } else {
        auto [serving_ended, ended] = util::make_trigger();
        auto serving = (*server)->serve(shutdown_or_end(std::move(shutdown), std::move(ended)));
        auto result = co_await std::move(serving);
        serving_ended.fire();
        if (!result) {
            // Otherwise nobody could tell why the phones lost the server.
            util::log_line("LAN server stopped: " + result.error().message);
        }
    }
    std::unique_lock lock(control->server_info_mutex);
    if (control->server_info && control->server_info->instance_number == instance_number) {
        control->server_info.reset();
    }
}

void shutdown_lan_server(ServerControl& control) {
    std::optional<util::TriggerSender> trigger;
    {
        std::lock_guard lock(control.shutdown_trigger_mutex);
        trigger = std::move(control.shutdown_trigger);
        control.shutdown_trigger.reset();
    }
    if (trigger) {
        trigger->fire(); // a task that already ended hears nothing: that is fine
    }
    std::unique_lock lock(control.server_info_mutex);
    control.server_info.reset();
}

} // namespace movanith::server
