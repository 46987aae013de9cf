#include "utility/virtual_file_system.h"

#include "platform/system/host_file.h"
#include "platform/system/host_path.h"
#include "utility/forwarding_file_system.h"
#include "utility/string_utils.h"

#include <unordered_set>

namespace tvx {

namespace {

// Ids of mounts and aliases, unique in the process; the first is 1.
uint32_t g_last_mount_id = 0;

// Alias mounts search this file system again; an alias whose target lies
// below its own prefix would do so for ever.
constexpr int kMaxNesting = 16;
thread_local int t_nesting = 0;

class NestingGuard
{
  public:
    NestingGuard() { ++t_nesting; }
    ~NestingGuard() { --t_nesting; }
    bool too_deep() const { return t_nesting > kMaxNesting; }
};

} // namespace

VirtualFileSystem::VirtualFileSystem() = default;

VirtualFileSystem::~VirtualFileSystem()
{
    clear_mounts();
    set_recording(false);
}

uint32_t VirtualFileSystem::mount(const std::string& prefix, FileSystem* file_system, bool owned)
{
    MountRecord record{directory_form(prefix), file_system, owned, ++g_last_mount_id};
    mounts_.push_back(record);
    return record.id;
}

uint32_t VirtualFileSystem::mount_front(const std::string& prefix, FileSystem* file_system, bool owned)
{
    MountRecord record{directory_form(prefix), file_system, owned, ++g_last_mount_id};
    mounts_.insert(mounts_.begin(), record);
    return record.id;
}

uint32_t VirtualFileSystem::mount_alias(const std::string& prefix, const std::string& target)
{
    return mount(prefix, new VFSReferenceFileSystem(this, directory_form(target)), true);
}

void VirtualFileSystem::clear_mounts()
{
    std::vector<MountRecord> mounts;
    mounts.swap(mounts_);
    for (const MountRecord& record : mounts)
        if (record.owned)
            delete record.file_system;
}

namespace {

// Whether a mount's prefix (directory form) covers a path in lookup form:
// the path lies below the prefix, or names the prefix's directory itself.
bool covers(const std::string& prefix, const std::string& path)
{
    return path.compare(0, prefix.size(), prefix) == 0 ||
           (path.size() + 1 == prefix.size() && prefix.compare(0, path.size(), path) == 0);
}

// The rest of a covered path below the prefix.
std::string rest_below(const std::string& prefix, const std::string& path)
{
    return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
}

// Asks the file system that holds a found file at the nesting depth of the
// search that found it, so that an alias mount, which searches this file
// system again, goes no deeper than the search did.
template <class Question> auto ask(const VirtualFileSystem::FoundFile& file, Question question)
{
    NestingGuard guard;
    return question(*file.file_system, file.subpath);
}

} // namespace

FileTime VirtualFileSystem::FoundFile::time() const
{
    if (!found())
        return 0;
    return ask(*this, [](FileSystem& fs, const std::string& subpath) { return fs.file_time(subpath); });
}

std::string VirtualFileSystem::FoundFile::host_path() const
{
    if (!found())
        return std::string();
    return ask(*this, [](FileSystem& fs, const std::string& subpath) { return fs.system_path(subpath); });
}

std::string VirtualFileSystem::FoundFile::full_path() const
{
    if (!found())
        return std::string();
    return ask(*this, [](FileSystem& fs, const std::string& subpath) { return fs.full_path(subpath); });
}

// Searches the mounts for path and returns found(file system, path below
// its mount) of the one that holds it (to read: the first where the path
// exists, unless a mount claims it first; to write: the first that is not
// read-only), asked at the depth of the search; otherwise(why) when none
// does or the path is refused. A path already in lookup form is searched as
// it is: no copy.
template <class Found, class Otherwise>
auto VirtualFileSystem::search_for(const std::string& path, bool for_writing, Found&& found,
                                   Otherwise&& otherwise)
{
    NestingGuard guard;
    std::string folded;
    const std::string* p = &path;
    if (!is_lookup_form(path)) {
        folded = lookup_form(path);
        p = &folded;
    }
    if (guard.too_deep() || !plat::is_confined_path(*p))
        return otherwise(Searched::refused);
    // The most recently appended mount first. The index is checked on every
    // step: a file system asked here may reach back into this one.
    std::string rest;
    for (size_t i = mounts_.size(); i-- > 0;) {
        if (i >= mounts_.size() || !covers(mounts_[i].prefix, *p))
            continue;
        FileSystem* file_system = mounts_[i].file_system;
        // Under the root mount the rest is the whole path: no copy.
        const bool whole = mounts_[i].prefix.empty();
        if (!whole)
            rest = rest_below(mounts_[i].prefix, *p);
        const std::string& below = whole ? *p : rest;
        if (for_writing) {
            if (file_system->is_read_only())
                continue;
        } else if (!file_system->exists(below)) {
            if (file_system->claims(below))
                return otherwise(Searched::missing);
            continue;
        }
        return found(*file_system, below);
    }
    return otherwise(Searched::missing);
}

VirtualFileSystem::FoundFile VirtualFileSystem::search(const std::string& path, bool for_writing)
{
    return search_for(
        path, for_writing,
        [](FileSystem& fs, const std::string& subpath) {
            FoundFile file;
            file.file_system = &fs;
            file.subpath = subpath;
            return file;
        },
        [](Searched why) {
            FoundFile file;
            file.refused = why == Searched::refused;
            return file;
        });
}

VirtualFileSystem::FoundFile VirtualFileSystem::find(const std::string& path)
{
    FoundFile found = search(path, false);
    found.path = path;
    return found;
}

VirtualFileSystem::FoundFile VirtualFileSystem::find_writable(const std::string& path)
{
    FoundFile found = search(path, true);
    found.path = path;
    return found;
}

// The questions about one path ask the file system that holds it from
// within the search, as a found file would be asked.

bool VirtualFileSystem::exists(const std::string& path)
{
    return search_for(
        path, false, [](FileSystem&, const std::string&) { return true; }, [](Searched) { return false; });
}

bool VirtualFileSystem::is_dir(const std::string& path)
{
    return search_for(
        path, false, [](FileSystem& fs, const std::string& subpath) { return fs.is_dir(subpath); },
        [](Searched) { return false; });
}

FileTime VirtualFileSystem::file_time(const std::string& path)
{
    return search_for(
        path, false, [](FileSystem& fs, const std::string& subpath) { return fs.file_time(subpath); },
        [](Searched) { return FileTime(0); });
}

std::string VirtualFileSystem::system_path(const std::string& path)
{
    return search_for(
        path, false, [](FileSystem& fs, const std::string& subpath) { return fs.system_path(subpath); },
        [&](Searched why) { return why == Searched::refused ? std::string() : path; });
}

std::string VirtualFileSystem::full_path(const std::string& path)
{
    return search_for(
        path, false, [](FileSystem& fs, const std::string& subpath) { return fs.full_path(subpath); },
        [&](Searched) { return path; });
}

std::string VirtualFileSystem::container_path(const std::string& path, uint64_t* offset, uint32_t* size)
{
    return search_for(
        path, false,
        [&](FileSystem& fs, const std::string& subpath) { return fs.container_path(subpath, offset, size); },
        [&](Searched why) { return why == Searched::refused ? std::string() : path; });
}

Archive VirtualFileSystem::open(const std::string& path, const std::string& mode)
{
    if (recording_ && use_bundles_)
        record_open(path, mode);
    return search_for(
        path, is_write_mode(mode),
        [&](FileSystem& fs, const std::string& subpath) { return fs.open(subpath, mode); },
        [](Searched) { return empty_archive(); });
}

Archive VirtualFileSystem::open(const FoundFile& file, const std::string& mode)
{
    if (recording_ && use_bundles_)
        record_open(file.path, mode);
    return open_found(file, mode);
}

Archive VirtualFileSystem::open_found(const FoundFile& file, const std::string& mode)
{
    if (!file.found())
        return empty_archive();
    return ask(file, [&](FileSystem& fs, const std::string& subpath) { return fs.open(subpath, mode); });
}

bool VirtualFileSystem::make_dir(const std::string& path)
{
    return search_for(
        path, true, [](FileSystem& fs, const std::string& subpath) { return fs.make_dir(subpath); },
        [](Searched) { return false; });
}

bool VirtualFileSystem::delete_file(const std::string& path)
{
    return search_for(
        path, true, [](FileSystem& fs, const std::string& subpath) { return fs.delete_file(subpath); },
        [](Searched) { return false; });
}

// Both names must fall to one writable file system: a file never moves
// between mounts.
bool VirtualFileSystem::rename_file(const std::string& from, const std::string& to)
{
    const FoundFile source = find_writable(from);
    const FoundFile target = find_writable(to);
    if (!source.found() || source.file_system != target.file_system)
        return false;
    return source.file_system->rename_file(source.subpath, target.subpath);
}

void VirtualFileSystem::list(std::vector<std::string>& out, const std::string& dir,
                             const std::string& pattern, bool dirs)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(dir, candidates))
        return;
    std::vector<std::string> scratch;
    for (const Candidate& c : candidates)
        c.file_system->list(scratch, c.subpath, pattern, dirs);
    std::unordered_set<std::string> seen;
    for (const std::string& name : scratch) {
        std::string key = lookup_form(name);
        if (seen.insert(key).second)
            out.push_back(std::move(key));
    }
}

