/*
 * Serves engine paths from a host directory, either by asking the disk each time or from a
 * directory tree held in memory. In the plain class, queries go through find_first, which resolves
 * a path and stats it or searches its folder, while open picks a store by mode and wraps it in an
 * Archive. The tree class fills tree_ and file_keys_ by a scan, answers queries from them, and
 * leaves changes to the plain class first, updating the tree only after the disk operation
 * succeeded. Successful changes also drop the host folder listings they outdate.
 */
#include "utility/disk_file_system.h"

#include "platform/system/host_file.h"
#include "platform/system/host_path.h"
#include "utility/disk_error.h"
#include "utility/file_data_store.h"
#include "utility/string_utils.h"

#include <cerrno>
#include <string_view>
#include <utility>

namespace tvx {

namespace {

constexpr const char* kPlace = "source/utility/DiskFileSystem";

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool has_wildcard(const std::string& text)
{
    return text.find_first_of("*?") != std::string::npos;
}

// The host directory that holds host_path (no final '/').
std::string host_parent(const std::string& host_path)
{
    size_t at = host_path.find_last_of('/');
    if (at == std::string::npos)
        return std::string();
    // The host's top directory keeps its slash: "/a" gives "/", whereas "x/a" gives "x" and a bare
    // "a" gives the empty string.
    if (at == 0)
        return "/";
    return host_path.substr(0, at);
}

} // namespace

bool host_wildcard_match(const std::string& name, const std::string& pattern)
{
    // Read as a plain glob, "*.*" would demand a dot and miss a name such as "readme", so it is
    // answered before glob_match.
    if (pattern == "*" || pattern == "*.*")
        return true;
    if (glob_match(name.c_str(), pattern.c_str(), true))
        return true;
    // "name.*" also takes the name without any extension.
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos)
        return glob_match(name.c_str(), pattern.substr(0, pattern.size() - 2).c_str(), true);
    return false;
}

bool file_tree_match(const std::string& name, const std::string& pattern)
{
    if (name.empty())
        return pattern.empty();
    size_t i = 0;
    size_t j = 0;
    while (j < pattern.size()) {
        // Pattern characters left when the name is used up make it fail, even a lone star: "ab*"
        // does not take "ab".
        if (i >= name.size())
            return false;
        char p = pattern[j];
        if (p == '*') {
            // The star takes everything up to the next dot and never gives any back. "*.xml"
            // therefore refuses "a.b.xml": the star takes "a", the dot matches, then 'x' meets
            // 'b'.
            while (i < name.size() && name[i] != '.')
                ++i;
            ++j;
        } else if (p == '?' || p == name[i]) {
            ++i;
            ++j;
        } else {
            return false;
        }
    }
    return i == name.size();
}

// ---------------------------------------------------------------------------
// DiskFileSystem

DiskFileSystem::DiskFileSystem(const std::string& root)
{
    // A virtual call made during construction does not reach a derived class, so the tree class
    // has to run its own rescan once this constructor is done.
    DiskFileSystem::set_root(root);
}

void DiskFileSystem::set_root(const std::string& path)
{
    if (path.empty()) {
        root_.clear();
        host_root_.clear();
        return;
    }
    // Two forms are kept: root_ is folded for comparing, while host_root_ is made from the path as
    // given because the host may tell letter cases apart.
    root_ = directory_form(path);
    host_root_ = plat::host_root(path);
}

bool DiskFileSystem::resolve(const std::string& path, std::string& host) const
{
    return plat::resolve_host_path(host_root_, path, host);
}

// Emulates FindFirstFile on root + path: 0 with the entry found, ENOENT
// when there is none (also for refused paths and a final separator), or
// the host error.
int DiskFileSystem::find_first(const std::string& path, plat::HostStat& found) const
{
    if (path.empty() || is_separator(path.back()) || !plat::is_confined_path(path))
        return ENOENT;
    size_t cut = path.find_last_of("/\\");
    std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    if (has_wildcard(parent))
        return ENOENT;
    if (!has_wildcard(last)) {
        std::string host;
        if (!resolve(path, host))
            return ENOENT;
        return plat::stat_path(host, found);
    }
    std::string host_dir;
    if (!resolve(parent, host_dir))
        return ENOENT;
    std::vector<plat::HostDirEntry> entries;
    int error = plat::list_directory(host_dir, entries);
    // A missing folder and a folder without a match look the same to the callers; other host
    // errors keep their code so that they can throw.
    if (error)
        return plat::is_not_found_error(error) ? ENOENT : error;
    for (const auto& e : entries) {
        if (!host_wildcard_match(e.name, last))
            continue;
        // An empty host_dir must not gain a leading slash, which would turn a relative path into
        // an absolute one, and "/" must not have its slash doubled.
        std::string entry_path =
            host_dir.empty() ? e.name : (host_dir == "/" ? "/" : host_dir + "/") + e.name;
        if (plat::stat_path(entry_path, found) == 0)
            return 0;
        // The listing named this entry but its stat failed, as with a link whose target is gone.
        // It still counts as found, with only the link flag filled in.
        found = plat::HostStat();
        found.is_symlink = e.is_symlink;
        return 0;
    }
    return ENOENT;
}

