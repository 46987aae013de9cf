/*
 * Keeps one datagram endpoint and moves data through two queues. send() copies a payload into
 * send_queue_, flush_send_queue() hands queued datagrams to the host and retries or drops them,
 * and receive() copies arrivals into receive_queue_. Both host-facing steps return at once while
 * port_ is -1, so bind() has to succeed before anything moves, though send() already queues
 * earlier. The latency, loss and reordering settings are folded into simulating_, which decides
 * whether send() draws a loss and a delay and whether flushing respects due times.
 */
#include "platform/net/udp_socket.h"

#include "platform/system/clock.h"
#include "platform/system/crt_random.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tvx {
namespace {

// The IPv4 and UDP header bytes every datagram adds on the link.
constexpr std::uint32_t header_bytes = 28;
// A send the host keeps answering "would block" is given up at this attempt.
constexpr std::uint16_t send_attempts = 5;
// This many "would block" answers end one receive call.
constexpr int receive_would_block_limit = 5;

// A draw of the engine's rand scaled to 0..1 as the network play has it.
float random_unit()
{
    // The factor is about 1/32767, so a draw of 16384 gives about 0.5 and 32767 about 1.
    return static_cast<float>(plat::crt_rand()) * 3.051851e-5f;
}

} // namespace

PeerAddress PeerAddress::ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                              std::uint16_t port)
{
    PeerAddress address;
    // High byte first: port 8080 (0x1F90) is stored as 0x1F, 0x90. port() reads that back as 8080,
    // while port_field() reads it as 0x901F.
    address.bytes[2] = static_cast<std::uint8_t>(port >> 8);
    address.bytes[3] = static_cast<std::uint8_t>(port & 0xFF);
    address.bytes[4] = a;
    address.bytes[5] = b;
    address.bytes[6] = c;
    address.bytes[7] = d;
    return address;
}

PeerAddress PeerAddress::from_endpoint(const plat::Ipv4Endpoint& endpoint)
{
    return ipv4(endpoint.octets[0], endpoint.octets[1], endpoint.octets[2], endpoint.octets[3],
                endpoint.port);
}

plat::Ipv4Endpoint PeerAddress::endpoint() const
{
    return plat::Ipv4Endpoint{{bytes[4], bytes[5], bytes[6], bytes[7]}, port()};
}

PeerAddress loopback_address(int port)
{
    return PeerAddress::ipv4(127, 0, 0, 1, static_cast<std::uint16_t>(port));
}

PeerAddress placeholder_address(int n)
{
    PeerAddress address;
    // The added 1 keeps peer 0 from having a zero port field, which is_null_address() would match.
    // The low byte goes first, unlike in ipv4(), so for n = 4 port_field() gives 5 but port()
    // gives 1280.
    const auto field = static_cast<std::uint16_t>(n + 1);
    address.bytes[2] = static_cast<std::uint8_t>(field & 0xFF);
    address.bytes[3] = static_cast<std::uint8_t>(field >> 8);
    return address;
}

bool is_loopback_address(const PeerAddress& address)
{
    return address.bytes[4] == 127 && address.bytes[5] == 0 && address.bytes[6] == 0 && address.bytes[7] == 1;
}

bool is_broadcast_address(const PeerAddress& address)
{
    return address.bytes[7] == 255;
}

bool is_null_address(const PeerAddress& address)
{
    return address.port_field() == 0 && address.address_field() == 0;
}

bool is_placeholder_address(const PeerAddress& address)
{
    return address.port_field() != 0 && address.address_field() == 0;
}

UDPSocket::UDPSocket(EndpointFactory open_endpoint, Clock clock)
    : open_endpoint_(std::move(open_endpoint)), clock_(std::move(clock)),
      start_seconds_(plat::clock_seconds())
{
    try {
        // A factory that is empty, returns null or throws a std::exception ends in the same
        // runtime_error below, so a constructed socket starts with an endpoint.
        endpoint_ = open_endpoint_ ? open_endpoint_() : nullptr;
    } catch (const std::exception&) {
        endpoint_.reset();
    }
    if (!endpoint_)
        throw std::runtime_error("[UDPSocket] Failed initializing WSA.");
}

UDPSocket::~UDPSocket() = default;

void UDPSocket::set_clock(Clock clock)
{
    // Due times already in the send queue were measured on the previous clock and are not
    // converted.
    clock_ = std::move(clock);
}

float UDPSocket::now() const
{
    if (clock_)
        return clock_();
    // The subtraction is done in double and narrowed afterwards, so a large clock reading does not
    // cost the small difference its precision.
    return static_cast<float>(plat::clock_seconds() - start_seconds_);
}

