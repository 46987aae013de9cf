// The one IPv4 UDP endpoint of a network session.
//
// UDPSocket never blocks: send() queues a private copy of a datagram, and
// update() hands due datagrams to the host and takes whatever the host has
// waiting into the receive queue, which the session drains. It can play a bad
// network (latency range, loss, reordering), remembers the addresses whose
// sends failed so that the session can drop those peers, and counts the bytes
// it queued (payload plus the 28 bytes of IPv4 and UDP headers) for the
// session's bandwidth budget.
//
// Time is the session's clock, in seconds; it only matters while a bad
// network is played. The pseudo-random draws of that play are the engine's
// plat::crt_rand sequence.
#pragma once

#include "platform/net/datagram_endpoint.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

// An IPv4 socket address as the network code stores it: 16 bytes holding the
// address family (2, little-endian), the port in network byte order, the four
// octets and eight zero bytes. Equal when family, octets and port are equal.
// Ordered by family, then by the octets and then the port, each read as one
// little-endian number from the bytes as stored.
struct PeerAddress
{
    std::array<std::uint8_t, 16> bytes{2, 0};

    static PeerAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                            std::uint16_t port);
    static PeerAddress from_endpoint(const plat::Ipv4Endpoint& endpoint);
    plat::Ipv4Endpoint endpoint() const;

    std::uint16_t family() const { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }
    // The port in host byte order.
    std::uint16_t port() const { return static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]); }
    // The port field's two bytes read as stored (little-endian).
    std::uint16_t port_field() const { return static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8); }
    // The four octets read as stored (little-endian).
    std::uint32_t address_field() const
    {
        return std::uint32_t(bytes[4]) | std::uint32_t(bytes[5]) << 8 | std::uint32_t(bytes[6]) << 16 |
               std::uint32_t(bytes[7]) << 24;
    }

    friend bool operator==(const PeerAddress& a, const PeerAddress& b)
    {
        return a.family() == b.family() && a.address_field() == b.address_field() &&
               a.port_field() == b.port_field();
    }
    friend bool operator<(const PeerAddress& a, const PeerAddress& b)
    {
        if (a.family() != b.family())
            return a.family() < b.family();
        if (a.address_field() != b.address_field())
            return a.address_field() < b.address_field();
        return a.port_field() < b.port_field();
    }
};

PeerAddress loopback_address(int port);
// A simulated peer with no real endpoint: address 0.0.0.0 and n + 1 stored
// in the port field as it is.
PeerAddress placeholder_address(int n);
bool is_loopback_address(const PeerAddress& address);
bool is_broadcast_address(const PeerAddress& address);
bool is_null_address(const PeerAddress& address);
bool is_placeholder_address(const PeerAddress& address);

// One queued datagram: a private copy of the payload, one byte longer than
// its size and ended with a zero byte.
struct Datagram
{
    PeerAddress address; // destination when sending, sender when received
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    float due_time = 0.0f;      // earliest time it may leave (bad-network play only)
    std::uint16_t attempts = 0; // sends the host answered "would block"
};

class UDPSocket
{
  public:
    using EndpointFactory = std::function<std::unique_ptr<plat::DatagramEndpoint>()>;
    using Clock = std::function<float()>;

    // The most datagrams one receive() takes; a flood waits for later frames.
    static constexpr int receive_limit = 1024;
    static constexpr std::size_t receive_buffer_size = 3000;
    static constexpr std::size_t send_queue_cap = 9600;

    // Throws std::runtime_error with "[UDPSocket] Failed initializing WSA."
    // when the host gives no socket. Without a clock, time counts from the
    // socket's creation on the host's monotonic clock.
    explicit UDPSocket(EndpointFactory open_endpoint = plat::open_udp_endpoint, Clock clock = {});
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    void set_clock(Clock clock);
    // The local address bind() binds to: 0.0.0.0 (every address) unless a
    // test runs several sessions on loopback addresses of their own.
    void set_bind_address(const std::array<std::uint8_t, 4>& octets) { bind_address_ = octets; }

    // Binds the port (nothing when it is already bound). When the host
    // refuses, the socket stays unbound (port -1) and bind_error() says why.
    void bind(int port);
    // Closes the socket and opens a fresh unbound one; the queues are kept.
    void unbind();
    int port() const { return port_; }
    const std::string& bind_error() const { return bind_error_; }

    void set_latency(float minimum_ms, float maximum_ms);
    void set_packet_loss(float percent);
    void set_out_of_order(bool reordering);
    // The next count datagrams handed to send() are lost: a loss a test
    // chooses, where the bad network's drawn loss cannot pick one datagram.
    void drop_next_sends(int count) { drops_pending_ = count > 0 ? count : 0; }
    int drops_pending() const { return drops_pending_; }
    bool simulating() const { return simulating_; }
    float loss() const { return loss_; }
    float minimum_latency() const { return minimum_latency_; }
    float maximum_latency() const { return maximum_latency_; }
    bool out_of_order() const { return reordering_; }

    // Queues a copy of size bytes for the address; the caller keeps its
    // buffer. An empty datagram is not queued.
    void send(const PeerAddress& address, const void* bytes, std::uint32_t size);
    void update();
    void flush_send_queue();
    void receive();

    std::deque<std::unique_ptr<Datagram>>& send_queue() { return send_queue_; }
    std::deque<std::unique_ptr<Datagram>>& receive_queue() { return receive_queue_; }
    // Addresses whose datagrams the host refused, each listed once; the
    // session takes them from the back and drops those peers.
    std::vector<PeerAddress>& error_addresses() { return error_addresses_; }
    std::uint32_t bytes_queued() const { return bytes_queued_; }
    void reset_bytes_queued() { bytes_queued_ = 0; }

    // Appends the host's broadcast addresses (read once per process) with
    // the port to the list.
    static void broadcast_addresses(int port, std::vector<PeerAddress>& list);
    // "a.b.c.d:port".
    static std::string address_to_string(const PeerAddress& address);
    // The host's first IPv4 address with the port; the null address when the
    // name does not resolve.
    static PeerAddress resolve(const std::string& host, int port);
    // The host name of the address, or "" when unknown (remembered per
    // address: the look-up blocks).
    static std::string host_name(const PeerAddress& address);

  private:
    float now() const;
    void recompute_simulating();
    void note_error_address(const PeerAddress& address);

    EndpointFactory open_endpoint_;
    std::unique_ptr<plat::DatagramEndpoint> endpoint_;
    Clock clock_;
    double start_seconds_ = 0.0;
    std::array<std::uint8_t, 4> bind_address_{0, 0, 0, 0};
    int port_ = -1;
    std::string bind_error_;
    std::deque<std::unique_ptr<Datagram>> send_queue_;
    std::deque<std::unique_ptr<Datagram>> receive_queue_;
    std::vector<PeerAddress> error_addresses_;
    bool simulating_ = false;
    float loss_ = 0.0f;
    float minimum_latency_ = 0.0f;
    float maximum_latency_ = 0.0f;
    bool reordering_ = false;
    int drops_pending_ = 0;
    std::uint32_t bytes_queued_ = 0;
};

} // namespace tvx
