#pragma once
// TextureDB: the texture database. It knows every texture the game may load
// by name and the texture set that holds it. A set is a folder below the
// textures root with one definition file: "tdb_texture_set.xml" lists image
// files loaded one by one, "tdb_atlas_set.xml" lists rectangles packed into
// the one image "atlas" of its folder. Set names are the folders' paths below
// the root, lower case with '/' separators and no '/' at either end; texture
// names are compared in lower case.
//
// The database is built once: from the cache "texture_db.bin" in the
// textures root while that is fresh, else by scanning the folder tree (and
// writing a new cache when allowed). A cache that is damaged anywhere is
// never half read: the database rescans instead. Which sets may answer is
// decided by scopes: the static scope (loaded at build, its textures kept for
// the whole run) and dynamic scopes (added by scripts, dropped together by
// unload_dynamic). Scoped sets are asked in ascending set-name idstring
// order, so that the set answering a name shared by two sets does not depend
// on addresses.
//
// Failures throw std::runtime_error with the messages below; an unreadable
// definition or scope file is skipped.

#include "render/texture_loader.h"
#include "script/strings/id_string.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvx {

class Archive;
class Texture;

// What the application decides for the database (from its context).
class VirtualFileSystem;

struct TextureDBSettings
{
    // The file system the sets are scanned in and the cache kept in; null:
    // none (no set is found and no cache kept).
    VirtualFileSystem* files = nullptr;
    // Names no scoped set holds are not looked for in other sets.
    bool enforce_texture_sets = true;
    // The autoload fallback visits sets whose definition forbids it too.
    bool override_allow_autoload = false;
    // A scan writes the cache.
    bool compile_texture_db = true;
    // Loaded as the static scope at the end of build; "" loads none.
    std::string static_scope_file = "\\data\\settings\\static_texture_scope.xml";
};

class TextureDB : public TextureDatabaseLookup, public Singleton<TextureDB>
{
  public:
    static constexpr std::uint32_t cache_magic = 0xABCDEF00u;
    static constexpr std::uint32_t cache_version = 30000u;
    static constexpr const char* cache_file_name = "texture_db.bin";
    static constexpr const char* texture_set_file_name = "tdb_texture_set.xml";
    static constexpr const char* atlas_set_file_name = "tdb_atlas_set.xml";

    // A bounded reader over the bytes of a cache: every read is checked
    // against the bytes left and throws std::range_error naming the cache
    // when it would pass the end.
    class CacheReader
    {
      public:
        CacheReader(const std::uint8_t* data, std::size_t size, std::string name)
            : data_(data), size_(size), name_(std::move(name))
        {}
        std::uint8_t read_u8();
        std::uint32_t read_u32();
        float read_f32();
        // A zero-terminated string; one without its terminator is damage.
        std::string_view read_string();
        std::size_t left() const { return size_ - position_; }
        std::size_t position() const { return position_; }
        const std::string& name() const { return name_; }
        // Throws std::range_error when count records of at least min_bytes
        // each cannot fit in the bytes left.
        void check_count(std::uint32_t count, std::size_t min_bytes, const char* what) const;

      private:
        void need(std::size_t count) const;

        const std::uint8_t* data_;
        std::size_t size_;
        std::size_t position_ = 0;
        std::string name_;
    };

    // (key, texture) pairs a set hands back from a load.
    using LoadedList = std::vector<std::pair<script::idstring, Texture*>>;

    class TextureSetInterface
    {
      public:
        virtual ~TextureSetInterface() = default;
        virtual bool is_atlas() const = 0;
        // Whether the set has an entry of that (lower-case) key.
        virtual bool contains(script::idstring key) const = 0;
        // The texture of the key made into list (null when the set has no
        // such entry); appends (key, texture) and every other texture made
        // to output.
        virtual Texture* load_texture(TextureLoader& list, TextureDB& database, script::idstring key,
                                      int kind, LoadedList& output, bool upload) = 0;
        // The set's cache record.
        virtual void write(Archive& archive) const;
        // The kind's part of a record.
        virtual void read_body(CacheReader& /*reader*/, std::uint32_t /*version*/) {}
        // One set record; unknown kinds throw std::runtime_error
        // "TextureDB::TextureSetInterface::unserialize() - unknown serial id
        // encountered, texture db is corrupt", a cut or damaged record
        // std::range_error.
        static std::unique_ptr<TextureSetInterface> unserialize(CacheReader& reader, std::uint32_t version);

        script::idstring name;
        bool autoload = true;
        // Every texture the set produced since it entered the scope (owned by
        // a texture list).
        std::vector<Texture*> loaded_textures;
        bool is_static = false;
    };