void UDPSocket::bind(int port)
{
    if (port == port_)
        return;
    // A bound UDP socket cannot be bound a second time, so changing the port needs a fresh one.
    if (port_ != -1)
        unbind();
    bind_error_.clear();
    // Tested before the cast to 16 bits, which would turn 70000 into 4464.
    if (port < 0 || port > 65535) {
        bind_error_ = "port " + std::to_string(port) + " is not between 0 and 65535";
        return;
    }
    std::string error;
    if (!endpoint_->bind(plat::Ipv4Endpoint{bind_address_, static_cast<std::uint16_t>(port)}, error)) {
        // The host would otherwise pick a port of its own at the first send,
        // and peers would answer to a port nobody chose.
        char address[32];
        std::snprintf(address, sizeof address, "%d.%d.%d.%d:%d", bind_address_[0], bind_address_[1],
                      bind_address_[2], bind_address_[3], port);
        bind_error_ = std::string("cannot bind ") + address + ": " + error;
        unbind();
        return;
    }
    port_ = port;
}

void UDPSocket::unbind()
{
    // The old socket closes first so that its port is free for the new one.
    endpoint_.reset();
    try {
        endpoint_ = open_endpoint_();
    } catch (const std::exception&) {
        endpoint_.reset();
    }
    if (!endpoint_)
        throw std::runtime_error("[UDPSocket] Failed initializing WSA.");
    port_ = -1;
}

void UDPSocket::recompute_simulating()
{
    // Once every setting is back at zero the flag clears, and datagrams still held for their due
    // time leave at the next flush.
    simulating_ = loss_ != 0.0f || minimum_latency_ != 0.0f || maximum_latency_ != 0.0f || reordering_;
}

void UDPSocket::set_latency(float minimum_ms, float maximum_ms)
{
    minimum_latency_ = minimum_ms * 0.001f;
    maximum_latency_ = maximum_ms * 0.001f;
    recompute_simulating();
}

void UDPSocket::set_packet_loss(float percent)
{
    loss_ = percent * 0.01f;
    recompute_simulating();
}

void UDPSocket::set_out_of_order(bool reordering)
{
    reordering_ = reordering;
    recompute_simulating();
}

void UDPSocket::send(const PeerAddress& address, const void* bytes, std::uint32_t size)
{
    if (size == 0)
        return;
    // A forced loss comes before the copy, the random draws and the byte count, so it disturbs
    // none of them.
    if (drops_pending_ > 0) {
        --drops_pending_;
        return;
    }
    auto datagram = std::make_unique<Datagram>();
    datagram->address = address;
    datagram->size = size;
    datagram->bytes.resize(std::size_t(size) + 1, 0);
    std::memcpy(datagram->bytes.data(), bytes, size);
    if (!simulating_) {
        send_queue_.push_back(std::move(datagram));
        bytes_queued_ += size + header_bytes;
        return;
    }
    // Both numbers are drawn before the loss test, so a lost datagram uses up as much of the
    // shared random sequence as a kept one.
    const float r1 = random_unit();
    const float r2 = random_unit();
    if (r1 < loss_)
        return;
    // Blends linearly between the two latencies: with 0.05 s, 0.15 s and r2 = 0.25 the delay is
    // 0.075 s.
    datagram->due_time = now() + ((1.0f - r2) * minimum_latency_ + r2 * maximum_latency_);
    if (!reordering_) {
        send_queue_.push_back(std::move(datagram));
    } else {
        // Inserts before the first datagram due later, so the new one goes behind those with an
        // equal time. With 1.0 and 1.2 queued, a datagram due at 1.1 lands between them.
        const float due = datagram->due_time;
        auto later =
            std::find_if(send_queue_.begin(), send_queue_.end(),
                         [due](const std::unique_ptr<Datagram>& queued) { return queued->due_time > due; });
        send_queue_.insert(later, std::move(datagram));
    }
    bytes_queued_ += size + header_bytes;
}

void UDPSocket::update()
{
    flush_send_queue();
    receive();
}

void UDPSocket::note_error_address(const PeerAddress& address)
{
    if (std::find(error_addresses_.begin(), error_addresses_.end(), address) == error_addresses_.end())
        error_addresses_.push_back(address);
}

