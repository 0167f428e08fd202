/*
 * Collects routes in a list while the table is set up, then build() turns them into one Handler
 * over shared tables that requests only read. A request's path is tried against every pattern, the
 * best-ranked match supplies request.params, and its service runs the layers around the lookup by
 * method. Order matters during set-up: both kinds of layer reach only the entries present at the
 * call, and a pattern accepts no more methods once layer() has touched it. A mistake in the table
 * ends the process instead of becoming a reply.
 */
#include "http/router.hpp"

#include "util/log.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace movanith::http {

namespace {

// The coroutines below take their state by value (shared), so a handler stays valid however the
// std::function that started it is copied or dropped.
boost::asio::awaitable<Response> run_layer(std::shared_ptr<const Middleware> layer,
                                           std::shared_ptr<const Handler> inner, Request& request) {
    // The layer gets `*inner` by reference. It lives as long as this coroutine's frame, so a layer
    // may call it until its own awaitable completes but must not keep it longer.
    co_return co_await (*layer)(request, *inner);
}

// Never returns, so callers go on without an error path: entry_for() dereferences the parsed
// pattern right after its check.
[[noreturn]] void bad_route_table(std::string_view what, std::string_view pattern) {
    util::log_line("route table: " + std::string(what) + ": " + std::string(pattern));
    std::abort();
}

// The segments of a raw path after its leading "/".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // The caller must have checked for the leading "/": removing a character from an empty view is
    // undefined.
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // Empty pieces are kept: "/" gives one empty segment and "/a/" gives "a" and "", so a
        // trailing slash makes a different pattern.
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

int kind_rank(PatternSegment::Kind kind) {
    switch (kind) {
    case PatternSegment::Kind::Static:
        return 0;
    case PatternSegment::Kind::Param:
        return 1;
    case PatternSegment::Kind::Rest:
        return 2;
    }
    return 3;
}

bool serves(const std::vector<std::pair<Method, Handler>>& methods, Method method) {
    for (const auto& entry : methods) {
        if (entry.first == method) {
            return true;
        }
    }
    return false;
}

// Lists methods in the order they were added. HEAD follows GET because dispatch_method() lets the
// GET handler answer it, unless HEAD has its own entry, which would list it twice.
std::string allow_value(const std::vector<std::pair<Method, Handler>>& methods) {
    std::string allow;
    auto append = [&allow](std::string_view name) {
        if (!allow.empty()) {
            allow += ',';
        }
        allow += name;
    };
    for (const auto& [method, handler] : methods) {
        append(method_name(method));
        if (method == Method::Get && !serves(methods, Method::Head)) {
            append("HEAD");
        }
    }
    return allow;
}

struct MethodTable {
    std::vector<std::pair<Method, Handler>> methods;
    std::string allow;
};

boost::asio::awaitable<Response> dispatch_method(std::shared_ptr<const MethodTable> table,
                                                 Request& request) {
    const Handler* chosen = nullptr;
    for (const auto& [method, handler] : table->methods) {
        if (method == request.method) {
            chosen = &handler;
            break;
        }
    }
    // Tried only after the exact lookup, so a HEAD handler of its own wins wherever it stands in
    // the list. The request keeps Method::Head, from which the server sets the reply's framing.
    if (chosen == nullptr && request.method == Method::Head) {
        for (const auto& [method, handler] : table->methods) {
            if (method == Method::Get) {
                chosen = &handler;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        Response response = empty_response(405);
        response.headers.add("Allow", table->allow);
        co_return response;
    }
    co_return co_await (*chosen)(request);
}

struct BuiltRoute {
    RoutePattern pattern;
    Handler service;
};

struct RouteTable {
    std::vector<BuiltRoute> routes;
    Handler fallback;
};

boost::asio::awaitable<Response> route_request(std::shared_ptr<const RouteTable> table,
                                               Request& request) {
    const BuiltRoute* best = nullptr;
    std::vector<std::pair<std::string, std::string>> best_captures;
    // No stop at the first match, since a later route may be more specific: "/api/movie/new" fits
    // both "/api/movie/{id}" and "/api/movie/new", and the third segment (rank 1 against 0) picks
    // the static one.
    for (const auto& route : table->routes) {
        auto captures = match_route(route.pattern, request.path);
        if (!captures) {
            continue;
        }
        // On a tie, as with "/a/{x}" and "/a/{y}", the route added first stays.
        if (best == nullptr || route_ranks_before(route.pattern, best->pattern)) {
            best = &route;
            best_captures = std::move(*captures);
        }
    }
    if (best == nullptr) {
        request.params.clear();
        co_return co_await table->fallback(request);
    }
    // Set before the service runs, so the route's layers see the captures too. `best` points into
    // the table, which this coroutine's own shared pointer keeps alive.
    request.params = std::move(best_captures);
    co_return co_await best->service(request);
}

boost::asio::awaitable<Response> not_found(Request&) {
    co_return empty_response(404);
}

} // namespace

// Layer and inner handler sit behind shared pointers, so copying the returned Handler copies two
// pointers and not the whole chain below it.
Handler with_layer(Handler inner, Middleware layer) {
    auto shared_layer = std::make_shared<const Middleware>(std::move(layer));
    auto shared_inner = std::make_shared<const Handler>(std::move(inner));
    return [shared_layer, shared_inner](Request& request) {
        return run_layer(shared_layer, shared_inner, request);
    };
}

std::optional<RoutePattern> parse_route_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        return std::nullopt;
    }
    RoutePattern parsed;
    auto pieces = split_path(pattern);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        bool opens = piece.find('{') != std::string_view::npos;
        bool closes = piece.find('}') != std::string_view::npos;
        if (!opens && !closes) {
            parsed.segments.push_back({PatternSegment::Kind::Static, std::string(piece)});
            continue;
        }
        // Three characters are the least for a capture, so "{}" fails here, as does "a{b}"; `name`
        // is therefore not empty when its front is read.
        if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}') {
            return std::nullopt;
        }
        std::string_view name = piece.substr(1, piece.size() - 2);
        auto kind = PatternSegment::Kind::Param;
        if (name.front() == '*') {
            kind = PatternSegment::Kind::Rest;
            name.remove_prefix(1);
            if (i + 1 != pieces.size()) {
                return std::nullopt;
            }
        }
        // Empty here means the piece was "{*}". The search catches pieces such as "{a}{b}", whose
        // outer braces pass the check above and leave "a}{b".
        if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos) {
            return std::nullopt;
        }
        parsed.segments.push_back({kind, std::string(name)});
    }
    return parsed;
}

