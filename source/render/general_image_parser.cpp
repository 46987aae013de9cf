/*
 * Resolves an image name to a format parser and passes the producer calls on to it. parse() gets a
 * factory and a path from locate(), builds that parser or the checker image instead, and keeps it
 * in parser_ until finish(). While parser_ is null, queries give empty or default answers, but
 * reading a level throws. locate() finds only extensions registered beforehand.
 */
#include "render/general_image_parser.h"

#include "scene/dds_image.h"
#include "scene/persistent_fields.h"
#include "scene/targa_image.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/file_system.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"

namespace tvx {

namespace {

// Gives each parser type a plain function whose address can serve as its factory in the table.
template <class T> std::unique_ptr<ImageParser> make_parser()
{
    return std::make_unique<T>();
}

// The extension of the last path component, with its dot; "" without one.
std::string extension_of(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    const std::size_t separator = name.find_last_of("\\/");
    // A dot before the last separator belongs to a folder: "a.b/c" has its dot at 1 and its
    // separator at 3 and gives "", while "a/b.tga" gives ".tga".
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return std::string();
    return name.substr(dot);
}

} // namespace

void register_standard_image_parsers()
{
    register_image_parser(".tga", &make_parser<TargaImageParser>);
    register_image_parser(".dds", &make_parser<DDSImageParser>);
    register_image_parser(".mip", &make_parser<MIPImageParser>);
}

void GeneralImageParser::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void GeneralImageParser::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

ImageParserFactory GeneralImageParser::locate(std::string& chosen_path) const
{
    FileSystem* files = file_system;
    // The shared file system is a fallback, used only when it already exists; files can therefore
    // still be null below.
    if (files == nullptr && Singleton<VirtualFileSystem>::exists())
        files = VirtualFileSystem::instance();
    const auto& table = image_parser_table();
    if (search_file_index) {
        // The index knows the file's directory and extension.
        const std::string indexed = find_in_file_index_below(preferred_directories, image_name);
        const auto found = indexed.empty() ? table.end() : table.find(extension_of(indexed));
        // The indexed path is taken without an exists() call. An unknown name, or an extension
        // without a parser, falls through to the search below.
        if (found != table.end()) {
            chosen_path = indexed;
            return found->second;
        }
    }
    if (explicit_extension) {
        // An extension without a parser, and a name without a file, show the
        // checker image: opening never fails for lack of a file.
        const auto found = table.find(extension_of(image_name));
        // With no file system existence cannot be tested, so the extension alone decides. The
        // other branch has to probe for files and finds nothing in that case.
        if (found != table.end() && (files == nullptr || files->exists(image_name))) {
            chosen_path = image_name;
            return found->second;
        }
    } else if (files != nullptr) {
        for (const auto& [extension, make] : table)
            if (files->exists(image_name + extension)) {
                chosen_path = image_name + extension;
                return make;
            }
    }
    return nullptr;
}

bool GeneralImageParser::finds_image() const
{
    // The path is dropped; sharing locate() with parse() keeps the two in agreement, and no parser
    // is built.
    std::string path;
    return locate(path) != nullptr;
}

void GeneralImageParser::parse()
{
    // The earlier parser goes first, so an error while opening leaves none behind rather than the
    // old image.
    parser_.reset();
    std::string chosen_path;
    const ImageParserFactory factory = locate(chosen_path);
    std::unique_ptr<ImageParser> parser = factory ? factory() : std::make_unique<CheckerTextureProducer>();
    parser->file_system = file_system;
    parser->path = factory ? chosen_path : std::string();
    parser->parse();
    // Stored only after its parse() has returned; if that throws, the local pointer deletes the
    // new parser.
    parser_ = std::move(parser);
}

void GeneralImageParser::finish()
{
    // The format parser gets its own finish() before it is deleted. A second call finds none and
    // does nothing.
    if (parser_)
        parser_->finish();
    parser_.reset();
}

void GeneralImageParser::image_info(ImageInfo& out)
{
    if (parser_)
        parser_->image_info(out);
    else
        out = ImageInfo();
}

void GeneralImageParser::select_face(std::uint32_t face)
{
    // A face selected before parse() is not remembered for the parser opened later.
    if (parser_)
        parser_->select_face(face);
}

void GeneralImageParser::read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested)
{
    if (!parser_)
        throw ErrorWithCStack("GeneralImageParser: " + image_name + " was read before it was opened");
    parser_->read_level(destination, palette, requested);
}

std::string GeneralImageParser::file_name() const
{
    return parser_ ? parser_->file_name() : ImageParser::file_name();
}

} // namespace tvx
