// The interface of every file system of the engine.
//
// A file system answers for a tree of named files. Paths are UTF-8 narrow
// strings with '/' or '\\' separators in any letter case; implementations
// compare them in one of the canonical forms below (lower case, single
// backslashes). Open modes are short strings of letters: 'r' read, 'w'
// write (create or truncate), 'a' append (create when missing), '+' read
// and write, 'c' read through a block cache. A file that cannot be opened
// without an error gives the empty archive (Archive::has_store() false).
#pragma once

#include "utility/archive.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// File times: 100-nanosecond ticks since 1 January 1601 (UTC); 0 = no file.
using FileTime = uint64_t;

class FileSystem
{
  public:
    virtual ~FileSystem() = default;

    // Whether the path names a file or a directory.
    virtual bool exists(const std::string& path) = 0;
    // Whether the path names a directory.
    virtual bool is_dir(const std::string& path);
    // The host file that holds the file's bytes, with their offset and
    // count in it; callers preset *offset = 0 and *size = 0xFFFFFFFF.
    virtual std::string container_path(const std::string& path, uint64_t* offset, uint32_t* size) = 0;
    // A host path under which the file can be opened outside the engine.
    virtual std::string system_path(const std::string& path) = 0;
    // The path under which the file system that holds the file knows it.
    virtual std::string full_path(const std::string& path) = 0;
    // An archive over the file's bytes; the empty archive when it cannot be
    // opened without an error.
    virtual Archive open(const std::string& path, const std::string& mode) = 0;
    // Creates one directory level; true on success.
    virtual bool make_dir(const std::string& path) = 0;
    // Deletes a file or an empty directory; true on success.
    virtual bool delete_file(const std::string& path) = 0;
    // Moves a file to another name of this file system, replacing a file
    // of that name; true on success (false from those that cannot).
    virtual bool rename_file(const std::string& from, const std::string& to);
    // Appends the bare names of the entries of dir that match pattern
    // ("*.tsf;*.txe"): directories when dirs is set, files otherwise.
    virtual void list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
                      bool dirs) = 0;
    // True when this file system answers for a path it says does not exist,
    // so that a search over several file systems stops here.
    virtual bool claims(const std::string& path);
    // True for file systems that must never receive writes.
    virtual bool is_read_only();
    // The file's last-write time; 0 when there is no such file.
    virtual FileTime file_time(const std::string& path) = 0;
};

// data//Levels/X.xml -> data\levels\x.xml
std::string lookup_form(const std::string& path);
// True when lookup_form(path) would return path unchanged: no '/', no
// A-Z, no leading, trailing or doubled '\\'.
bool is_lookup_form(std::string_view path);
// data/levels -> data\levels\ (the empty path stays empty)
std::string directory_form(const std::string& path);
// /data/levels -> \data\levels\ (one leading separator kept)
std::string rooted_directory_form(const std::string& path);
// A mode without 'r', or with '+', writes.
bool is_write_mode(const std::string& mode);
// The archive of "cannot open": no store, growable.
inline Archive empty_archive()
{
    return Archive();
}

} // namespace tvx