bool DiskFileSystem::exists(const std::string& path)
{
    plat::HostStat st;
    int error = find_first(path, st);
    if (error == 0)
        return true;
    if (plat::is_not_found_error(error))
        return false;
    throw DiskError(kPlace, __LINE__, "Cannot determine if path exists " + path);
}

bool DiskFileSystem::is_dir(const std::string& path)
{
    plat::HostStat st;
    int error = find_first(path, st);
    if (error == 0)
        return st.is_dir;
    if (plat::is_not_found_error(error))
        return false;
    throw DiskError(kPlace, __LINE__, "Cannot determine if path is dir " + path);
}

FileTime DiskFileSystem::file_time(const std::string& path)
{
    plat::HostStat st;
    int error = find_first(path, st);
    if (error == 0)
        return st.file_time;
    // Zero stands for "no such file", so callers can compare times without testing for existence
    // first.
    if (plat::is_not_found_error(error))
        return 0;
    throw DiskError(kPlace, __LINE__, "Cannot determine if path exists " + path);
}

std::string DiskFileSystem::container_path(const std::string& path, uint64_t* offset, uint32_t* size)
{
    if (offset)
        *offset = 0;
    if (size)
        *size = 0xFFFFFFFFu;
    return system_path(path);
}

std::string DiskFileSystem::system_path(const std::string& path)
{
    std::string host;
    if (!resolve(path, host))
        return std::string();
    return host;
}

std::string DiskFileSystem::full_path(const std::string& path)
{
    return path;
}

bool DiskFileSystem::make_dir(const std::string& path)
{
    std::string host;
    if (!resolve(path, host))
        return false;
    if (plat::make_directory(host) != 0)
        return false;
    // The parent's held listing lacks the new name; without this a later lookup through the
    // listings could miss the directory.
    plat::forget_host_directory(host_parent(host));
    return true;
}

bool DiskFileSystem::delete_file(const std::string& path)
{
    std::string host;
    if (!resolve(path, host))
        return false;
    bool directory;
    try {
        // The kind has to be known before removal because files and directories go through
        // different host calls. The call is virtual: in the tree class the answer comes from the
        // tree, not from the disk.
        directory = is_dir(path);
    } catch (const DiskError&) {
        return false;
    }
    int error = directory ? plat::remove_directory(host) : plat::remove_file(host);
    if (error != 0)
        return false;
    // The parent's listing still names the entry, and a removed directory may have a held listing
    // of its own, so both are dropped.
    plat::forget_host_directory(host_parent(host));
    if (directory)
        plat::forget_host_directory(host);
    return true;
}

bool DiskFileSystem::rename_file(const std::string& from, const std::string& to)
{
    std::string host_from, host_to;
    if (!resolve(from, host_from) || !resolve(to, host_to))
        return false;
    if (plat::rename_file(host_from, host_to) != 0)
        return false;
    // A move between folders changes two listings: one loses a name and the other gains one.
    plat::forget_host_directory(host_parent(host_from));
    plat::forget_host_directory(host_parent(host_to));
    return true;
}

void DiskFileSystem::list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
                          bool dirs)
{
    std::vector<std::string> parts;
    split_string(parts, pattern, ";", false);
    // Each part is searched on its own and the results are appended, so a name that fits two
    // parts, as "a.xml" fits "*.xml;a.*", appears twice.
    for (const std::string& part : parts) {
        std::string search = dir.empty() ? part : directory_form(dir) + part;
        if (!plat::is_confined_path(search))
            continue;
        size_t cut = search.find_last_of("/\\");
        std::string parent = cut == std::string::npos ? std::string() : search.substr(0, cut + 1);
        std::string last = cut == std::string::npos ? search : search.substr(cut + 1);
        std::string host_dir;
        if (last.empty() || has_wildcard(parent) || !resolve(parent, host_dir))
            continue;
        std::vector<plat::HostDirEntry> entries;
        int error = plat::list_directory(host_dir, entries);
        if (error) {
            // A missing folder adds nothing but does not end the call; names from other parts are
            // kept.
            if (plat::is_not_found_error(error))
                continue;
            throw DiskError(kPlace, __LINE__, "Cannot list dir " + dir);
        }
        for (const auto& e : entries)
            if (e.is_dir == dirs && host_wildcard_match(e.name, last))
                out.push_back(e.name);
    }
}

