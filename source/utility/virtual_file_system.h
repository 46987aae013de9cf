// The process-wide file system through which the engine and the scripts
// reach files.
//
// It keeps an ordered list of mounts, each a path prefix (lower case,
// '\\', final '\\'; "" for the root) bound to another file system, and
// answers a request by asking the mounts whose prefix covers the path, the
// most recently appended first. Reads go to the first mount where the file
// exists (a mount that claims the path stops the search); writes, directory
// creation and deletion go to the first mount that is not read-only.
//
// No path leaves its mount: a path with a ".." component or a drive letter
// is a miss everywhere (false, the empty archive, nothing listed, "" as a
// host path). The virtual file system throws nothing itself; errors of the
// mounted file systems pass through.
#pragma once

#include "utility/file_system.h"
#include "utility/singleton.h"

#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace tvx {

struct MountRecord
{
    std::string prefix; // directory form
    FileSystem* file_system = nullptr;
    bool owned = false; // deleted with the mount list
    uint32_t id = 0;
};

class VirtualFileSystem : public FileSystem, public Singleton<VirtualFileSystem>
{
  public:
    // Where a path was found: the mount's file system and the path under
    // which that file system knows the file. A caller that needs several
    // answers about one file (its time, its host path, its bytes) searches
    // the mounts once with find() and asks the found file system.
    struct FoundFile
    {
        // The path as asked (the one an open records in the access log).
        std::string path;
        // Null when the path is refused or no mount holds it.
        FileSystem* file_system = nullptr;
        std::string subpath;
        // True when the path was refused (it leaves its mount, or alias
        // mounts nest too deep); file_system is null then.
        bool refused = false;

        bool found() const { return file_system != nullptr; }
        // The file's last-write time; 0 when not found.
        FileTime time() const;
        // A host path under which the file can be opened outside the engine;
        // "" when not found.
        std::string host_path() const;
        // The path under which the holding file system knows the file; ""
        // when not found.
        std::string full_path() const;
    };

    VirtualFileSystem();
    ~VirtualFileSystem() override;

    // Appends a mount (searched before the existing ones); returns its id.
    uint32_t mount(const std::string& prefix, FileSystem* file_system, bool owned);
    // Inserts a mount before all others, so that it is searched last.
    uint32_t mount_front(const std::string& prefix, FileSystem* file_system, bool owned);
    // Requests under prefix are answered by searching this file system
    // again for target + the rest of the request.
    uint32_t mount_alias(const std::string& prefix, const std::string& target);
    // Deletes the owned file systems and empties the list.
    void clear_mounts();

    // Records every open into bundles/<log name>.xml below the root's host
    // path while on (and while bundles are in use).
    void set_recording(bool on);
    bool recording() const { return recording_; }
    // The log name becomes the last component of path.
    void set_log_name(const std::string& path);
    const std::string& log_name() const { return log_name_; }
    // The switch that bundle file systems obey (on at start).
    void set_use_bundles(bool on) { use_bundles_ = on; }
    bool use_bundles() const { return use_bundles_; }

    const std::vector<MountRecord>& mounts() const { return mounts_; }

    bool exists(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    // The path unchanged when no mount holds it.
    std::string container_path(const std::string& path, uint64_t* offset, uint32_t* size) override;
    std::string system_path(const std::string& path) override;
    std::string full_path(const std::string& path) override;
    Archive open(const std::string& path, const std::string& mode) override;
    bool make_dir(const std::string& path) override;
    bool delete_file(const std::string& path) override;
    // Within the first writable mount of both names.
    bool rename_file(const std::string& from, const std::string& to) override;
    // Every mount that covers dir is listed; names come back in lookup form
    // (lower case), each once, the later mount's first.
    void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
              bool dirs) override;
    bool claims(const std::string& path) override;
    bool is_read_only() override;
    FileTime file_time(const std::string& path) override;

    // Searches the mounts once for a file to read: the first mount where the
    // path exists (a mount that claims the path stops the search).
    FoundFile find(const std::string& path);
    // Searches the mounts once for a file to write: the first mount that is
    // not read-only.
    FoundFile find_writable(const std::string& path);
    // Opens a file found by find() or find_writable(), recording the open
    // like open(path, mode); the empty archive when it was not found.
    Archive open(const FoundFile& file, const std::string& mode);

    // Shortcuts on the one instance (which must exist).
    static Archive open_file(const std::string& path, const std::string& mode);
    static bool file_exists(const std::string& path);
    static FileTime file_time_of(const std::string& path);
    static std::string locate_file(const std::string& path, uint64_t* offset, uint32_t* size);
    static std::string native_name(const std::string& path);

  private:
    struct Candidate
    {
        FileSystem* file_system;
        std::string subpath;
    };

    // Every mount that covers path, the most recently appended first; false
    // when the path is refused.
    bool collect(const std::string& path, std::deque<Candidate>& candidates) const;
    enum class Searched
    {
        refused,
        missing,
        found,
    };
    template <class Found, class Otherwise>
    auto search_for(const std::string& path, bool for_writing, Found&& found, Otherwise&& otherwise);
    // The search behind find() and find_writable(); the path as asked is
    // left out.
    FoundFile search(const std::string& path, bool for_writing);
    // Opens a found file without recording the open.
    static Archive open_found(const FoundFile& file, const std::string& mode);
    void open_log();
    void record_open(const std::string& path, const std::string& mode);

    std::vector<MountRecord> mounts_;
    bool recording_ = false;
    bool use_bundles_ = true;
    std::ofstream access_log_;
    std::string log_name_ = "script_not_set";
};

} // namespace tvx
