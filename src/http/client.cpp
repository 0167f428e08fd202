/*
 * Sends HTTP/1.1 requests over plain TCP or TLS as coroutines, one new connection per request.
 * Client::send checks the request and follows redirects, calling send_once for each hop; send_once
 * resolves, connects, does the TLS handshake if needed, writes the request and reads the response
 * head, strictly in that order. The steps share one heap-allocated State, which then moves into
 * the ClientResponse, so the body is read later from the same socket, buffer and parser. Waits on
 * the network run through State::race, which sets them against a step limit and the overall
 * deadline. Failures come back as error texts in a Result.
 */
#include "http/client.hpp"

#include "util/numbers.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <limits>
#include <variant>
#include <vector>

namespace movanith::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Errors arrive as the first tuple element instead of as exceptions. State::race depends on this:
// the || operator waits for the other side when one side throws, so a thrown connection error
// would not be reported until the timer had also ended.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Uses the largest unit that divides the size exactly, so the text is never rounded: 65536 gives
// "64 KiB", while 1536 is no multiple of 1024 and gives "1536 bytes". Zero divides evenly and
// gives "0 MiB".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) {
        return util::format_uint(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes % 1024 == 0) {
        return util::format_uint(bytes / 1024) + " KiB";
    }
    return util::format_uint(bytes) + " bytes";
}

// Whole seconds are shown as such, anything else in milliseconds: 30000 ms gives "30 s", 1500 ms
// gives "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return util::format_int(limit.count() / 1000) + " s";
    }
    return util::format_int(limit.count()) + " ms";
}

// Where a request goes, taken from its URL.
struct Target {
    bool tls = false;      // https
    std::string host;      // without brackets; what is resolved or read as an address
    bool literal = false;  // an IPv4 or IPv6 address, not a name
    // Kept in the URL's own encoding, so an IPv6 address has its brackets here though `host` has
    // none.
    std::string authority; // the Host header: host and port as the URL wrote them
    std::uint16_t port = 80;
    std::string path_and_query;
};

util::Result<Target> target_of(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return util::fail("invalid URL: " + parsed.error().message());
    }
    const boost::urls::url_view url = *parsed;
    Target target;
    if (http::ascii_iequals(url.scheme(), "https")) {
        target.tls = true;
        target.port = 443;
    } else if (!http::ascii_iequals(url.scheme(), "http")) {
        return util::fail("unsupported URL scheme \"" + std::string(url.scheme()) + "\"");
    }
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
    // Any other host form leaves `host` empty and is refused just below, together with a URL whose
    // host is blank.
    default:
        break;
    }
    if (target.host.empty()) {
        return util::fail("URL has no host");
    }
    // A colon with nothing after it counts as no port and keeps the scheme's default of 80 or 443.
    if (url.has_port() && !url.port().empty()) {
        const auto port = util::parse_u64(url.port());
        // The range is checked on the 64-bit value, before the cast; 65616 would otherwise be cut
        // down to port 80.
        if (!port || *port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
            return util::fail("invalid port in URL");
        }
        target.port = static_cast<std::uint16_t>(*port);
    }
    target.authority = url.encoded_host_and_port();
    // The request line needs at least "/", so an empty path becomes that.
    target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    // has_query() is also true for a bare "?", so "/a?" is sent with its question mark and stays
    // distinct from "/a".
    if (url.has_query()) {
        target.path_and_query += "?";
        target.path_and_query += url.encoded_query();
    }
    return target;
}

// The other 3xx codes, such as 300 and 304, are not followed; send() returns them to the caller
// like any final response.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Which limit ended a step, if any.
enum class Outcome { Done, TotalTimeout, StepTimeout, Cancelled };

// The TCP connection, wrapped in TLS for https once the handshake is done.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : plain(executor) {}

    tcp::socket plain; // moved into `tls` for https
    // Its being set is what tells the later steps which stream to use. Once it is, `plain` has
    // been moved from and must not be read, written or closed.
    std::unique_ptr<ssl::stream<tcp::socket>> tls;

    void close() {
        error_code ignored;
        (tls ? tls->next_layer() : plain).close(ignored);
    }
};

// Drops the byte count so that the result is a one-element tuple, the shape State::race unpacks.
// The two read helpers below do the same.
template <class Stream, class Buffers>
asio::awaitable<std::tuple<error_code>> write_all(Stream& stream, const Buffers& buffers) {
    auto [error, written] = co_await asio::async_write(stream, buffers, use_tuple);
    co_return std::tuple<error_code>{error};
}

