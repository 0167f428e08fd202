#pragma once

#include "http/message.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movanith::http {

// A layer around a handler: it may answer itself or call `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `inner` wrapped by `layer`.
Handler with_layer(Handler inner, Middleware layer);

// One segment of a route pattern: text matched byte for byte, "{name}" (one non-empty segment) or
// "{*name}" (the rest of the path, at least one character, last in the pattern).
struct PatternSegment {
    enum class Kind { Static, Param, Rest };
    Kind kind = Kind::Static;
    std::string text; // the static text, or the capture's name without braces and "*"
};

struct RoutePattern {
    std::vector<PatternSegment> segments;
};

// Reads "/api/movie/{id}"; nothing for a pattern that does not begin with "/", has an empty
// capture name, braces inside a segment, or "{*…}" before the end.
std::optional<RoutePattern> parse_route_pattern(std::string_view pattern);

// Matches a raw (still percent-encoded) path against a pattern. Captures come out raw.
std::optional<std::vector<std::pair<std::string, std::string>>>
match_route(const RoutePattern& pattern, std::string_view path);

// Of several matching patterns the more specific one wins: segment by segment, static text
// before "{name}" before "{*name}". Answers true when `a` ranks before `b`.
bool route_ranks_before(const RoutePattern& a, const RoutePattern& b);

// The route table. Routes are matched on the raw path; a matched path with a method the route
// does not serve gets 405 with an Allow header (a GET route also serves HEAD); an unmatched path
// goes to the fallback (404 with an empty body when none is set).
class Router {
public:
    Router& route(Method method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler handler) {
        return route(Method::Get, pattern, std::move(handler));
    }
    Router& post(std::string_view pattern, Handler handler) {
        return route(Method::Post, pattern, std::move(handler));
    }

    // Wraps the handlers of every route added so far; the router's own 405 replies stay outside.
    Router& route_layer(const Middleware& layer);
    // Wraps every route added so far as a whole, its 405 replies included; not the fallback.
    Router& layer(const Middleware& layer);
    // Takes over the routes of `other` with their layers (the fallback of `other` is dropped).
    Router& merge(Router other);
    Router& fallback(Handler handler);

    // The finished service: matching, 405, fallback.
    Handler build() &&;

    struct Entry {
        RoutePattern pattern;
        std::string pattern_text;
        std::vector<std::pair<Method, Handler>> methods;
        std::vector<Middleware> layers; // innermost first
    };

private:
    Entry& entry_for(std::string_view pattern);

    std::vector<Entry> entries_;
    std::optional<Handler> fallback_;
};

} // namespace movanith::http
