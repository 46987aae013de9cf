#pragma once
// The GUI definition database: the process-wide store behind every movie.
//
// At start-up the application reads the GUI definition files once (one
// ".xml" file, or every "*.xml" file of a folder in name order) and the
// database keeps each `movie` element's definition under the movie's name
// for the whole run; the last definition of a name wins. It also holds the
// shared resources of the widgets: bitmap textures and text fonts, made on
// the first request for a name and dropped by clear() at every start of a
// main script. Names of textures and fonts are normalised (backslashes,
// lower case) before they are kept, so "Data/A.png" and "data\\a.png" are
// one texture. Movie names are looked up exactly as given.
//
// Every clear() advances the resource generation: a widget that holds a
// texture or font of the database re-fetches it by name when the
// generation it took it in has passed, so a cleared resource is never used.
//
// A file that cannot be opened or parsed, or whose root is not `gui`, adds
// nothing; standard error names the file and why (with the line of a parse
// error). An error raised while a movie element is read passes to the
// caller; the movies stored before it stay. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/strings/id_string.h"

namespace tvx {
class Font;
class GeneralImageParser;
class SimpleTexture;
class FileSystem;
class VirtualFileSystem;
class XMLNode;
} // namespace tvx

namespace gui {
class MovieDefinition;
} // namespace gui

// How a cache destroys its objects: delete, which refuses a type it sees
// only declared (deleting one would skip its destructor). Fonts are seen
// only declared by most GUI files, so theirs is defined in
// gui_definitions.cpp, where the font's class is complete.
template <class T> struct CacheDelete : std::default_delete<T>
{
};
template <> struct CacheDelete<tvx::Font>
{
    void operator()(tvx::Font* font) const;
};

