// A file system that mounts one path of another file system under a
// second prefix (the virtual file system's alias mounts).
#pragma once

#include "utility/file_system.h"

namespace tvx {

// Forwards every request to target with prefix + path (plain
// concatenation; the prefix always ends in '\\' unless empty). It is
// read-only to the virtual file system and never claims, but a direct call
// of make_dir or delete_file still forwards.
class VFSReferenceFileSystem : public FileSystem
{
  public:
    VFSReferenceFileSystem(FileSystem* target, const std::string& prefix);

    bool exists(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    std::string container_path(const std::string& path, uint64_t* offset, uint32_t* size) override;
    std::string system_path(const std::string& path) override;
    std::string full_path(const std::string& path) override;
    Archive open(const std::string& path, const std::string& mode) override;
    bool make_dir(const std::string& path) override;
    bool delete_file(const std::string& path) override;
    void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
              bool dirs) override;
    bool claims(const std::string& path) override;
    bool is_read_only() override;
    FileTime file_time(const std::string& path) override;

    FileSystem* target() const { return target_; }
    const std::string& prefix() const { return prefix_; }

  private:
    FileSystem* target_;
    std::string prefix_;
};

} // namespace tvx
