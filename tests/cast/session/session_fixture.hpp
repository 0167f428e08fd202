#pragma once

// A hub, a library, an event bus and a blocking pool for the cast session operations (those of a
// real LAN router on loopback), with the three kinds of real receiver peers on loopback: the
// scripted UPnP renderer, the Cast v2 receiver (node + castv2) and the AirPlay fake. Devices go
// straight into the hub's table.

#include "cast/discovery/device.hpp"
#include "cast/fake_renderer.hpp"
#include "cast/hub.hpp"
#include "events/sse_bus.hpp"
#include "library/database.hpp"
#include "server/lan_fixture.hpp"
#include "support/airplay_fake.hpp"
#include "support/cast_printers.hpp"
#include "support/chromecast_peer.hpp"
#include "support/media_clips.hpp"
#include "support/run_io.hpp"
#include "support/temp_dir.hpp"
#include "util/broadcast.hpp"
#include "util/numbers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace movanith::test {

// A device as discovery records it; AirPlay receivers have no volume.
inline cast::CastDevice receiver_device(cast::CastProtocol protocol, std::string address,
                                        std::string name) {
    cast::CastDevice device =
        discovery::new_cast_device(std::move(name), protocol, std::move(address));
    device.capabilities.volume = protocol != cast::CastProtocol::AirPlay;
    return device;
}

// One receiver peer of a protocol, and what it was told, as one list of command names: the
// renderer's SOAP actions, the Cast v2 command messages, the AirPlay request targets.
class ReceiverPeer {
public:
    ReceiverPeer(cast::CastProtocol protocol, std::string name,
                 ChromecastPeerOptions chromecast = {"playing"})
        : protocol_(protocol) {
        std::string address;
        switch (protocol) {
        case cast::CastProtocol::Dlna:
            renderer_ = std::make_unique<FakeRenderer>();
            renderer_->serve(
                "/description.xml",
                {200, description_xml({{av_transport_1, "/avt"}, {rendering_control_1, "/rc"}})});
            address = renderer_->url("/description.xml");
            break;
        case cast::CastProtocol::Chromecast: {
            auto started = ChromecastPeer::start(chromecast);
            EXPECT_TRUE(started) << (started ? "" : started.error().message);
            if (started) {
                chromecast_ = std::move(*started);
                address = "127.0.0.1:" + util::format_uint(chromecast_->port());
            }
            break;
        }
        case cast::CastProtocol::AirPlay:
            airplay_ = std::make_unique<AirPlayFake>();
            EXPECT_TRUE(airplay_->listening());
            address = "127.0.0.1:" + util::format_uint(airplay_->port());
            break;
        }
        device_ = receiver_device(protocol, address, std::move(name));
    }

    const cast::CastDevice& device() const { return device_; }
    FakeRenderer& renderer() { return *renderer_; }
    AirPlayFake& airplay() { return *airplay_; }
    ChromecastPeer& chromecast() { return *chromecast_; }

    // The commands received so far. `chromecast_operations`: how many Cast v2 operations (one
    // connection each) to wait for before reading, since the receiver logs asynchronously.
    std::vector<std::string> commands(std::size_t chromecast_operations = 0) const {
        std::vector<std::string> out;
        switch (protocol_) {
        case cast::CastProtocol::Dlna:
            return renderer_->actions();
        case cast::CastProtocol::Chromecast: {
            if (chromecast_operations > 0) {
                EXPECT_TRUE(chromecast_->wait_closed(chromecast_operations));
            }
            static const std::set<std::string> kinds = {"LOAD", "PLAY", "PAUSE",
                                                        "STOP", "SEEK", "SET_VOLUME"};
            for (const auto& message : chromecast_->messages()) {
                const auto payload =
                    nlohmann::json::parse(message.at("payload").get<std::string>(), nullptr, false);
                const std::string type = payload.is_object() ? payload.value("type", "") : "";
                if (kinds.contains(type)) {
                    out.push_back(type);
                }
            }
            return out;
        }
        case cast::CastProtocol::AirPlay:
            for (const auto& request : airplay_->requests()) {
                out.push_back(request.target);
            }
            return out;
        }
        return out;
    }

