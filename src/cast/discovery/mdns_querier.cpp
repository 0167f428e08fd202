/*
 * Runs an mDNS browser on its own thread: it sends questions on a timer, learns from the answers
 * and hands resolved services to waiting callers. Answers pass from the socket through the source
 * check into per-browse instances and a shared host table, and report() pushes each complete or
 * changed service to the queue of its browse. Protocol state belongs to the querier's thread, so
 * callers reach it by posting to the io_context; the registry and the queues have their own
 * mutexes. Shutdown closes the queues first, then stops the loop, and the destructor joins the
 * thread.
 */
#include "cast/discovery/mdns_querier.hpp"

#include "cast/discovery/mdns_answer.hpp"
#include "platform/net.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace movanith::discovery {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const ip::address_v4 mdns_group = ip::make_address_v4("224.0.0.251");
constexpr unsigned short mdns_port = 5353;
// The timing of every question is checked once per tick, so a question can go out up to about 250
// ms after it falls due.
constexpr auto tick_interval = std::chrono::milliseconds(250);
constexpr auto resolve_interval = std::chrono::seconds(1);
constexpr auto max_ptr_interval = std::chrono::minutes(60);
// Questions per query message, so that even long names stay within one Ethernet frame.
constexpr std::size_t questions_per_message = 16;
// Datagrams read per wake-up, so that a flood cannot keep the timer from its turn.
constexpr int datagrams_per_wake = 16;

// The target is stored folded so that it can be looked up directly in the host table, whose keys
// are folded too.
struct Srv {
    std::uint16_t port = 0;
    DnsName target; // folded
};

// What is known of one service. An empty srv or txt means not received yet and keeps on_tick
// asking; the asked times start at the clock's epoch, so a new instance is normally due at the
// next tick.
struct Instance {
    DnsName name; // as first received
    std::optional<Srv> srv;
    std::optional<std::vector<TxtEntry>> txt;
    Clock::time_point asked_srv{};
    Clock::time_point asked_txt{};
    Clock::time_point asked_address{};
    // The last value pushed to the queue, kept so that repeated announcements do not wake the
    // caller again.
    std::optional<ResolvedService> reported;
};

} // namespace

// The hand-over from the querier's thread to a caller waiting in MdnsBrowse::next. The mutex
// guards both pending and closed; it is shared by the browse, the registry and the querier's
// thread, so it outlives whichever lets go first.
struct MdnsBrowse::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ResolvedService> pending; // at most one per instance
    bool closed = false;

    void push(ResolvedService service) {
        {
            std::lock_guard lock(mutex);
            // A newer resolution takes the place of one not yet fetched, so a slow caller gets the
            // latest data and the queue cannot grow past one entry per service name.
            auto same = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
                return p.full_name == service.full_name;
            });
            if (same != pending.end()) {
                *same = std::move(service);
            } else {
                pending.push_back(std::move(service));
            }
        }
        // Notified after the lock is released, so a woken caller does not run straight into a held
        // mutex.
        ready.notify_all();
    }

    // Services still pending are kept: next() hands them out before it reports the end.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }
};

namespace {

struct BrowseState {
    std::shared_ptr<MdnsBrowse::Queue> queue;
    DnsName type;     // as asked
    DnsName type_key; // folded, as names compare
    // The epoch as a start makes the first PTR question due at once.
    Clock::time_point next_ptr{};
    Clock::duration ptr_interval = std::chrono::seconds(1);
    std::map<DnsName, Instance> instances; // by folded name
};

} // namespace

struct MdnsQuerier::Impl {
    // Declared before the work guard, socket and timer, which are built on it and, in reverse
    // order, destroyed before it.
    asio::io_context io;
    // Keeps run() from returning while no operation is pending; stop_now releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    udp::socket socket{io};
    asio::steady_timer tick{io};
    // This list, the subnets and the port are filled in before the thread starts and not changed
    // afterwards, so they are read without a lock.
    std::vector<ip::address_v4> interfaces;
    std::vector<platform::Ipv4Subnet> subnets; // of every interface, to check sources against
    unsigned short port = 0;
    std::thread thread;

