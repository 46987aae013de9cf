// A window of bytes that packets are written into and read from.
//
// start, current and size: writing appends at current, reading consumes from
// current, and the room (or what remains to read) is size minus what lies
// before current. Every write and read checks the room first: a write that
// does not fit throws std::length_error, a read past the end throws
// tvx::UnpackError, and in both cases nothing is consumed.
#pragma once

#include "serialization/unpack_error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tvx {

struct ByteCursor
{
    std::uint8_t* start = nullptr;
    std::uint8_t* current = nullptr;
    std::size_t size = 0;

    ByteCursor() = default;
    ByteCursor(std::uint8_t* bytes, std::size_t size_) : start(bytes), current(bytes), size(size_) {}
    // A cursor for reading bytes that are not to be changed.
    ByteCursor(const std::uint8_t* bytes, std::size_t size_)
        : ByteCursor(const_cast<std::uint8_t*>(bytes), size_)
    {}

    std::size_t used() const { return static_cast<std::size_t>(current - start); }
    std::size_t room() const { return size - used(); }

    void put(const void* bytes, std::size_t count)
    {
        if (count > room())
            throw std::length_error("packet data of " + std::to_string(count) + " bytes does not fit the " +
                                    std::to_string(room()) + " bytes left");
        if (count != 0)
            std::memcpy(current, bytes, count);
        current += count;
    }
    void take(void* bytes, std::size_t count)
    {
        need(count);
        if (count != 0)
            std::memcpy(bytes, current, count);
        current += count;
    }
    // Throws tvx::UnpackError unless count bytes remain.
    void need(std::size_t count) const
    {
        if (count > room())
            throw UnpackError("packet data ends " + std::to_string(count - room()) + " bytes short (needs " +
                              std::to_string(count) + ", " + std::to_string(room()) + " left)");
    }

    void put_u8(std::uint8_t value) { put(&value, 1); }
    void put_u16(std::uint16_t value)
    {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                       static_cast<std::uint8_t>(value >> 8)};
        put(bytes, 2);
    }
    void put_u32(std::uint32_t value)
    {
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        put(bytes, 4);
    }
    void put_f32(float value)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        put_u32(bits);
    }
    std::uint8_t take_u8()
    {
        std::uint8_t value = 0;
        take(&value, 1);
        return value;
    }
    std::uint16_t take_u16()
    {
        std::uint8_t bytes[2];
        take(bytes, 2);
        return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    }
    std::uint32_t take_u32()
    {
        std::uint8_t bytes[4];
        take(bytes, 4);
        return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
               std::uint32_t(bytes[3]) << 24;
    }
    float take_f32()
    {
        const std::uint32_t bits = take_u32();
        float value = 0.0f;
        std::memcpy(&value, &bits, 4);
        return value;
    }
};

} // namespace tvx
