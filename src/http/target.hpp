#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movanith::http {

struct RequestTarget {
    std::string path;                 // still percent-encoded, "/" when the target has none
    std::optional<std::string> query; // the raw text after "?", present (maybe empty) when sent
};

// Splits a request target into its raw path and query. Origin form ("/a?b"), absolute form
// ("http://host/a?b") and "*" are read; anything else is refused.
std::optional<RequestTarget> split_target(std::string_view target);

} // namespace movanith::http
