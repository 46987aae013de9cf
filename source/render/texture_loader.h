#pragma once
// TextureLoader: turns a texture name into an engine texture. It asks the
// texture database first (plain and cube textures, when the caller wants
// it) and otherwise builds a plain, cube or volume texture over general
// image parsers, which read their files only when the render device asks
// for the pixels. A loader owns every parser and texture it made (and every
// texture handed to `add`) and deletes them together; textures answered by
// the database belong to the database.

#include "scene/persistent_object.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Texture;

// The texture database as loaders see it. The application installs one at
// start-up; without one, every name is loaded as an image file.
class TextureDatabaseLookup
{
  public:
    virtual ~TextureDatabaseLookup() = default;
    // The texture of that name from a usable texture set, or null. Kind 0
    // plain, 1 cube; `upload` hands a texture loaded on the way to the
    // render device. Errors of the database pass through.
    virtual Texture* find_texture(script::idstring name, int kind, bool upload) = 0;
    // Whether a name the database does not know counts as missing content.
    virtual bool enforce_texture_sets() const = 0;
};

// The image name as found in the first folder holding it (under one of the
// registered image extensions or as given); else, for a bare name, the
// texture file of that name that the file index knows (those below the
// folders preferred), without its extension; else the name itself. Null
// folders give the name itself.
std::string find_image_in_folders(const std::string& name, const std::vector<std::string>* folders);

// The installed database; null when none.
TextureDatabaseLookup* texture_database();
// Installs a database (null removes it); the caller keeps ownership.
void set_texture_database(TextureDatabaseLookup* database);

class TextureLoader
{
  public:
    enum Kind : int
    {
        plain = 0,
        cube = 1,
        volume = 2,
    };

    TextureLoader() = default;
    TextureLoader(const TextureLoader&) = delete;
    TextureLoader& operator=(const TextureLoader&) = delete;
    ~TextureLoader() { release_all(); }

    // Runs the static run container's callbacks, then answers the database's
    // texture (kinds 0 and 1 with `use_texture_db`), or makes a texture of the
    // kind named `name`, keeps it and, with `upload`, hands it to the render
    // device. A name the database does not know while it enforces texture
    // sets and `report_missing` is set becomes "NOT_FOUND_IN_TEXTURE_DB_" +
    // name (the missing-image substitute shows). Null for an unknown kind.
    // A missing file is not an error here: the parser substitutes its
    // missing-image picture when the device reads the texture.
    Texture* load_texture(script::idstring name, bool upload, int kind, bool use_texture_db);

    // Keeps an existing texture; the loader deletes it with the others.
    Texture* add(std::unique_ptr<Texture> texture);

    // Hands every object made or kept to the caller, in creation order (a
    // texture after the parsers it reads from), and empties the list.
    std::vector<std::unique_ptr<PersistentObject>> release_objects();

    // Deletes every object made or kept (textures before the parsers they
    // read from) and empties the list.
    void release_all();

    // Every object made or kept, in creation order.
    const std::vector<std::unique_ptr<PersistentObject>>& objects() const { return objects_; }

    // Parsers look their names up in the index of reachable texture files
    // (preferring the folders below) before trying the registered image
    // extensions.
    std::uint32_t search_file_index = 0;
    // Names missing from an enforcing texture database are renamed so that
    // they show as missing.
    bool report_missing = false;
    // Image names the database did not answer are looked for in these
    // folders first, then through the file index (find_image_in_folders);
    // null uses the names as given.
    // Not owned.
    const std::vector<std::string>* folders = nullptr;

  private:
    std::vector<std::unique_ptr<PersistentObject>> objects_;
};

} // namespace tvx
