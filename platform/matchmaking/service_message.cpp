/*
 * Turns messages into length-prefixed frames and cuts them back out of a byte stream.
 * encode_message() builds one frame; on the receiving side feed() appends raw bytes, and next() is
 * called until it stops returning a message, since one feed may complete several. The decoder
 * parses behind consumed_ and moves that mark only when a whole message has passed its checks. The
 * first broken rule sets error_, after which feed() ignores input and next() keeps returning bad.
 */
#include "platform/matchmaking/service_message.h"

#include <algorithm>

namespace plat::mm {

namespace {

void append_le(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the higher
// bytes. The caller must have checked that at + count lies inside the view.
std::uint32_t read_le(std::string_view bytes, std::size_t at, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

constexpr std::size_t header_size = 1 + 4 + 2;

} // namespace

std::string encode_message(const ServiceMessage& message)
{
    std::string body;
    body += static_cast<char>(message.kind);
    append_le(body, message.request, 4);
    const std::size_t count = std::min(message.fields.size(), max_field_count);
    std::size_t kept = 0;
    // Collected apart from the body because the field count goes in front of them and is known
    // only after the loop.
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view field = std::string_view(message.fields[i]).substr(0, max_field_size);
        // The first field that does not fit ends the loop, so the kept fields keep their
        // positions. Of fields of 1024 bytes, 63 fit: 7 + 63 * 1026 = 64645, while a 64th would
        // reach 65671, past 65536.
        if (header_size + fields.size() + 2 + field.size() > max_body_size)
            break;
        append_le(fields, static_cast<std::uint32_t>(field.size()), 2);
        fields += field;
        ++kept;
    }
    append_le(body, static_cast<std::uint32_t>(kept), 2);
    body += fields;
    std::string frame;
    append_le(frame, static_cast<std::uint32_t>(body.size()), 4);
    return frame + body;
}

void MessageDecoder::feed(const void* bytes, std::size_t size)
{
    if (!error_.empty() || size == 0)
        return;
    // Waiting until about half the buffer is consumed keeps the cost of moving the rest in
    // proportion to the bytes already taken out.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(static_cast<const char*>(bytes), size);
}

DecodeStatus MessageDecoder::fail(std::string text)
{
    error_ = std::move(text);
    buffer_.clear();
    consumed_ = 0;
    return DecodeStatus::bad;
}

DecodeStatus MessageDecoder::next(ServiceMessage& message)
{
    if (!error_.empty())
        return DecodeStatus::bad;
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    if (pending.size() < 4)
        return DecodeStatus::need_more;
    const std::string at = "message at stream offset " + std::to_string(stream_offset_);
    const std::uint32_t body_size = read_le(pending, 0, 4);
    // Tested before waiting for the body, so an oversized length fails at once instead of letting
    // the buffer grow towards it.
    if (body_size > max_body_size)
        return fail(at + ": body of " + std::to_string(body_size) + " bytes exceeds the limit of " +
                    std::to_string(max_body_size));
    if (body_size < header_size)
        return fail(at + ": body of " + std::to_string(body_size) +
                    " bytes is shorter than a message header");
    if (pending.size() - 4 < body_size)
        return DecodeStatus::need_more;

    const std::string_view body = pending.substr(4, body_size);
    ServiceMessage decoded;
    decoded.kind = static_cast<std::uint8_t>(body[0]);
    decoded.request = read_le(body, 1, 4);
    const std::uint32_t count = read_le(body, 5, 2);
    if (count > max_field_count)
        return fail(at + ": " + std::to_string(count) + " fields exceed the limit of " +
                    std::to_string(max_field_count));
    std::size_t offset = header_size;
    decoded.fields.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // offset never passes body.size(), so this unsigned subtraction cannot wrap.
        if (body.size() - offset < 2)
            return fail(at + ": field " + std::to_string(i) + " has no length");
        const std::uint32_t size = read_le(body, offset, 2);
        offset += 2;
        if (size > max_field_size)
            return fail(at + ": field " + std::to_string(i) + " of " + std::to_string(size) +
                        " bytes exceeds the limit of " + std::to_string(max_field_size));
        if (body.size() - offset < size)
            return fail(at + ": field " + std::to_string(i) + " of " + std::to_string(size) +
                        " bytes runs past the end of the message");
        decoded.fields.emplace_back(body.substr(offset, size));
        offset += size;
    }
    // The fields must fill the body exactly: with one field "abc" in a 12-byte body, offset goes
    // 7, 9, 12.
    if (offset != body.size())
        return fail(at + ": " + std::to_string(body.size() - offset) + " bytes follow the last field");
    consumed_ += 4 + body_size;
    stream_offset_ += 4 + body_size;
    message = std::move(decoded);
    return DecodeStatus::message;
}

} // namespace plat::mm
