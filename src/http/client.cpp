#include "http/client.hpp"

#include "util/numbers.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <limits>
#include <variant>
#include <vector>

namespace movanith::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) {
        return util::format_uint(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes % 1024 == 0) {
        return util::format_uint(bytes / 1024) + " KiB";
    }
    return util::format_uint(bytes) + " bytes";
}

std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return util::format_int(limit.count() / 1000) + " s";
    }
    return util::format_int(limit.count()) + " ms";
}

// Where a request goes, taken from its URL.
struct Target {
    std::string host;      // without brackets; what is resolved or read as an address
    bool literal = false;  // an IPv4 or IPv6 address, not a name
    std::string authority; // the Host header: host and port as the URL wrote them
    std::uint16_t port = 80;
    std::string path_and_query;
};

util::Result<Target> target_of(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return util::fail(parsed.error().message());
    }
    const boost::urls::url_view url = *parsed;
    if (!http::ascii_iequals(url.scheme(), "http")) {
        return util::fail("unsupported URL scheme \"" + std::string(url.scheme()) + "\"");
    }
    Target target;
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        target.host = url.host_ipv4_address().to_string();
        target.literal = true;
        break;
    case boost::urls::host_type::ipv6:
        target.host = url.host_ipv6_address().to_string();
        target.literal = true;
        break;
    case boost::urls::host_type::name:
        target.host = url.host();
        break;
    default:
        break;
    }
    if (target.host.empty()) {
        return util::fail("URL has no host");
    }
    if (url.has_port() && !url.port().empty()) {
        const auto port = util::parse_u64(url.port());
        if (!port || *port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
            return util::fail("invalid port in URL");
        }
        target.port = static_cast<std::uint16_t>(*port);
    }
    target.authority = url.encoded_host_and_port();
    target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) {
        target.path_and_query += "?";
        target.path_and_query += url.encoded_query();
    }
    return target;
}

enum class Outcome { Done, TimedOut, Cancelled };

// Runs `op` against the request's deadline; its own error code (if any) goes to `ec`.
template <class Awaitable>
asio::awaitable<Outcome> race(asio::steady_timer& deadline, Awaitable op, error_code& ec) {
    auto result = co_await (std::move(op) || deadline.async_wait(use_tuple));
    if (result.index() == 1) {
        co_return std::get<0>(std::get<1>(result)) ? Outcome::Cancelled : Outcome::TimedOut;
    }
    ec = std::get<0>(std::get<0>(result));
    co_return Outcome::Done;
}

} // namespace

struct ClientResponse::State {
    explicit State(const asio::any_io_executor& executor) : socket(executor), deadline(executor) {}

    tcp::socket socket;
    asio::steady_timer deadline;
    std::chrono::milliseconds limit{0};
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    std::size_t max_body_bytes = 0;
    Headers headers;
    std::string reason;
    bool body_taken = false;

    std::string timed_out() const { return "timed out after " + duration_text(limit); }
};

ClientResponse::ClientResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const {
    return state_->parser.get().result_int();
}
const std::string& ClientResponse::reason() const {
    return state_->reason;
}
const Headers& ClientResponse::headers() const {
    return state_->headers;
}

asio::awaitable<util::Result<std::string>> ClientResponse::text() {
    State& s = *state_;
    if (s.body_taken) {
        co_return util::fail("body already read");
    }
    s.body_taken = true;
    const std::string too_large = "body exceeds " + size_text(s.max_body_bytes);
    // Checked here rather than by the parser while the head was read, so that an announced
    // oversized body is a body failure like one that only turns out too long.
    if (const auto length = s.parser.content_length(); length && *length > s.max_body_bytes) {
        co_return util::fail(too_large);
    }
    s.parser.body_limit(s.max_body_bytes);
    error_code ec;
    const Outcome outcome =
        co_await race(s.deadline, bhttp::async_read(s.socket, s.buffer, s.parser, use_tuple), ec);
    if (outcome == Outcome::TimedOut) {
        co_return util::fail(s.timed_out());
    }
    if (outcome == Outcome::Cancelled) {
        co_return util::fail("cancelled");
    }
    if (ec == bhttp::error::body_limit) {
        co_return util::fail(too_large);
    }
    if (ec) {
        co_return util::fail(ec.message());
    }
    error_code ignored;
    s.socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return util::lossy_utf8(s.parser.get().body());
}

