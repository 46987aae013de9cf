/*
 * Finds, loads and remembers textures by name through sets, each a folder with a definition file.
 * A build fills the set map either from a binary cache, read with bounds checks, or from a
 * recursive scan of XML files that may then write a new cache. Lookups go from the name maps to
 * the sets in scope and last, if permitted, to sets that allow autoloading. Scopes, name maps and
 * loaded_textures hold plain pointers into the sets and the two texture lists, so they must be
 * emptied before what they point to is replaced or released.
 */
#include "render_setup/texture_db.h"

#include "render/general_image_parser.h"
#include "render/material.h"
#include "scene/texture.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tvx {

namespace {

// Smallest encodings of the cache's records, by which counts read from a
// cache are checked against the bytes left before anything is made.
constexpr std::size_t texdb_min_set_record = 1 + 1 + 4 + 4;
// Two empty strings of one terminator byte each and three 32-bit numbers make 14 bytes, so a claim
// of 1000 texture entries needs at least 14000 bytes left. This must follow the layout of
// TextureSet::write: a minimum set too high would refuse good caches.
constexpr std::size_t texdb_min_texture_entry = 1 + 1 + 4 * 3;
// Four floats, two flag bytes, the rotation and an empty key make 16 + 2 + 4 + 1 = 23 bytes, the
// least that AtlasSet::write emits for an entry.
constexpr std::size_t texdb_min_atlas_entry = 4 * 4 + 1 + 1 + 4 + 1;

// Changes only the bytes 'A' to 'Z', so the result does not depend on the locale and other bytes,
// such as those of multi-byte characters, pass through unchanged.
std::string texdb_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The listing of a folder in ascending name order (the file systems list in
// their own order, which would decide which file a collision names).
std::vector<std::string> texdb_sorted_listing(VirtualFileSystem* files, const std::string& folder,
                                              const char* pattern, bool folders)
{
    std::vector<std::string> names;
    if (files == nullptr)
        return names;
    files->list(names, folder, pattern, folders);
    std::sort(names.begin(), names.end());
    // Works only on sorted names, as unique drops neighbouring repeats. A name listed twice would
    // otherwise have its definition file parsed twice and end in a name collision.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Loads an XML file; false when it cannot be read or is not XML.
bool texdb_load_document(XMLDocument& document, const std::string& path)
{
    // Turns the loader's exceptions into false, so that one broken definition or scope file is
    // skipped by the callers instead of ending the whole build.
    try {
        return document.load(path);
    } catch (const std::exception&) {
        return false;
    }
}

bool texdb_read_bool(const XMLNode& node, const char* key, bool& out)
{
    return node.read_bool_parameter(out, key);
}

void texdb_write_category(Archive& archive, script::idstring category)
{
    archive.write_string(category.empty() ? std::string() : category.str());
}

// The counterpart of texdb_write_category: empty text becomes a default-constructed idstring, so a
// set or entry without a category comes back from the cache without one.
script::idstring texdb_category_of(std::string_view text)
{
    return text.empty() ? script::idstring() : script::idstring(text);
}

ImageInfo texdb_image_information(const std::string& path)
{
    // A missing image is the parser's checker image; a damaged one throws
    // the parser's error, which names the file and stops the build.
    ImageInfo info;
    GeneralImageParser parser(path);
    parser.parse();
    parser.image_info(info);
    parser.finish();
    return info;
}

} // namespace

// ------------------------------------------------------------ cache reader

void TextureDB::CacheReader::need(std::size_t count) const
{
    // position_ never passes size_, so the subtraction cannot wrap. Comparing position_ + count
    // with size_ instead could overflow for a large count.
    if (count > size_ - position_)
        throw std::range_error("[TextureDB] Texture database cache '" + name_ + "' ends at byte " +
                               std::to_string(size_) + " inside a record");
}

std::uint8_t TextureDB::CacheReader::read_u8()
{
    need(1);
    return data_[position_++];
}

// Puts the number together from its lowest byte up, whatever the byte order of the machine: the
// bytes 00 EF CD AB give 0xABCDEF00, the cache's magic number.
std::uint32_t TextureDB::CacheReader::read_u32()
{
    need(4);
    const std::uint8_t* p = data_ + position_;
    position_ += 4;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

float TextureDB::CacheReader::read_f32()
{
    const std::uint32_t bits = read_u32();
    float value;
    // Copies the bit pattern, since reading the integer through a float pointer would break the
    // aliasing rules. The value comes back bit for bit.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The view points into the cache's own bytes and is valid only as long as they are, so callers
// turn it into an idstring at once. The search stops at the end of the data, and position_ moves
// past the terminator, which the view leaves out.
std::string_view TextureDB::CacheReader::read_string()
{
    const void* end = std::memchr(data_ + position_, 0, size_ - position_);
    if (end == nullptr)
        throw std::range_error("[TextureDB] Texture database cache '" + name_ +
                               "' ends inside a string at byte " + std::to_string(position_));
    const std::size_t length = std::size_t(static_cast<const std::uint8_t*>(end) - (data_ + position_));
    std::string_view text(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length + 1;
    return text;
}

void TextureDB::CacheReader::check_count(std::uint32_t count, std::size_t min_bytes, const char* what) const
{
    // The product is formed in 64 bits: a damaged count near 4 billion times 23 would wrap in 32
    // bits and could pass as small. Callers check before their loop, so a false count is refused
    // before any record is made.
    if (std::uint64_t(count) * min_bytes > left())
        throw std::range_error("[TextureDB] Texture database cache '" + name_ + "' claims " +
                               std::to_string(count) + " " + what + " at byte " + std::to_string(position_) +
                               " but holds only " + std::to_string(left()) + " bytes more");
}

// ------------------------------------------------------------ sets

void TextureDB::TextureSetInterface::write(Archive& archive) const
{
    archive.write_string(name.str());
    archive.write_u8(autoload ? 1 : 0);
}

// Reads the part shared by both kinds, in the order in which the write methods emit it: name,
// autoload flag, kind number. The kind decides which class is made, and its read_body then takes
// the rest. The set is handed out only when complete; an exception on the way destroys it.
std::unique_ptr<TextureDB::TextureSetInterface>
TextureDB::TextureSetInterface::unserialize(CacheReader& reader, std::uint32_t version)
{
    const script::idstring set_name(reader.read_string());
    const bool set_autoload = reader.read_u8() != 0;
    const std::uint32_t kind = reader.read_u32();
    std::unique_ptr<TextureSetInterface> set;
    if (kind == 0)
        set = std::make_unique<TextureSet>();
    else if (kind == 1)
        set = std::make_unique<AtlasSet>();
    else
        throw std::runtime_error("TextureDB::TextureSetInterface::unserialize() - unknown serial id "
                                 "encountered, texture db is corrupt");
    set->name = set_name;
    set->autoload = set_autoload;
    set->read_body(reader, version);
    return set;
}

void TextureDB::TextureSet::write(Archive& archive) const
{
    TextureSetInterface::write(archive);
    // The kind number, which unserialize reads between the shared part and the body: 0 stands for
    // a texture set and 1 for an atlas set. Changing the order or the numbers calls for a new
    // cache_version, or older caches would be misread.
    archive.write_u32(0);
    archive.write_u32(std::uint32_t(entries.size()));
    for (const auto& [key, entry] : entries) {
        texdb_write_category(archive, entry.category);
        archive.write_string(key.str());
        archive.write_u32(entry.format);
        archive.write_u32(entry.width);
        archive.write_u32(entry.height);
    }
}

void TextureDB::TextureSet::read_body(CacheReader& reader, std::uint32_t)
{
    const std::uint32_t count = reader.read_u32();
    reader.check_count(count, texdb_min_texture_entry, "texture entries");
    for (std::uint32_t i = 0; i < count; ++i) {
        TextureSetEntry entry;
        entry.category = texdb_category_of(reader.read_string());
        const script::idstring key(reader.read_string());
        entry.format = reader.read_u32();
        entry.width = reader.read_u32();
        entry.height = reader.read_u32();
        // With a repeated key the first entry stays, as emplace does not overwrite;
        // parse_texture_set treats repeats in a definition file the same way.
        entries.emplace(key, entry);
    }
}

Texture* TextureDB::TextureSet::load_texture(TextureLoader& list, TextureDB& database, script::idstring key,
                                             int kind, LoadedList& output, bool upload)
{
    const auto found = entries.find(key);
    if (found == entries.end())
        return nullptr;
    // The key is the lower-case name from the definition file. For the set "props/wood" and the
    // key "crate" the path is "<root>/props/wood/crate", and the texture is then named
    // "props/wood[crate]".
    const script::idstring path(database.textures_root() + "/" + name.str() + "/" + key.str());
    Texture* texture = list.load_texture(path, upload, kind, false);
    if (texture == nullptr)
        return nullptr;
    texture->group = found->second.category;
    texture->name = script::idstring(name.str() + "[" + key.str() + "]");
    output.emplace_back(key, texture);
    return texture;
}

void TextureDB::AtlasSet::write(Archive& archive) const
{
    TextureSetInterface::write(archive);
    archive.write_u32(1);
    texdb_write_category(archive, category);
    archive.write_u32(atlas_format);
    archive.write_u32(atlas_width);
    archive.write_u32(atlas_height);
    archive.write_u32(std::uint32_t(entries.size()));
    for (const auto& [key, entry] : entries) {
        archive.write_f32(entry.u_off);
        archive.write_f32(entry.v_off);
        archive.write_f32(entry.u_scale);
        archive.write_f32(entry.v_scale);
        archive.write_u8(entry.tiled_u ? 1 : 0);
        archive.write_u8(entry.tiled_v ? 1 : 0);
        archive.write_u32(entry.rotation);
        archive.write_string(key.str());
    }
}

void TextureDB::AtlasSet::read_body(CacheReader& reader, std::uint32_t)
{
    category = texdb_category_of(reader.read_string());
    atlas_format = reader.read_u32();
    atlas_width = reader.read_u32();
    atlas_height = reader.read_u32();
    const std::uint32_t count = reader.read_u32();
    reader.check_count(count, texdb_min_atlas_entry, "atlas entries");
    for (std::uint32_t i = 0; i < count; ++i) {
        AtlasEntry entry;
        entry.u_off = reader.read_f32();
        entry.v_off = reader.read_f32();
        entry.u_scale = reader.read_f32();
        entry.v_scale = reader.read_f32();
        entry.tiled_u = reader.read_u8() != 0;
        entry.tiled_v = reader.read_u8() != 0;
        entry.rotation = reader.read_u32();
        entries.emplace(script::idstring(reader.read_string()), entry);
    }
}

// Makes a sub-texture that refers to a rectangle of the shared atlas image. The atlas is loaded
// with the first valid key and found again through the textures the set has already produced. Only
// the sub-texture goes to output, so the atlas itself cannot be looked up by name.
Texture* TextureDB::AtlasSet::load_texture(TextureLoader& list, TextureDB& database, script::idstring key,
                                           int kind, LoadedList& output, bool upload)
{
    if (kind != 0)
        throw std::runtime_error("Attempt to access atlas texture as other type than NORMAL: " + key.str());
    Texture* atlas = nullptr;
    // Sub-textures of the set share one parent, so the first one leads to the atlas already
    // loaded. This relies on load_through_set filling loaded_textures, and on the list being
    // cleared whenever the textures are released; otherwise a deleted atlas would be reached here.
    if (!loaded_textures.empty())
        if (auto* first = dynamic_cast<AtlasSubTexture*>(loaded_textures.front()))
            atlas = first->parent;
    const auto found = entries.find(key);
    if (atlas == nullptr) {
        // Without an entry nothing is loaded: the atlas image stays unread
        // until a name of the set is asked for.
        if (found == entries.end())
            return nullptr;
        atlas = list.load_texture(script::idstring(database.textures_root() + "/" + name.str() + "/atlas"),
                                  upload, 0, false);
        if (atlas == nullptr)
            return nullptr;
        atlas->group = category;
        atlas->name = name;
    }
    // Needed besides the check above, which runs only while no atlas is loaded: with the atlas at
    // hand, an unknown key arrives here.
    if (found == entries.end())
        return nullptr;
    const AtlasEntry& entry = found->second;
    const float offset[2] = {entry.u_off, entry.v_off};
    const float scale[2] = {entry.u_scale, entry.v_scale};
    auto sub =
        std::make_unique<AtlasSubTexture>(atlas, offset, scale, entry.tiled_u, entry.tiled_v, entry.rotation);
    sub->group = category;
    sub->name = script::idstring(name.str() + "->[" + key.str() + "]");
    // The sub-texture is drawn with its atlas's device texture: only the
    // atlas is handed to the device.
    Texture* made = list.add(std::move(sub));
    output.emplace_back(key, made);
    return made;
}

// ------------------------------------------------------------ database

TextureDB::TextureDB(TextureDBSettings settings) : settings(std::move(settings)) {}

VirtualFileSystem* TextureDB::files() const
{
    return settings.files;
}

TextureDB::~TextureDB()
{
    // Unregisters only itself, so that destroying a second database leaves the registered one in
    // place.
    if (texture_database() == this)
        set_texture_database(nullptr);
    // The sub-textures refer to atlases of the same list; each list deletes
    // newest first.
    dynamic_textures.release_all();
    static_textures.release_all();
}

// Lowers the case and changes the separators first, so the later steps deal with '/' alone. For
// example "\Data\\Props/" becomes "/data//props/", then "data//props" once the ends are trimmed,
// and finally "data/props". A name made of separators only gives an empty string.
std::string TextureDB::normalize_name(std::string_view name)
{
    std::string out = texdb_lower(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    const std::size_t first = out.find_first_not_of('/');
    if (first == std::string::npos)
        return std::string();
    out.erase(0, first);
    out.erase(out.find_last_not_of('/') + 1);
    std::string collapsed;
    collapsed.reserve(out.size());
    for (char c : out)
        if (c != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed.push_back(c);
    return collapsed;
}

script::idstring TextureDB::texture_key(std::string_view name)
{
    // Changes the case only. Separators stay as they are, so "a\b" and "a/b" are different keys,
    // unlike set names, which go through normalize_name.
    return script::idstring(texdb_lower(name));
}

TextureDB::TextureSetInterface* TextureDB::find_set(script::idstring name) const
{
    const auto found = sets.find(name);
    return found == sets.end() ? nullptr : found->second.get();
}

bool TextureDB::in_scope(const TextureSetInterface& set) const
{
    const auto found = scope.find(set.name);
    // Compares the pointer as well as the name: a set object that merely shares its name with a
    // scoped one does not count as in scope.
    return found != scope.end() && found->second == &set;
}

// Clears the pointers to textures first, in the sets and the name maps, and only then releases the
// textures. The sets themselves stay, so a caller may go on to replace them without leaving scope
// entries that point to deleted sets.
void TextureDB::drop_scopes()
{
    for (auto& [name, set] : sets) {
        set->loaded_textures.clear();
        set->is_static = false;
    }
    scope.clear();
    static_names.clear();
    dynamic_names.clear();
    dynamic_textures.release_all();
    static_textures.release_all();
}

void TextureDB::build(const std::string& textures_folder)
{
    drop_scopes();
    // Must be set before the cache is looked at, since cache_is_stale searches for definition
    // files below root_. With "Data\Textures\" the root becomes "Data/Textures" and the cache path
    // "Data/Textures/texture_db.bin".
    root_ = textures_folder;
    std::replace(root_.begin(), root_.end(), '\\', '/');
    if (!root_.empty() && root_.back() == '/')
        root_.pop_back();
    const std::string cache_path = root_ + "/" + cache_file_name;
    built_from_cache = false;
    refused_cache_reason.clear();

    if (!cache_is_stale(cache_path)) {
        try {
            read_cache(cache_path);
            built_from_cache = true;
        } catch (const std::exception& error) {
            // A damaged cache is rebuilt from the definition files.
            refused_cache_reason = error.what();
        }
    }
    if (!built_from_cache) {
        // A refused cache leaves the sets of an earlier build in place, and their names would
        // collide with those the scan is about to add.
        sets.clear();
        // The root names the given folder with '/' separators, as every
        // path the scan hands on (and the collision message) then does.
        scan_set_files(root_, 0);
        if (settings.compile_texture_db)
            write_cache(cache_path);
    }
    // Comes last because load_scope picks from the sets already known; before the cache or the
    // scan has filled them it would select nothing.
    if (!settings.static_scope_file.empty())
        load_scope(settings.static_scope_file, true);
}

void TextureDB::scan_set_files(const std::string& folder, int depth)
{
    for (const std::string& file : texdb_sorted_listing(files(), folder, "*.xml", false)) {
        // The pattern lets through every XML file, so the exact name decides which parser gets it,
        // and other XML files in a texture folder are ignored.
        if (file == texture_set_file_name)
            parse_texture_set(folder + "/" + file);
        else if (file == atlas_set_file_name)
            parse_atlas_set(folder + "/" + file);
    }
    for (const std::string& sub : texdb_sorted_listing(files(), folder, "*.*", true))
        scan_set_files(folder + "/" + sub, depth + 1);
}

void TextureDB::add_parsed_set(std::unique_ptr<TextureSetInterface> set, const std::string& path,
                               const char* kind)
{
    // The scan stops at the first collision. As listings are sorted, the file named in the message
    // is the later one in scan order and is the same on every run.
    if (sets.count(set->name) != 0)
        throw std::runtime_error(std::string("[TextureDB] Name collision for ") + kind + " " +
                                 set->name.str() + " in file " + path +
                                 " - clean textures directory/resolve conflict");
    const script::idstring key = set->name;
    sets.emplace(key, std::move(set));
}

void TextureDB::parse_texture_set(const std::string& path)
{
    XMLDocument document;
    if (!texdb_load_document(document, path) || document.name_text() != "texture_set")
        return;
    if (!document.has_parameter("name"))
        return;
    auto set = std::make_unique<TextureSet>();
    set->name = script::idstring(normalize_name(std::string(document.parameter("name"))));
    texdb_read_bool(document, "allow_autoload", set->autoload);
    for (const XMLNode* child : document.children_of(XMLNode::elements)) {
        // Drops the whole set rather than this one entry: set is still local here and is destroyed
        // on return.
        if (!child->has_parameter("name"))
            return;
        // Only the category comes from the definition file. Format and size keep their defaults
        // until write_cache has fill_image_information read the image, so after a scan that writes
        // no cache they are not the image's real values.
        TextureSetEntry entry;
        entry.category = texdb_category_of(std::string(child->parameter("category")));
        set->entries.emplace(texture_key(std::string(child->parameter("name"))), entry);
    }
    add_parsed_set(std::move(set), path, "texture set");
}

void TextureDB::parse_atlas_set(const std::string& path)
{
    XMLDocument document;
    if (!texdb_load_document(document, path) || document.name_text() != "atlas_set")
        return;
    if (!document.has_parameter("name"))
        return;
    auto set = std::make_unique<AtlasSet>();
    set->name = script::idstring(normalize_name(std::string(document.parameter("name"))));
    set->category = texdb_category_of(std::string(document.parameter("category")));
    texdb_read_bool(document, "allow_autoload", set->autoload);
    for (const XMLNode* child : document.children_of(XMLNode::elements)) {
        AtlasEntry entry;
        std::int32_t rotation = 0;
        // The checks stop at the first attribute that is absent or unreadable, and the whole atlas
        // set is then given up, including the entries already gathered.
        if (!child->has_parameter("texture") || !child->read_float_parameter(entry.u_off, "u_off") ||
            !child->read_float_parameter(entry.v_off, "v_off") ||
            !child->read_float_parameter(entry.u_scale, "u_scale") ||
            !child->read_float_parameter(entry.v_scale, "v_scale") ||
            !child->read_int_parameter(rotation, "rotation") ||
            !texdb_read_bool(*child, "tiled_u", entry.tiled_u) ||
            !texdb_read_bool(*child, "tiled_v", entry.tiled_v))
            return;
        entry.rotation = std::uint32_t(rotation);
        set->entries.emplace(texture_key(std::string(child->parameter("texture"))), entry);
    }
    add_parsed_set(std::move(set), path, "atlas set");
}

// ------------------------------------------------------------ cache

bool TextureDB::cache_is_stale(const std::string& cache_path)
{
    VirtualFileSystem* const files = this->files();
    if (files == nullptr)
        return true;
    VirtualFileSystem& vfs = *files;
    const VirtualFileSystem::FoundFile found = vfs.find(cache_path);
    if (!found.found())
        return true;
    const std::uint64_t cache_time = found.time();
    std::uint32_t set_count = 0;
    try {
        Archive archive = vfs.open(found, "rb");
        // 12 bytes are the three 32-bit numbers of the header: magic, version and set count. Only
        // these are read here; damage further on shows when read_cache goes through the records,
        // and build then falls back to the scan.
        if (!archive.has_store() || archive.size() < 12)
            return true;
        if (archive.read_u32() != cache_magic || archive.read_u32() != cache_version)
            return true;
        set_count = archive.read_u32();
    } catch (const std::exception&) {
        return true;
    }
    // The count catches what the times cannot: removing a definition file makes no other file
    // newer. With 12 sets in the cache and 11 folders found, the cache is stale even if its time
    // is the latest. A file exactly as old as the cache does not make it stale.
    const auto [count, newest] = newest_set_file_time(root_);
    return set_count != count || newest > cache_time;
}

// Adds up the counts of the subfolders and keeps the latest time. Three folders with one
// definition file each and the times 5, 9 and 7 give (3, 9); a tree without any gives (0, 0). It
// walks the same sorted listings as scan_set_files.
std::pair<std::uint32_t, std::uint64_t> TextureDB::newest_set_file_time(const std::string& folder, int depth)
{
    std::uint32_t count = 0;
    std::uint64_t newest = 0;
    VirtualFileSystem* const files = this->files();
    if (files == nullptr)
        return {count, newest};
    for (const std::string& file : texdb_sorted_listing(files, folder, "*.xml", false))
        if (file == texture_set_file_name || file == atlas_set_file_name) {
            count = 1;
            newest = files->file_time(folder + "/" + file);
            break;
        }
    for (const std::string& sub : texdb_sorted_listing(files, folder, "*.*", true)) {
        const auto [sub_count, sub_newest] = newest_set_file_time(folder + "/" + sub, depth + 1);
        count += sub_count;
        newest = std::max(newest, sub_newest);
    }
    return {count, newest};
}

// Opens one image for each entry of a texture set but just one for each atlas set, whose entries
// share it. A damaged image throws out of here and through write_cache and build.
void TextureDB::fill_image_information()
{
    for (auto& [name, set] : sets) {
        if (auto* textures = dynamic_cast<TextureSet*>(set.get())) {
            for (auto& [key, entry] : textures->entries) {
                const ImageInfo info = texdb_image_information(root_ + "/" + name.str() + "/" + key.str());
                entry.format = info.format;
                entry.width = info.width;
                entry.height = info.height;
            }
        } else if (auto* atlas = dynamic_cast<AtlasSet*>(set.get())) {
            const ImageInfo info = texdb_image_information(root_ + "/" + name.str() + "/atlas");
            atlas->atlas_format = info.format;
            atlas->atlas_width = info.width;
            atlas->atlas_height = info.height;
        }
    }
}

// Writes the header in the order in which cache_is_stale and read_cache_bytes read it, then one
// record for each set. The bytes are copied out of the memory store while the archive is still
// alive.
std::vector<std::uint8_t> TextureDB::cache_bytes()
{
    Archive archive(cache_file_name, new MemoryDataStore(), 0, 0, true);
    archive.write_u32(cache_magic);
    archive.write_u32(cache_version);
    archive.write_u32(std::uint32_t(sets.size()));
    for (const auto& [name, set] : sets)
        set->write(archive);
    const auto* store = static_cast<const MemoryDataStore*>(archive.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + archive.size());
}

bool TextureDB::write_cache(const std::string& cache_path)
{
    // Stands outside the try block on purpose of its errors: a damaged image has to reach the
    // caller, while failures to open or write the file only give false, which build ignores.
    fill_image_information();
    VirtualFileSystem* const files = this->files();
    if (files == nullptr)
        return false;
    // The whole cache is made first and written in one piece: a failure
    // while reading images leaves the old file as it was.
    const std::vector<std::uint8_t> bytes = cache_bytes();
    try {
        Archive file = files->open(cache_path, "wb");
        if (!file.has_store())
            return false;
        file.checked_write(bytes.data(), std::uint32_t(bytes.size()));
    } catch (const std::exception&) {
        // A read-only data folder: every start scans instead.
        return false;
    }
    return true;
}

void TextureDB::read_cache(const std::string& cache_path)
{
    VirtualFileSystem* const files = this->files();
    if (files == nullptr)
        throw std::runtime_error("[TextureDB] No file system to read the texture database cache " +
                                 cache_path);
    Archive archive = files->open(cache_path, "rb");
    if (!archive.has_store())
        throw std::runtime_error("[TextureDB] Cannot open the texture database cache " + cache_path);
    // Read in steps as the bytes arrive: a cache that holds less than its
    // size says fails with the archive's read error, having taken no more
    // memory than the bytes that came.
    std::vector<std::uint8_t> bytes;
    // A negative size counts as 0, which then fails in read_cache_bytes at the first read. The
    // step is 1 << 24 bytes, or 16 MiB.
    read_appending(archive, bytes, std::uint64_t(std::max<std::int64_t>(archive.size(), 0)), 1u << 24);
    read_cache_bytes(bytes.data(), bytes.size(), cache_path);
}

// Gathers the sets in a local map and touches the database only after the last check, so an
// exception at any point leaves sets, scopes and textures as they were.
void TextureDB::read_cache_bytes(const std::uint8_t* data, std::size_t size, const std::string& name)
{
    CacheReader reader(data, size, name);
    if (reader.read_u32() != cache_magic)
        throw std::runtime_error("[TextureDB] Texture database cache '" + name + "' has a foreign header");
    const std::uint32_t version = reader.read_u32();
    if (version != cache_version)
        throw std::runtime_error("[TextureDB] Texture database cache '" + name + "' has version " +
                                 std::to_string(version));
    const std::uint32_t count = reader.read_u32();
    reader.check_count(count, texdb_min_set_record, "sets");
    std::map<script::idstring, std::unique_ptr<TextureSetInterface>> read;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<TextureSetInterface> set = TextureSetInterface::unserialize(reader, version);
        const script::idstring key = set->name;
        read[key] = std::move(set);
    }
    // Bytes left over mean that the records do not match the set count in the header, so the cache
    // is refused even though each record could be read.
    if (reader.left() != 0)
        throw std::range_error("[TextureDB] Texture database cache '" + name + "' has " +
                               std::to_string(reader.left()) + " bytes after its last set");
    // Only a cache read to its end replaces the sets.
    drop_scopes();
    sets = std::move(read);
}

// ------------------------------------------------------------ scopes and lookup

void TextureDB::load_scope(const std::string& file, bool is_static)
{
    XMLDocument document;
    if (!texdb_load_document(document, file))
        return;
    for (const XMLNode* child : document.children_of(XMLNode::elements)) {
        if (child->name_text() != "texture_set")
            continue;
        const std::string prefix = normalize_name(std::string(child->parameter("name")));
        for (auto& [name, set] : sets) {
            // The name in a scope file is a prefix of set names, not a whole folder path: "props"
            // selects "props", "props/wood" and also "props_old". An empty prefix, as left by a
            // name of "/", selects every set.
            if (name.str().compare(0, prefix.size(), prefix) != 0)
                continue;
            // Several prefixes may select the same set. A repeat in the same scope is passed over,
            // while a set cannot belong to both, since is_static alone decides which list owns its
            // textures and whether unload_dynamic drops them.
            if (in_scope(*set)) {
                if (set->is_static != is_static)
                    throw std::runtime_error("[TextureDB] Set " + name.str() +
                                             " is both dynamically and statically scoped");
                continue;
            }
            set->is_static = is_static;
            scope.emplace(name, set.get());
        }
    }
}

void TextureDB::unload_dynamic()
{
    // Materials (of scenes, models and the global material manager) may
    // still hold these textures: they let go of them before the textures are
    // deleted, so that no later frame draws a deleted texture.
    for (const auto& object : dynamic_textures.objects())
        if (const auto* texture = dynamic_cast<const Texture*>(object.get()))
            Material::forget_texture(texture);
    // Static sets stay in scope. For a dynamic set the list of loaded textures is emptied too, so
    // that an atlas set loads its atlas anew after a later scope brings it back.
    for (auto it = scope.begin(); it != scope.end();) {
        if (!it->second->is_static) {
            it->second->loaded_textures.clear();
            it = scope.erase(it);
        } else {
            ++it;
        }
    }
    dynamic_names.clear();
    dynamic_textures.release_all();
}

Texture* TextureDB::find_texture(script::idstring name, int kind, bool upload)
{
    const script::idstring key = texture_key(name.str());
    // A texture found by name is returned as first made; kind and upload matter only to the call
    // that loads it.
    if (const auto found = static_names.find(key); found != static_names.end())
        return found->second;
    if (const auto found = dynamic_names.find(key); found != dynamic_names.end())
        return found->second;

    // The set was asked with contains just before, so null here means that the loader gave no
    // texture. That is reported as an error rather than as an unknown name.
    auto load_or_fail = [&](TextureSetInterface& set) {
        Texture* texture = load_through_set(set, key, kind, upload);
        if (texture == nullptr)
            throw std::runtime_error("[TextureDB] Set " + set.name.str() + " reported " + key.str() +
                                     " as contained but did not load it");
        return texture;
    };

    for (auto& [set_name, set] : scope)
        if (set->contains(key))
            return load_or_fail(*set);
    if (settings.enforce_texture_sets)
        return nullptr;
    // No set in scope holds the key at this point, or the loop above would have returned. The set
    // chosen here is therefore not in scope yet, and marking it dynamic cannot take a set away
    // from the static scope.
    for (auto& [set_name, set] : sets) {
        if (!set->autoload && !settings.override_allow_autoload)
            continue;
        if (!set->contains(key))
            continue;
        // A set outside every scope joins the dynamic one.
        set->is_static = false;
        scope.emplace(set_name, set.get());
        return load_or_fail(*set);
    }
    return nullptr;
}

// Relies on is_static being settled before the call, as it picks both the owning list and the name
// map. The two must agree: a texture of the dynamic list remembered in static_names would outlive
// unload_dynamic as a dangling pointer.
Texture* TextureDB::load_through_set(TextureSetInterface& set, script::idstring key, int kind, bool upload)
{
    TextureLoader& list = set.is_static ? static_textures : dynamic_textures;
    LoadedList output;
    Texture* texture = set.load_texture(list, *this, key, kind, output, upload);
    for (const auto& [name, loaded] : output) {
        set.loaded_textures.push_back(loaded);
        // The first texture remembered under a name keeps it, in whichever map it is. A failed
        // load leaves output empty, so nothing is remembered and the next request tries again.
        if (static_names.count(name) == 0 && dynamic_names.count(name) == 0)
            (set.is_static ? static_names : dynamic_names).emplace(name, loaded);
    }
    return texture;
}

} // namespace tvx
