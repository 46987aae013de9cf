#pragma once
// Shared by the image and font fuzz targets: a file system that serves one
// file from memory, and a reader that drives an image parser through every
// face and level in its own format and as A8R8G8B8, at sizes that keep the
// buffers small. Errors are exceptions; anything else (a read past a
// buffer, a huge allocation) is a fault the sanitizers report.

#include "render/image/image_producer.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/file_system.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fuzz {

class MemoryFileSystem : public tvx::FileSystem
{
  public:
    MemoryFileSystem(std::string name, const std::uint8_t* data, std::size_t size)
        : name_(std::move(name)), bytes_(data, data + size)
    {}
    bool exists(const std::string& path) override { return path == name_; }
    std::string container_path(const std::string&, std::uint64_t*, std::uint32_t*) override { return {}; }
    std::string system_path(const std::string& path) override { return path; }
    std::string full_path(const std::string& path) override { return path; }
    tvx::Archive open(const std::string& path, const std::string&) override
    {
        if (path != name_)
            return tvx::Archive();
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive writer(path, store, 0, 0, true);
        if (!bytes_.empty())
            writer.checked_write(bytes_.data(), std::uint32_t(bytes_.size()));
        return tvx::Archive(writer, 0, std::int64_t(bytes_.size()), false);
    }
    tvx::FileTime file_time(const std::string&) override { return {}; }
    bool make_dir(const std::string&) override { return false; }
    bool delete_file(const std::string&) override { return false; }
    void list(std::vector<std::string>&, const std::string&, const std::string&, bool) override {}

  private:
    std::string name_;
    std::vector<std::uint8_t> bytes_;
};

// Largest buffer one read may ask for.
constexpr std::uint64_t max_read_bytes = 16u << 20;

inline void read_all(tvx::ImageParser& parser)
{
    try {
        parser.parse();
        tvx::ImageInfo info;
        parser.image_info(info);
        const std::uint32_t faces = parser.face_count();
        const std::uint32_t levels = parser.level_count();
        if (faces > 6 || levels > 32)
            __builtin_trap();
        for (std::uint32_t face = 0; face < faces; ++face) {
            parser.select_face(face);
            for (std::uint32_t level = 0; level < levels; ++level) {
                const std::uint32_t w = std::max<std::uint32_t>(1, info.width >> level);
                const std::uint32_t h = std::max<std::uint32_t>(1, info.height >> level);
                for (const tvx::ImageInfo request :
                     {tvx::ImageInfo{info.format, w, h}, tvx::ImageInfo{11, w, h}, tvx::ImageInfo{3, 3, 5}}) {
                    const std::uint64_t bytes = tvx::image_bytes(request);
                    if (bytes == 0 || bytes > max_read_bytes)
                        continue;
                    std::vector<std::uint8_t> pixels(bytes);
                    std::uint32_t palette[256];
                    try {
                        parser.read_level(pixels.data(), palette, request);
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    } catch (const std::exception&) {
    }
    parser.finish();
}

template <class Parser> void read_image(const char* name, const std::uint8_t* data, std::size_t size)
{
    MemoryFileSystem files(name, data, size);
    Parser parser;
    parser.path = name;
    parser.file_system = &files;
    read_all(parser);
}

} // namespace fuzz