void UDPSocket::flush_send_queue()
{
    if (port_ == -1)
        return;
    // Over the cap, datagrams the host has already put off three times go first, then the oldest.
    // With 9605 queued and two of the former, three more are popped from the front.
    if (send_queue_.size() > send_queue_cap) {
        for (auto it = send_queue_.begin(); it != send_queue_.end() && send_queue_.size() > send_queue_cap;) {
            if ((*it)->attempts >= 3)
                it = send_queue_.erase(it);
            else
                ++it;
        }
        while (send_queue_.size() > send_queue_cap)
            send_queue_.pop_front();
    }
    // One reading serves the whole pass, and the clock is left alone when no due time will be
    // compared.
    const float time = simulating_ ? now() : 0.0f;
    for (auto it = send_queue_.begin(); it != send_queue_.end();) {
        Datagram& datagram = **it;
        // A datagram not yet due keeps its place, and those behind it are still tried.
        if (simulating_ && time < datagram.due_time) {
            ++it;
            continue;
        }
        // Placeholder peers have no real endpoint, so their datagrams are discarded without
        // reaching the host.
        if (is_placeholder_address(datagram.address)) {
            it = send_queue_.erase(it);
            continue;
        }
        const plat::DatagramResult result =
            endpoint_->send_to(datagram.address.endpoint(), datagram.bytes.data(), datagram.size);
        if (result.status == plat::DatagramStatus::done) {
            it = send_queue_.erase(it);
        } else if (result.status == plat::DatagramStatus::would_block) {
            // One attempt is made per flush, so a datagram is dropped at the fifth flush that
            // finds the host blocked.
            ++datagram.attempts;
            if (datagram.attempts >= send_attempts)
                it = send_queue_.erase(it);
            else
                ++it;
        } else {
            note_error_address(datagram.address);
            it = send_queue_.erase(it);
        }
    }
}

void UDPSocket::receive()
{
    if (port_ == -1)
        return;
    // Shared by every UDPSocket in the process, so receive() must not run on two threads at once.
    // Payloads are copied out before the next read overwrites them.
    static std::uint8_t buffer[receive_buffer_size];
    // Counts over the whole call; a datagram arriving in between does not reset it.
    int would_block = 0;
    for (int taken = 0; taken < receive_limit;) {
        const plat::DatagramResult result = endpoint_->receive(buffer, sizeof buffer);
        if (result.status == plat::DatagramStatus::done && result.size > 0) {
            auto datagram = std::make_unique<Datagram>();
            // Without a known sender the address keeps its default, which is_null_address()
            // recognises.
            if (result.has_sender)
                datagram->address = PeerAddress::from_endpoint(result.sender);
            datagram->size = static_cast<std::uint32_t>(result.size);
            datagram->bytes.assign(buffer, buffer + result.size);
            datagram->bytes.push_back(0);
            receive_queue_.push_back(std::move(datagram));
            ++taken;
            continue;
        }
        if (result.status == plat::DatagramStatus::truncated) {
            // Longer than any datagram of a session: its bytes are gone, and
            // its sender (which anyone can forge) is not held against a peer.
            ++taken;
            continue;
        }
        if (result.status == plat::DatagramStatus::failed) {
            if (result.has_sender)
                note_error_address(PeerAddress::from_endpoint(result.sender));
            return;
        }
        // Nothing waiting, or an empty datagram.
        if (++would_block >= receive_would_block_limit)
            return;
    }
}

void UDPSocket::broadcast_addresses(int port, std::vector<PeerAddress>& list)
{
    static const std::vector<std::array<std::uint8_t, 4>> cached =
        plat::broadcast_addresses_of(plat::interface_addresses());
    for (const auto& octets : cached)
        list.push_back(
            PeerAddress::ipv4(octets[0], octets[1], octets[2], octets[3], static_cast<std::uint16_t>(port)));
}

std::string UDPSocket::address_to_string(const PeerAddress& address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%i.%i.%i.%i:%i", address.bytes[4], address.bytes[5], address.bytes[6],
                  address.bytes[7], address.port());
    return text;
}

PeerAddress UDPSocket::resolve(const std::string& host, int port)
{
    const auto octets = plat::resolve_ipv4(host);
    if (!octets)
        return PeerAddress{};
    return PeerAddress::ipv4((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3],
                             static_cast<std::uint16_t>(port));
}

std::string UDPSocket::host_name(const PeerAddress& address)
{
    // Keyed by the octets without the port, so peers on one host share an entry. An empty name is
    // stored too, so a failed look-up is not repeated.
    static std::map<std::uint32_t, std::string> known;
    const auto found = known.find(address.address_field());
    if (found != known.end())
        return found->second;
    std::string name =
        plat::reverse_lookup_ipv4({address.bytes[4], address.bytes[5], address.bytes[6], address.bytes[7]});
    known.emplace(address.address_field(), name);
    return name;
}

} // namespace tvx
