// The file system over one directory of the host disk (the root).
//
// Engine paths ('\\' or '/', any letter case) are joined to the root and
// each component is found case-insensitively on the host (see
// platform/system/host_path.h); the root itself is used as given. A path
// with a ".." component or a drive letter, or an absolute path under an
// empty root, never leaves the root: it is treated as not found (false, the
// empty archive, nothing listed). Host failures other than "not found"
// throw tvx::DiskError.
#pragma once

#include "utility/file_system.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace plat {
struct HostStat;
}

namespace tvx {

class FileDataStore;

class DiskFileSystem : public FileSystem
{
  public:
    // An empty root means the process's current directory.
    explicit DiskFileSystem(const std::string& root);

    bool exists(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    // The host path, with offset 0 and size 0xFFFFFFFF ("" when refused).
    std::string container_path(const std::string& path, uint64_t* offset, uint32_t* size) override;
    // The host path ("" when refused).
    std::string system_path(const std::string& path) override;
    // The path unchanged.
    std::string full_path(const std::string& path) override;
    // Modes: "r", "rc"/"c" (cached), "w", "a", "r+", "w+", "a+". Throws
    // DiskError "Cannot open " + host path when the file cannot be opened.
    Archive open(const std::string& path, const std::string& mode) override;
    bool make_dir(const std::string& path) override;
    bool delete_file(const std::string& path) override;
    bool rename_file(const std::string& from, const std::string& to) override;
    // Names as the host spells them, sorted, part by part of the pattern
    // ('*' and '?' as Windows matches them, ignoring letter case).
    void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
              bool dirs) override;
    FileTime file_time(const std::string& path) override;

    virtual void set_root(const std::string& path);

    // The root in directory form (lower case, '\\', final '\\'), "" for none.
    const std::string& root() const { return root_; }
    // The root as the host uses it ('/' separators, letter case kept).
    const std::string& host_root() const { return host_root_; }

  protected:
    // The host path of path below the root; false when refused.
    bool resolve(const std::string& path, std::string& host) const;
    // True for the modes that only read, without the block cache ("r").
    static bool is_plain_read(const std::string& mode);
    // A plain read of host, as found from the folder listings held: null
    // when it does not open (the caller then resolves the path against the
    // disk).
    static FileDataStore* open_held_host_path(std::string host);

  private:
    int find_first(const std::string& path, plat::HostStat& found) const;

    std::string root_;
    std::string host_root_;
};

// A directory of the tree: names in lookup form, byte order. The sets and
// the tree take std::string_view keys for lookups.
struct FileTreeNode
{
    std::set<std::string, std::less<>> files;
    std::set<std::string, std::less<>> dirs;
};

// Hashes the tree's directory keys as std::string or std::string_view alike.
struct FileTreeKeyHash
{
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

// Directory keys (lookup form with a final '\\', "" for the root) to their
// directories.
using FileTree = std::unordered_map<std::string, FileTreeNode, FileTreeKeyHash, std::equal_to<>>;

// The disk file system with the whole directory tree scanned into memory:
// exists, is_dir and list never touch the disk. The tree follows the
// changes made through this object; other changes need rescan().
class DiskFileSystemWithFileTree : public DiskFileSystem
{
  public:
    explicit DiskFileSystemWithFileTree(const std::string& root);

    bool exists(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    Archive open(const std::string& path, const std::string& mode) override;
    bool make_dir(const std::string& path) override;
    bool delete_file(const std::string& path) override;
    bool rename_file(const std::string& from, const std::string& to) override;
    // Lower-case names in byte order, part by part; '*' never crosses '.'.
    void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
              bool dirs) override;
    void set_root(const std::string& path) override;

    // Empties the tree and scans the root again. Symbolic links to
    // directories already scanned are not followed again.
    void rescan();

    const FileTree& tree() const { return tree_; }

  private:
    void scan(const std::string& key, std::set<std::pair<uint64_t, uint64_t>>& visited);
    // Adds a file that opened to its directory's names (the directory too
    // when the tree lacks it).
    void note_file(const std::string& path);
    // Takes a file or directory that is gone off the tree.
    void forget(const std::string& path);
    // A plain read through the host paths the folder listings held gave
    // for paths opened before; null when that does not serve.
    FileDataStore* open_known(const std::string& path);
    Archive open_and_note(const std::string& path, const std::string& mode);

    FileTree tree_;
    // The lookup form of every file in the tree (directory key and name), so
    // that a file is found with one hash.
    std::unordered_set<std::string, FileTreeKeyHash, std::equal_to<>> file_keys_;
    // The lookup form of the last file exists() found in the tree, so that
    // the open that mostly follows need not look for it again; emptied
    // whenever names leave the tree.
    std::string last_file_found_;
    // Host paths that resolve_known_host_path gave for paths opened for
    // reading, while its answers stay the same (host_listing_generation).
    std::unordered_map<std::string, std::string> known_hosts_;
    std::uint64_t known_hosts_generation_ = 0;
};

// The tree's pattern rule: '?' one character, '*' a run that never crosses
// a '.'; bytes compare exactly.
bool file_tree_match(const std::string& name, const std::string& pattern);

// FindFirstFile's rule: '?' one character, '*' any run, ASCII letter case
// ignored; "*" and "*.*" take every name.
bool host_wildcard_match(const std::string& name, const std::string& pattern);

} // namespace tvx