bool DiskFileSystem::is_plain_read(const std::string& mode)
{
    bool r = false, other = false;
    // Letters other than these are ignored, so "rb" is a plain read; "rc" and "r+" are not, nor is
    // an empty mode.
    for (char m : mode) {
        r |= m == 'r';
        other |= m == 'w' || m == 'a' || m == '+' || m == 'c';
    }
    return r && !other;
}

FileDataStore* DiskFileSystem::open_held_host_path(std::string host)
{
    FileDataStore* store = nullptr;
    try {
        store = new FileDataStore(std::move(host), kOpenExisting, kGenericRead, kFileShareRead);
    } catch (const DiskError&) {
        return nullptr;
    }
    // Both ways of failing, the exception and a store that is not open, end as null. A store that
    // is returned belongs to the caller.
    if (!store->is_open()) {
        delete store;
        return nullptr;
    }
    return store;
}

Archive DiskFileSystem::open(const std::string& path, const std::string& mode)
{
    bool w = false, r = false, a = false, plus = false, c = false;
    for (char m : mode) {
        w |= m == 'w';
        r |= m == 'r';
        a |= m == 'a';
        plus |= m == '+';
        c |= m == 'c';
    }
    // A file opened for reading is first looked for through the folder
    // listings held, without asking the disk; if that name fails to open
    // (the folder changed since), the path is resolved again against the
    // disk and the open decided by that.
    std::string host;
    if (r && !w && !a && !plus && !c && plat::resolve_known_host_path(host_root_, path, host)) {
        // (Archives are built where they are returned: they have no cheap
        // move.)
        if (FileDataStore* store = open_held_host_path(std::move(host)))
            return Archive(path, store, 0, int64_t(store->size_when_opened()), false);
        // The attempt above moved host away, so it must be filled again before the ordinary open
        // below uses it.
        if (!resolve(path, host))
            return empty_archive();
    } else if (!resolve(path, host)) {
        return empty_archive();
    }

    FileDataStoreBase* store;
    // A plain store learns the file's length as it opens the file: no
    // second question to the disk.
    FileDataStore* plain = nullptr;
    bool growable = w || a || plus;
    // The cached store serves reading only; when 'c' comes with 'w', 'a' or '+', the 'c' has no
    // effect and a plain store is opened.
    if (c && !w && !a && !plus) {
        store = new CachedFileDataStore(host, 192, 64);
    } else {
        uint32_t access = 0;
        if (r || plus)
            access |= kGenericRead;
        if (w || a || plus)
            access |= kGenericWrite;
        // The first letter that applies in the order r, w, a decides: "r+" needs an existing file,
        // "w+" starts a new one, "a+" opens the file or creates it.
        uint32_t disposition = r ? kOpenExisting : w ? kCreateAlways : a ? kOpenAlways : 0;
        store = plain = new FileDataStore(host, disposition, access, kFileShareRead);
        // These modes can create the file, which outdates the parent's listing; "r+" cannot, since
        // it opens only what exists.
        if (w || a)
            plat::forget_host_directory(host_parent(host));
    }
    // No Archive has taken the store yet, so it has to be deleted here.
    if (!store->is_open()) {
        delete store;
        return empty_archive();
    }
    int64_t n = int64_t(plain ? plain->size_when_opened() : store->size());
    // For a file of 100 bytes, appending passes 100 and 0, while the other modes pass 0 and 100.
    if (a)
        return Archive(path, store, n, 0, growable);
    return Archive(path, store, 0, n, growable);
}

// ---------------------------------------------------------------------------
// DiskFileSystemWithFileTree

namespace {

// Splits a path in lookup form into its directory key (up to and including
// the last '\\', "" for none) and its name.
void split_key(const std::string& p, std::string& dir, std::string& name)
{
    size_t cut = p.rfind('\\');
    if (cut == std::string::npos) {
        dir.clear();
        name = p;
    } else {
        dir = p.substr(0, cut + 1);
        name = p.substr(cut + 1);
    }
}

// The same split on a view: no copies.
void split_tree_key_view(std::string_view p, std::string_view& dir, std::string_view& name)
{
    size_t cut = p.rfind('\\');
    if (cut == std::string_view::npos) {
        dir = std::string_view();
        name = p;
    } else {
        dir = p.substr(0, cut + 1);
        name = p.substr(cut + 1);
    }
}

// The lookup form of path as a view: path itself when it is in that form
// already (the virtual file system hands paths on so), else a copy made in
// scratch.
std::string_view tree_lookup_key(const std::string& path, std::string& scratch)
{
    // The result borrows from path or from scratch, so both must outlive it and stay unchanged
    // while it is in use.
    if (is_lookup_form(path))
        return path;
    scratch = lookup_form(path);
    return scratch;
}

} // namespace

