#include "platform/system/host_path.h"

#include "platform/system/host_file.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace plat {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// The host directory current names (no final '/', except the host root
// "/" itself).
std::string directory_of(const std::string& current)
{
    std::string directory = current;
    if (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

// The parts of a relative engine path, without empty and "." parts.
void split_host_parts(std::string_view rel, std::vector<std::string_view>& parts)
{
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = start;
        while (end < rel.size() && !is_separator(rel[end]))
            ++end;
        std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
}

// The names of one host directory, by folded name. A listing taken within
// two seconds of the directory's last change may miss entries made in the
// same clock tick, so it is "unstable" and a miss re-reads it.
struct DirListing
{
    struct timespec mtime = {};
    bool stable = false;
    std::unordered_map<std::string, std::vector<std::string>> names;
};

class ListingCache
{
  public:
    // Real spelling of name inside directory, or "" when it has none.
    std::string find(const std::string& directory, const std::string& name)
    {
        struct stat st;
        if (::stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::string();
        std::lock_guard<std::mutex> guard(mutex_);
        DirListing* listing = current(directory, st);
        std::string folded = fold_case(name);
        auto it = listing->names.find(folded);
        if (it == listing->names.end() && !listing->stable) {
            listing = reread(directory, st);
            it = listing->names.find(folded);
        }
        if (it == listing->names.end())
            return std::string();
        for (const std::string& real : it->second)
            if (real == name)
                return real;
        return it->second.front();
    }

    // Real spelling of name inside directory from the listing held, without
    // asking the disk; false when no listing is held or it lacks the name.
    bool held_spelling(const std::string& directory, const std::string& name, std::string& real)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::string* found = spelling_held(directory, name);
        if (found)
            real = *found;
        return found != nullptr;
    }

    // The host path of rel below root from what is held alone: the folder
    // the parts above its last lead to, remembered by their spelling in rel,
    // and that folder's listing. False when something is not held, the
    // listing lacks the name, or rel is refused (".." or ':') or names no
    // part.
    bool known_path(const std::string& root, std::string_view rel, std::string& out)
    {
        if (!is_confined_path(rel))
            return false;
        // Final separators and "." parts name the part before them.
        for (;;) {
            if (!rel.empty() && is_separator(rel.back()))
                rel.remove_suffix(1);
            else if (rel == ".")
                rel = std::string_view();
            else if (rel.size() >= 2 && rel.back() == '.' && is_separator(rel[rel.size() - 2]))
                rel.remove_suffix(2);
            else
                break;
        }
        size_t cut = rel.size();
        while (cut > 0 && !is_separator(rel[cut - 1]))
            --cut;
        const std::string_view folder_part = rel.substr(0, cut);
        const std::string_view last = rel.substr(cut);
        if (last.empty())
            return false;
        std::lock_guard<std::mutex> guard(mutex_);
        // The key (root, '\0', the folder part as spelled) is built in a
        // buffer kept from call to call.
        std::string& key = key_scratch_;
        key.assign(root);
        key.push_back('\0');
        key.append(folder_part);
        auto folder = folders_.find(key);
        if (folder == folders_.end()) {
            std::vector<std::string_view> parts;
            split_host_parts(folder_part, parts);
            std::string current = root;
            for (std::string_view part : parts) {
                const std::string* real = spelling_held(directory_of(current), part);
                if (!real)
                    return false;
                current += *real;
                current.push_back('/');
            }
            auto listing = listings_.find(directory_of(current));
            if (listing == listings_.end())
                return false;
            if (folders_.size() > 4096)
                folders_.clear();
            folder = folders_.emplace(key, KnownFolder{std::move(current), &listing->second}).first;
        }
        const std::string* real = spelling_in(*folder->second.listing, last);
        if (!real)
            return false;
        const std::string& host = folder->second.host;
        out.reserve(host.size() + real->size());
        out.assign(host);
        out.append(*real);
        return true;
    }

    bool holds(const std::string& directory)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return listings_.count(directory) != 0;
    }

    void forget(const std::string& directory)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        listings_.erase(directory);
        folders_.clear();
        generation_.fetch_add(1, std::memory_order_release);
    }

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  private:
    // The spelling of name in the listing held for directory (the mutex
    // held); null when there is none or it lacks the name.
    const std::string* spelling_held(const std::string& directory, std::string_view name)
    {
        auto listing = listings_.find(directory);
        return listing == listings_.end() ? nullptr : spelling_in(listing->second, name);
    }

    // (The mutex held: the folded name is made in a buffer kept from call
    // to call.)
    const std::string* spelling_in(const DirListing& listing, std::string_view name)
    {
        std::string& folded = fold_scratch_;
        folded.assign(name);
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        auto it = listing.names.find(folded);
        if (it == listing.names.end())
            return nullptr;
        for (const std::string& spelling : it->second)
            if (spelling == name)
                return &spelling;
        return &it->second.front();
    }

    DirListing* current(const std::string& directory, const struct stat& st)
    {
        auto it = listings_.find(directory);
        if (it != listings_.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return &it->second;
        return reread(directory, st);
    }

    DirListing* reread(const std::string& directory, const struct stat& st)
    {
        if (listings_.size() > 4096)
            listings_.clear();
        generation_.fetch_add(1, std::memory_order_release);
        DirListing& listing = listings_[directory];
        listing.names.clear();
        // Folders found through the old listing may be spelled otherwise now.
        folders_.clear();
        listing.mtime = st.st_mtim;
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        listing.stable = now.tv_sec - st.st_mtim.tv_sec > 2;
        std::vector<HostDirEntry> entries;
        list_directory(directory, entries);
        // Entries arrive sorted, so the first spelling of a folded name is
        // the smallest.
        for (auto& e : entries)
            listing.names[fold_case(e.name)].push_back(e.name);
        return &listing;
    }

    std::mutex mutex_;
    // Changed whenever a listing is read again or forgotten.
    std::atomic<std::uint64_t> generation_{0};
    // Buffers of known_path and spelling_in (the mutex held).
    std::string key_scratch_;
    std::string fold_scratch_;
    std::unordered_map<std::string, DirListing> listings_;
    // A folder found through the listings held: its host path (final '/')
    // and its listing. Dropped whenever a listing is read again or forgotten.
    struct KnownFolder
    {
        std::string host;
        DirListing* listing;
    };
    // Folder paths below a root as the engine spelled them (root, '\0',
    // "Maps\\north/") -> the folder.
    std::unordered_map<std::string, KnownFolder> folders_;
};

ListingCache& cache()
{
    // Never destroyed: lookups may run during static destruction.
    static ListingCache* instance = new ListingCache;
    return *instance;
}

// The quick resolution: the folders above the last part are taken from
// the listings held (a folder renamed or removed since shows when the last
// part's folder is no longer there); only that folder is checked on the
// disk, its listing read again when it changed. False when a listing is
// missing or a folder above lacks the part: the full walk decides then.
bool resolve_from_held_listings(const std::string& root, const std::vector<std::string_view>& parts,
                                std::string& out)
{
    std::string current = root;
    std::string real;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!cache().held_spelling(directory_of(current), std::string(parts[i]), real))
            return false;
        current += real;
        current.push_back('/');
    }
    const std::string directory = directory_of(current);
    if (!cache().holds(directory))
        return false;
    // Checks the folder (one stat) and reads it again if it changed.
    real = cache().find(directory, std::string(parts.back()));
    if (real.empty()) {
        // A folder that went away is the full walk's case; a name that is
        // not there keeps the engine's spelling.
        struct stat st;
        if (::stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        real = std::string(parts.back());
    }
    out = current + real;
    return true;
}

} // namespace

