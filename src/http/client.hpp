#pragma once

// The program's one HTTP client: HTTP/1.1 over TCP or TLS, one connection per request, several
// requests at once on one Client. No proxy is ever used (no proxy variable is read). Redirects
// are followed only when the options ask for it; otherwise a 3xx is an ordinary status. Failures
// are told apart by when they happen: `send` fails before the response head arrived,
// `ClientResponse::text` / `bytes` while the body is read.
//
// https: the system's CA store, certificate verification always on, the host name (or address)
// checked against the certificate, SNI for names, TLS 1.2 or later. Only the test-only
// constructor trusts another CA; nothing turns verification off.

#include "http/message.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::http {

struct ClientOptions {
    // One limit over the whole request: resolve, connect, write, the head and the whole body.
    // None: the steps' own limits alone.
    std::optional<std::chrono::milliseconds> total_timeout{10'000};
    // Limits of single steps, none by default: resolve and connect, the TLS handshake, the
    // response head after the request was sent, and each wait for more bytes of the body.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::milliseconds> handshake_timeout{};
    std::optional<std::chrono::milliseconds> head_timeout{};
    std::optional<std::chrono::milliseconds> idle_timeout{};
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    // GET and HEAD follow up to this many redirects (301, 302, 303, 307, 308 with a Location);
    // one more fails with "too many redirects (more than N)". A redirect from https to anything
    // but https is refused. 0: none are followed.
    unsigned max_redirects = 0;
    // Plain HTTP only: an https URL fails like any other unsupported scheme (receivers).
    bool plain_http_only = false;
};

// A CA certificate (PEM) trusted instead of the system's store: for tests only.
struct TestTrustAnchor {
    std::string ca_pem;
};

struct ClientRequest {
    Method method = Method::Get;
    std::string url; // absolute, "http://" only
    // Sent in this order after Host (and Content-Length when there is a body); nothing else is
    // added. A name or value that could split the header is refused.
    Headers headers;
    std::optional<std::string> body;
};

// A response whose head has arrived; the body is read (or left unread) by the caller.
class ClientResponse {
public:
    unsigned status() const;
    const std::string& reason() const; // as the server wrote it
    const Headers& headers() const;
    std::optional<std::uint64_t> content_length() const; // as announced, if it was

    // The whole body as it came, `progress` told the length of each piece as it arrives. Fails
    // like `text`; a body announced beyond the limit is refused unread, a chunked one is cut off
    // at the limit. Read once.
    boost::asio::awaitable<util::Result<std::string>>
    bytes(std::function<void(std::size_t)> progress = {});

    // The whole body as UTF-8 (invalid sequences replaced). Fails on a body beyond the limit
    // ("body exceeds 1 MiB"), a broken framing, an early close, or the request's time limit.
    // Read once.
    boost::asio::awaitable<util::Result<std::string>> text();

    struct State;
    explicit ClientResponse(std::unique_ptr<State> state);
    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

private:
    std::unique_ptr<State> state_;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    // Tests only: trusts `trust` instead of the system's CA store.
    Client(ClientOptions options, TestTrustAnchor trust);

    // The same trust with other options.
    Client with_options(ClientOptions options) const;

    // Runs on the awaiting coroutine's executor; cancelling that coroutine ends the request at
    // once (its socket is closed).
    boost::asio::awaitable<util::Result<ClientResponse>> send(ClientRequest request) const;
    boost::asio::awaitable<util::Result<ClientResponse>> get(std::string url,
                                                             Headers headers = {}) const;
    boost::asio::awaitable<util::Result<ClientResponse>> post(std::string url, Headers headers,
                                                              std::string body) const;

    const ClientOptions& options() const { return options_; }

    struct Tls;

private:
    Client(ClientOptions options, std::shared_ptr<Tls> tls);
    boost::asio::awaitable<util::Result<ClientResponse>>
    send_once(const ClientRequest& request) const;

    ClientOptions options_;
    std::shared_ptr<Tls> tls_;
};

// The registered reason phrase of a status code ("Internal Server Error" for 500); nothing for a
// code without one.
std::optional<std::string_view> status_reason(unsigned status);

} // namespace movanith::http