DiskFileSystemWithFileTree::DiskFileSystemWithFileTree(const std::string& root) : DiskFileSystem(root)
{
    rescan();
}

void DiskFileSystemWithFileTree::set_root(const std::string& path)
{
    DiskFileSystem::set_root(path);
    rescan();
}

void DiskFileSystemWithFileTree::rescan()
{
    // Everything derived from the old scan goes together: a remembered file or host path left over
    // from another root would give wrong answers.
    tree_.clear();
    file_keys_.clear();
    last_file_found_.clear();
    known_hosts_.clear();
    std::set<std::pair<uint64_t, uint64_t>> visited;
    scan(std::string(), visited);
}

// Every directory is scanned, however deep: a directory met again (through
// a link) is not scanned twice, so the walk ends.
void DiskFileSystemWithFileTree::scan(const std::string& key,
                                      std::set<std::pair<uint64_t, uint64_t>>& visited)
{
    // The recursion below adds to tree_ while node is in use. That works because an unordered_map
    // keeps references to its elements valid when it rehashes; an iterator held here would not
    // survive.
    FileTreeNode& node = tree_[key];
    std::string host;
    if (!resolve(key, host))
        return;
    plat::HostStat st;
    // Device and inode identify a directory whatever path led to it. One met again keeps its own
    // key with an empty node, so it exists as a directory but lists nothing. If the stat fails,
    // the listing is still tried.
    if (plat::stat_path(host, st) == 0 && !visited.insert({st.device, st.inode}).second)
        return;
    std::vector<std::string> names;
    // The base class must be named here: the overriding list would read the very tree that is
    // being filled.
    DiskFileSystem::list(names, key, "*.*", false);
    for (const auto& name : names) {
        std::string n = lookup_form(name);
        file_keys_.insert(key + n);
        node.files.insert(std::move(n));
    }
    // list appends, so without this the file names would be taken for directories.
    names.clear();
    DiskFileSystem::list(names, key, "*.*", true);
    for (const auto& name : names) {
        std::string n = lookup_form(name);
        node.dirs.insert(n);
        // Two host folders whose names differ only in letter case share one key, and only the
        // first is scanned.
        if (tree_.find(key + n + "\\") == tree_.end())
            scan(key + n + "\\", visited);
    }
}

bool DiskFileSystemWithFileTree::exists(const std::string& path)
{
    if (!plat::is_confined_path(path))
        return false;
    std::string scratch;
    const std::string_view key = tree_lookup_key(path, scratch);
    // Files are tried first because one hash answers them; the split and the search of the parent
    // are needed only for directories and misses.
    if (file_keys_.find(key) != file_keys_.end()) {
        last_file_found_.assign(key);
        return true;
    }
    std::string_view dir, name;
    split_tree_key_view(key, dir, name);
    auto it = tree_.find(dir);
    if (it == tree_.end())
        return false;
    // A key ending in a backslash has no name left, so finding the directory's own node is the
    // answer.
    return name.empty() || it->second.dirs.find(name) != it->second.dirs.end();
}

bool DiskFileSystemWithFileTree::is_dir(const std::string& path)
{
    if (!plat::is_confined_path(path))
        return false;
    return tree_.find(rooted_directory_form(path)) != tree_.end();
}

void DiskFileSystemWithFileTree::list(std::vector<std::string>& out, const std::string& dir,
                                      const std::string& pattern, bool dirs)
{
    if (!plat::is_confined_path(dir))
        return;
    auto it = tree_.find(directory_form(dir));
    if (it == tree_.end())
        return;
    const std::set<std::string, std::less<>>& names = dirs ? it->second.dirs : it->second.files;
    std::vector<std::string> parts;
    split_string(parts, pattern, ";", false);
    for (const std::string& part : parts) {
        // Under file_tree_match, "*.*" would miss both "readme" and "a.b.c", so the patterns
        // meaning everything bypass it.
        bool all = part == "*.*" || part == "*";
        for (const std::string& name : names)
            if (all || file_tree_match(name, part))
                out.push_back(name);
    }
}

