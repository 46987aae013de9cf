/*
 * Turns reporting and NAT datagrams into bytes and back. The encoders build a string ready for
 * sending; the decoders take raw received bytes, check marker, kind and lengths before using them,
 * and describe the first mismatch in the error text. Both directions must keep the same byte
 * layout, so a change to an encoder needs the matching change in its decoder. The address helpers
 * work on IPv4 addresses in network byte order, as NatDatagram holds them.
 */
#include "platform/matchmaking/game_datagrams.h"

#include <algorithm>
#include <arpa/inet.h>

namespace plat::mm {

namespace {

// Low byte first: 0x0102 is written as 02 01. Only the low 16 bits are kept, so callers must pass
// at most 65535.
void put16(std::string& out, std::size_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>(value >> shift & 0xFF);
}

std::uint32_t get32(const std::uint8_t* at)
{
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}

// Always returns false, so a decoder can set the error and leave in one statement.
bool refuse(std::string& error, std::string text)
{
    error = std::move(text);
    return false;
}

} // namespace

std::string encode_report(const ReportDatagram& datagram)
{
    std::string out = "\xFE\xFD";
    out += static_cast<char>(datagram.kind);
    // Holds the place of the field count, which is known only after the loop and is then written
    // to bytes 3 and 4.
    out += std::string(2, '\0');
    std::size_t count = 0;
    for (const std::string& field : datagram.fields) {
        const std::size_t size = std::min(field.size(), max_report_field_size);
        // The 2 is the field's length prefix. The first field that does not fit ends the list,
        // even if a later one would be short enough, so the fields sent are always an unbroken run
        // from the start.
        if (count == max_report_fields || out.size() + 2 + size > max_report_size)
            break;
        put16(out, size);
        out.append(field, 0, size);
        ++count;
    }
    out[3] = static_cast<char>(count & 0xFF);
    out[4] = static_cast<char>(count >> 8);
    return out;
}

// The kind and the fields are written while parsing, so after a false return the datagram may hold
// part of the input and must not be used.
bool decode_report(const std::uint8_t* bytes, std::size_t size, ReportDatagram& datagram, std::string& error)
{
    if (size < report_header_size)
        return refuse(error,
                      "reporting datagram of " + std::to_string(size) + " bytes is shorter than its header");
    if (bytes[0] != 0xFE || bytes[1] != 0xFD)
        return refuse(error, "reporting datagram does not begin with FE FD");
    if (size > max_report_size)
        return refuse(error, "reporting datagram of " + std::to_string(size) + " bytes is too long");
    if (bytes[2] < static_cast<std::uint8_t>(ReportKind::heartbeat) ||
        bytes[2] > static_cast<std::uint8_t>(ReportKind::error))
        return refuse(error, "reporting datagram of unknown kind " + std::to_string(bytes[2]) + " at byte 2");
    datagram.kind = static_cast<ReportKind>(bytes[2]);
    datagram.fields.clear();
    const std::size_t count = std::size_t(bytes[3]) | std::size_t(bytes[4]) << 8;
    if (count > max_report_fields)
        return refuse(error, "reporting datagram claims " + std::to_string(count) + " fields at byte 3");
    std::size_t at = report_header_size;
    for (std::size_t i = 0; i < count; ++i) {
        // at never exceeds size, so this unsigned subtraction cannot wrap.
        if (size - at < 2)
            return refuse(error, "field " + std::to_string(i) +
                                     " of the reporting datagram has no length at byte " +
                                     std::to_string(at));
        const std::size_t length = std::size_t(bytes[at]) | std::size_t(bytes[at + 1]) << 8;
        at += 2;
        // Comparing with the bytes left, after the length prefix was skipped, keeps the field
        // inside the buffer. A length of 8 with 5 bytes left is refused, and the message points
        // back to the prefix at at - 2.
        if (length > max_report_field_size || length > size - at)
            return refuse(error, "field " + std::to_string(i) + " of the reporting datagram claims " +
                                     std::to_string(length) + " bytes at byte " + std::to_string(at - 2));
        datagram.fields.emplace_back(reinterpret_cast<const char*>(bytes + at), length);
        at += length;
    }
    if (at != size)
        return refuse(error,
                      "reporting datagram has " + std::to_string(size - at) + " bytes after its fields");
    return true;
}

// The total length depends on the kind: 14 bytes for connect, 9 for failed and 8 for the rest.
// decode_nat insists on exactly these sizes.
std::string encode_nat(const NatDatagram& datagram)
{
    std::string out = "\xFD\xFC";
    out += static_cast<char>(datagram.kind);
    put32(out, datagram.cookie);
    out += static_cast<char>(datagram.side);
    if (datagram.kind == NatKind::connect) {
        // Converting to host order and writing the high byte first puts the address out in network
        // order on any machine. The port follows the same way: 6500 (0x1964) becomes 19 64.
        const std::uint32_t host_order = ntohl(datagram.address);
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(host_order >> shift & 0xFF);
        out += static_cast<char>(datagram.port >> 8);
        out += static_cast<char>(datagram.port & 0xFF);
    } else if (datagram.kind == NatKind::failed) {
        out += static_cast<char>(datagram.result);
    }
    return out;
}

bool decode_nat(const std::uint8_t* bytes, std::size_t size, NatDatagram& datagram, std::string& error)
{
    if (size < nat_header_size)
        return refuse(error, "NAT datagram of " + std::to_string(size) + " bytes is shorter than its header");
    if (bytes[0] != 0xFD || bytes[1] != 0xFC)
        return refuse(error, "NAT datagram does not begin with FD FC");
    if (bytes[2] < static_cast<std::uint8_t>(NatKind::init) ||
        bytes[2] > static_cast<std::uint8_t>(NatKind::failed))
        return refuse(error, "NAT datagram of unknown kind " + std::to_string(bytes[2]) + " at byte 2");
    if (bytes[7] > 1)
        return refuse(error, "NAT datagram names side " + std::to_string(bytes[7]) + " at byte 7");
    // Filled separately and copied out only at the end, so a refused datagram leaves the caller's
    // value unchanged.
    NatDatagram result;
    result.kind = static_cast<NatKind>(bytes[2]);
    result.cookie = get32(bytes + 3);
    result.side = bytes[7];
    std::size_t expected = nat_header_size;
    if (result.kind == NatKind::connect)
        expected += 6;
    else if (result.kind == NatKind::failed)
        expected += 1;
    // The size must match exactly. This also covers the reads below, which take 6 bytes or 1 byte
    // past the header without another check.
    if (size != expected)
        return refuse(error, "NAT datagram of kind " + std::to_string(bytes[2]) + " has " +
                                 std::to_string(size) + " bytes instead of " + std::to_string(expected));
    if (result.kind == NatKind::connect) {
        const std::uint8_t* at = bytes + nat_header_size;
        result.address = htonl(std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 |
                               std::uint32_t(at[2]) << 8 | std::uint32_t(at[3]));
        result.port = static_cast<std::uint16_t>(at[4] << 8 | at[5]);
    } else if (result.kind == NatKind::failed) {
        result.result = bytes[nat_header_size];
    }
    datagram = result;
    return true;
}

std::string dotted_address(std::uint32_t address)
{
    // In network byte order the first byte in memory is the first number, so no swap is needed.
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&address);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
           "." + std::to_string(octets[3]);
}

bool parse_dotted_address(const std::string& text, std::uint32_t& address)
{
    in_addr parsed{};
    if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

} // namespace plat::mm