std::optional<std::vector<std::pair<std::string, std::string>>>
match_route(const RoutePattern& pattern, std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> captures;
    std::string_view rest = path.substr(1); // what is left, from the current segment on
    bool more = true;                       // whether `rest` still holds a segment
    for (const auto& segment : pattern.segments) {
        // The path ended before the pattern, as "/a" does against "/a/{id}".
        if (!more) {
            return std::nullopt;
        }
        if (segment.kind == PatternSegment::Kind::Rest) {
            // "/files/{*p}" takes "a/b" from "/files/a/b" but does not match "/files/".
            if (rest.empty()) {
                return std::nullopt;
            }
            captures.emplace_back(segment.text, std::string(rest));
            return captures;
        }
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (segment.kind == PatternSegment::Kind::Static) {
            if (piece != segment.text) {
                return std::nullopt;
            }
        } else {
            if (piece.empty()) {
                return std::nullopt;
            }
            captures.emplace_back(segment.text, std::string(piece));
        }
        // An empty `rest` alone is ambiguous, hence `more`: after "a", the path "/a" is used up,
        // while "/a/" still holds one empty segment, so it does not match the pattern "/a".
        if (slash == std::string_view::npos) {
            more = false;
            rest = {};
        } else {
            rest.remove_prefix(slash + 1);
        }
    }
    if (more) {
        return std::nullopt;
    }
    return captures;
}

