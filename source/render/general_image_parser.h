#pragma once
// The image producer that textures and fonts use: given an image name, it
// picks the format parser registered for the file's extension and forwards
// every producer operation to it. Without the explicit-extension flag the
// registered extensions are tried in ascending text order (".dds", ".mip",
// ".tga"), and the first under which the file exists wins; a name with no
// file under any of them shows the checker image. With the flag the name's
// own extension chooses the parser; a name without a file, or an extension
// without a parser, shows the checker image as well. As a persistent object it
// also comes from object-database files (its payload gives the name).

#include "render/image/image_producer.h"
#include "scene/persistent_object.h"

#include <memory>
#include <string>
#include <vector>

namespace tvx {

class GeneralImageParser : public PersistentObject, public ImageParser
{
  public:
    GeneralImageParser() = default;
    explicit GeneralImageParser(std::string image_name) : image_name(std::move(image_name)) {}

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::general_image_parser || PersistentObject::is_a(id) || ImageParser::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::general_image_parser; }

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.image_name);
    }

    // Chooses and opens the format parser (an earlier one is replaced); the
    // format parser's errors pass through.
    void parse() override;
    // Finishes and deletes the format parser.
    void finish() override;
    // Before parse: (27, 0, 0).
    void image_info(ImageInfo& out) override;
    std::uint32_t level_count() override { return parser_ ? parser_->level_count() : 0; }
    std::uint32_t face_count() override { return parser_ ? parser_->face_count() : 0; }
    void select_face(std::uint32_t face) override;
    // Throws ErrorWithCStack before parse.
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;
    std::string file_name() const override;

    // Whether parse finds a file to read: false for a name that draws as
    // the checker image (no file under any registered extension, an
    // extension without a parser).
    bool finds_image() const;

    // The chosen format parser; null before parse.
    ImageParser* format_parser() const { return parser_.get(); }

    std::string image_name;
    // Set by owners whose name already carries its extension.
    bool explicit_extension = false;
    // Looks the name up in the index of reachable texture files first (it
    // gives the folder and extension), preferring the files below
    // `preferred_directories` when several carry the name; a name the index
    // does not know (one with a folder, say) is then read as without it.
    bool search_file_index = false;
    // Not owned; null prefers none.
    const std::vector<std::string>* preferred_directories = nullptr;

  private:
    // The format parser's factory and the file it reads, or null when the
    // name draws as the checker image.
    ImageParserFactory locate(std::string& chosen_path) const;

    std::unique_ptr<ImageParser> parser_;
};

// Registers the Targa, DDS and mip parsers under ".tga", ".dds" and ".mip".
void register_standard_image_parsers();

} // namespace tvx
