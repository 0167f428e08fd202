#pragma once

#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace movanith::http {

struct RequestTarget {
    std::string path;                 // still percent-encoded, "/" when the target has none
    std::optional<std::string> query; // the raw text after "?", present (maybe empty) when sent
    // The host and port of an absolute-form target ("http://host:8080/a" gives "host:8080"),
    // possibly empty; none for the other forms.
    std::optional<std::string> authority;
};

// Splits a request target into its raw path and query. Origin form ("/a?b"), absolute form
// ("http://host/a?b") and "*" are read; anything else is refused.
std::optional<RequestTarget> split_target(std::string_view target);

// Whether a request head frames its message so that where it ends is known and where it goes
// is named once: at most one Host field, and a Transfer-Encoding, when sent, whose last coding is
// "chunked". A body with another last coding has no length a server can find, and read as
// "no body" its bytes would be taken for the next request.
bool framing_acceptable(const Headers& headers);

} // namespace movanith::http
