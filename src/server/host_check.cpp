/*
 * Reduces a Host value to its bare name and admits it only if that is localhost or a numeric
 * address. Character and syntax checks come first, so the cutting works on a value already
 * accepted as an authority.
 */
#include "server/host_check.hpp"

#include "http/message.hpp"

#include <arpa/inet.h>
#include <boost/url/authority_view.hpp>

#include <string>

namespace movanith::server {

namespace {

bool ip_address(const std::string& text) {
    // Sixteen bytes hold the larger result, an IPv6 address; only the success of the parse
    // matters.
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

bool visible_ascii(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t')) {
            return false;
        }
    }
    return true;
}

bool lan_host_admitted(std::optional<std::string_view> host) {
    if (!host || !visible_ascii(*host) || host->find('@') != std::string_view::npos) {
        return false;
    }
    if (!boost::urls::parse_authority(*host)) {
        return false;
    }
    std::string_view name = *host;
    // An IPv6 address has colons of its own, so it is cut at the bracket: "[::1]:8080" becomes
    // "[::1]", then "::1".
    if (name.starts_with('[')) {
        auto close = name.find(']');
        name = name.substr(0, close == std::string_view::npos ? name.size() : close + 1);
    } else {
        name = name.substr(0, name.find(':'));
    }
    while (name.starts_with('[')) {
        name.remove_prefix(1);
    }
    while (name.ends_with(']')) {
        name.remove_suffix(1);
    }
    return http::ascii_iequals(name, "localhost") || ip_address(std::string(name));
}

} // namespace movanith::server
