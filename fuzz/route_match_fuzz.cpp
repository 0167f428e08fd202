// The route matcher and the path and query readers on arbitrary paths: against the LAN server's
// own route table and against a pattern taken from the input. Captures must be pieces of the
// path, the ranking must be a strict order, and decoding must never crash.

#include "http/extract.hpp"
#include "http/router.hpp"
#include "util/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using movanith::http::RoutePattern;

const std::vector<RoutePattern>& lan_patterns() {
    static const std::vector<RoutePattern> patterns = [] {
        std::vector<RoutePattern> parsed;
        for (std::string_view text :
             {"/api/movies", "/api/movie/{id}", "/api/playability/{id}", "/api/progress",
              "/api/sse", "/api/cast/state", "/api/devices", "/api/cast/select", "/api/stream",
              "/api/stream/{session}/progress", "/api/access", "/stream/{session}/{*file}",
              "/media/{*path}", "/cast-media/{capability}/{*path}",
              "/cast-stream/{capability}/{session}/{*file}"}) {
            parsed.push_back(*movanith::http::parse_route_pattern(text));
        }
        return parsed;
    }();
    return patterns;
}

void check_match(const RoutePattern& pattern, std::string_view path) {
    auto captures = movanith::http::match_route(pattern, path);
    if (!captures) {
        return;
    }
    movanith::http::Request request;
    request.path = std::string(path);
    for (const auto& [name, value] : *captures) {
        if (value.empty() || path.find(value) == std::string_view::npos) {
            std::abort(); // a capture that is empty or not a piece of the path
        }
        request.params.emplace_back(name, value);
    }
    for (const auto& [name, value] : *captures) {
        auto text = movanith::http::path_text(request, name);
        if (text && !movanith::util::is_valid_utf8(*text)) {
            std::abort(); // handed a capture on that is not UTF-8
        }
        (void)movanith::http::path_i64(request, name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string_view path = input.substr(0, newline);

    const RoutePattern* best = nullptr;
    for (const auto& pattern : lan_patterns()) {
        check_match(pattern, path);
        if (movanith::http::match_route(pattern, path)) {
            if (best != nullptr && movanith::http::route_ranks_before(pattern, *best) &&
                movanith::http::route_ranks_before(*best, pattern)) {
                std::abort(); // the ranking is not a strict order
            }
            best = &pattern;
        }
    }
    if (newline != std::string_view::npos) {
        if (auto pattern = movanith::http::parse_route_pattern(input.substr(newline + 1))) {
            check_match(*pattern, path);
        }
    }

    auto question = path.find('?');
    if (question != std::string_view::npos) {
        if (auto fields = movanith::http::QueryFields::parse(path.substr(question + 1))) {
            for (const auto& [key, value] : fields->pairs()) {
                (void)fields->text(key);
                (void)fields->i64(key);
            }
        }
    }
    std::string decoded = movanith::http::percent_decode(path);
    if (decoded.size() > path.size()) {
        std::abort(); // decoding never lengthens
    }
    return 0;
}
