#pragma once

// The program's one HTTP client: plain HTTP/1.1 over TCP, one connection per request, several
// requests at once on one Client. No proxy is ever used (no proxy variable is read) and no
// redirect is followed: a 3xx is an ordinary status. Failures are told apart by when they happen:
// `send` fails before the response head arrived, `ClientResponse::text` while the body is read.

#include "http/message.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::http {

struct ClientOptions {
    // One limit over the whole request: resolve, connect, write, the head and the whole body.
    std::chrono::milliseconds total_timeout{10'000};
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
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
    explicit Client(ClientOptions options = {}) : options_(options) {}

    // Runs on the awaiting coroutine's executor; cancelling that coroutine ends the request at
    // once (its socket is closed).
    boost::asio::awaitable<util::Result<ClientResponse>> send(ClientRequest request) const;
    boost::asio::awaitable<util::Result<ClientResponse>> get(std::string url,
                                                             Headers headers = {}) const;
    boost::asio::awaitable<util::Result<ClientResponse>> post(std::string url, Headers headers,
                                                              std::string body) const;

    const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
};

// The registered reason phrase of a status code ("Internal Server Error" for 500); nothing for a
// code without one.
std::optional<std::string_view> status_reason(unsigned status);

} // namespace movanith::http
