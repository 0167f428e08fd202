// The Host check on arbitrary header values: it must never crash, and what it admits must be
// plain visible ASCII without user information, naming localhost or an address.

#include "server/host_check.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool is_address_or_localhost(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        std::string inner(name.substr(1, close - 1));
        unsigned char bytes[16];
        return inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
    }
    name = name.substr(0, name.find(':'));
    std::string lowered(name);
    for (char& c : lowered) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    unsigned char bytes[4];
    return lowered == "localhost" || inet_pton(AF_INET, lowered.c_str(), bytes) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view host(reinterpret_cast<const char*>(data), size);
    if (!movanith::server::lan_host_admitted(host)) {
        return 0;
    }
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '@') {
            std::abort(); // admitted a blank, a control or non-ASCII byte, or user information
        }
    }
    if (!is_address_or_localhost(host)) {
        std::abort(); // admitted a name that is neither localhost nor an address
    }
    auto colon = host.starts_with('[') ? host.find("]:") : host.find(':');
    if (colon != std::string_view::npos) {
        auto port = host.substr(colon + (host.starts_with('[') ? 2 : 1));
        for (char c : port) {
            if (c < '0' || c > '9') {
                std::abort(); // a port that is not digits
            }
        }
    }
    return 0;
}
