#pragma once

// Our mDNS browser: a querier with a thread and io_context of its own that asks for service
// types on every multicast interface and reports each instance once it is resolved. It answers
// and publishes nothing. Everything a responder sends is bounded: at most 256 instances per
// browse and 32 addresses per host are kept, the rest is ignored.

#include "cast/discovery/dns_message.hpp"
#include "util/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::discovery {

inline constexpr std::size_t mdns_max_instances = 256;
inline constexpr std::size_t mdns_max_host_addresses = 32;

// A service once its SRV, TXT and at least one address are known.
struct ResolvedService {
    std::string full_name; // e.g. "Living Room._airplay._tcp.local."
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;
    std::vector<TxtEntry> txt; // in the order received

    bool operator==(const ResolvedService&) const = default;
};

class MdnsQuerier;

// The resolved services of one browse, read by a blocking thread. The querier never waits for
// its reader: an instance reported again before it was read replaces its pending report.
class MdnsBrowse {
public:
    struct Queue;
    MdnsBrowse(std::shared_ptr<MdnsQuerier> querier, std::shared_ptr<Queue> queue);
    MdnsBrowse(const MdnsBrowse&) = delete;
    MdnsBrowse& operator=(const MdnsBrowse&) = delete;
    // Stops the browse's queries.
    ~MdnsBrowse();

    // The next resolved service; nothing when the deadline passed or the querier stopped.
    std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<MdnsQuerier> querier_;
    std::shared_ptr<Queue> queue_;
};

class MdnsQuerier : public std::enable_shared_from_this<MdnsQuerier> {
public:
    struct Impl;
    explicit MdnsQuerier(std::unique_ptr<Impl> impl);
    MdnsQuerier(const MdnsQuerier&) = delete;
    MdnsQuerier& operator=(const MdnsQuerier&) = delete;
    // Stops the thread if nobody did and joins it; it ends promptly once asked.
    ~MdnsQuerier();

    // Starts browsing `service_type` ("_googlecast._tcp.local."); fails once shut down.
    util::Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view service_type);

    // Asks the thread to stop and returns at once; open browses then end.
    void shutdown();

    // The UDP port queries are sent from: 5353, or an ephemeral one when 5353 was held.
    unsigned short local_port() const;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A querier on port 5353 (shared with SO_REUSEADDR), or on an ephemeral port, which responders
// answer by unicast, when 5353 cannot be bound. Fails when no socket can be had at all.
util::Result<std::shared_ptr<MdnsQuerier>> start_mdns_querier();

} // namespace movanith::discovery