bool VirtualFileSystem::collect(const std::string& path, std::deque<Candidate>& candidates) const
{
    candidates.clear();
    std::string p = lookup_form(path);
    if (!plat::is_confined_path(p))
        return false;
    for (const MountRecord& record : mounts_)
        if (covers(record.prefix, p))
            candidates.push_front(Candidate{record.file_system, rest_below(record.prefix, p)});
    return true;
}

bool VirtualFileSystem::claims(const std::string&)
{
    return false;
}

bool VirtualFileSystem::is_read_only()
{
    return false;
}

// ---------------------------------------------------------------------------
// Access log

void VirtualFileSystem::set_recording(bool on)
{
    if (on == recording_)
        return;
    recording_ = on;
    if (on)
        open_log();
    else if (access_log_.is_open())
        access_log_.close();
}

void VirtualFileSystem::set_log_name(const std::string& path)
{
    std::string p = lookup_form(path);
    size_t cut = p.rfind('\\');
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    if (name == log_name_)
        return;
    log_name_ = name;
    if (recording_) {
        if (access_log_.is_open())
            access_log_.close();
        open_log();
    }
}

void VirtualFileSystem::open_log()
{
    std::string root = system_path("/");
    std::string dir = root + "bundles";
    plat::make_directory(dir);
    access_log_.clear();
    access_log_.open(dir + "/" + log_name_ + ".xml", std::ios::out | std::ios::app | std::ios::binary);
}

void VirtualFileSystem::record_open(const std::string& path, const std::string& mode)
{
    if (!access_log_.is_open())
        return;
    // The log is a text file of the original platform: lines end in CR LF.
    access_log_ << "   <open path=\"" << lookup_form(path) << "\" flags=\"" << mode << "\" />\r\n";
    access_log_.flush();
}

// ---------------------------------------------------------------------------
// Shortcuts

Archive VirtualFileSystem::open_file(const std::string& path, const std::string& mode)
{
    return instance()->open(path, mode);
}

bool VirtualFileSystem::file_exists(const std::string& path)
{
    return instance()->exists(path);
}

FileTime VirtualFileSystem::file_time_of(const std::string& path)
{
    return instance()->file_time(path);
}

std::string VirtualFileSystem::locate_file(const std::string& path, uint64_t* offset, uint32_t* size)
{
    return instance()->container_path(path, offset, size);
}

std::string VirtualFileSystem::native_name(const std::string& path)
{
    return instance()->full_path(path);
}

} // namespace tvx