    // Shared with the callers' threads.
    std::mutex registry_mutex;
    bool stopped = false;
    // The queues shutdown() has to close. The browses below hold the same queues, but callers'
    // threads may not touch those.
    std::vector<std::shared_ptr<MdnsBrowse::Queue>> queues;

    // Touched only on the querier's thread.
    std::vector<BrowseState> browses;
    std::map<DnsName, std::vector<ip::address>> hosts; // by folded name
    // Large enough for any UDP datagram over IPv4. One buffer is enough because a datagram is
    // decoded into its own copies before the next is read.
    std::array<std::uint8_t, 65535> buffer{};

    void receive();
    void read_waiting();
    void take_datagram(std::size_t size, const ip::address_v4& source, unsigned interface_index);
    void on_tick();
    void send_query(const std::vector<DnsQuestion>& questions);
    void handle(const DnsMessage& message);
    void learn_instances(const std::vector<DnsRecord>& records);
    void learn_service_records(const std::vector<DnsRecord>& records);
    void learn_addresses(const std::vector<DnsRecord>& records);
    void report();
    void add_browse(std::shared_ptr<MdnsBrowse::Queue> queue, DnsName type);
    void remove_browse(const std::shared_ptr<MdnsBrowse::Queue>& queue);
    void stop_now();
};

void MdnsQuerier::Impl::receive() {
    // Waits only for readability and leaves the reading to recvmsg, which also gives the arrival
    // interface. The handler arms the next wait itself, and a closed socket ends the chain.
    socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !socket.is_open()) {
            return;
        }
        if (!ec) {
            read_waiting();
        }
        receive();
    });
}

// The datagrams waiting now, each with its source and the interface it came in on.
void MdnsQuerier::Impl::read_waiting() {
    // Datagrams beyond the limit stay in the socket's buffer for the next wait. An interrupted
    // call uses up one turn as well.
    for (int count = 0; count < datagrams_per_wake; ++count) {
        sockaddr_in from{};
        // Aligned for cmsghdr because the CMSG macros read the headers in place.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
        iovec data{buffer.data(), buffer.size()};
        // Built anew on each turn, since recvmsg overwrites the name and control lengths with what
        // it received.
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        // Must not block: the timer and the posted work run on this same thread.
        const ssize_t size = ::recvmsg(socket.native_handle(), &header, MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nothing more waiting, or a failure the next wait will see again
        }
        std::optional<unsigned> interface_index;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
             item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out because the data behind the header need not be aligned for
                // in_pktinfo.
                std::memcpy(&info, CMSG_DATA(item), sizeof info);
                interface_index = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        // Without the arrival interface the source cannot be checked, so such a datagram is
        // dropped.
        if (interface_index && from.sin_family == AF_INET) {
            // The socket address is in network byte order while address_v4 takes a host-order
            // integer, hence ntohl.
            take_datagram(static_cast<std::size_t>(size),
                          ip::address_v4(ntohl(from.sin_addr.s_addr)), *interface_index);
        }
    }
}

void MdnsQuerier::Impl::take_datagram(std::size_t size, const ip::address_v4& source,
                                      unsigned interface_index) {
    // Only the subnets of the arrival interface count, so a source that fits another interface's
    // subnet is still refused.
    std::vector<platform::Ipv4Subnet> arrival;
    std::copy_if(subnets.begin(), subnets.end(), std::back_inserter(arrival),
                 [&](const auto& subnet) { return subnet.interface_index == interface_index; });
    const auto message =
        accepted_mdns_response(std::span<const std::uint8_t>(buffer.data(), size), source, arrival);
    if (message) {
        handle(*message);
    }
}

