/*
 * Implements datagram endpoints on POSIX UDP sockets, along with address and host name lookups for
 * IPv4. An endpoint is opened non-blocking and unbound; send_to() and receive() then return at
 * once with a status, so a caller polls receive() until it reports would_block. Failing to open a
 * socket throws, bind() returns false with a text, and the lookups return an empty result.
 * interface_addresses() supplies the list that broadcast_addresses_of() turns into targets for a
 * broadcast.
 */
#include "platform/net/datagram_endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

// The octets are already in network order and are copied as they are; only the port needs its
// bytes swapped.
sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr.s_addr, endpoint.octets.data(), 4);
    return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address)
{
    Ipv4Endpoint endpoint;
    std::memcpy(endpoint.octets.data(), &address.sin_addr.s_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

// The bytes each socket asks the host to hold for datagrams not yet read.
constexpr int receive_buffer_bytes = 4 << 20;

// EINTR is left out because send_to() and receive() repeat an interrupted call themselves.
bool would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Owns one socket from construction to destruction. Copying is disabled because two owners would
// close the same descriptor twice.
class PosixUdpEndpoint final : public DatagramEndpoint
{
  public:
    PosixUdpEndpoint()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (socket_ < 0)
            throw std::runtime_error(std::string("cannot create a UDP socket: ") + std::strerror(errno));
        const int flags = ::fcntl(socket_, F_GETFL, 0);
        if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0) {
            // close() may overwrite errno, so the reason is saved first. The socket is closed by
            // hand because the destructor does not run when a constructor throws.
            const int code = errno;
            ::close(socket_);
            throw std::runtime_error(std::string("cannot make a UDP socket non-blocking: ") +
                                     std::strerror(code));
        }
        // A session sends all it has pending in one round and takes what
        // arrived once a frame: the host's default buffer (a hundred or so
        // full datagrams) would lose most of a peer's larger round before it
        // is read, and every datagram lost there costs a resend. The host
        // may grant less than asked; that is not an error.
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    }
    ~PosixUdpEndpoint() override { ::close(socket_); }
    PosixUdpEndpoint(const PosixUdpEndpoint&) = delete;
    PosixUdpEndpoint& operator=(const PosixUdpEndpoint&) = delete;

    // Address reuse has to be set before the address is claimed. Broadcasting is also enabled here
    // and not in the constructor, so an endpoint that sends to a broadcast address has to be bound
    // first, if only to port 0. error is written only on failure.
    bool bind(const Ipv4Endpoint& local, std::string& error) override
    {
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        const sockaddr_in address = to_sockaddr(local);
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        error = std::strerror(errno);
        return false;
    }

    DatagramResult send_to(const Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        const sockaddr_in address = to_sockaddr(to);
        DatagramResult result;
        // Loops only while a signal interrupts the call. A full send buffer ends it with
        // would_block, and the datagram is then not queued, so the caller has to send it again.
        for (;;) {
            const ssize_t sent = ::sendto(socket_, bytes, size, MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (sent >= 0) {
                result.status = DatagramStatus::done;
                result.size = static_cast<std::size_t>(sent);
                return result;
            }
            if (errno != EINTR)
                break;
        }
        result.error_code = errno;
        result.status = would_block(result.error_code) ? DatagramStatus::would_block : DatagramStatus::failed;
        return result;
    }

    // Takes one datagram per call. recvmsg() is used because its msg_flags tell whether the
    // datagram was cut: 1500 bytes arriving for a capacity of 1200 give status truncated and size
    // 1200, and the remaining 300 are lost.
    DatagramResult receive(void* buffer, std::size_t capacity) override
    {
        sockaddr_in from{};
        iovec part{buffer, capacity};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        DatagramResult result;
        for (;;) {
            const ssize_t got = ::recvmsg(socket_, &message, 0);
            // An empty datagram is valid in UDP, so 0 means a datagram of size 0 and not the end
            // of a stream.
            if (got >= 0) {
                // The sender is filled in only when the system wrote a complete IPv4 address;
                // otherwise has_sender is false and sender must not be used.
                result.has_sender = message.msg_namelen >= sizeof(sockaddr_in) && from.sin_family == AF_INET;
                if (result.has_sender)
                    result.sender = from_sockaddr(from);
                result.size = static_cast<std::size_t>(got);
                result.status =
                    (message.msg_flags & MSG_TRUNC) != 0 ? DatagramStatus::truncated : DatagramStatus::done;
                return result;
            }
            if (errno != EINTR)
                break;
        }
        result.error_code = errno;
        result.status = would_block(result.error_code) ? DatagramStatus::would_block : DatagramStatus::failed;
        return result;
    }

  private:
    int socket_ = -1;
};

} // namespace

// Throws std::runtime_error when the socket cannot be created or made non-blocking, so the
// returned pointer is never null.
std::unique_ptr<DatagramEndpoint> open_udp_endpoint()
{
    return std::make_unique<PosixUdpEndpoint>();
}

// Lists IPv4 addresses with their masks, loopback included. An interface with several addresses
// appears once for each, and a failed query looks the same as having no interfaces.
std::vector<InterfaceAddress> interface_addresses()
{
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address do occur, for example for interfaces that are not configured,
        // so the pointers are tested before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress item;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        std::memcpy(item.address.data(), &address->sin_addr.s_addr, 4);
        std::memcpy(item.mask.data(), &mask->sin_addr.s_addr, 4);
        found.push_back(item);
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<std::array<std::uint8_t, 4>>
broadcast_addresses_of(const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<std::array<std::uint8_t, 4>> broadcast;
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    for (const InterfaceAddress& item : interfaces) {
        if (item.address == loopback)
            continue;
        std::array<std::uint8_t, 4> address{};
        for (int i = 0; i < 4; ++i)
            address[i] = static_cast<std::uint8_t>(item.address[i] | ~item.mask[i]);
        broadcast.push_back(address);
    }
    // With no usable interface known, the limited broadcast address stands in, so the result is
    // never empty.
    if (broadcast.empty())
        broadcast.push_back({255, 255, 255, 255});
    return broadcast;
}

// Returns the first IPv4 address found. The lookup may ask a name server and blocks until it has
// answered or timed out.
std::optional<std::array<std::uint8_t, 4>> resolve_ipv4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo() from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return std::nullopt;
    std::optional<std::array<std::uint8_t, 4>> found;
    for (const addrinfo* entry = list; entry != nullptr && !found; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
            continue;
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr, 4);
        found = octets;
    }
    ::freeaddrinfo(list);
    return found;
}

// Blocks like resolve_ipv4(). NI_NAMEREQD turns a missing name into a failure, so the caller gets
// an empty string and not the address written as digits.
std::string reverse_lookup_ipv4(const std::array<std::uint8_t, 4>& octets)
{
    const sockaddr_in address = to_sockaddr(Ipv4Endpoint{octets, 0});
    char name[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name, nullptr,
                      0, NI_NAMEREQD) != 0)
        return {};
    return name;
}

std::string local_host_name()
{
    char name[256] = {};
    // The last byte is held back and stays zero, because gethostname() need not terminate a name
    // that it had to cut.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace plat
