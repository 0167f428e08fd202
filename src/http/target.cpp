#include "http/target.hpp"

#include "http/message.hpp"

namespace movanith::http {

std::optional<RequestTarget> split_target(std::string_view target) {
    std::string_view rest = target;
    if (rest == "*") {
        return RequestTarget{"*", std::nullopt};
    }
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
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    RequestTarget split;
    auto question = rest.find('?');
    std::string_view raw_path = rest.substr(0, question);
    split.path = raw_path.empty() ? std::string("/") : std::string(raw_path);
    if (question != std::string_view::npos) {
        split.query = std::string(rest.substr(question + 1));
    }
    return split;
}

} // namespace movanith::http