// Stops at the end of the header fields. Bytes of the body that came in the same read stay in
// `buffer`, so later reads have to go on with the same buffer and parser.
template <class Stream, class Parser>
asio::awaitable<std::tuple<error_code>> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                  Parser& parser) {
    auto [error, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    co_return std::tuple<error_code>{error};
}

// Makes one step of progress rather than reading to the end, which lets ClientResponse::bytes
// start the idle limit afresh for each piece.
template <class Stream, class Parser>
asio::awaitable<std::tuple<error_code>> read_some(Stream& stream, beast::flat_buffer& buffer,
                                                  Parser& parser) {
    auto [error, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    co_return std::tuple<error_code>{error};
}

} // namespace

// The trust of one client: the system's CA store, or a test's own CA. Verification is always on.
struct Client::Tls {
    ssl::context context{ssl::context::tls_client};
    // A constructor has no Result to return, so the failure is kept here and send_once reports it
    // when an https URL is asked for. Plain http requests do not need the certificates and still
    // work.
    std::string setup_error; // why the context cannot be used, if it cannot

    // A null `ca_pem` selects the system's default certificate paths; otherwise the given PEM is
    // the only trust loaded. The pointer is used during construction only.
    explicit Tls(const std::string* ca_pem) {
        context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        // The client default in OpenSSL is not to verify, so without this line a handshake with an
        // untrusted certificate would succeed.
        context.set_verify_mode(ssl::verify_peer);
        error_code ec;
        if (ca_pem != nullptr) {
            context.add_certificate_authority(asio::buffer(*ca_pem), ec);
        } else {
            context.set_default_verify_paths(ec);
        }
        if (ec) {
            setup_error = "load trusted certificates: " + ec.message();
        }
    }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), tls_(std::make_shared<Tls>(nullptr)) {}

Client::Client(ClientOptions options, TestTrustAnchor trust)
    : options_(std::move(options)), tls_(std::make_shared<Tls>(&trust.ca_pem)) {}

Client::Client(ClientOptions options, std::shared_ptr<Tls> tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

// The new client shares this one's Tls object, so the certificates are not loaded again and a
// test's own trust carries over. Only the options differ.
Client Client::with_options(ClientOptions options) const {
    return Client(std::move(options), tls_);
}

// Everything one exchange needs from the first lookup to the last body byte. It lives behind a
// unique_ptr, so its address stays the same when the ClientResponse moves, and the limits are
// copied into it so that reading the body does not depend on the Client's options.
struct ClientResponse::State {
    explicit State(const asio::any_io_executor& executor) : connection(executor), timer(executor) {}

    Connection connection;
    asio::steady_timer timer;
    // Serves the error text only; the time itself is enforced through `end`.
    std::optional<std::chrono::milliseconds> limit;
    // The maximum value stands for no overall deadline, which lets race() compare and arm the
    // timer without a special case.
    Clock::time_point end = Clock::time_point::max(); // of the whole request
    std::optional<std::chrono::milliseconds> idle;
    // Carries bytes from reading the head over to reading the body.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    std::size_t max_body_bytes = 0;
    Headers headers;
    std::string reason;
    bool body_taken = false;

    std::string timed_out() const {
        return "timed out after " + duration_text(limit.value_or(std::chrono::milliseconds(0)));
    }

    // Runs `op` against the request's deadline and the step's own limit; the step's error code
    // (if any) goes to `ec`.
    template <class Awaitable>
    asio::awaitable<Outcome> race(std::optional<std::chrono::milliseconds> step, Awaitable op,
                                  error_code& ec) {
        // Waits until the earlier of the two limits and remembers which it was. With 3 s left
        // overall, a 10 s step is cut off after 3 s and gives TotalTimeout; a 1 s step gives
        // StepTimeout. If both fall on the same instant, the total wins.
        Clock::time_point until = end;
        bool step_first = false;
        if (step) {
            const Clock::time_point step_end = Clock::now() + *step;
            if (step_end < until) {
                until = step_end;
                step_first = true;
            }
        }
        // The awaitable `op` has not begun yet; it starts in the co_await below, after the timer
        // is armed.
        timer.expires_at(until);
        // The side that finishes first cancels the other, and || completes only once both have
        // ended. Nothing therefore still refers to the caller's locals or the socket's buffers
        // when race() returns. Index 0 is `op`, index 1 the timer.
        auto result = co_await (std::move(op) || timer.async_wait(use_tuple));
        if (result.index() == 1) {
            // A wait that ends with an error did not run to its expiry, so it must not be reported
            // as a timeout.
            if (std::get<0>(std::get<1>(result))) {
                co_return Outcome::Cancelled;
            }
            co_return step_first ? Outcome::StepTimeout : Outcome::TotalTimeout;
        }
        // Done means only that the step ended before the timer; it may have failed. Callers have
        // to test `ec` as well, and after a timeout `ec` is left as it was.
        ec = std::get<0>(std::get<0>(result));
        co_return Outcome::Done;
    }

    // The text of a failed step: the time limit that ended it, or `what`.
    util::Error failure(Outcome outcome, std::optional<std::chrono::milliseconds> step,
                        std::string what, const std::string& step_timeout) const {
        switch (outcome) {
        case Outcome::TotalTimeout:
            return util::Error{timed_out()};
        case Outcome::Cancelled:
            return util::Error{"cancelled"};
        case Outcome::StepTimeout:
            return util::Error{step_timeout +
                               duration_text(step.value_or(std::chrono::milliseconds(0)))};
        // The step ended by itself with an error, so the caller's own text is the right one.
        case Outcome::Done:
            break;
        }
        return util::Error{std::move(what)};
    }
};

ClientResponse::ClientResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete State to
// delete it. A moved-from response has a null state_, and the accessors dereference that without a
// check, so it may only be destroyed or assigned to.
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
std::optional<std::uint64_t> ClientResponse::content_length() const {
    const auto length = state_->parser.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

// Reads the whole body into memory and closes the connection, on success as on failure. It works
// once, because the body is moved out of the parser at the end; a second call gets "body already
// read", even if the first one failed. `progress` receives the number of new bytes, not the
// running total.
asio::awaitable<util::Result<std::string>>
ClientResponse::bytes(std::function<void(std::size_t)> progress) {
    State& s = *state_;
    if (s.body_taken) {
        co_return util::fail("body already read");
    }
    s.body_taken = true;
    const std::string too_large = "body exceeds " + size_text(s.max_body_bytes);
    // Checked here rather than by the parser while the head was read, so that an announced
    // oversized body is a body failure like one that only turns out too long; nothing of it is
    // read.
    if (const auto length = s.parser.content_length(); length && *length > s.max_body_bytes) {
        s.connection.close();
        co_return util::fail(too_large);
    }
    // Covers the bodies whose size was not announced, chunked or ended by the close of the
    // connection, which the check above cannot judge.
    s.parser.body_limit(s.max_body_bytes);
    std::size_t seen = 0;
    // A response without a body is done as soon as its head is read, so the loop is skipped and
    // the result is an empty string.
    while (!s.parser.is_done()) {
        error_code ec;
        // `s.idle` is measured anew in each round, so a slow but steady body is not cut off by it;
        // the overall deadline `end` still applies.
        const Outcome outcome =
            s.connection.tls
                ? co_await s.race(s.idle, read_some(*s.connection.tls, s.buffer, s.parser), ec)
                : co_await s.race(s.idle, read_some(s.connection.plain, s.buffer, s.parser), ec);
        if (outcome != Outcome::Done || ec) {
            s.connection.close();
            // Gives the same text as the check on the announced length, so callers see one message
            // for a body that is too large.
            if (ec == bhttp::error::body_limit) {
                co_return util::fail(too_large);
            }
            co_return std::unexpected(s.failure(outcome, s.idle, ec.message(), "no data for "));
        }
        const std::size_t now = s.parser.get().body().size();
        // A round may consume only chunk framing and add nothing to the body. If the size goes
        // from 0 to 4096 and then to 6000, the calls are progress(4096) and progress(1904).
        if (now > seen && progress) {
            progress(now - seen);
        }
        seen = now;
    }
    s.connection.close();
    co_return std::move(s.parser.get().body());
}

// Takes the body through bytes(), so the same single-use rule and size limit apply. The charset
// named in the response headers is not consulted.
asio::awaitable<util::Result<std::string>> ClientResponse::text() {
    auto body = co_await bytes();
    if (!body) {
        co_return std::unexpected(body.error());
    }
    co_return util::lossy_utf8(*body);
}

namespace {

// Host name (or address) check and SNI for one connection, then the handshake.
util::Status prepare_tls(ssl::stream<tcp::socket>& stream, const Target& target) {
    SSL* ssl = stream.native_handle();
    // Borrowed from the SSL object, which keeps ownership; it must not be freed here. What is set
    // on it takes effect in the handshake, so this function has to run before that.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (target.literal) {
        // Addresses are matched against the certificate's IP entries, not its DNS names. No SNI is
        // set in this branch, since the extension is defined for host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
            return util::fail("cannot check the address " + target.host);
        }
    } else {
        // Refuses patterns such as "w*.example.org" while still accepting "*.example.org".
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The first call ties the certificate to the requested name; a valid chain alone would let
        // a certificate for any other name pass. The second sends the name, so that a server with
        // several certificates can choose the right one.
        if (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) != 1 ||
            SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
            return util::fail("cannot check the name " + target.host);
        }
    }
    stream.set_verify_mode(ssl::verify_peer);
    return {};
}

std::string handshake_error(ssl::stream<tcp::socket>& stream, const error_code& ec) {
    // The verify result says why a certificate was refused, where the handshake's own error code
    // is only general. It stays X509_V_OK when the handshake failed for another reason, and then
    // the code's message is used.
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) {
        return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verdict);
    }
    return ec.message();
}

} // namespace

