// The datagrams that the matchmaking service and other players send to a
// game's own UDP socket, and that the game sends from it.
//
// Reporting datagrams begin with FE FD, then one byte of kind, a 16-bit
// little-endian field count and each field as a 16-bit little-endian length and its bytes.
// NAT negotiation datagrams begin with FD FC, then one byte of kind, the
// 32-bit little-endian cookie and one byte naming the side (0 joining, 1
// hosting); a "connect" adds the partner's IPv4 address and port (network
// byte order) and a "failed" one byte of result. Decoders check every length
// against what arrived and refuse a datagram shorter than its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::mm {

enum class ReportKind : std::uint8_t
{
    heartbeat = 1,      // host to service: full key names and values, in pairs
    stopped = 2,        // host to service: the game left the list
    public_address = 3, // service to host: dotted IPv4, port
    nat_request = 4,    // service to host: a joining player's cookie (decimal)
    error = 5,          // service to host: code, message
};

struct ReportDatagram
{
    ReportKind kind = ReportKind::heartbeat;
    std::vector<std::string> fields;
};

inline constexpr std::size_t report_header_size = 5;
inline constexpr std::size_t max_report_fields = 1024;
inline constexpr std::size_t max_report_field_size = 1024;
inline constexpr std::size_t max_report_size = 16 * 1024;

// Fields past the limits are cut or left out so that the result always
// decodes; the whole datagram stays within max_report_size.
std::string encode_report(const ReportDatagram& datagram);
// False, with what was wrong and at which byte in `error`, for anything but
// a well-formed reporting datagram.
bool decode_report(const std::uint8_t* bytes, std::size_t size, ReportDatagram& datagram, std::string& error);

enum class NatKind : std::uint8_t
{
    init = 1,     // peer to service
    init_ack = 2, // service to peer
    connect = 3,  // service to peer: the partner's address
    ping = 4,     // peer to peer
    failed = 5,   // service to peer: the result code
};

struct NatDatagram
{
    NatKind kind = NatKind::init;
    std::uint32_t cookie = 0;
    std::uint8_t side = 0;
    std::uint32_t address = 0; // network byte order (connect)
    std::uint16_t port = 0;    // host byte order (connect)
    std::uint8_t result = 0;   // failed
};

inline constexpr std::size_t nat_header_size = 8;

std::string encode_nat(const NatDatagram& datagram);
bool decode_nat(const std::uint8_t* bytes, std::size_t size, NatDatagram& datagram, std::string& error);

// "a.b.c.d" of an IPv4 address in network byte order, and back (false for
// anything but four decimal numbers of 0 to 255).
std::string dotted_address(std::uint32_t address);
bool parse_dotted_address(const std::string& text, std::uint32_t& address);

} // namespace plat::mm
