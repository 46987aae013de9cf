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

bool VirtualFileSystem::collect(const std::string& path, std::deque<Candidate>& candidates) const
{
    candidates.clear();
    std::string p = lookup_form(path);
    if (!plat::is_confined_path(p))
        return false;
    for (const MountRecord& record : mounts_) {
        const std::string& prefix = record.prefix;
        bool covers = p.compare(0, prefix.size(), prefix) == 0 ||
                      (p.size() + 1 == prefix.size() && prefix.compare(0, p.size(), p) == 0);
        if (!covers)
            continue;
        std::string rest = p.size() > prefix.size() ? p.substr(prefix.size()) : std::string();
        candidates.push_front(Candidate{record.file_system, std::move(rest)});
    }
    return true;
}

const VirtualFileSystem::Candidate*
VirtualFileSystem::find_existing(const std::deque<Candidate>& candidates) const
{
    for (const Candidate& c : candidates) {
        if (c.file_system->exists(c.subpath))
            return &c;
        if (c.file_system->claims(c.subpath))
            return nullptr;
    }
    return nullptr;
}

const VirtualFileSystem::Candidate*
VirtualFileSystem::find_writable(const std::deque<Candidate>& candidates) const
{
    for (const Candidate& c : candidates)
        if (!c.file_system->is_read_only())
            return &c;
    return nullptr;
}

bool VirtualFileSystem::exists(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return false;
    return find_existing(candidates) != nullptr;
}

bool VirtualFileSystem::is_dir(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return false;
    const Candidate* c = find_existing(candidates);
    return c && c->file_system->is_dir(c->subpath);
}

FileTime VirtualFileSystem::file_time(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return 0;
    const Candidate* c = find_existing(candidates);
    return c ? c->file_system->file_time(c->subpath) : 0;
}

std::string VirtualFileSystem::system_path(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return std::string();
    const Candidate* c = find_existing(candidates);
    return c ? c->file_system->system_path(c->subpath) : path;
}

std::string VirtualFileSystem::full_path(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return path;
    const Candidate* c = find_existing(candidates);
    return c ? c->file_system->full_path(c->subpath) : path;
}

std::string VirtualFileSystem::container_path(const std::string& path, uint64_t* offset, uint32_t* size)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return std::string();
    const Candidate* c = find_existing(candidates);
    return c ? c->file_system->container_path(c->subpath, offset, size) : path;
}

Archive VirtualFileSystem::open(const std::string& path, const std::string& mode)
{
    if (recording_ && use_bundles_)
        record_open(path, mode);
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return empty_archive();
    const Candidate* c = is_write_mode(mode) ? find_writable(candidates) : find_existing(candidates);
    return c ? c->file_system->open(c->subpath, mode) : empty_archive();
}

bool VirtualFileSystem::make_dir(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return false;
    const Candidate* c = find_writable(candidates);
    return c && c->file_system->make_dir(c->subpath);
}

bool VirtualFileSystem::delete_file(const std::string& path)
{
    NestingGuard guard;
    std::deque<Candidate> candidates;
    if (guard.too_deep() || !collect(path, candidates))
        return false;
    const Candidate* c = find_writable(candidates);
    return c && c->file_system->delete_file(c->subpath);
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
