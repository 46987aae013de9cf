/*
 * Builds and queries a process-wide map from bare texture names to virtual paths.
 * rebuild_file_index walks the virtual file system from the root and stores each texture file
 * under its folded name; the lookups fold the requested name the same way and choose among the
 * files that share it. The lookups never start a scan themselves, so the index has to be rebuilt
 * before they can find anything.
 */
#include "utility/texture_file_index.h"

#include "platform/system/host_path.h"
#include "utility/file_system.h"
#include "utility/virtual_file_system.h"

namespace tvx {

namespace {

bool ends_with(const std::string& text, const char* suffix)
{
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool is_texture_file(const std::string& name)
{
    return ends_with(name, ".tga") || ends_with(name, ".dds") || ends_with(name, ".mip");
}

void scan(FileIndex& index, VirtualFileSystem& vfs, const std::string& dir, int depth)
{
    // The depth limit ends the recursion even if directories lead back into themselves.
    if (dir == "/local/" || depth > 256)
        return;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    vfs.list(files, dir, "*.*", false);
    vfs.list(dirs, dir, "*.*", true);
    // All three accepted extensions are four characters long, so cutting four leaves the bare
    // name: "/textures/rock.dds" is stored under "rock". dir must end in '/' for the joined path
    // to be right.
    for (const std::string& name : files)
        if (is_texture_file(name))
            index.entries.emplace(plat::fold_case(name.substr(0, name.size() - 4)), dir + name);
    for (const std::string& name : dirs)
        scan(index, vfs, dir + name + "/", depth + 1);
}

} // namespace

FileIndex& FileIndex::instance()
{
    // Never deleted, so the index stays usable while other static objects are being destroyed.
    static FileIndex* index = new FileIndex;
    return *index;
}

void rebuild_file_index(FileIndex& index, VirtualFileSystem& files)
{
    // Without clearing, the multimap would keep the old entries beside the new ones.
    index.entries.clear();
    scan(index, files, "/", 0);
    index.built = true;
}

std::string find_in_file_index(const std::vector<std::string>& preferred, const std::string& name)
{
    FileIndex& index = FileIndex::instance();
    auto range = index.entries.equal_range(plat::fold_case(name));
    if (range.first == range.second)
        return std::string();
    // A single file is returned even if it lies outside the preferred directories.
    if (std::next(range.first) == range.second)
        return range.first->second;
    std::string dds;
    std::string mip;
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& path = it->second;
        if (!preferred.empty()) {
            std::string form = tvx::lookup_form(path);
            bool inside = false;
            for (const std::string& dir : preferred)
                if (form.compare(0, dir.size(), dir) == 0) {
                    inside = true;
                    break;
                }
            if (!inside)
                continue;
        }
        // A ".tga" ends the search at once, while the first ".dds" and ".mip" are only remembered,
        // since a better kind may still follow. Among equals the file scanned first wins.
        if (ends_with(path, ".tga"))
            return path;
        if (ends_with(path, ".dds") && dds.empty())
            dds = path;
        if (ends_with(path, ".mip") && mip.empty())
            mip = path;
    }
    return !dds.empty() ? dds : mip;
}

std::string find_in_file_index_below(const std::vector<std::string>* folders, const std::string& name)
{
    // Folders are brought into directory form because find_in_file_index compares them as plain
    // prefixes of the lookup form.
    std::vector<std::string> preferred;
    if (folders != nullptr) {
        preferred.reserve(folders->size());
        for (const std::string& folder : *folders)
            preferred.push_back(directory_form(folder));
    }
    return find_in_file_index(preferred, name);
}

} // namespace tvx
