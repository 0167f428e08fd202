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

// The cover folder under the application data folder, created with its parents.
util::Result<std::filesystem::path> prepare_cover_dir(const LanServerServices& services) {
    auto app_data =
        services.app_data_dir ? services.app_data_dir() : platform::resolve_app_data_dir();
    if (!app_data) {
        return std::unexpected(app_data.error());
    }
    std::filesystem::path cover_dir = *app_data / "cover";
    std::error_code created;
    std::filesystem::create_directories(cover_dir, created);
    if (created) {
        return util::fail_with("create cover dir", {created.message()});
    }
    return cover_dir;
}

struct BoundListener {
    std::shared_ptr<platform::UniqueFd> socket;
    std::uint16_t port = 0;
};

// The first port of the range where socket, bind and listen all succeed, switched to
// non-blocking as the I/O driver wants it. The error is the cause of a tolerated failure.
std::expected<BoundListener, std::string> bind_first_free_port(const LanServerOptions& options) {
    BoundListener bound;
    for (unsigned i = 0; i < options.port_count && !bound.socket; ++i) {
        auto candidate = static_cast<std::uint16_t>(options.first_port + i);
        if (auto socket = http::listen_tcp_v4(options.bind_address, candidate, options.backlog)) {
            bound = {std::move(*socket), candidate};
        }
    }
    if (!bound.socket) {
        return std::unexpected(no_free_port_text(options));
    }
    if (auto switched = http::set_non_blocking(*bound.socket); !switched) {
        return std::unexpected(switched.error().message);
    }
    return bound;
}

// Records the running server and its fresh shutdown trigger, replacing any older sending half;
// the receiving half and the instance number go to the task.
std::pair<util::TriggerReceiver, std::uint64_t>
record_server(ServerControl& control, const LanCapabilities& capabilities, std::uint16_t port) {
    std::uint64_t instance = 0;
    {
        std::unique_lock lock(control.server_info_mutex);
        instance = control.instance_counter.fetch_add(1) + 1;
        control.server_info = LanServerInfo{capabilities, instance, port};
    }
    auto [sender, receiver] = util::make_trigger();
    {
        std::lock_guard lock(control.shutdown_trigger_mutex);
        control.shutdown_trigger = std::move(sender);
    }
    return {std::move(receiver), instance};
}

boost::asio::thread_pool& request_pool(const LanServerServices& services) {
    return services.request_pool ? *services.request_pool : *services.blocking_pool;
}

// The router over this start's state.
http::Handler make_router(const LanServerServices& services, std::filesystem::path cover_dir,
                          const LanCapabilities& capabilities, const LanServerOptions& options) {
    LanRouterState state;
    state.cover_dir = std::move(cover_dir);
    state.capabilities = capabilities;
    state.db = services.db;
    state.bus = services.bus;
    state.hub = services.hub;
    state.control = services.control;
    state.media_roots = std::make_shared<MediaRootCache>();
    return build_lan_router(state, LanPools{*services.blocking_pool, request_pool(services)},
                            options.router);
}

// The serving task, detached: it clears the record when it ends. On a strand: its shutdown race
// must not complete its two branches on two io threads at once.
void spawn_server_task(const LanServerServices& services, const LanServerOptions& options,
                       std::shared_ptr<platform::UniqueFd> socket, http::Handler router,
                       util::TriggerReceiver receiver, std::uint64_t instance) {
    http::ServerOptions http_options = options.http;
    if (http_options.file_pool == nullptr) {
        http_options.file_pool = &request_pool(services);
    }
    boost::asio::co_spawn(boost::asio::make_strand(services.runtime),
                          lan_server_task(std::move(socket), std::move(router), std::move(receiver),
                                          instance, services.control, http_options),
                          boost::asio::detached);
}

// The one-time looks at ffmpeg would otherwise sit on the first play's path. Two jobs side by
// side: a remux needs only the read-rate option, not the encoder test encodes. Long jobs: the
// request pool never waits for them.
void start_ffmpeg_looks(const LanServerServices& services) {
    boost::asio::post(*services.blocking_pool, [] {
        (void)transcode::readrate_burst_supported(media::ffmpeg_sidecar_path());
    });
    boost::asio::post(*services.blocking_pool,
                      [] { (void)transcode::hls_encoder_for(media::ffmpeg_sidecar_path()); });
}

} // namespace

util::Status start_lan_server(const LanServerServices& services, const LanServerOptions& options) {
    // A recorded server means one runs: nothing to do.
    if (lan_server_info(*services.control)) {
        return {};
    }
    auto cover_dir = prepare_cover_dir(services);
    if (!cover_dir) {
        return util::fail_with("start LAN server", cover_dir.error());
    }
    auto listener = bind_first_free_port(options);
    if (!listener) {
        util::log_line("LAN server not started: " + listener.error());
        return {};
    }
    // The socket closes with `listener` on failure.
    auto capabilities = make_capabilities(options);
    if (!capabilities) {
        return util::fail_with("start LAN server", util::with_context("generate LAN capabilities",
                                                                      capabilities.error()));
    }
    auto [receiver, instance] = record_server(*services.control, *capabilities, listener->port);
    http::Handler router = make_router(services, std::move(*cover_dir), *capabilities, options);
    spawn_server_task(services, options, std::move(listener->socket), std::move(router),
                      std::move(receiver), instance);
    start_ffmpeg_looks(services);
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