void MdnsQuerier::Impl::send_query(const std::vector<DnsQuestion>& questions) {
    // Forty questions go out as messages of 16, 16 and 8; an empty list sends nothing.
    for (std::size_t first = 0; first < questions.size(); first += questions_per_message) {
        const auto last = std::min(questions.size(), first + questions_per_message);
        // The id is 0 for every query: answers are matched by record name and type, not by id.
        const auto bytes = encode_dns_query(
            0, std::vector<DnsQuestion>(questions.begin() + static_cast<std::ptrdiff_t>(first),
                                        questions.begin() + static_cast<std::ptrdiff_t>(last)));
        if (!bytes) {
            continue;
        }
        for (const ip::address_v4& interface : interfaces) {
            // A send failure on one interface must not keep the others from being asked.
            boost::system::error_code ec;
            // One socket serves all interfaces, so the outgoing one has to be set before each
            // send.
            socket.set_option(ip::multicast::outbound_interface(interface), ec);
            if (!ec) {
                socket.send_to(asio::buffer(*bytes), udp::endpoint(mdns_group, mdns_port), 0, ec);
            }
        }
    }
}

void MdnsQuerier::Impl::on_tick() {
    const auto now = Clock::now();
    std::vector<DnsQuestion> questions;
    for (BrowseState& browse : browses) {
        // With an interval that starts at one second and doubles after each question, PTR
        // questions go out at about 0, 1, 3, 7 and 15 seconds, until the gap reaches the 60-minute
        // cap.
        if (now >= browse.next_ptr) {
            questions.push_back({browse.type, dns_type::ptr});
            browse.next_ptr = now + browse.ptr_interval;
            browse.ptr_interval =
                std::min<Clock::duration>(browse.ptr_interval * 2, max_ptr_interval);
        }
        for (auto& [key, instance] : browse.instances) {
            // SRV and TXT are asked for only while missing, and each at most once a second per
            // instance.
            if (!instance.srv && now >= instance.asked_srv + resolve_interval) {
                questions.push_back({instance.name, dns_type::srv});
                instance.asked_srv = now;
            }
            if (!instance.txt && now >= instance.asked_txt + resolve_interval) {
                questions.push_back({instance.name, dns_type::txt});
                instance.asked_txt = now;
            }
            // Addresses can be asked for only once the SRV has named the host. A later SRV naming
            // another host makes this true again, because the host table has no entry for it yet.
            if (instance.srv && !hosts.contains(instance.srv->target) &&
                now >= instance.asked_address + resolve_interval) {
                questions.push_back({instance.srv->target, dns_type::a});
                questions.push_back({instance.srv->target, dns_type::aaaa});
                instance.asked_address = now;
            }
        }
    }
    send_query(questions);
    tick.expires_after(tick_interval);
    // A cancelled wait arrives with an error and does not call on_tick, which ends this chain of
    // ticks.
    tick.async_wait([this](boost::system::error_code ec) {
        if (!ec) {
            on_tick();
        }
    });
}

void MdnsQuerier::Impl::handle(const DnsMessage& message) {
    // Instances first, then their SRV and TXT, then the addresses of their hosts, so that the
    // order of records inside a packet does not matter.
    learn_instances(message.records);
    learn_service_records(message.records);
    learn_addresses(message.records);
    // Called once after all three steps, so a packet that brings SRV, TXT and addresses together
    // produces one report per service and not several partial ones.
    report();
}

// A TTL of 0 is a goodbye; each step ignores such records.
void MdnsQuerier::Impl::learn_instances(const std::vector<DnsRecord>& records) {
    for (const DnsRecord& record : records) {
        const auto* ptr = std::get_if<DnsPtr>(&record.data);
        if (ptr == nullptr || record.ttl == 0) {
            continue;
        }
        const DnsName owner = folded_dns_name(record.name);
        for (BrowseState& browse : browses) {
            if (owner != browse.type_key) {
                continue;
            }
            DnsName key = folded_dns_name(ptr->target);
            // A repeated PTR must not replace the entry, which would lose its SRV, TXT and report
            // state. Once a browse is full, new instances are ignored while known ones still get
            // updates.
            if (!browse.instances.contains(key) && browse.instances.size() < mdns_max_instances) {
                Instance instance;
                instance.name = ptr->target;
                browse.instances.emplace(std::move(key), std::move(instance));
            }
        }
    }
}