// A cache of objects that are expensive to make and shared by name. Every
// get() takes a reference and every release() gives one back; an object
// whose count falls to 0 stays cached (idle) until a purge needs the room.
// Purging destroys idle objects, smallest key first, while the cache holds
// more than its keep limit; objects in use are never destroyed.
template <class T> class Cache
{
  public:
    explicit Cache(std::uint32_t keep_limit) : keep_limit_(keep_limit) {}
    virtual ~Cache()
    {
        for (auto& entry : objects_)
            CacheDelete<T>()(entry.second.object);
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The object of the key, made by create() on first use; takes a
    // reference. An error of create() passes through and nothing is kept.
    T* get(tvx::script::idstring key)
    {
        const auto found = objects_.find(key);
        if (found != objects_.end()) {
            idle_keys_.erase(key);
            ++found->second.references;
            return found->second.object;
        }
        T* const object = create(key);
        objects_.emplace(key, Entry{object, 1});
        purge();
        return object;
    }

    // Gives back one reference of the key. A key that is not cached, or
    // holds no reference, is ignored.
    void release(tvx::script::idstring key)
    {
        const auto found = objects_.find(key);
        if (found == objects_.end() || found->second.references == 0)
            return;
        if (--found->second.references == 0) {
            idle_keys_[key] = 1;
            purge();
        }
    }

    bool holds(tvx::script::idstring key) const { return objects_.count(key) != 0; }
    std::uint32_t references(tvx::script::idstring key) const
    {
        const auto found = objects_.find(key);
        return found == objects_.end() ? 0 : found->second.references;
    }
    std::size_t size() const { return objects_.size(); }

  protected:
    virtual T* create(tvx::script::idstring key) = 0;

    void purge()
    {
        while (objects_.size() > keep_limit_ && !idle_keys_.empty()) {
            const tvx::script::idstring key = idle_keys_.begin()->first;
            idle_keys_.erase(idle_keys_.begin());
            const auto found = objects_.find(key);
            if (found == objects_.end())
                continue;
            T* const object = found->second.object;
            objects_.erase(found);
            CacheDelete<T>()(object);
        }
    }

  private:
    struct Entry
    {
        T* object;
        std::uint32_t references;
    };
    struct KeyOrder
    {
        bool operator()(tvx::script::idstring a, tvx::script::idstring b) const
        {
            return static_cast<std::int32_t>(a.index()) < static_cast<std::int32_t>(b.index());
        }
    };
    std::map<tvx::script::idstring, Entry, KeyOrder> objects_;
    std::map<tvx::script::idstring, std::uint8_t, KeyOrder> idle_keys_;
    std::uint32_t keep_limit_;
};

// The fonts of GUI texts by name, keeping one idle font. A font is made from
// the fonts folder followed by the name; the folder is set by the
// application at start-up, and a test may replace the maker. Each GUI
// definition database has its own.
class FontCache : public Cache<tvx::Font>
{
  public:
    using Maker = std::function<tvx::Font*(tvx::script::idstring name)>;

    FontCache() : Cache<tvx::Font>(1) {}

    void set_fonts_folder(std::string folder) { fonts_folder_ = std::move(folder); }
    const std::string& fonts_folder() const { return fonts_folder_; }
    // The files the bitmap fonts are read from (none: no font is found).
    void set_file_system(tvx::FileSystem* files) { files_ = files; }
    // Replaces how fonts are made (the bitmap font of the fonts folder when
    // empty).
    void set_maker(Maker maker) { maker_ = std::move(maker); }

  protected:
    // The bitmap font of the fonts folder followed by the name; its errors
    // ("[FontMakerFont]Cant find abc file (" ...) pass through.
    tvx::Font* create(tvx::script::idstring name) override;

  private:
    std::string fonts_folder_ = "\\data\\fonts\\";
    tvx::FileSystem* files_ = nullptr;
    Maker maker_;
};

class GuiDefinitionDatabase
{
  public:
    // The one database, made empty on first use and never destroyed.
    static GuiDefinitionDatabase& instance();
    // The given database, or the process's when none is given.
    static GuiDefinitionDatabase& given_or_process(GuiDefinitionDatabase* given);

    GuiDefinitionDatabase();
    ~GuiDefinitionDatabase();
    GuiDefinitionDatabase(const GuiDefinitionDatabase&) = delete;
    GuiDefinitionDatabase& operator=(const GuiDefinitionDatabase&) = delete;

    // A path ending in ".xml" (exactly, and longer than that) is one file;
    // anything else is a folder of files whose "*.xml" files are read in
    // name order. Without a file system (null) a folder reads nothing.
    void load_folder(tvx::VirtualFileSystem* files, const std::string& path);
    // Reads one file; a missing, unparsable or non-`gui` file adds nothing.
    void load_file(const std::string& path);
    // Every element child of a `gui` root, in document order.
    void load_movies(const tvx::XMLNode& root);
    // Stores the definition of a `movie` element; other elements are
    // ignored. A definition of the same name is replaced.
    void add_movie(const tvx::XMLNode& element);
    // The definition stored under exactly this name; null when none.
    gui::MovieDefinition* find_movie(tvx::script::idstring name) const;
    std::size_t movie_count() const { return movies_.size(); }
    // The cache the definitions' fonts come from, this database's own.
    FontCache& font_cache() { return font_cache_; }

    // The texture of an image path, made (and handed to the render device)
    // on the first request; never null. Errors of the image parser pass
    // through and nothing is kept.
    tvx::SimpleTexture* get_texture(tvx::script::idstring path);
    bool has_texture(tvx::script::idstring path) const;
    // The font of a name, taken from the font cache on the first request.
    tvx::Font* get_font(tvx::script::idstring name);
    bool has_font(tvx::script::idstring name) const;

    // Drops every texture, image parser and font reference; the movies
    // stay. Advances the resource generation.
    void clear();
    // Grows by one at every clear(); a resource taken in an earlier
    // generation must be fetched again by name.
    std::uint32_t generation() const { return generation_; }
    std::size_t texture_count() const { return textures_.size(); }
    std::size_t font_count() const { return fonts_.size(); }

    // The name normalised as the database keys textures and fonts.
    static tvx::script::idstring normalized_name(tvx::script::idstring name);

  private:
    struct KeyOrder
    {
        bool operator()(tvx::script::idstring a, tvx::script::idstring b) const
        {
            return static_cast<std::int32_t>(a.index()) < static_cast<std::int32_t>(b.index());
        }
    };
    // Where the fonts come from; declared first, so the fonts taken from it
    // are given back before it goes.
    FontCache font_cache_;
    std::map<tvx::script::idstring, std::unique_ptr<tvx::SimpleTexture>, KeyOrder> textures_;
    std::map<tvx::script::idstring, tvx::Font*, KeyOrder> fonts_;
    std::vector<std::unique_ptr<tvx::GeneralImageParser>> image_parsers_;
    std::map<tvx::script::idstring, std::unique_ptr<gui::MovieDefinition>, KeyOrder> movies_;
    std::uint32_t generation_ = 0;
};
