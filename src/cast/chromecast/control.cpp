/*
 * Carries out Cast operations, each over a connection of its own that is opened, used and closed
 * within the call. Requests take numbers from the connection's counter, and replies are matched by
 * that number while device pings are answered in between. Playback commands first find the running
 * application and its media session and then address that session; loading launches the
 * application itself, and volume goes straight to the platform receiver. The steps share one
 * overall deadline, part of which is held back for the close message.
 */
#include "cast/chromecast/control.hpp"

#include "cast/chromecast/messages.hpp"

#include <algorithm>

namespace movanith::chromecast {

using util::Json;

namespace {

// A step waits for its own limit, but never into the time kept for the close.
Clock::time_point step_deadline(const ChromecastTiming& timing, std::chrono::milliseconds limit) {
    // With 3 s left, 1 s kept for the close and a limit of 5 s, the step gets 2 s. Once the
    // reserve is reached, the returned time already lies in the past.
    return std::min(Clock::now() + limit, timing.deadline - timing.close);
}

CastFrame message_to(std::string_view destination, std::string_view name_space,
                     std::string payload) {
    return {std::string(sender_id), std::string(destination), std::string(name_space),
            PayloadType::String, std::move(payload)};
}

util::Status send_message(ChromecastConnection& connection, std::string_view destination,
                          std::string_view name_space, std::string payload) {
    // For messages whose answer is not awaited; the reply limit merely bounds the sending.
    return connection.channel.send(message_to(destination, name_space, std::move(payload)),
                                   step_deadline(connection.timing, connection.timing.reply));
}

// A device pings us too and drops senders that stay silent.
util::Status answer_heartbeat(ChromecastConnection& connection, const CastFrame& frame,
                              Clock::time_point until) {
    // An unreadable heartbeat, or one that is no PING, counts as success so that it does not break
    // the exchange it arrived in. A failed send is the one error reported.
    auto payload = read_json_payload(frame);
    if (!payload) {
        return {};
    }
    auto type = payload->find("type");
    if (type == payload->end() || *type != "PING") {
        return {};
    }
    // The answer goes to the ping's own source, under the deadline of the waiting exchange, so
    // pings cannot prolong the wait.
    return connection.channel.send(message_to(frame.source_id, heartbeat_namespace, pong_payload()),
                                   until);
}

// Sends a request with the next request number and waits for the reply that carries it in the
// same namespace, skipping everything else.
template <class Payload>
util::Result<Json> exchange(ChromecastConnection& connection, std::string_view destination,
                            std::string_view name_space, Payload payload) {
    // The number is used up even if sending fails, so a late reply to an earlier request cannot
    // match a newer one on this connection.
    const std::int64_t id = connection.next_request_id++;
    // Fixed once for the send and all receives. Unrelated frames therefore do not restart the
    // wait, and a chatty device cannot keep the loop going past it.
    const auto until = step_deadline(connection.timing, connection.timing.reply);
    if (auto sent =
            connection.channel.send(message_to(destination, name_space, payload(id)), until);
        !sent) {
        return std::unexpected(sent.error());
    }
    for (;;) {
        auto frame = connection.channel.receive(until);
        if (!frame) {
            return std::unexpected(frame.error());
        }
        // Must come before the namespace filter, which would drop the pings unanswered.
        if (frame->name_space == heartbeat_namespace) {
            if (auto answered = answer_heartbeat(connection, *frame, until); !answered) {
                return std::unexpected(answered.error());
            }
            continue;
        }
        if (frame->name_space != name_space) {
            continue;
        }
        // An unreadable payload in the awaited namespace ends the exchange, because its request
        // number cannot be known.
        auto reply = read_json_payload(*frame);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // While 3 is awaited, a reply carrying 2 is passed over and the loop reads on.
        if (reply_request_id(*reply) == id) {
            return reply;
        }
    }
}

// A request whose reply must be of `type`.
template <class Payload>
util::Result<Json> request(ChromecastConnection& connection, std::string_view destination,
                           std::string_view name_space, std::string_view type, Payload payload) {
    auto reply = exchange(connection, destination, name_space, std::move(payload));
    if (!reply) {
        return reply;
    }
    // A reply can carry the right number and still be a refusal, so its type is checked before
    // callers read its contents.
    if (auto checked = expect_reply_type(*reply, type); !checked) {
        return std::unexpected(checked.error());
    }
    return reply;
}

std::unexpected<cast::CastError> step_failure(std::string_view step, const util::Error& error) {
    return std::unexpected(chromecast_error(step, error.message));
}

std::unexpected<cast::CastError> no_app_running() {
    return std::unexpected(cast::CastError::protocol("chromecast: no app running"));
}

std::unexpected<cast::CastError> nothing_loaded() {
    return std::unexpected(cast::CastError::protocol("chromecast: nothing loaded"));
}

// Open, the work, close: the close follows every successful open, whatever the work gave.
template <class Work>
auto with_connection(std::string_view host, std::uint16_t port, const ChromecastTiming& timing,
                     Work work) -> decltype(work(std::declval<ChromecastConnection&>())) {
    // The error must convert to whatever `work` returns, so `work` has to yield an expected with a
    // CastError. After a failed open neither the work nor the close runs.
    auto connection = chromecast_open(host, port, timing);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    auto result = work(*connection);
    // The connection is used up here, so the result must not refer to anything inside it.
    chromecast_close(std::move(*connection));
    return result;
}

// A command on the first media session of the running application, answered by a media status.
Outcome media_command(std::string_view host, std::uint16_t port, const ChromecastTiming& timing,
                      std::string_view step,
                      std::string (*payload)(std::int64_t, std::int64_t, double), double value) {
    // `payload` is a plain function pointer taking request number, media session number and value.
    // Lambdas without captures convert to it, which lets the callers differ in one argument.
    return with_connection(host, port, timing, [&](ChromecastConnection& connection) -> Outcome {
        auto session = chromecast_media_status(connection);
        if (!session) {
            // Passed on without `step`, since the lookup has already named the stage that failed.
            return std::unexpected(session.error());
        }
        auto reply =
            request(connection, session->transport_id, media_namespace, "MEDIA_STATUS",
                    [&](std::int64_t id) { return payload(id, session->media_session_id, value); });
        if (!reply) {
            return step_failure(step, reply.error());
        }
        return {};
    });
}

} // namespace

// The deadline is a point in time fixed by this call, not a duration. A timing kept for a later
// operation would have part of its time already spent.
ChromecastTiming chromecast_timing(std::chrono::milliseconds operation) {
    ChromecastTiming timing;
    timing.deadline = Clock::now() + operation;
    return timing;
}

// Step "load" with text "timed out" gives "chromecast load: timed out".
cast::CastError chromecast_error(std::string_view step, std::string_view text) {
    std::string message = "chromecast ";
    message.append(step).append(": ").append(text);
    return cast::CastError::protocol(std::move(message));
}

std::expected<ChromecastConnection, cast::CastError>
chromecast_open(std::string_view host, std::uint16_t port, const ChromecastTiming& timing) {
    // This one deadline covers name resolution, the TCP connection and the TLS handshake together.
    auto channel = CastChannel::connect(host, port, step_deadline(timing, timing.connect));
    if (!channel) {
        return step_failure("connect", channel.error());
    }
    ChromecastConnection connection{std::move(*channel), timing, 1};
    // The platform receiver has to get this message before any other. If it or the ping fails, the
    // channel is dropped without a close message, as with_connection closes only what this
    // function returned.
    if (auto sent =
            send_message(connection, platform_receiver, connection_namespace, connect_payload());
        !sent) {
        return step_failure("connect channel", sent.error());
    }
    // The answer is not awaited here. It arrives during a later exchange, where answer_heartbeat
    // ignores it because it is no PING.
    if (auto sent =
            send_message(connection, platform_receiver, heartbeat_namespace, ping_payload());
        !sent) {
        return step_failure("ping", sent.error());
    }
    return connection;
}

// Takes the connection by value, so the channel ends with this call whether or not the message
// went out. The full deadline applies, including the time step_deadline withheld. A failure is
// ignored because the operation's result is already settled.
void chromecast_close(ChromecastConnection connection) {
    auto ignored = connection.channel.send(
        message_to(platform_receiver, connection_namespace, close_payload()),
        connection.timing.deadline);
    (void)ignored;
}

// Works in three stages: ask the platform receiver what is running, connect to the first
// application, then ask that application for its media. The returned pair owns copies of both
// identifiers, so it outlives the replies.
std::expected<MediaSessionRef, cast::CastError>
chromecast_media_status(ChromecastConnection& connection) {
    auto receiver = request(connection, platform_receiver, receiver_namespace, "RECEIVER_STATUS",
                            receiver_status_payload);
    if (!receiver) {
        return step_failure("status", receiver.error());
    }
    auto apps = read_running_apps(*receiver);
    if (!apps) {
        return step_failure("status", apps.error());
    }
    if (apps->empty()) {
        return no_app_running();
    }
    const RunningApp& app = apps->front();
    if (!app.transport_id) {
        return step_failure("status", util::Error{"application without transportId"});
    }
    // The connection message sent in chromecast_open reached only the platform receiver. The
    // application is a separate destination and needs its own before it is sent media requests.
    if (auto sent =
            send_message(connection, *app.transport_id, connection_namespace, connect_payload());
        !sent) {
        return step_failure("app channel", sent.error());
    }
    // No media session number is known yet, so the request names none.
    auto media = request(connection, *app.transport_id, media_namespace, "MEDIA_STATUS",
                         [](std::int64_t id) { return media_status_payload(id, std::nullopt); });
    if (!media) {
        return step_failure("media status", media.error());
    }
    auto entries = read_media_entries(*media);
    if (!entries) {
        return step_failure("media status", entries.error());
    }
    if (entries->empty()) {
        return nothing_loaded();
    }
    // Only the first entry is considered: if it lacks a number, the lookup fails even when a later
    // entry has one.
    if (!entries->front().media_session_id) {
        return step_failure("media status", util::Error{"media session without mediaSessionId"});
    }
    return MediaSessionRef{*app.transport_id, *entries->front().media_session_id};
}

Outcome chromecast_launch_and_load(std::string_view host, std::uint16_t port, std::string_view url,
                                   const ChromecastTiming& timing) {
    return with_connection(host, port, timing, [&](ChromecastConnection& connection) -> Outcome {
        // The answer to a launch is itself a receiver status, so the new application's identifiers
        // come from it without a second request.
        auto launched = request(connection, platform_receiver, receiver_namespace,
                                "RECEIVER_STATUS", launch_payload);
        if (!launched) {
            return step_failure("launch", launched.error());
        }
        auto apps = read_running_apps(*launched);
        if (!apps) {
            return step_failure("launch", apps.error());
        }
        // Searched by identifier instead of taking the first, since the list may hold other
        // applications too.
        auto app = std::find_if(apps->begin(), apps->end(), [](const RunningApp& running) {
            return running.app_id == default_media_receiver;
        });
        if (app == apps->end()) {
            return step_failure("launch", util::Error{"reply does not list " +
                                                      std::string(default_media_receiver)});
        }
        // Both are needed below: the transport identifier as the destination, the session
        // identifier inside the load message.
        if (!app->session_id || !app->transport_id) {
            return step_failure("launch",
                                util::Error{"application without sessionId or transportId"});
        }
        if (auto sent = send_message(connection, *app->transport_id, connection_namespace,
                                     connect_payload());
            !sent) {
            return step_failure("app channel", sent.error());
        }
        auto loaded =
            request(connection, *app->transport_id, media_namespace, "MEDIA_STATUS",
                    [&](std::int64_t id) { return load_payload(id, *app->session_id, url); });
        if (!loaded) {
            return step_failure("load", loaded.error());
        }
        // Success means the load was answered by a media status; what that status says is not
        // examined.
        return {};
    });
}

Outcome chromecast_play(std::string_view host, std::uint16_t port, const ChromecastTiming& timing) {
    // The third parameter is there to fit the pointer type of media_command; the 0.0 passed for it
    // goes unused.
    return media_command(
        host, port, timing, "play",
        [](std::int64_t id, std::int64_t session, double) { return play_payload(id, session); },
        0.0);
}

Outcome chromecast_pause(std::string_view host, std::uint16_t port,
                         const ChromecastTiming& timing) {
    return media_command(
        host, port, timing, "pause",
        [](std::int64_t id, std::int64_t session, double) { return pause_payload(id, session); },
        0.0);
}

Outcome chromecast_stop(std::string_view host, std::uint16_t port, const ChromecastTiming& timing) {
    // Needs a loaded medium like the other media commands: on an idle device it returns "no app
    // running" or "nothing loaded" instead of success.
    return media_command(
        host, port, timing, "stop",
        [](std::int64_t id, std::int64_t session, double) { return stop_payload(id, session); },
        0.0);
}

Outcome chromecast_seek(std::string_view host, std::uint16_t port, double seconds,
                        const ChromecastTiming& timing) {
    // seek_payload already has the expected signature, so it is passed directly and receives the
    // seconds unchanged.
    return media_command(host, port, timing, "seek", seek_payload, seconds);
}

Outcome chromecast_set_volume(std::string_view host, std::uint16_t port, double level,
                              const ChromecastTiming& timing) {
    // Addressed to the platform receiver, so it needs no media lookup and works with no
    // application running.
    return with_connection(host, port, timing, [&](ChromecastConnection& connection) -> Outcome {
        auto reply = request(connection, platform_receiver, receiver_namespace, "RECEIVER_STATUS",
                             [&](std::int64_t id) { return set_volume_payload(id, level); });
        if (!reply) {
            return step_failure("volume", reply.error());
        }
        return {};
    });
}

std::expected<ChromecastStatus, cast::CastError>
chromecast_status(std::string_view host, std::uint16_t port, const ChromecastTiming& timing) {
    return with_connection(
        host, port, timing,
        [&](ChromecastConnection& connection) -> std::expected<ChromecastStatus, cast::CastError> {
            // This lookup yields identifiers but no position or state, hence the second request
            // for the session it found.
            auto session = chromecast_media_status(connection);
            if (!session) {
                return std::unexpected(session.error());
            }
            auto reply = request(connection, session->transport_id, media_namespace, "MEDIA_STATUS",
                                 [&](std::int64_t id) {
                                     return media_status_payload(id, session->media_session_id);
                                 });
            if (!reply) {
                return step_failure("status", reply.error());
            }
            auto entries = read_media_entries(*reply);
            if (!entries) {
                return step_failure("status", entries.error());
            }
            // The session may have ended between the two requests, so the list is tested again
            // before its first entry is used.
            if (entries->empty()) {
                return nothing_loaded();
            }
            const MediaEntry& entry = entries->front();
            // Buffering counts as playing, so a stall is not mistaken for a pause; any other state
            // gives false.
            return ChromecastStatus{entry.current_time, entry.player_state == "PLAYING" ||
                                                            entry.player_state == "BUFFERING"};
        });
}

} // namespace movanith::chromecast
