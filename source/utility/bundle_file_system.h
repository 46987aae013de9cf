// The file system over one bundle file: a level's, the patch's or a custom
// level's files packed behind an index tree (format in bundle_format.h).
//
// The index is read into memory; packed files are served as fixed windows
// of one archive over the bundle file, so a reader can never run past its
// entry. Entries marked absent make a file missing; the level bundle claims
// every path it lists (present or absent), which hides the disk's copy,
// while patch and custom-level bundles never claim. Names are matched byte
// for byte against the lookup form of request paths (lower case).
//
// Bundles are outside input: a truncated or damaged index throws while it
// is read, and the bundle is then left empty and not loaded. Directory
// nesting is bounded (256 levels); the number of entries and the length of
// names only by the bytes the index holds.
#pragma once

#include "utility/file_system.h"
#include "utility/shared_ptr.h"

#include <map>
#include <string>

namespace tvx {

class VirtualFileSystem;

class BundleFileSystem : public FileSystem
{
  public:
    struct EntryMap;

    struct Entry
    {
        SharedPtr<EntryMap> child; // null for a file
        bool present = false;
        uint64_t offset = 0;
        uint32_t size = 0;

        bool is_dir() const { return child.get() != nullptr; }
    };

    // A directory's entries by name (byte order).
    struct EntryMap : std::map<std::string, Entry>
    {
    };

    struct Index
    {
        Index();

        std::string last_lookup;
        const Entry* last_result = nullptr;
        EntryMap root;
        Archive archive;
        char magic[4];
        uint32_t version = 2;
        uint8_t reserved[8];
    };

    // How deeply an index's directories may nest.
    static constexpr int kMaxDepth = 256;

    // fallback (not owned, may be null) serves the entries without data.
    // files (not owned) is where the bundle files are opened from and whose
    // bundle switch the index follows; null: no bundle file can be opened,
    // and an index loaded from an archive is always in use.
    explicit BundleFileSystem(FileSystem* fallback = nullptr, VirtualFileSystem* files = nullptr);

    // The entry of path, or null.
    const Entry* find_entry(const std::string& path);
    // Reads the header and index from the start of archive, which the
    // index keeps. Throws std::range_error (truncated) or std::runtime_error
    // (damaged); the bundle is then reset and not loaded.
    void load_index(const Archive& archive);
    // An empty index and file time 0.
    void reset();

    // Opens "bundles\\<level>.bundle" (or "bundles\\quick.bundle" when the
    // level has none) through the virtual file system it was given. False when the level
    // is the one already open, or when no bundle was found.
    bool open_level(const std::string& path);
    // Opens "bundles\\patch.bundle"; false when missing.
    bool open_patch();
    // Opens "custom_levels\\<name>.bundle"; false when missing.
    bool open_custom_level(const std::string& name);
    // True when some entry's path ("\\dir\\name") is a file of visitor.
    bool walk_index(FileSystem* visitor);

    bool exists(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    std::string container_path(const std::string& path, uint64_t* offset, uint32_t* size) override;
    std::string system_path(const std::string& path) override;
    std::string full_path(const std::string& path) override;
    // Read modes only: a packed file of non-zero size as a fixed window;
    // other entries from the fallback; the empty archive for 'w', 'a', '+'.
    Archive open(const std::string& path, const std::string& mode) override;
    bool make_dir(const std::string& path) override;
    bool delete_file(const std::string& path) override;
    void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
              bool dirs) override;
    bool claims(const std::string& path) override;
    bool is_read_only() override;
    FileTime file_time(const std::string& path) override;

    void set_fallback(FileSystem* fallback) { fallback_ = fallback; }
    FileSystem* fallback() const { return fallback_; }
    const std::string& name() const { return name_; }
    const std::string& bundle_path() const { return bundle_path_; }
    bool loaded() const { return loaded_; }
    const Index& index() const { return index_; }

  private:
    bool open_bundle();
    // False while the file system has bundles switched off.
    bool bundles_in_use() const;
    bool fallback_holds(const std::string& path);

    std::string name_;
    std::string bundle_path_;
    Index index_;
    FileTime file_time_ = 0;
    FileSystem* fallback_ = nullptr;
    VirtualFileSystem* files_ = nullptr;
    bool loaded_ = true;
    bool no_claim_ = false;
};

// The bundle listing's pattern rule: "*" and "*.*" take every name; a part
// without wildcards only an equal name; otherwise '?' is one character and
// '*' any run (also across '.'). Bytes compare exactly.
bool bundle_pattern_match(const std::string& name, const std::string& pattern);

} // namespace tvx