    struct TextureSetEntry
    {
        script::idstring category;
        std::uint32_t format = 27;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const TextureSetEntry&, const TextureSetEntry&) = default;
    };

    class TextureSet : public TextureSetInterface
    {
      public:
        bool is_atlas() const override { return false; }
        bool contains(script::idstring key) const override { return entries.count(key) != 0; }
        Texture* load_texture(TextureLoader& list, TextureDB& database, script::idstring key, int kind,
                              LoadedList& output, bool upload) override;
        void write(Archive& archive) const override;
        void read_body(CacheReader& reader, std::uint32_t version) override;

        std::map<script::idstring, TextureSetEntry> entries;
    };

    struct AtlasEntry
    {
        float u_off = 0.0f;
        float v_off = 0.0f;
        float u_scale = 0.0f;
        float v_scale = 0.0f;
        bool tiled_u = false;
        bool tiled_v = false;
        std::uint32_t rotation = 0;
        friend bool operator==(const AtlasEntry&, const AtlasEntry&) = default;
    };

    class AtlasSet : public TextureSetInterface
    {
      public:
        bool is_atlas() const override { return true; }
        bool contains(script::idstring key) const override { return entries.count(key) != 0; }
        // Kinds other than 0 throw std::runtime_error "Attempt to access
        // atlas texture as other type than NORMAL: " + key.
        Texture* load_texture(TextureLoader& list, TextureDB& database, script::idstring key, int kind,
                              LoadedList& output, bool upload) override;
        void write(Archive& archive) const override;
        void read_body(CacheReader& reader, std::uint32_t version) override;

        std::map<script::idstring, AtlasEntry> entries;
        script::idstring category;
        std::uint32_t atlas_format = 27;
        std::uint32_t atlas_width = 0;
        std::uint32_t atlas_height = 0;
    };

    explicit TextureDB(TextureDBSettings settings = TextureDBSettings());
    ~TextureDB() override;

    // Lower case (byte-wise, C locale), '\\' to '/', no '/' at either end,
    // "//" collapsed.
    static std::string normalize_name(std::string_view name);
    // The key of a texture name: its text in lower case, interned.
    static script::idstring texture_key(std::string_view name);

    // Reads the cache while fresh, else scans the folder (and writes the
    // cache when allowed); then loads the static scope file. Name collisions
    // and a failing static scope throw. A database built before starts
    // afresh: its scopes and textures are dropped first.
    void build(const std::string& textures_folder);
    // Parses the definition files of the folder and, depth-first, of its
    // subfolders (file and folder names in ascending order).
    void scan_set_files(const std::string& folder, int depth);
    // Adds the set of one definition file. A file that cannot be read, has a
    // foreign root or lacks a required attribute adds nothing; a set name
    // already known throws "[TextureDB] Name collision for texture set
    // <name> in file <path> - clean textures directory/resolve conflict"
    // (atlas: "... for atlas set ...").
    void parse_texture_set(const std::string& path);
    void parse_atlas_set(const std::string& path);

    // Missing cache, foreign header, another count of definition files or
    // a definition file newer than the cache.
    bool cache_is_stale(const std::string& cache_path);
    // (definition files counted, newest of their file times) below folder;
    // a folder counts its first definition file only.
    std::pair<std::uint32_t, std::uint64_t> newest_set_file_time(const std::string& folder, int depth = 0);
    // Fills the image information of every entry and atlas from the image
    // files and writes the cache; false (nothing written) when the file
    // cannot be opened for writing.
    bool write_cache(const std::string& cache_path);
    // The cache's bytes as write_cache would write them.
    std::vector<std::uint8_t> cache_bytes();
    // Replaces the sets by those of the cache (dropping the scopes and every
    // texture loaded). Throws (std::runtime_error or std::range_error naming
    // the cache) when the cache is missing, cut short or damaged; the
    // database is then unchanged.
    void read_cache(const std::string& cache_path);
    // As read_cache, from bytes in memory; name is used in messages.
    void read_cache_bytes(const std::uint8_t* data, std::size_t size, const std::string& name);

    // Adds the sets a scope file selects (static or dynamic). A set already
    // scoped the other way throws "[TextureDB] Set <name> is both
    // dynamically and statically scoped" (the sets selected before stay).
    // An unreadable file selects nothing.
    void load_scope(const std::string& file, bool is_static);
    // Drops the dynamic sets from the scope and destroys their textures.
    void unload_dynamic();

    Texture* find_texture(script::idstring name, int kind, bool upload) override;
    bool enforce_texture_sets() const override { return settings.enforce_texture_sets; }
    // The set's texture of key, loaded into the static or dynamic list and
    // remembered by name.
    Texture* load_through_set(TextureSetInterface& set, script::idstring key, int kind, bool upload);

    // The set of that name, or null.
    TextureSetInterface* find_set(script::idstring name) const;
    bool in_scope(const TextureSetInterface& set) const;

    const std::string& textures_root() const { return root_; }

    TextureDBSettings settings;
    std::map<script::idstring, std::unique_ptr<TextureSetInterface>> sets;
    // The sets in scope, by name.
    std::map<script::idstring, TextureSetInterface*> scope;
    TextureLoader static_textures;
    TextureLoader dynamic_textures;
    std::unordered_map<script::idstring, Texture*> static_names;
    std::unordered_map<script::idstring, Texture*> dynamic_names;

    // How the last build went: whether it read the cache, and why a cache
    // that looked fresh was refused ("" when none was).
    bool built_from_cache = false;
    std::string refused_cache_reason;

  private:
    // The file system read and written; null when there is none.
    VirtualFileSystem* files() const;
    // Empties both scopes, both name caches and both texture lists.
    void drop_scopes();
    void add_parsed_set(std::unique_ptr<TextureSetInterface> set, const std::string& path, const char* kind);
    void fill_image_information();

    std::string root_;
};

} // namespace tvx