    // The media URL of the last Load the peer received, as sent.
    std::optional<std::string> loaded_url() const {
        std::optional<std::string> url;
        switch (protocol_) {
        case cast::CastProtocol::Dlna:
            for (const auto& request : renderer_->requests()) {
                const std::size_t start = request.body.find("<CurrentURI>");
                const std::size_t end = request.body.find("</CurrentURI>");
                if (request.action == "SetAVTransportURI" && start != std::string::npos &&
                    end != std::string::npos) {
                    url = xml_unescape(request.body.substr(start + 12, end - start - 12));
                }
            }
            break;
        case cast::CastProtocol::Chromecast:
            for (const auto& message : chromecast_->messages()) {
                const auto payload =
                    nlohmann::json::parse(message.at("payload").get<std::string>(), nullptr, false);
                if (payload.is_object() && payload.value("type", "") == "LOAD") {
                    url = payload["media"].value("contentId", "");
                }
            }
            break;
        case cast::CastProtocol::AirPlay:
            for (const auto& request : airplay_->requests()) {
                const std::string field = "Content-Location: ";
                if (request.target == "/play" && request.body.starts_with(field)) {
                    url = request.body.substr(field.size(), request.body.find('\n') - field.size());
                }
            }
            break;
        }
        return url;
    }

private:
    static std::string xml_unescape(std::string text) {
        for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
            for (std::size_t at = text.find(entity); at != std::string::npos;
                 at = text.find(entity, at + character.size())) {
                text.replace(at, entity.size(), character);
            }
        }
        return text;
    }

    cast::CastProtocol protocol_;
    cast::CastDevice device_;
    std::unique_ptr<FakeRenderer> renderer_;
    std::unique_ptr<ChromecastPeer> chromecast_;
    std::unique_ptr<AirPlayFake> airplay_;
};

// What a peer of each protocol receives for a command.
struct ProtocolCommands {
    std::vector<std::string> dlna, chromecast, airplay;

    const std::vector<std::string>& of(cast::CastProtocol protocol) const {
        switch (protocol) {
        case cast::CastProtocol::Dlna:
            return dlna;
        case cast::CastProtocol::Chromecast:
            return chromecast;
        case cast::CastProtocol::AirPlay:
            break;
        }
        return airplay;
    }
};

inline const ProtocolCommands stop_commands{{"Stop"}, {"STOP"}, {"/stop"}};
inline const ProtocolCommands load_commands{{"SetAVTransportURI", "Play"}, {"LOAD"}, {"/play"}};

inline const std::vector<cast::CastProtocol> all_protocols = {
    cast::CastProtocol::Dlna, cast::CastProtocol::Chromecast, cast::CastProtocol::AirPlay};

// The "cast" event of a state, as the bus carries it.
inline nlohmann::json cast_event_json(const cast::CastState& state) {
    nlohmann::json event = {{"type", "cast"}};
    event.update(nlohmann::json::parse(cast::serialize_cast_state_ipc(state).dump()));
    return event;
}

namespace detail {
// Runs `operation` with cancellation no longer thrown at the next wait, as a caller may set it,
// and keeps its answer in `outcome`. It completes with no value: asio would hand a completion of
// T a default-made T when the operation threw.
template <class T>
boost::asio::awaitable<void> not_throwing_on_cancel(boost::asio::awaitable<T> op,
                                                    std::optional<T>& outcome) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    outcome = co_await std::move(op);
}
} // namespace detail