bool route_ranks_before(const RoutePattern& a, const RoutePattern& b) {
    std::size_t n = std::min(a.segments.size(), b.segments.size());
    // The first differing kind decides: "/a/b/{y}" (0, 0, 1) ranks before "/a/{x}/c" (0, 1, 0).
    for (std::size_t i = 0; i < n; ++i) {
        int ra = kind_rank(a.segments[i].kind);
        int rb = kind_rank(b.segments[i].kind);
        if (ra != rb) {
            return ra < rb;
        }
    }
    return a.segments.size() > b.segments.size();
}

// Patterns are compared as text, so "/a/{x}" and "/a/{y}" become two entries. The reference holds
// only until `entries_` grows again; route() uses it at once.
Router::Entry& Router::entry_for(std::string_view pattern) {
    for (auto& entry : entries_) {
        if (entry.pattern_text == pattern) {
            // build() puts the layers around the whole entry, so a method added now would slip
            // under layers meant for what was there before.
            if (!entry.layers.empty()) {
                bad_route_table("method added to a layered route", pattern);
            }
            return entry;
        }
    }
    auto parsed = parse_route_pattern(pattern);
    if (!parsed) {
        bad_route_table("malformed pattern", pattern);
    }
    entries_.push_back(Entry{std::move(*parsed), std::string(pattern), {}, {}});
    return entries_.back();
}

Router& Router::route(Method method, std::string_view pattern, Handler handler) {
    Entry& entry = entry_for(pattern);
    if (serves(entry.methods, method)) {
        bad_route_table("method given twice", pattern);
    }
    entry.methods.emplace_back(method, std::move(handler));
    return *this;
}

// Wraps the handlers on the spot, so a later call goes outside an earlier one, yet all stay inside
// the layers from layer(), which build() applies afterwards.
Router& Router::route_layer(const Middleware& layer) {
    for (auto& entry : entries_) {
        for (auto& [method, handler] : entry.methods) {
            handler = with_layer(std::move(handler), layer);
        }
    }
    return *this;
}

Router& Router::layer(const Middleware& layer) {
    for (auto& entry : entries_) {
        entry.layers.push_back(layer);
    }
    return *this;
}

// Methods of one pattern cannot be split between two routers: the same text on both sides aborts.
// Layers added here earlier do not cover the routes taken over; later ones do.
Router& Router::merge(Router other) {
    for (auto& entry : other.entries_) {
        for (const auto& mine : entries_) {
            if (mine.pattern_text == entry.pattern_text) {
                bad_route_table("route given twice", entry.pattern_text);
            }
        }
        entries_.push_back(std::move(entry));
    }
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Handler Router::build() && {
    auto table = std::make_shared<RouteTable>();
    for (auto& entry : entries_) {
        auto methods = std::make_shared<MethodTable>();
        // Must come before the next line, which moves the methods out of the entry.
        methods->allow = allow_value(entry.methods);
        methods->methods = std::move(entry.methods);
        std::shared_ptr<const MethodTable> shared_methods = std::move(methods);
        Handler service = [shared_methods](Request& request) {
            return dispatch_method(shared_methods, request);
        };
        // Each pass wraps the previous result, so the layer added last is outermost: after
        // layer(A).layer(B) a request passes B, then A, then the method lookup.
        for (auto& layer : entry.layers) {
            service = with_layer(std::move(service), std::move(layer));
        }
        table->routes.push_back(BuiltRoute{std::move(entry.pattern), std::move(service)});
    }
    table->fallback = fallback_ ? std::move(*fallback_) : Handler(not_found);
    std::shared_ptr<const RouteTable> shared_table = std::move(table);
    entries_.clear();
    return [shared_table](Request& request) { return route_request(shared_table, request); };
}

} // namespace movanith::http