asio::awaitable<util::Result<ClientResponse>> Client::send(ClientRequest request) const {
    auto target = target_of(request.url);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    for (const HeaderField& field : request.headers.fields()) {
        if (!valid_field_name(field.name) || !valid_field_value(field.value)) {
            co_return util::fail("invalid header field \"" + util::lossy_utf8(field.name) + "\"");
        }
    }
    if (request.method == Method::Other) {
        co_return util::fail("unsupported request method");
    }

    auto state = std::make_unique<ClientResponse::State>(co_await asio::this_coro::executor);
    ClientResponse::State& s = *state;
    s.limit = options_.total_timeout;
    s.max_body_bytes = options_.max_body_bytes;
    s.deadline.expires_after(options_.total_timeout);
    const auto failed = [&](Outcome outcome, std::string what) {
        return util::fail(outcome == Outcome::TimedOut    ? s.timed_out()
                          : outcome == Outcome::Cancelled ? std::string("cancelled")
                                                          : std::move(what));
    };

    std::vector<tcp::endpoint> endpoints;
    if (target->literal) {
        endpoints.emplace_back(asio::ip::make_address(target->host), target->port);
    } else {
        tcp::resolver resolver(s.socket.get_executor());
        error_code ec;
        tcp::resolver::results_type results;
        auto resolved = co_await (
            resolver.async_resolve(target->host, util::format_uint(target->port), use_tuple) ||
            s.deadline.async_wait(use_tuple));
        if (resolved.index() == 1) {
            co_return failed(
                std::get<0>(std::get<1>(resolved)) ? Outcome::Cancelled : Outcome::TimedOut, {});
        }
        std::tie(ec, results) = std::get<0>(std::move(resolved));
        if (ec) {
            co_return util::fail("resolve " + target->host + ": " + ec.message());
        }
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
    }

    error_code ec;
    Outcome outcome = co_await race(
        s.deadline,
        [&]() -> asio::awaitable<std::tuple<error_code>> {
            auto [error, endpoint] = co_await asio::async_connect(s.socket, endpoints, use_tuple);
            co_return std::tuple<error_code>{error};
        }(),
        ec);
    if (outcome != Outcome::Done || ec) {
        co_return failed(outcome, "connect " + target->authority + ": " + ec.message());
    }

    // The head is written here rather than by Beast, which would group fields of one name.
    std::string head;
    head.append(method_name(request.method)).append(" ").append(target->path_and_query);
    head.append(" HTTP/1.1\r\nHost: ").append(target->authority).append("\r\n");
    if (request.body) {
        head.append("Content-Length: ").append(util::format_uint(request.body->size()));
        head.append("\r\n");
    }
    for (const HeaderField& field : request.headers.fields()) {
        head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    head.append("\r\n");
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
    outcome = co_await race(
        s.deadline,
        [&]() -> asio::awaitable<std::tuple<error_code>> {
            auto [error, written] = co_await asio::async_write(s.socket, buffers, use_tuple);
            co_return std::tuple<error_code>{error};
        }(),
        ec);
    if (outcome != Outcome::Done || ec) {
        co_return failed(outcome, "send request: " + ec.message());
    }

    // No body limit while the head is read: the body's size is judged when it is read.
    s.parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    s.parser.body_limit(boost::none);
    if (request.method == Method::Head) {
        s.parser.skip(true);
    }
    outcome = co_await race(s.deadline,
                            bhttp::async_read_header(s.socket, s.buffer, s.parser, use_tuple), ec);
    if (outcome != Outcome::Done || ec) {
        if (ec == bhttp::error::header_limit) {
            co_return util::fail("response head exceeds " + size_text(options_.max_header_bytes));
        }
        co_return failed(outcome, "read response head: " + ec.message());
    }
    for (const auto& field : s.parser.get()) {
        s.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    s.reason = std::string(s.parser.get().reason());
    co_return ClientResponse(std::move(state));
}

asio::awaitable<util::Result<ClientResponse>> Client::get(std::string url, Headers headers) const {
    return send(ClientRequest{Method::Get, std::move(url), std::move(headers), std::nullopt});
}

asio::awaitable<util::Result<ClientResponse>> Client::post(std::string url, Headers headers,
                                                           std::string body) const {
    return send(ClientRequest{Method::Post, std::move(url), std::move(headers), std::move(body)});
}

std::optional<std::string_view> status_reason(unsigned status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return std::nullopt;
    }
}

} // namespace movanith::http
