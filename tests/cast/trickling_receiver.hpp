#pragma once

// A Cast v2 receiver of the test's own, over OpenSSL, for what castv2 cannot do: choose how its
// bytes are cut into TLS records and when they go out. After the sender's first request it keeps
// still until just before the sender's reply deadline, then sends the header of one large frame
// and all of its body but the last byte, one TLS record per byte, all at once: the sender is
// still taking those records in when its deadline passes, and the frame never completes. Then it
// reads whatever the sender still sends (the close) until the sender goes.

#include "cast/chromecast/frame.hpp"
#include "cast/chromecast/messages.hpp"
#include "support/chromecast_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movanith::test {

class TricklingReceiver {
public:
    using Clock = std::chrono::steady_clock;

    // `reply_limit`: how long the sender waits for a reply; the frame goes out `lead` before.
    TricklingReceiver(std::chrono::milliseconds reply_limit, std::chrono::milliseconds lead)
        : reply_limit_(reply_limit), lead_(lead) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "trickling receiver: cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TricklingReceiver() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // When the sender's first request arrived; nothing when it did not within `limit`.
    std::optional<Clock::time_point> wait_for_request(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return request_at_.has_value() || ended_; });
        return request_at_;
    }

    // Whether the sender's connection ended within `limit`.
    bool wait_for_end(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    // Every frame the sender sent, in order.
    std::vector<chromecast::CastFrame> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Ends the connection: a sender still waiting for the frame's last byte sees its end.
    void release() {
        std::lock_guard lock(mutex_);
        if (connection_ >= 0) {
            ::shutdown(connection_, SHUT_RDWR);
        }
    }

private:
    // The frame's header and body but its last byte, one TLS record per byte, as `ssl` writes
    // them from now on.
    static std::string held_back_records(SSL* ssl) {
        const auto frame = chromecast::encode_cast_frame(
            {std::string(chromecast::platform_receiver), std::string(chromecast::sender_id),
             std::string(chromecast::receiver_namespace), chromecast::PayloadType::String,
             std::string(60000, 'x')});
        EXPECT_TRUE(frame);
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, memory);
        for (std::size_t i = 0; frame && i + 1 < frame->size(); ++i) {
            EXPECT_EQ(SSL_write(ssl, frame->data() + i, 1), 1);
        }
        char* data = nullptr;
        const long size = BIO_get_mem_data(memory, &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    // Reads the sender's frames until its first request (when `until_request`) or its end.
    void read_frames(SSL* ssl, std::string& pending, bool until_request) {
        char buffer[4096];
        for (;;) {
            while (pending.size() >= chromecast::frame_header_size) {
                const auto length = chromecast::frame_body_length(
                    std::string_view(pending).substr(0, chromecast::frame_header_size));
                if (!length) {
                    ADD_FAILURE() << "trickling receiver: " << length.error().message;
                    return;
                }
                const std::size_t whole = chromecast::frame_header_size + *length;
                if (pending.size() < whole) {
                    break;
                }
                auto frame = chromecast::decode_cast_message(
                    std::string_view(pending).substr(chromecast::frame_header_size, *length));
                pending.erase(0, whole);
                if (!frame) {
                    continue;
                }
                const bool request = frame->name_space == chromecast::receiver_namespace;
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(*frame));
                if (request && !request_at_) {
                    request_at_ = Clock::now();
                    changed_.notify_all();
                    if (until_request) {
                        return;
                    }
                }
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            {
                std::lock_guard lock(mutex_);
                connection_ = connection;
            }
            talk(connection);
            std::lock_guard lock(mutex_);
            ::close(connection_);
            connection_ = -1;
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    void talk(int connection) {
        const auto certificate = peer_certificate();
        if (!certificate) {
            ADD_FAILURE() << certificate.error().message;
            return;
        }
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_num_tickets(context, 0);
        SSL* ssl = nullptr;
        if (SSL_CTX_use_certificate_file(context, certificate->cert.c_str(), SSL_FILETYPE_PEM) ==
                1 &&
            SSL_CTX_use_PrivateKey_file(context, certificate->key.c_str(), SSL_FILETYPE_PEM) == 1) {
            ssl = SSL_new(context);
            SSL_set_fd(ssl, connection);
        }
        if (ssl != nullptr && SSL_accept(ssl) == 1) {
            // Made before the sender asks, so that they can all go out at once when due.
            const std::string records = held_back_records(ssl);
            std::string pending;
            read_frames(ssl, pending, true);
            std::optional<Clock::time_point> asked;
            {
                std::lock_guard lock(mutex_);
                asked = request_at_;
            }
            if (asked) {
                std::this_thread::sleep_until(*asked + reply_limit_ - lead_);
                for (std::size_t sent = 0; sent < records.size();) {
                    const ssize_t n = ::send(connection, records.data() + sent,
                                             records.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += static_cast<std::size_t>(n);
                }
                read_frames(ssl, pending, false);
            }
        } else {
            ADD_FAILURE() << "trickling receiver: no TLS connection";
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    std::chrono::milliseconds reply_limit_;
    std::chrono::milliseconds lead_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connection_ = -1;
    std::optional<Clock::time_point> request_at_;
    std::vector<chromecast::CastFrame> received_;
    bool ended_ = false;
};

} // namespace movanith::test
