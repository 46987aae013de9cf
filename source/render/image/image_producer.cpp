/*
 * Supplies image parsers with their input and passes their output on. A parser's file is opened
 * through its own file system or, when it has none, the process-wide virtual one; a decoded level
 * goes back to the reader through deliver_image, which converts first and resamples second.
 * Parsers are found in one process-wide map from extension to factory, filled by
 * register_image_parser. The checker producer needs no file: it computes its pixels in the
 * requested size.
 */
#include "render/image/image_producer.h"

#include "utility/archive.h"
#include "utility/virtual_file_system.h"

#include <exception>
#include <vector>

namespace tvx {

namespace {

std::map<std::string, ImageParserFactory>& parser_table()
{
    // Built on the first call, so a registration that runs during static initialisation of another
    // source file still finds a live map.
    static std::map<std::string, ImageParserFactory> table;
    return table;
}

} // namespace

FileSystem& ImageParser::source() const
{
    if (file_system != nullptr)
        return *file_system;
    if (!Singleton<VirtualFileSystem>::exists())
        throw ErrorWithCStack("Image parser cannot open " + path + ".");
    return *VirtualFileSystem::instance();
}

std::string ImageParser::file_name() const
{
    return source().system_path(path);
}

Archive open_image_file(const ImageParser& parser)
{
    Archive archive;
    FileSystem* file_system = parser.file_system;
    if (file_system == nullptr && Singleton<VirtualFileSystem>::exists())
        file_system = VirtualFileSystem::instance();
    // A file system that throws for a missing file gives the same error as
    // one that answers the empty archive.
    if (file_system != nullptr && !parser.path.empty()) {
        try {
            archive = file_system->open(parser.path, "r");
        } catch (const std::exception&) {
            archive = Archive();
        }
    }
    // An empty path, the lack of a file system and a failed open all arrive here with an archive
    // that has no store.
    if (!archive.has_store())
        throw ErrorWithCStack("Image parser cannot open " + parser.path + ".");
    return archive;
}

void CheckerTextureProducer::read_level(void* destination, std::uint32_t* /*palette*/,
                                        const ImageInfo& requested)
{
    const std::uint32_t width = requested.width;
    const std::uint32_t height = requested.height;
    const std::uint32_t format =
        requested.format == pixel_formats::none ? pixel_formats::x8r8g8b8 : requested.format;
    const bool direct = format == pixel_formats::x8r8g8b8 || format == pixel_formats::a8r8g8b8;
    std::vector<std::uint32_t> temporary;
    std::uint32_t* pixels = static_cast<std::uint32_t*>(destination);
    // The two 32-bit formats are written in place; other requests are drawn in X8R8G8B8 and
    // converted, and a format with no conversion throws under the name "checker image".
    if (!direct) {
        temporary.resize(std::size_t(width) * height);
        pixels = temporary.data();
    }
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool upper = y < height / 2;
            const bool left = x < width / 2;
            // Diagonal quadrants share a colour: in 8 x 8, pixels (1, 1) and (6, 6) are yellow and
            // (6, 1) is blue. A size of 1 halves to 0, so a 1 x 1 image is yellow.
            pixels[std::size_t(y) * width + x] = upper == left ? 0x00FFFF00u : 0x000000FFu;
        }
    if (!direct)
        convert_pixel_format(temporary.data(), destination, {pixel_formats::x8r8g8b8, width, height},
                             {format, width, height}, width, height, nullptr, "checker image");
}

void deliver_image(const void* level, const ImageInfo& level_info, void* destination,
                   const std::uint32_t* palette, const ImageInfo& requested, const std::string& name)
{
    const std::uint32_t format =
        requested.format == pixel_formats::none ? level_info.format : requested.format;
    if (requested.width == 0 || requested.height == 0)
        throw ImageParserException(name, "requested image size " + std::to_string(requested.width) + "x" +
                                             std::to_string(requested.height) + " is empty");
    const bool same_size = requested.width == level_info.width && requested.height == level_info.height;
    // With equal sizes nothing is resampled, so this is also the path on which a block-compressed
    // level can be copied unchanged.
    if (same_size) {
        convert_pixel_format(level, destination, level_info, {format, level_info.width, level_info.height},
                             level_info.width, level_info.height, palette, name);
        return;
    }
    if (is_block_compressed(format))
        throw ImageParserException(name, "no level of " + std::to_string(requested.width) + "x" +
                                             std::to_string(requested.height) + " to read in format " +
                                             std::to_string(format));
    // Converting first means that resample_nearest moves whole pixels of one byte size; since it
    // never mixes pixels, palette indices stay valid too.
    std::vector<std::uint8_t> converted(image_bytes({format, level_info.width, level_info.height}));
    convert_pixel_format(level, converted.data(), level_info, {format, level_info.width, level_info.height},
                         level_info.width, level_info.height, palette, name);
    resample_nearest(converted.data(), level_info.width, level_info.height, destination, requested.width,
                     requested.height, pixel_format_bytes(format));
}

void register_image_parser(const std::string& extension, ImageParserFactory factory)
{
    parser_table()[extension] = factory;
}

const std::map<std::string, ImageParserFactory>& image_parser_table()
{
    return parser_table();
}

} // namespace tvx
