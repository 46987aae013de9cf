// Non-blocking IPv4 datagram endpoints and the host's address services.
//
// plat::DatagramEndpoint is one UDP socket: it never blocks, allows broadcast,
// and tells apart "nothing waiting" (would block), a datagram that did not fit
// the caller's buffer (truncated, its bytes lost) and real errors.
// open_udp_endpoint() makes one on the host's POSIX sockets; tests hand the
// engine endpoints of their own. Addresses are given as four octets in the
// order they are written (127, 0, 0, 1) and a port in host byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

struct Ipv4Endpoint
{
    std::array<std::uint8_t, 4> octets{};
    std::uint16_t port = 0;
};

enum class DatagramStatus
{
    done,        // sent, or a datagram was received
    would_block, // nothing could be sent or nothing is waiting
    truncated,   // a datagram longer than the buffer arrived; its bytes are gone
    failed,      // any other error; error_code and error_text say which
};

struct DatagramResult
{
    DatagramStatus status = DatagramStatus::failed;
    std::size_t size = 0;    // bytes received (receive only)
    bool has_sender = false; // the sender below is known (receive only)
    Ipv4Endpoint sender;
    int error_code = 0; // the host's errno value when failed
};

class DatagramEndpoint
{
  public:
    virtual ~DatagramEndpoint() = default;
    // Binds to the address and port with address reuse and broadcast allowed.
    // Returns false and says why in error when the host refuses.
    virtual bool bind(const Ipv4Endpoint& local, std::string& error) = 0;
    virtual DatagramResult send_to(const Ipv4Endpoint& to, const void* bytes, std::size_t size) = 0;
    // Takes one waiting datagram into buffer.
    virtual DatagramResult receive(void* buffer, std::size_t capacity) = 0;
};

// A non-blocking UDP socket of the host; throws std::runtime_error when the
// host cannot make one.
std::unique_ptr<DatagramEndpoint> open_udp_endpoint();

// One IPv4 interface address with its net mask (octets as written).
struct InterfaceAddress
{
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 4> mask{};
};

// The IPv4 addresses of the host's interfaces; empty when they cannot be read.
std::vector<InterfaceAddress> interface_addresses();

// The broadcast address of each interface other than 127.0.0.1 (address OR
// NOT mask), in the order given; 255.255.255.255 alone when there is none.
std::vector<std::array<std::uint8_t, 4>>
broadcast_addresses_of(const std::vector<InterfaceAddress>& interfaces);

// The first IPv4 address of a host name, or nothing when it does not resolve.
std::optional<std::array<std::uint8_t, 4>> resolve_ipv4(const std::string& host);

// The official name of the host with that address, or "" when unknown.
std::string reverse_lookup_ipv4(const std::array<std::uint8_t, 4>& octets);

// This machine's host name, or "" when it cannot be read.
std::string local_host_name();

} // namespace plat
