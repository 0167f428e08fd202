/*
 * Pure checks on the text of a request head, keeping no state: one cuts the target at its
 * delimiters without decoding it, the other judges the Host and Transfer-Encoding fields, walking
 * repeated codings in order to find the last.
 */
#include "http/target.hpp"

#include "util/text.hpp"

namespace movanith::http {

std::optional<RequestTarget> split_target(std::string_view target) {
    std::string_view rest = target;
    if (rest == "*") {
        return RequestTarget{"*", std::nullopt, std::nullopt};
    }
    std::optional<std::string> authority;
    if (rest.empty() || rest.front() != '/') {
        auto scheme_end = rest.find("://");
        if (scheme_end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view scheme = rest.substr(0, scheme_end);
        if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
            return std::nullopt;
        }
        rest.remove_prefix(scheme_end + 3);
        auto path_start = rest.find_first_of("/?");
        authority = std::string(rest.substr(0, path_start));
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    RequestTarget split;
    auto question = rest.find('?');
    std::string_view raw_path = rest.substr(0, question);
    split.path = raw_path.empty() ? std::string("/") : std::string(raw_path);
    if (question != std::string_view::npos) {
        split.query = std::string(rest.substr(question + 1));
    }
    split.authority = std::move(authority);
    return split;
}

namespace {

// The last coding of the Transfer-Encoding fields taken as one list, blanks cut; empty list
// elements (", ,") count for nothing.
std::string_view last_coding(const std::vector<std::string_view>& values) {
    std::string_view last;
    for (std::string_view value : values) {
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view element = util::trim(value.substr(0, comma), util::Blanks::SpaceTab);
            if (!element.empty()) {
                last = element;
            }
            // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        }
    }
    return last;
}

} // namespace

bool framing_acceptable(const Headers& headers) {
    if (headers.find_all("Host").size() > 1) {
        return false;
    }
    auto codings = headers.find_all("Transfer-Encoding");
    // "gzip, chunked" passes and "chunked, gzip" fails; a field holding only blanks or commas
    // leaves an empty coding, so it fails too.
    return codings.empty() || ascii_iequals(last_coding(codings), "chunked");
}

} // namespace movanith::http