void MdnsQuerier::Impl::learn_service_records(const std::vector<DnsRecord>& records) {
    for (const DnsRecord& record : records) {
        if (record.ttl == 0 || (!std::holds_alternative<DnsSrv>(record.data) &&
                                !std::holds_alternative<DnsTxt>(record.data))) {
            continue;
        }
        const DnsName owner = folded_dns_name(record.name);
        for (BrowseState& browse : browses) {
            // Records are taken only for instances a PTR has already introduced; the order of
            // steps in handle() makes that work when all arrive in one packet.
            const auto found = browse.instances.find(owner);
            if (found == browse.instances.end()) {
                continue;
            }
            if (const auto* srv = std::get_if<DnsSrv>(&record.data)) {
                // The newest SRV replaces the earlier one, so a changed port or host reaches the
                // caller through the next report.
                found->second.srv = Srv{srv->port, folded_dns_name(srv->target)};
            } else {
                std::vector<TxtEntry> entries;
                for (const std::string& string : std::get<DnsTxt>(record.data).strings) {
                    if (auto entry = txt_entry(string)) {
                        entries.push_back(std::move(*entry));
                    }
                }
                // Set even when no string had a usable key: an empty list still counts as TXT
                // received and lets the service be reported.
                found->second.txt = std::move(entries);
            }
        }
    }
}

// Only the hosts that a known instance's SRV names are kept, so records of strangers cost
// nothing.
void MdnsQuerier::Impl::learn_addresses(const std::vector<DnsRecord>& records) {
    // Collected afresh for each message, after the SRV step, so hosts named in this same packet
    // are already included.
    std::set<DnsName> targets;
    for (const BrowseState& browse : browses) {
        for (const auto& [key, instance] : browse.instances) {
            if (instance.srv) {
                targets.insert(instance.srv->target);
            }
        }
    }
    std::set<DnsName> flushed;
    for (const DnsRecord& record : records) {
        std::optional<ip::address> address;
        if (const auto* a = std::get_if<DnsA>(&record.data)) {
            address = ip::address_v4(a->address);
        } else if (const auto* aaaa = std::get_if<DnsAaaa>(&record.data)) {
            address = ip::address_v6(aaaa->address);
        }
        if (!address || record.ttl == 0) {
            continue;
        }
        DnsName owner = folded_dns_name(record.name);
        if (!targets.contains(owner)) {
            continue;
        }
        auto& known = hosts[owner];
        // A cache-flush record says this packet holds the host's whole set.
        if (record.cache_flush && flushed.insert(owner).second) {
            known.clear();
        }
        // Repeated addresses are skipped, and so are new ones once the host has its maximum.
        if (std::find(known.begin(), known.end(), *address) == known.end() &&
            known.size() < mdns_max_host_addresses) {
            known.push_back(*address);
        }
    }
    // Removes hosts that no SRV names any more, so the table cannot outgrow the known instances.
    std::erase_if(hosts, [&](const auto& host) { return !targets.contains(host.first); });
}

void MdnsQuerier::Impl::report() {
    for (BrowseState& browse : browses) {
        for (auto& [key, instance] : browse.instances) {
            // A service is complete when it has its SRV, its TXT and at least one address; until
            // then on_tick keeps asking for what is missing.
            if (!instance.srv || !instance.txt) {
                continue;
            }
            const auto host = hosts.find(instance.srv->target);
            if (host == hosts.end() || host->second.empty()) {
                continue;
            }
            ResolvedService service{dns_name_text(instance.name), instance.srv->port, host->second,
                                    *instance.txt};
            // An empty optional differs from every value, so the first complete resolution is
            // pushed; after that only a change is. The copy is stored before the original is moved
            // away.
            if (instance.reported != service) {
                instance.reported = service;
                browse.queue->push(std::move(service));
            }
        }
    }
}

