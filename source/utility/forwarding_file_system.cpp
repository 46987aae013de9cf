/*
 * Shows a subtree of another file system as a tree of its own, by putting prefix_ before the path
 * and returning the target's answer unchanged, so full_path speaks in the target's terms. The
 * target is not owned and must outlive this object. Renaming is not forwarded: the base class's
 * refusal applies.
 */
#include "utility/forwarding_file_system.h"

namespace tvx {

VFSReferenceFileSystem::VFSReferenceFileSystem(FileSystem* target, const std::string& prefix)
    : target_(target), prefix_(prefix)
{
    // Without the separator, "data\levels" and "x.xml" would join as "data\levelsx.xml".
    if (!prefix_.empty() && prefix_.back() != '\\')
        prefix_.push_back('\\');
}

bool VFSReferenceFileSystem::exists(const std::string& path)
{
    return target_->exists(prefix_ + path);
}

bool VFSReferenceFileSystem::is_dir(const std::string& path)
{
    return target_->is_dir(prefix_ + path);
}

std::string VFSReferenceFileSystem::container_path(const std::string& path, uint64_t* offset, uint32_t* size)
{
    return target_->container_path(prefix_ + path, offset, size);
}

std::string VFSReferenceFileSystem::system_path(const std::string& path)
{
    return target_->system_path(prefix_ + path);
}

std::string VFSReferenceFileSystem::full_path(const std::string& path)
{
    return target_->full_path(prefix_ + path);
}

Archive VFSReferenceFileSystem::open(const std::string& path, const std::string& mode)
{
    return target_->open(prefix_ + path, mode);
}

bool VFSReferenceFileSystem::make_dir(const std::string& path)
{
    return target_->make_dir(prefix_ + path);
}

bool VFSReferenceFileSystem::delete_file(const std::string& path)
{
    return target_->delete_file(prefix_ + path);
}

void VFSReferenceFileSystem::list(std::vector<std::string>& out, const std::string& dir,
                                  const std::string& pattern, bool dirs)
{
    // The joined path is normalised only here: prefix "data\" and dir "Levels" give
    // "data\levels\".
    target_->list(out, directory_form(prefix_ + dir), pattern, dirs);
}

bool VFSReferenceFileSystem::claims(const std::string&)
{
    // Lets a search go on to other file systems when the target lacks the path.
    return false;
}

bool VFSReferenceFileSystem::is_read_only()
{
    return true;
}

FileTime VFSReferenceFileSystem::file_time(const std::string& path)
{
    return target_->file_time(prefix_ + path);
}

} // namespace tvx
