// The framing of the messages that the matchmaking client and its service
// exchange over their TLS stream.
//
// A message is a 32-bit little-endian body length followed by the body: one
// byte of message kind, a 32-bit little-endian request id (0 for messages
// that answer no request) and a 16-bit little-endian field count, then each
// field as a 16-bit little-endian length and its bytes. Every limit below is
// checked before anything is allocated, so a peer cannot make the client
// hold more than one message of max_body_size bytes or read past what
// arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::mm {

struct ServiceMessage
{
    std::uint8_t kind = 0;
    std::uint32_t request = 0;
    std::vector<std::string> fields;
};

inline constexpr std::size_t max_body_size = 64 * 1024;
inline constexpr std::size_t max_field_count = 256;
inline constexpr std::size_t max_field_size = 1024;

// The whole frame of a message. Fields longer than max_field_size are cut to
// it and fields past max_field_count are left out, so an encoded message
// always decodes.
std::string encode_message(const ServiceMessage& message);

enum class DecodeStatus
{
    need_more, // no complete message yet
    message,   // one message was taken out of the stream
    bad,       // the stream broke a rule; error() says which and where
};

// Cuts messages out of a byte stream that arrives in pieces of any size.
// After a bad message the decoder stays bad: the stream cannot be trusted to
// be in step any more, so the connection has to be dropped.
class MessageDecoder
{
  public:
    void feed(const void* bytes, std::size_t size);
    DecodeStatus next(ServiceMessage& message);
    const std::string& error() const { return error_; }
    // Bytes received and not yet taken out as messages.
    std::size_t buffered() const { return buffer_.size() - consumed_; }

  private:
    DecodeStatus fail(std::string text);

    std::string buffer_;
    std::size_t consumed_ = 0;
    std::uint64_t stream_offset_ = 0; // offset of buffer_[consumed_] in the stream
    std::string error_;
};

} // namespace plat::mm
