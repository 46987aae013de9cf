#pragma once
// Image files written by tests: a temporary folder served by a disk file
// system, and byte builders for Targa, DDS, mip and glyph files.

#include "utility/disk_file_system.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace image_test {

// Little-endian bytes.
struct Bytes
{
    std::vector<std::uint8_t> data;
    Bytes& u8(std::uint32_t v)
    {
        data.push_back(std::uint8_t(v));
        return *this;
    }
    Bytes& u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
    Bytes& u32(std::uint32_t v) { return u16(v).u16(v >> 16); }
    Bytes& f32(float f)
    {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    Bytes& raw(const std::string& text)
    {
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& bytes)
    {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes& raw(std::initializer_list<std::uint8_t> bytes)
    {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A string and its terminating zero.
    Bytes& text(const std::string& s)
    {
        raw(s);
        return u8(0);
    }
    // An object-database record whose payload is built by the caller.
    Bytes& record(std::uint32_t type, std::uint32_t ref, const Bytes& payload)
    {
        u32(type).u32(ref).u32(std::uint32_t(payload.data.size()));
        return raw(payload.data);
    }
};

// A temporary folder, removed at the end, with a disk file system over it.
class Folder
{
  public:
    Folder()
    {
        char pattern[] = "/tmp/pelm_images_XXXXXX";
        root = mkdtemp(pattern);
        files = std::make_unique<tvx::DiskFileSystem>(root.string());
    }
    ~Folder() { std::filesystem::remove_all(root); }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        std::ofstream(root / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path root;
    std::unique_ptr<tvx::DiskFileSystem> files;
};

// A Targa header: type, colour map (first, length, entry bits), size, depth,
// descriptor.
inline Bytes targa_header(std::uint32_t type, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                          std::uint32_t descriptor, std::uint32_t map_first = 0, std::uint32_t map_length = 0,
                          std::uint32_t entry_bits = 0, std::uint32_t id_length = 0)
{
    Bytes b;
    b.u8(id_length).u8(map_length ? 1 : 0).u8(type).u16(map_first).u16(map_length).u8(entry_bits);
    b.u16(0).u16(0).u16(width).u16(height).u8(depth).u8(descriptor);
    for (std::uint32_t i = 0; i < id_length; ++i)
        b.u8('i');
    return b;
}

inline std::uint32_t four_cc(const char* code)
{
    return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
           std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

// A DDS magic and header; `code` 0 means no four-character code.
inline Bytes dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t mip_count,
                        std::uint32_t code, std::uint32_t bit_count = 0, std::uint32_t red = 0,
                        std::uint32_t green = 0, std::uint32_t blue = 0, std::uint32_t alpha = 0,
                        bool cube = false, std::uint32_t flags = 0, std::uint32_t linear_size = 0)
{
    Bytes b;
    b.raw("DDS ").u32(124).u32(flags).u32(height).u32(width).u32(linear_size).u32(0).u32(mip_count);
    for (int i = 0; i < 11; ++i)
        b.u32(0);
    b.u32(32).u32(code ? 4 : 0x41).u32(code).u32(bit_count).u32(red).u32(green).u32(blue).u32(alpha);
    b.u32(0x1000).u32(cube ? 0xFE00 : 0).u32(0).u32(0).u32(0);
    return b;
}

// A DXT1 colour block of one flat 5:6:5 colour (index 0 everywhere).
inline Bytes flat_colour_block(std::uint32_t colour565)
{
    return Bytes().u16(colour565).u16(colour565).u32(0);
}

} // namespace image_test
