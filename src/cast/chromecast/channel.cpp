#include "cast/chromecast/channel.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <optional>

namespace movanith::chromecast {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct CastChannel::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream{io, tls};
    // A read that timed out or met a frame it refused leaves the stream unreadable, but a last
    // message (the close) can still be written; any other failure drops the connection.
    bool readable = true;
    bool writable = true;

    enum class Side { Read, Write };

    // Starts one asynchronous operation and runs it until it completes or the deadline passes;
    // past the deadline it is ended without waiting any longer, and "timed out" is the failure.
    // `cancel` stops what the socket does not (a name resolution).
    template <class Start, class Cancel>
    util::Status run(Clock::time_point deadline, Side side, Start start, Cancel cancel) {
        std::optional<error_code> outcome;
        start([&outcome](const error_code& ec, auto&&...) { outcome = ec; });
        io.restart();
        io.run_until(deadline);
        if (!outcome) {
            if (side == Side::Read) {
                readable = false;
            } else {
                drop();
            }
            end_after_deadline(outcome, cancel);
            return util::fail("timed out");
        }
        if (*outcome) {
            drop();
            return util::fail(transport_text(*outcome));
        }
        return {};
    }

    // Cancels again after every handler until the operation has ended. One cancel is not enough:
    // a completion already queued at the deadline (bytes the TLS layer had buffered, or a read
    // that found data at once) goes on to start another read that the cancel never saw, and a
    // device trickling bytes would then hold this thread with no limit. Each round either fails
    // a pending read or consumes bytes already here, so this never waits on the device.
    template <class Cancel>
    void end_after_deadline(const std::optional<error_code>& outcome, Cancel& cancel) {
        while (!outcome) {
            error_code ignored;
            stream.lowest_layer().cancel(ignored);
            cancel();
            io.restart();
            if (io.run_one() == 0) {
                break;
            }
        }
    }

    template <class Start> util::Status run(Clock::time_point deadline, Side side, Start start) {
        return run(deadline, side, std::move(start), [] {});
    }

    void drop() {
        readable = false;
        writable = false;
        error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    static std::string transport_text(const error_code& ec) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            return "connection closed";
        }
        return ec.message();
    }
};

CastChannel::CastChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CastChannel::CastChannel(CastChannel&&) noexcept = default;
CastChannel& CastChannel::operator=(CastChannel&&) noexcept = default;
CastChannel::~CastChannel() = default;

util::Result<CastChannel> CastChannel::connect(std::string_view host, std::uint16_t port,
                                               Clock::time_point deadline) {
    auto impl = std::make_unique<Impl>();
    SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
    impl->tls.set_verify_mode(asio::ssl::verify_none);

    tcp::resolver resolver(impl->io);
    tcp::resolver::results_type endpoints;
    using Side = Impl::Side;
    auto resolved = impl->run(
        deadline, Side::Write,
        [&](auto handler) {
            resolver.async_resolve(
                std::string(host), std::to_string(port), tcp::resolver::numeric_service,
                [&endpoints, handler](const error_code& ec, tcp::resolver::results_type results) {
                    endpoints = std::move(results);
                    handler(ec);
                });
        },
        [&resolver] { resolver.cancel(); });
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    auto connected = impl->run(deadline, Side::Write, [&](auto handler) {
        asio::async_connect(impl->stream.lowest_layer(), endpoints,
                            [handler](const error_code& ec, const tcp::endpoint&) { handler(ec); });
    });
    if (!connected) {
        return std::unexpected(connected.error());
    }
    auto shaken = impl->run(deadline, Side::Write, [&](auto handler) {
        impl->stream.async_handshake(asio::ssl::stream_base::client, handler);
    });
    if (!shaken) {
        return std::unexpected(shaken.error());
    }
    return CastChannel(std::move(impl));
}

util::Status CastChannel::send(const CastFrame& frame, Clock::time_point deadline) {
    auto bytes = encode_cast_frame(frame);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!impl_->writable) {
        return util::fail("connection closed");
    }
    return impl_->run(deadline, Impl::Side::Write, [&](auto handler) {
        asio::async_write(impl_->stream, asio::buffer(*bytes), handler);
    });
}

util::Result<CastFrame> CastChannel::receive(Clock::time_point deadline) {
    if (!impl_->readable) {
        return util::fail("connection unreadable");
    }
    std::string header(frame_header_size, '\0');
    auto head = impl_->run(deadline, Impl::Side::Read, [&](auto handler) {
        asio::async_read(impl_->stream, asio::buffer(header), handler);
    });
    if (!head) {
        return std::unexpected(head.error());
    }
    auto length = frame_body_length(header);
    if (!length) {
        // The stream cannot be resynchronised past a refused frame.
        impl_->readable = false;
        return std::unexpected(length.error());
    }
    std::string body(*length, '\0');
    if (*length > 0) {
        auto read = impl_->run(deadline, Impl::Side::Read, [&](auto handler) {
            asio::async_read(impl_->stream, asio::buffer(body), handler);
        });
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    return decode_cast_message(body);
}

} // namespace movanith::chromecast