std::string fold_case(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

bool is_confined_path(std::string_view path)
{
    if (path.find(':') != std::string_view::npos)
        return false;
    // A ".." component: two dots with a separator or an end on each side.
    for (size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        const bool starts = at == 0 || is_separator(path[at - 1]);
        const bool ends = at + 2 == path.size() || is_separator(path[at + 2]);
        if (starts && ends)
            return false;
    }
    return true;
}

std::string host_root(std::string_view root)
{
    std::string out(root);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    if (!out.empty() && out.back() != '/')
        out.push_back('/');
    return out;
}

bool resolve_host_path(const std::string& root, std::string_view rel, std::string& out)
{
    if (!is_confined_path(rel))
        return false;
    if (root.empty() && !rel.empty() && is_separator(rel.front()))
        return false;
    std::vector<std::string_view> parts;
    split_host_parts(rel, parts);
    std::string exact = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            exact.push_back('/');
        exact.append(parts[i]);
    }
    if (parts.empty()) {
        // The root itself, with its final '/' ("" stays the current
        // directory).
        out = exact;
        return true;
    }
    if (resolve_from_held_listings(root, parts, out))
        return true;
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0) {
        out = std::move(exact);
        return true;
    }
    // Walk the components, matching each one case-insensitively while the
    // directories exist.
    std::string current = root;
    bool missing = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string part(parts[i]);
        if (!missing) {
            std::string directory = current;
            if (directory.size() > 1 && directory.back() == '/')
                directory.pop_back();
            std::string real = cache().find(directory, part);
            if (real.empty())
                missing = true;
            else
                part = std::move(real);
        }
        current += part;
        if (i + 1 < parts.size())
            current.push_back('/');
    }
    out = std::move(current);
    return true;
}

bool resolve_known_host_path(const std::string& root, std::string_view rel, std::string& out)
{
    if (root.empty() && !rel.empty() && is_separator(rel.front()))
        return false;
    return cache().known_path(root, rel, out);
}

std::uint64_t host_listing_generation()
{
    return cache().generation();
}

void forget_host_directory(const std::string& directory)
{
    cache().forget(directory);
}

} // namespace plat
