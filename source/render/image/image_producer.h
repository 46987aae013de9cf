#pragma once
// Image producers: where textures, fonts and the image manager get their
// pixels. A producer is opened (`parse`), says what its image is
// (`image_info`, `level_count`, `face_count`), and decodes a level into a
// caller's buffer in whatever engine pixel format and size the caller asks
// for (`read_level`); `finish` lets go of the source.
//
// Typical use: open; read the information; allocate bytes per pixel x width
// x height of the wanted format (or of the image's own one when asking for
// format 27); read with a request of that format and size (further levels
// with halved sizes, face by face after `select_face`); finish.
//
// Format parsers (Targa, DDS, mip) read a named file of a file system;
// they are made through the process-wide table of image parsers by file
// extension, which the render system fills.

#include "render/image/pixel_format.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tvx {

class FileSystem;

namespace type_ids {
inline constexpr std::uint32_t image_producer = 0x3e134044;
inline constexpr std::uint32_t image_parser = 0x2cb20689;
inline constexpr std::uint32_t general_image_parser = 0x03532976;
inline constexpr std::uint32_t checker_texture_producer = 0x3eca1dda;
} // namespace type_ids

class ImageProducer
{
  public:
    virtual ~ImageProducer() = default;
    virtual bool is_a(std::uint32_t id) const { return id == type_ids::image_producer; }
    virtual std::uint32_t type_id() const { return type_ids::image_producer; }

    // Reads the header; errors name the file. The base does nothing.
    virtual void parse() {}
    // Lets go of the source. The base does nothing.
    virtual void finish() {}
    // Whether the device must read this producer again every time it uses
    // it; the image parsers answer false.
    virtual bool is_dynamic() const { return false; }
    // Fills the record with the image's format, width and height.
    virtual void image_info(ImageInfo& out) = 0;
    // Number of mipmap levels and of faces (6 for cube maps).
    virtual std::uint32_t level_count() { return 1; }
    virtual std::uint32_t face_count() { return 1; }
    // The levels read next are those of this face. The base does nothing.
    virtual void select_face(std::uint32_t /*face*/) {}
    // Decodes the image into `destination` in the requested format, width
    // and height (format 27: the image's own). `palette`, when given,
    // receives the 256 entries of a palette image.
    virtual void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) = 0;
};

class ImageParser : public ImageProducer
{
  public:
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::image_parser || ImageProducer::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::image_parser; }

    // The host path of the file, as the file system reports it.
    virtual std::string file_name() const;

    // The image file's path in its file system.
    std::string path;
    // Where the file is read from; null: the process-wide virtual file system.
    FileSystem* file_system = nullptr;

  protected:
    // The file system to read from; throws ErrorWithCStack when there is
    // none.
    FileSystem& source() const;
};

// The image shown where a texture's file is missing: an 8 x 8 (or any
// requested size) check of yellow and blue in X8R8G8B8, alpha 0.
class CheckerTextureProducer : public ImageParser
{
  public:
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::checker_texture_producer || ImageParser::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::checker_texture_producer; }
    void image_info(ImageInfo& out) override { out = {pixel_formats::x8r8g8b8, 8, 8}; }
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;
};

// The table of format parsers by extension (with its dot, ".tga"), in
// ascending text order. Registering an extension again replaces its
// factory. A factory makes a parser with an empty name.
using ImageParserFactory = std::unique_ptr<ImageParser> (*)();
void register_image_parser(const std::string& extension, ImageParserFactory factory);
const std::map<std::string, ImageParserFactory>& image_parser_table();

// Hands a decoded level (`level`, described by `level_info`) to a reader:
// converts it to the requested format (27: its own) and, when the sizes
// differ, resamples it by nearest neighbour to the requested size. A
// request of size 0, or a resized block-compressed request, throws
// ImageParserException naming `name`.
void deliver_image(const void* level, const ImageInfo& level_info, void* destination,
                   const std::uint32_t* palette, const ImageInfo& requested, const std::string& name);

// Opens the file of a parser for reading: the parser's file system (or the
// virtual file system). Throws ErrorWithCStack "Image parser cannot open
// <path>." when it cannot be opened.
class Archive;
Archive open_image_file(const ImageParser& parser);

} // namespace tvx