void MdnsQuerier::Impl::add_browse(std::shared_ptr<MdnsBrowse::Queue> queue, DnsName type) {
    BrowseState browse;
    browse.queue = std::move(queue);
    // Folded before the move in the next line, which leaves type without its labels.
    browse.type_key = folded_dns_name(type);
    browse.type = std::move(type);
    browses.push_back(std::move(browse));
    // The first PTR question goes out at once; later ones follow the back-off.
    tick.cancel();
    // This call also starts the timer for the first browse, since start_mdns_querier arms no tick.
    // on_tick arms the next wait itself.
    on_tick();
}

void MdnsQuerier::Impl::remove_browse(const std::shared_ptr<MdnsBrowse::Queue>& queue) {
    // The queue pointer identifies the browse, so two browses of the same service type are kept
    // apart. The instances learned for it go with it.
    std::erase_if(browses, [&](const BrowseState& browse) { return browse.queue == queue; });
}

// Runs on the querier's thread, because the socket and the timer must not be used from two threads
// at once.
void MdnsQuerier::Impl::stop_now() {
    boost::system::error_code ec;
    socket.close(ec);
    tick.cancel();
    work.reset();
    // Makes run() return without working off what is still queued; handlers posted later are
    // destroyed with the io_context without being run.
    io.stop();
}

MdnsBrowse::MdnsBrowse(std::shared_ptr<MdnsQuerier> querier, std::shared_ptr<Queue> queue)
    : querier_(std::move(querier)), queue_(std::move(queue)) {}

// The browse leaves the registry here, under the lock, while its protocol state is removed later
// on the querier's thread. The handler copies the queue pointer because this object is gone by
// then. If this browse holds the last handle of the querier, releasing it joins the thread, so
// destruction can block.
MdnsBrowse::~MdnsBrowse() {
    MdnsQuerier::Impl& impl = querier_->impl();
    {
        std::lock_guard lock(impl.registry_mutex);
        std::erase(impl.queues, queue_);
    }
    asio::post(impl.io, [&impl, queue = queue_] { impl.remove_browse(queue); });
}

std::optional<ResolvedService> MdnsBrowse::next(Clock::time_point deadline) {
    std::unique_lock lock(queue_->mutex);
    // The condition guards against spurious wake-ups. A service already pending is returned even
    // when the deadline has passed or the queue is closed.
    queue_->ready.wait_until(lock, deadline,
                             [&] { return !queue_->pending.empty() || queue_->closed; });
    if (queue_->pending.empty()) {
        return std::nullopt;
    }
    ResolvedService service = std::move(queue_->pending.front());
    queue_->pending.pop_front();
    return service;
}