Archive DiskFileSystemWithFileTree::open(const std::string& path, const std::string& mode)
{
    if (is_plain_read(mode)) {
        // A null here is not yet a failure: the full open below resolves the path again and
        // decides.
        if (FileDataStore* store = open_known(path)) {
            note_file(path);
            return Archive(path, store, 0, int64_t(store->size_when_opened()), false);
        }
    }
    return open_and_note(path, mode);
}

Archive DiskFileSystemWithFileTree::open_and_note(const std::string& path, const std::string& mode)
{
    Archive archive = DiskFileSystem::open(path, mode);
    // A file that appeared on the disk after the scan enters the tree here, once it has been
    // opened successfully.
    if (archive.has_store())
        note_file(path);
    return archive;
}

// The host path a path was opened under before is kept while the listings
// it came from stay the same: the answer the listings would give again,
// without the search through them.
FileDataStore* DiskFileSystemWithFileTree::open_known(const std::string& path)
{
    const std::uint64_t generation = plat::host_listing_generation();
    // At most about one host path a file of the tree.
    if (generation != known_hosts_generation_ || known_hosts_.size() > file_keys_.size() + 4096) {
        // The map is keyed by the path as spelled, so one file may take several entries. With 1000
        // files it is emptied as a whole once it holds more than 5096.
        known_hosts_.clear();
        known_hosts_generation_ = generation;
    }
    auto it = known_hosts_.find(path);
    if (it == known_hosts_.end()) {
        std::string host;
        if (!plat::resolve_known_host_path(host_root(), path, host))
            return nullptr;
        it = known_hosts_.emplace(path, std::move(host)).first;
    }
    FileDataStore* store = open_held_host_path(it->second);
    // The remembered host path no longer opens; dropping it makes the next open look it up afresh
    // instead of failing the same way.
    if (!store)
        known_hosts_.erase(it);
    return store;
}

void DiskFileSystemWithFileTree::note_file(const std::string& path)
{
    // Most opens read the file the tree has just found (a path equal to the
    // one remembered is in lookup form).
    if (!path.empty() && path == last_file_found_)
        return;
    std::string scratch;
    const std::string_view key = tree_lookup_key(path, scratch);
    // This second comparison catches paths spelled differently, with '/' or capitals, that fold to
    // the remembered key.
    if (!key.empty() && key == last_file_found_)
        return;
    if (file_keys_.find(key) != file_keys_.end())
        return;
    std::string_view dir, name;
    split_tree_key_view(key, dir, name);
    auto it = tree_.find(dir);
    // The key and name are views into path or scratch, so the tree stores strings of its own.
    if (it == tree_.end())
        it = tree_.emplace(std::string(dir), FileTreeNode()).first;
    it->second.files.emplace(name);
    file_keys_.emplace(key);
}

bool DiskFileSystemWithFileTree::make_dir(const std::string& path)
{
    if (!DiskFileSystem::make_dir(path))
        return false;
    std::string p = lookup_form(path);
    std::string dir, name;
    split_key(p, dir, name);
    // Indexing creates an empty node when there is none and leaves an existing one as it is; the
    // next line does the same for the parent.
    tree_[p + "\\"];
    tree_[dir].dirs.insert(name);
    return true;
}

bool DiskFileSystemWithFileTree::delete_file(const std::string& path)
{
    if (!DiskFileSystem::delete_file(path))
        return false;
    forget(path);
    return true;
}

bool DiskFileSystemWithFileTree::rename_file(const std::string& from, const std::string& to)
{
    if (!DiskFileSystem::rename_file(from, to))
        return false;
    // The old name must go before the new one is noted. Renaming A.txt to a.txt gives one and the
    // same key, and the reverse order would remove the file from the tree.
    forget(from);
    note_file(to);
    return true;
}

void DiskFileSystemWithFileTree::forget(const std::string& path)
{
    // note_file returns early for the remembered name. If it stayed after a delete, creating the
    // file again would not put it back into the tree.
    last_file_found_.clear();
    std::string p = lookup_form(path);
    std::string dir, name;
    split_key(p, dir, name);
    auto it = tree_.find(dir);
    if (it != tree_.end()) {
        // file_keys_ mirrors the files sets, so a key is removed only when the name was really
        // listed as a file.
        if (it->second.files.erase(name))
            file_keys_.erase(p);
        it->second.dirs.erase(name);
    }
    auto gone = tree_.find(p + "\\");
    if (gone != tree_.end()) {
        // The full keys are built from the node's own key and names, so they must be erased before
        // the node is.
        for (const std::string& file : gone->second.files)
            file_keys_.erase(gone->first + file);
        tree_.erase(gone);
    }
}

} // namespace tvx
