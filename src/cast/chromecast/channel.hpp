#pragma once

// The Cast v2 channel to one device: a TLS connection carrying frames of a 4-byte big-endian
// length followed by one CastMessage. Blocking calls, each bounded by a deadline; the Asio,
// OpenSSL and protobuf parts stay in channel.cpp.

#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace movanith::chromecast {

using Clock = std::chrono::steady_clock;

// The largest message body accepted or sent; a longer declared length is refused before
// anything of the body is read.
inline constexpr std::size_t max_frame_body = 65536;
inline constexpr std::size_t frame_header_size = 4;

enum class PayloadType { String, Binary };

struct CastFrame {
    std::string source_id;
    std::string destination_id;
    std::string name_space;
    PayloadType payload_type = PayloadType::String;
    std::string payload; // the text or the binary bytes
};

// The whole frame: header and body. Fails with "frame too large" over the cap.
util::Result<std::string> encode_cast_frame(const CastFrame& frame);

// The body length a header declares; a length over the cap is refused ("frame too large").
util::Result<std::size_t> frame_body_length(std::string_view header);

// One CastMessage body; bytes that are no CastMessage (or of another protocol version) fail.
util::Result<CastFrame> decode_cast_message(std::string_view body);

class CastChannel {
public:
    // TCP connection and TLS handshake (TLS 1.2 or later). The device's certificate is accepted
    // unverified: no public authority signs it.
    static util::Result<CastChannel> connect(std::string_view host, std::uint16_t port,
                                             Clock::time_point deadline);

    CastChannel(CastChannel&&) noexcept;
    CastChannel& operator=(CastChannel&&) noexcept;
    ~CastChannel();

    util::Status send(const CastFrame& frame, Clock::time_point deadline);
    util::Result<CastFrame> receive(Clock::time_point deadline);

private:
    struct Impl;
    explicit CastChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace movanith::chromecast