// Runs `operation` while the test holds the hub's operation lock and cancels its wait for the
// lock once it queued; what it answered (nothing when it threw). The lock is still the test's
// afterwards, so whatever the operation did past its wait it did without it.
template <class T>
std::optional<T> run_with_lock_wait_cancelled(cast::CastHub& hub,
                                              boost::asio::awaitable<T> operation) {
    auto held = hub.operation_lock.try_lock();
    EXPECT_TRUE(held.owns_lock());
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::optional<T> outcome;
    boost::asio::co_spawn(
        io, detail::not_throwing_on_cancel(std::move(operation), outcome),
        boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    io.poll(); // the operation runs up to its wait for the lock
    EXPECT_FALSE(outcome) << "the operation did not wait for the lock";
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    return outcome;
}

// The hub, library and bus of a real LAN router served on loopback, so that the URLs given to
// receivers can be fetched from the routes that serve them.
class SessionFixture {
public:
    // Where the LAN router listens, as cast play is given it.
    boost::asio::ip::tcp::endpoint server_address() const {
        return {boost::asio::ip::make_address_v4("127.0.0.1"), lan.port()};
    }
    const std::string& media_capability() const { return lan.media(); }

    // A copy of the clip named `name` in the place folder "films", as a movie of that place.
    std::int64_t add_clip_movie(const ClipSpec& clip, const std::string& name,
                                const std::optional<std::string>& title = std::string("Title"),
                                const std::optional<std::string>& children_json = std::nullopt) {
        const auto status = copy_clip(clip, films() / name);
        EXPECT_TRUE(status) << (status ? "" : status.error().message);
        return add_movie(films().string(), "/" + name, title, children_json);
    }
    std::filesystem::path films() const { return lan.dir / "films"; }

    void add_device(const cast::CastDevice& device) {
        (*cast::lock_device_table(hub))[device.id] = device;
    }
    void remove_device(const std::string& id) { cast::lock_device_table(hub)->erase(id); }

    // A session of `movie_id` playing on the device at `position`.
    void set_casting(const cast::CastDevice& device, std::int64_t movie_id, double position) {
        auto state = cast::lock_cast_state(hub);
        state->device_id = device.id;
        state->device_name = device.name;
        state->movie_id = movie_id;
        state->title = "Title";
        state->mode = "direct";
        state->playing = true;
        state->position_secs = position;
    }

    // The "cast" events published since the last call, as JSON objects.
    std::vector<nlohmann::json> cast_events() {
        std::vector<nlohmann::json> out;
        while (auto item = events.try_receive()) {
            if (auto* message = std::get_if<util::BroadcastMessage>(&*item)) {
                auto json = nlohmann::json::parse(**message);
                EXPECT_EQ(json.value("type", ""), "cast");
                out.push_back(std::move(json));
            }
        }
        return out;
    }

    void exec(const std::string& sql) {
        auto guard = library::lock_db(*db);
        auto done = guard->connection().exec(sql);
        EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
    }

    // Whether ffprobe ran for the movie (its probe stamp is set).
    bool was_probed(std::int64_t movie_id) {
        auto guard = library::lock_db(*db);
        auto statement = guard->connection().prepare(
            "SELECT probed_source IS NOT NULL FROM movie WHERE id = ?1");
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_int(1, movie_id));
        auto row = statement->step();
        return row && *row && statement->column_int(0).value_or(0) != 0;
    }

    // The saved resume position of a movie's episode, or -1 when none is stored.
    double saved_progress(std::int64_t movie_id, std::int64_t episode) {
        auto guard = library::lock_db(*db);
        auto statement = guard->connection().prepare(
            "SELECT position_secs FROM progress WHERE movie_id = ?1 AND episode = ?2");
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_int(1, movie_id));
        EXPECT_TRUE(statement->bind_int(2, episode));
        auto row = statement->step();
        if (!row || !*row) {
            return -1;
        }
        return statement->column_double(0).value_or(-1);
    }

    std::int64_t add_movie(const std::string& place, const std::string& relative_path,
                           const std::optional<std::string>& title = std::string("Title"),
                           const std::optional<std::string>& children_json = std::nullopt) {
        auto guard = library::lock_db(*db);
        auto& connection = guard->connection();
        auto insert_place = connection.prepare(
            "INSERT INTO place (path) VALUES (?1) ON CONFLICT (path) DO UPDATE SET path = "
            "excluded.path RETURNING id");
        EXPECT_TRUE(insert_place);
        EXPECT_TRUE(insert_place->bind_text(1, place));
        EXPECT_TRUE(insert_place->step());
        const std::int64_t place_id = insert_place->column_int(0).value_or(0);
        auto insert =
            connection.prepare("INSERT INTO movie (title, relative_path, place_id, children_json) "
                               "VALUES (?1, ?2, ?3, ?4)");
        EXPECT_TRUE(insert);
        EXPECT_TRUE(insert->bind_optional_text(1, title ? std::optional<std::string_view>(*title)
                                                        : std::nullopt));
        EXPECT_TRUE(insert->bind_text(2, relative_path));
        EXPECT_TRUE(insert->bind_int(3, place_id));
        EXPECT_TRUE(insert->bind_optional_text(
            4, children_json ? std::optional<std::string_view>(*children_json) : std::nullopt));
        EXPECT_TRUE(insert->run());
        return connection.last_insert_rowid();
    }

    LanRouterFixture lan;
    std::shared_ptr<library::LibraryDb> db = lan.state.db;
    cast::CastHub& hub = *lan.state.hub;
    events::SseBus& bus = *lan.state.bus;
    util::BroadcastSubscriber events = bus.subscribe();
    // The session operations' own pool, apart from the router's.
    boost::asio::thread_pool pool{4};
};

} // namespace movanith::test