namespace {

using State = ClientResponse::State;

// A failed step of making the connection: "what: <error>", or "what: timed out after <limit>".
util::Error connection_step_failure(const State& s, Outcome outcome,
                                    std::optional<std::chrono::milliseconds> step,
                                    const std::string& what, const std::string& error) {
    // `what` names the step in both texts, for example "resolve example.org: timed out after 10
    // s". If the overall deadline ended the step, failure() uses its own text and `what` does not
    // appear.
    return s.failure(outcome, step, what + ": " + error, what + ": timed out after ");
}

// The addresses to try: the literal one, or those the host name resolves to.
asio::awaitable<util::Result<std::vector<tcp::endpoint>>>
resolve_endpoints(State& s, const Target& target, const ClientOptions& options) {
    std::vector<tcp::endpoint> endpoints;
    if (target.literal) {
        // make_address throws on malformed text, but this string was printed from an address that
        // target_of had already parsed.
        endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
        co_return endpoints;
    }
    error_code ec;
    tcp::resolver resolver(s.connection.plain.get_executor());
    tcp::resolver::results_type results;
    // The lambda is kept in a named local because its coroutine reaches the captures through the
    // closure object, which must live until race() has finished. The same holds for `connect` and
    // `handshake` below.
    auto resolve = [&]() -> asio::awaitable<std::tuple<error_code>> {
        auto [error, found] =
            co_await resolver.async_resolve(target.host, util::format_uint(target.port), use_tuple);
        results = std::move(found);
        co_return std::tuple<error_code>{error};
    };
    Outcome outcome = co_await s.race(options.connect_timeout, resolve(), ec);
    if (outcome != Outcome::Done || ec) {
        co_return std::unexpected(connection_step_failure(s, outcome, options.connect_timeout,
                                                          "resolve " + target.host, ec.message()));
    }
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    co_return endpoints;
}

// Tries the addresses in order until one accepts; if none does, the error is that of the last
// attempt. One connect_timeout covers the whole list, separate from the equal limit the name
// lookup had, so with 5 s the two steps together may take up to 10 s.
asio::awaitable<util::Status> connect_tcp(State& s, const std::vector<tcp::endpoint>& endpoints,
                                          const Target& target, const ClientOptions& options) {
    error_code ec;
    auto connect = [&]() -> asio::awaitable<std::tuple<error_code>> {
        auto [error, endpoint] =
            co_await asio::async_connect(s.connection.plain, endpoints, use_tuple);
        co_return std::tuple<error_code>{error};
    };
    Outcome outcome = co_await s.race(options.connect_timeout, connect(), ec);
    if (outcome != Outcome::Done || ec) {
        co_return std::unexpected(connection_step_failure(
            s, outcome, options.connect_timeout, "connect " + target.authority, ec.message()));
    }
    co_return util::Status{};
}

// Wraps the connected socket in TLS and runs the handshake.
asio::awaitable<util::Status> start_tls(State& s, const Target& target,
                                        const ClientOptions& options, ssl::context& context) {
    // From here on the socket belongs to the TLS stream, and the later steps choose it because
    // `tls` is set.
    s.connection.tls =
        std::make_unique<ssl::stream<tcp::socket>>(std::move(s.connection.plain), context);
    if (auto prepared = prepare_tls(*s.connection.tls, target); !prepared) {
        co_return util::fail_with("TLS handshake with " + target.authority, prepared.error());
    }
    error_code ec;
    auto handshake = [&]() -> asio::awaitable<std::tuple<error_code>> {
        auto [error] =
            co_await s.connection.tls->async_handshake(ssl::stream_base::client, use_tuple);
        co_return std::tuple<error_code>{error};
    };
    Outcome outcome = co_await s.race(options.handshake_timeout, handshake(), ec);
    if (outcome != Outcome::Done || ec) {
        co_return std::unexpected(connection_step_failure(s, outcome, options.handshake_timeout,
                                                          "TLS handshake with " + target.authority,
                                                          handshake_error(*s.connection.tls, ec)));
    }
    co_return util::Status{};
}

// The head is written here rather than by Beast, which would group fields of one name.
std::string request_head(const ClientRequest& request, const Target& target) {
    std::string head;
    head.append(method_name(request.method)).append(" ").append(target.path_and_query);
    head.append(" HTTP/1.1\r\nHost: ").append(target.authority).append("\r\n");
    // Present but empty differs from absent: an empty string sends "Content-Length: 0", while
    // nullopt sends no such field. A body of "{}" gives "Content-Length: 2".
    if (request.body) {
        head.append("Content-Length: ").append(util::format_uint(request.body->size()));
        head.append("\r\n");
    }
    // Copied as they are, in the caller's order. This relies on send() having checked each name
    // and value beforehand, since a line break inside one would start a new field.
    for (const HeaderField& field : request.headers.fields()) {
        head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

asio::awaitable<util::Status> write_request(State& s, const ClientRequest& request,
                                            const Target& target, const ClientOptions& options) {
    const std::string head = request_head(request, target);
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    // Head and body go out as two buffers in one write, without copying the body behind the head.
    // The buffers only point at the data, so `head` and `request` must outlive the write, which
    // they do because this coroutine waits for it.
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
    error_code ec;
    // write_all is a single step here, so idle_timeout spans the sending of the whole request
    // rather than each piece of it.
    const Outcome outcome =
        s.connection.tls
            ? co_await s.race(options.idle_timeout, write_all(*s.connection.tls, buffers), ec)
            : co_await s.race(options.idle_timeout, write_all(s.connection.plain, buffers), ec);
    if (outcome != Outcome::Done || ec) {
        co_return std::unexpected(s.failure(outcome, options.idle_timeout,
                                            "send request: " + ec.message(),
                                            "send request: no progress for "));
    }
    co_return util::Status{};
}

// Reads the status line and the header fields; the body stays on the wire.
asio::awaitable<util::Status> read_response_head(State& s, const ClientRequest& request,
                                                 const ClientOptions& options) {
    // No body limit while the head is read: the body's size is judged when it is read.
    s.parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    s.parser.body_limit(boost::none);
    // A response to HEAD may announce a Content-Length but carries no body. Without skip the
    // parser would wait for bytes that never come. It has to be set before the head is parsed.
    if (request.method == Method::Head) {
        s.parser.skip(true);
    }
    error_code ec;
    const Outcome outcome =
        s.connection.tls ? co_await s.race(options.head_timeout,
                                           read_head(*s.connection.tls, s.buffer, s.parser), ec)
                         : co_await s.race(options.head_timeout,
                                           read_head(s.connection.plain, s.buffer, s.parser), ec);
    if (outcome != Outcome::Done || ec) {
        // Tested first so that the message names the configured limit instead of Beast's general
        // text.
        if (ec == bhttp::error::header_limit) {
            co_return util::fail("response head exceeds " + size_text(options.max_header_bytes));
        }
        co_return std::unexpected(s.failure(outcome, options.head_timeout,
                                            "read response head: " + ec.message(),
                                            "read response head: none within "));
    }
    for (const auto& field : s.parser.get()) {
        s.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    // The phrase the server sent, which may be empty; status_reason() is not used to fill it in.
    s.reason = std::string(s.parser.get().reason());
    co_return util::Status{};
}

} // namespace

// Makes one request and returns whatever response comes, redirects included. It is a coroutine
// that uses options_ and tls_ through `this`, so the Client must stay alive until it has finished.
asio::awaitable<util::Result<ClientResponse>>
Client::send_once(const ClientRequest& request) const {
    auto target = target_of(request.url);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    // This and the next check run before any network use. Because each redirect hop passes through
    // here, a plain_http_only client also refuses to follow a redirect to https.
    if (target->tls && options_.plain_http_only) {
        co_return util::fail("unsupported URL scheme \"https\"");
    }
    if (target->tls && !tls_->setup_error.empty()) {
        co_return util::fail(tls_->setup_error);
    }

    // On every early return below, destroying the State closes the socket, so the failure paths
    // need no cleanup of their own.
    auto state = std::make_unique<State>(co_await asio::this_coro::executor);
    State& s = *state;
    s.limit = options_.total_timeout;
    if (options_.total_timeout) {
        // Fixed before the name lookup and not moved afterwards, so lookup, connection, head and
        // body all draw on the same time.
        s.end = Clock::now() + *options_.total_timeout;
    }
    s.idle = options_.idle_timeout;
    s.max_body_bytes = options_.max_body_bytes;

    auto endpoints = co_await resolve_endpoints(s, *target, options_);
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }
    if (auto connected = co_await connect_tcp(s, *endpoints, *target, options_); !connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    if (target->tls) {
        if (auto secured = co_await start_tls(s, *target, options_, tls_->context); !secured) {
            co_return std::unexpected(std::move(secured.error()));
        }
    }
    if (auto written = co_await write_request(s, request, *target, options_); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    if (auto head = co_await read_response_head(s, request, options_); !head) {
        co_return std::unexpected(std::move(head.error()));
    }
    co_return ClientResponse(std::move(state));
}

// Takes the request by value because the URL is replaced for each hop. Header fields and method
// are checked once up front, before a connection is made.
asio::awaitable<util::Result<ClientResponse>> Client::send(ClientRequest request) const {
    for (const HeaderField& field : request.headers.fields()) {
        if (!valid_field_name(field.name) || !valid_field_value(field.value)) {
            co_return util::fail("invalid header field \"" + util::lossy_utf8(field.name) + "\"");
        }
    }
    if (request.method == Method::Other) {
        co_return util::fail("unsupported request method");
    }
    // Only GET and HEAD are followed. For another method, or with max_redirects at 0, the redirect
    // response itself is returned and is not an error.
    const bool follows = options_.max_redirects > 0 &&
                         (request.method == Method::Get || request.method == Method::Head);
    // With max_redirects = 2, requests go out at counts 0, 1 and 2; if the third answer is again a
    // redirect, the call fails. The limit thus allows one request more than its value.
    for (unsigned redirects = 0;; ++redirects) {
        auto response = co_await send_once(request);
        if (!response || !follows || !is_redirect(response->status())) {
            co_return response;
        }
        const std::string* location = response->headers().find("Location");
        // Without a Location there is nowhere to go, so the caller gets the response to judge for
        // itself.
        if (location == nullptr) {
            co_return response;
        }
        if (redirects == options_.max_redirects) {
            co_return util::fail("too many redirects (more than " +
                                 util::format_uint(options_.max_redirects) + ")");
        }
        // The body of a redirect is never read.
        auto base = boost::urls::parse_uri(request.url);
        auto reference = boost::urls::parse_uri_reference(*location);
        if (!base || !reference) {
            co_return util::fail("invalid redirect location");
        }
        boost::urls::url next;
        if (auto resolved = boost::urls::resolve(*base, *reference, next); !resolved) {
            co_return util::fail("invalid redirect location");
        }
        next.remove_fragment();
        // A request that began on https must not go on unencrypted. The opposite step, from http
        // to https, is allowed. The comparison is made per hop, against the URL just requested.
        const bool was_tls = http::ascii_iequals(base->scheme(), "https");
        if (was_tls && !http::ascii_iequals(next.scheme(), "https")) {
            co_return util::fail("redirect to a non-https location refused");
        }
        // `base` is a view into request.url, so it must not be used after this assignment; `next`
        // owns its text. The old response goes out of scope at the end of the round, which drops
        // its connection before the next one is made.
        request.url = std::string(next.buffer());
    }
}

asio::awaitable<util::Result<ClientResponse>> Client::get(std::string url, Headers headers) const {
    return send(ClientRequest{Method::Get, std::move(url), std::move(headers), std::nullopt});
}

// The body is always present, so even an empty one sends "Content-Length: 0". Being a POST, the
// request is not redirected.
asio::awaitable<util::Result<ClientResponse>> Client::post(std::string url, Headers headers,
                                                           std::string body) const {
    return send(ClientRequest{Method::Post, std::move(url), std::move(headers), std::move(body)});
}

// The standard phrase for a code, independent of what a server sent. The views point at string
// literals and stay valid for the whole run of the program. Codes not listed, such as 306 or 599,
// give nullopt, so the caller has to handle a missing phrase.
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