MdnsQuerier::MdnsQuerier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The posted handlers hold a plain pointer to impl_, so the thread must have ended before it is
// freed. This must not run on the querier's own thread, which would then join itself; its handlers
// hold no shared handle for that reason.
MdnsQuerier::~MdnsQuerier() {
    shutdown();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

util::Result<std::unique_ptr<MdnsBrowse>> MdnsQuerier::browse(std::string_view service_type) {
    auto queue = std::make_shared<MdnsBrowse::Queue>();
    {
        // Checking stopped and registering the queue under one lock leaves no gap: either
        // shutdown() finds the queue and closes it, or the browse is refused. Otherwise a caller
        // could wait until its deadline on a queue nobody closes.
        std::lock_guard lock(impl_->registry_mutex);
        if (impl_->stopped) {
            return util::fail("mDNS browse: the querier was shut down");
        }
        impl_->queues.push_back(queue);
    }
    // The name is split on the caller's thread; only the finished labels are passed to the
    // querier's thread.
    asio::post(impl_->io, [impl = impl_.get(), queue, type = dns_name_from_text(service_type)] {
        impl->add_browse(queue, type);
    });
    // The browse takes a shared handle and so keeps the querier alive; shared_from_this needs the
    // querier to be owned by a shared_ptr, as start_mdns_querier arranges.
    return std::make_unique<MdnsBrowse>(shared_from_this(), std::move(queue));
}

void MdnsQuerier::shutdown() {
    std::vector<std::shared_ptr<MdnsBrowse::Queue>> queues;
    {
        std::lock_guard lock(impl_->registry_mutex);
        // A second call does nothing, which lets the destructor call this after an explicit
        // shutdown.
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
        // Taken out under the lock and closed after it, so the registry lock is not held while the
        // queue mutexes are taken.
        queues.swap(impl_->queues);
    }
    for (const auto& queue : queues) {
        queue->close();
    }
    // Posted, not awaited: the loop may still be running when this returns, and only the
    // destructor waits for the thread.
    asio::post(impl_->io, [impl = impl_.get()] { impl->stop_now(); });
}

unsigned short MdnsQuerier::local_port() const {
    return impl_->port;
}

util::Result<std::shared_ptr<MdnsQuerier>> start_mdns_querier() {
    auto impl = std::make_unique<MdnsQuerier::Impl>();
    boost::system::error_code ec;
    udp::socket& socket = impl->socket;
    // Port 5353 is shared with any responder that allows it (avahi-daemon does).
    socket.open(udp::v4(), ec);
    if (!ec) {
        socket.set_option(udp::socket::reuse_address(true), ec);
    }
    if (!ec) {
        socket.bind(udp::endpoint(ip::address_v4::any(), mdns_port), ec);
    }
    // Noted now, because ec is overwritten by the calls below; joining the group further down
    // depends on it.
    const bool shared_port = !ec;
    if (!shared_port) {
        // Held exclusively: ask from an ephemeral port; responders answer such queries by
        // unicast to it.
        socket.close(ec);
        socket.open(udp::v4(), ec);
        if (!ec) {
            // Port 0 lets the system pick a free port, which local_port() then reports.
            socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
        }
        if (ec) {
            return util::fail("bind mDNS socket: " + ec.message());
        }
    }
    // Each datagram's arrival interface, for the check of its source.
    const int on = 1;
    // A failure here is final: without this option read_waiting would find no interface and drop
    // every datagram.
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return util::fail_errno("mDNS socket", errno);
    }
    impl->port = socket.local_endpoint(ec).port();
    // mDNS packets are sent with an IP TTL of 255. A failure to set it is ignored and the querier
    // still starts.
    socket.set_option(ip::multicast::hops(255), ec);
    socket.set_option(ip::unicast::hops(255), ec);
    // Both lists are taken once at the start; an interface that comes up later is used only by a
    // querier started after it.
    impl->interfaces = platform::multicast_ipv4_interfaces();
    impl->subnets = platform::ipv4_subnets();
    // Group traffic goes to port 5353, so joining is of use only when that port is bound. An
    // interface that cannot join does not stop the others.
    if (shared_port) {
        for (const ip::address_v4& interface : impl->interfaces) {
            socket.set_option(ip::multicast::join_group(mdns_group, interface), ec);
        }
    }
    MdnsQuerier::Impl* raw = impl.get();
    // The first wait is armed before the thread exists, so it needs no lock; its handler cannot
    // run until io.run() does.
    raw->receive();
    try {
        raw->thread = std::thread([raw] { raw->io.run(); });
    } catch (const std::system_error& e) {
        // No thread was started in this case, so impl can be freed on return without a join.
        return util::fail(std::string("start mDNS thread: ") + e.what());
    }
    return std::make_shared<MdnsQuerier>(std::move(impl));
}

} // namespace movanith::discovery
