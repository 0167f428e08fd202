#pragma once

// The Cast v2 channel to one device: a TLS connection carrying Cast frames. Blocking calls, each
// bounded by a deadline; the Asio and OpenSSL parts stay in channel.cpp.

#include "cast/chromecast/frame.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace movanith::chromecast {

using Clock = std::chrono::steady_clock;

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
