/*
 * Resolves texture names to engine textures, from the installed database when it answers and
 * otherwise by building textures over image parsers. A load runs the static callbacks, asks the
 * database, then locates files through the folders or, with search_file_index set, leaves the bare
 * name to the parser. Parsers and textures share one owning list in which each parser precedes the
 * texture reading it, and release_all relies on that order. The database pointer is shared by the
 * loaders and not owned.
 */
#include "render/texture_loader.h"

#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "scene/texture.h"
#include "utility/singleton.h"
#include "utility/static_run_container.h"
#include "utility/string_utils.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <string>

namespace tvx {

namespace {

TextureDatabaseLookup* g_installed_texture_database = nullptr;

// The order is the face order: load_texture pairs suffix i with faces[i], so "sky_yp" fills face
// 2.
constexpr const char* loader_cube_face_suffixes[6] = {"_xp", "_xn", "_yp", "_yn", "_zp", "_zn"};
constexpr const char* loader_image_extensions[] = {".dds", ".mip", ".tga"};

bool loader_image_exists(const std::string& name)
{
    if (VirtualFileSystem::file_exists(name))
        return true;
    for (const char* extension : loader_image_extensions)
        if (VirtualFileSystem::file_exists(name + extension))
            return true;
    return false;
}

// A cube map stored in one file: "<name>.dds" exists, or the file index
// knows the name as a ".dds" file.
bool loader_is_single_file_cube(const std::string& name, bool search_index)
{
    // With the index on, the extension of the path found decides; the comparison is
    // case-sensitive, and a path without a dot counts as no cube file.
    if (search_index) {
        const std::string path = find_in_file_index({}, name);
        const std::size_t dot = path.rfind('.');
        return dot != std::string::npos && path.compare(dot + 1, std::string::npos, "dds") == 0;
    }
    if (!Singleton<VirtualFileSystem>::exists())
        return false;
    return VirtualFileSystem::instance()->exists(name + ".dds");
}

} // namespace

std::string find_image_in_folders(const std::string& name, const std::vector<std::string>* folders)
{
    if (folders == nullptr || name.empty() || !Singleton<VirtualFileSystem>::exists())
        return name;
    // The first folder holding the image wins. Folder and name are joined with no separator added,
    // so a folder entry must end in its own.
    for (const std::string& folder : *folders)
        if (loader_image_exists(folder + name))
            return folder + name;
    // A bare name kept in another folder: the index of reachable texture
    // files knows where (files below these folders first).
    const std::string indexed = find_in_file_index_below(folders, name);
    // Cuts a dot and three letters, so "maps/wood.dds" becomes "maps/wood", a name without
    // extension like those the folder search answers.
    return indexed.empty() ? name : indexed.substr(0, indexed.size() - 4);
}

TextureDatabaseLookup* texture_database()
{
    return g_installed_texture_database;
}

void set_texture_database(TextureDatabaseLookup* database)
{
    g_installed_texture_database = database;
}

Texture* TextureLoader::load_texture(script::idstring name, bool upload, int kind, bool use_texture_db)
{
    StaticRunContainer::run();

    // Read after the callbacks, so a database installed by one of them already serves this name.
    TextureDatabaseLookup* database = texture_database();
    if (use_texture_db && database != nullptr && (kind == plain || kind == cube)) {
        if (Texture* found = database->find_texture(name, kind, upload))
            return found;
        // The new name is used for the file search and as the texture's name; a cube face then
        // asks for "NOT_FOUND_IN_TEXTURE_DB_sky_xp".
        if (database->enforce_texture_sets() && report_missing)
            name = script::idstring("NOT_FOUND_IN_TEXTURE_DB_" + name.str());
    }

    const std::string text = name.str();
    // The file index finds bare names itself; otherwise the folders are
    // searched.
    auto located = [this](const std::string& file) {
        return search_file_index != 0 ? file : find_image_in_folders(file, folders);
    };
    auto make_parser = [this, &located](const std::string& file) {
        auto parser = std::make_unique<GeneralImageParser>(located(file));
        parser->search_file_index = search_file_index != 0;
        parser->preferred_directories = folders;
        GeneralImageParser* raw = parser.get();
        // Stored before the texture that will use it. The raw pointer stays valid when the list
        // grows, since only the owning pointers move.
        objects_.push_back(std::move(parser));
        return raw;
    };

    std::unique_ptr<Texture> texture;
    switch (kind) {
    case plain: {
        auto simple = std::make_unique<SimpleTexture>();
        simple->producer = make_parser(text);
        texture = std::move(simple);
        break;
    }
    case cube: {
        auto cubic = std::make_unique<CubicTexture>();
        if (loader_is_single_file_cube(located(text), search_file_index != 0)) {
            // Only the first face gets a parser here; the other five are left as constructed.
            cubic->faces[0] = make_parser(text);
        } else {
            for (std::size_t face = 0; face < 6; ++face)
                cubic->faces[face] = make_parser(text + loader_cube_face_suffixes[face]);
        }
        texture = std::move(cubic);
        break;
    }
    case volume: {
        auto volumetric = std::make_unique<VolumetricTexture>();
        // One slice per piece, in the order written: "a;b" gives slice 0 from a and slice 1 from
        // b.
        for (const std::string& piece : split_non_empty(text, ';'))
            volumetric->slices.push_back(make_parser(piece));
        texture = std::move(volumetric);
        break;
    }
    default:
        // Reached before any parser is made, so an unknown kind adds nothing to the list.
        return nullptr;
    }

    texture->name = name;
    Texture* made = texture.get();
    objects_.push_back(std::move(texture));
    if (upload)
        render_device_upload_texture(made);
    return made;
}

Texture* TextureLoader::add(std::unique_ptr<Texture> texture)
{
    Texture* kept = texture.get();
    if (kept != nullptr)
        objects_.push_back(std::move(texture));
    return kept;
}

std::vector<std::unique_ptr<PersistentObject>> TextureLoader::release_objects()
{
    std::vector<std::unique_ptr<PersistentObject>> released;
    // The swap leaves this loader empty, so its destructor no longer deletes what the caller now
    // owns.
    released.swap(objects_);
    return released;
}

void TextureLoader::release_all()
{
    // Newest first: a texture goes before the parsers it reads from, and an
    // atlas sub-texture before its atlas.
    while (!objects_.empty())
        objects_.pop_back();
}

} // namespace tvx
