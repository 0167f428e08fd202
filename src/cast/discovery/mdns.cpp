#include "cast/discovery/mdns.hpp"

#include "cast/discovery/device.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace movanith::discovery {

namespace ip = boost::asio::ip;

std::string instance_label(std::string_view full_name) {
    return std::string(full_name.substr(0, full_name.find("._")));
}

std::optional<ip::address_v4> choose_ipv4_address(const std::vector<ip::address>& addresses) {
    std::vector<ip::address_v4> v4;
    for (const ip::address& address : addresses) {
        if (address.is_v4() && std::find(v4.begin(), v4.end(), address.to_v4()) == v4.end()) {
            v4.push_back(address.to_v4());
        }
    }
    if (v4.empty()) {
        return std::nullopt;
    }
    const auto link_local = [](const ip::address_v4& a) { return (a.to_uint() >> 16) == 0xa9fe; };
    std::stable_sort(v4.begin(), v4.end(),
                     [](const auto& a, const auto& b) { return a.to_uint() < b.to_uint(); });
    std::stable_partition(v4.begin(), v4.end(),
                          [&](const ip::address_v4& a) { return !link_local(a); });
    return v4.front();
}

std::map<std::string, std::string> txt_map(const std::vector<TxtEntry>& txt) {
    std::map<std::string, std::string> map;
    for (const TxtEntry& entry : txt) {
        std::string key = entry.key;
        std::transform(key.begin(), key.end(), key.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        map[std::move(key)] =
            entry.value && util::is_valid_utf8(*entry.value) ? *entry.value : std::string();
    }
    return map;
}

std::optional<cast::CastDevice> resolved_device(const ResolvedService& service,
                                                cast::CastProtocol protocol) {
    const auto address = choose_ipv4_address(service.addresses);
    if (!address) {
        return std::nullopt;
    }
    std::string name = instance_label(service.full_name);
    if (protocol == cast::CastProtocol::Chromecast) {
        const auto txt = txt_map(service.txt);
        if (const auto fn = txt.find("fn"); fn != txt.end()) {
            name = fn->second;
        }
    }
    auto device = new_cast_device(std::move(name), protocol,
                                  address->to_string() + ":" + util::format_uint(service.port));
    if (protocol == cast::CastProtocol::AirPlay) {
        device.capabilities.volume = false;
    }
    return device;
}

} // namespace movanith::discovery
