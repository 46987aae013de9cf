// Thin POSIX file layer for the engine's disk code: opening, positioned
// reads and writes, status, directory listing and file times in the
// engine's 100-nanosecond ticks since 1 January 1601 (UTC).
//
// Paths here are host paths ('/' separators, real letter case); turning an
// engine path into one is host_path.h's job. Functions report failures
// through their result and errno, never by throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace plat {

// How open_file treats a file that exists or not.
enum class OpenDisposition
{
    open_existing, // fail when missing
    create_always, // create or truncate
    open_always,   // create when missing, keep content
};

// Opens path; returns a descriptor or -1 (errno set). A directory is
// refused (EISDIR). When size is given it receives the file's length as
// the opening found it.
int open_file(const std::string& path, OpenDisposition disposition, bool read, bool write,
              std::int64_t* size = nullptr);
void close_file(int fd);

// Opens an existing file for reading and reads its first bytes into head
// (up to capacity) in the same step: a file shorter than that is then
// known whole without asking the disk for its length. Returns a descriptor
// or -1 (errno set; a directory is refused with EISDIR). *head_bytes
// receives the bytes read, fewer than capacity only where the file ends, or
// -1 when that read failed (a later read reports it). *size receives the
// file's length: *head_bytes when the file ended within head, else as the
// opening found it (-1 when unknown).
int open_file_reading_head(const std::string& path, void* head, size_t capacity, std::int64_t* head_bytes,
                           std::int64_t* size);

// Reads up to count bytes at offset, retrying short reads until the end of
// the file. Returns the bytes read or -1 (errno set).
int64_t read_at(int fd, void* buffer, size_t count, uint64_t offset);
// Writes count bytes at offset. Returns the bytes written or -1 (errno set).
int64_t write_at(int fd, const void* buffer, size_t count, uint64_t offset);
// Size of an open file; -1 on failure.
int64_t file_size(int fd);

// 100-ns ticks since 1601-01-01 UTC for a POSIX time.
uint64_t to_file_time(const struct timespec& time);
// The POSIX time of 100-ns ticks since 1601 (inverse of to_file_time).
struct timespec from_file_time(uint64_t ticks);

struct HostStat
{
    bool is_dir = false;
    bool is_symlink = false; // the path itself is a symbolic link
    uint64_t size = 0;
    uint64_t file_time = 0; // last write
    uint64_t device = 0;
    uint64_t inode = 0;
};

// stat() of path (following links; is_symlink tells whether path itself
// is one). Returns 0 or the errno value.
int stat_path(const std::string& path, HostStat& out);

struct HostDirEntry
{
    std::string name;
    bool is_dir = false; // follows symbolic links
    bool is_symlink = false;
};

// The entries of a directory other than "." and "..", sorted by name
// (byte order) so that listings are deterministic. Returns 0 or errno.
int list_directory(const std::string& path, std::vector<HostDirEntry>& out);

// One directory level; 0 or errno.
int make_directory(const std::string& path);
// An empty directory; 0 or errno.
int remove_directory(const std::string& path);
// A file; 0 or errno.
int remove_file(const std::string& path);
// Moves a file to another name, replacing a file there; 0 or errno.
int rename_file(const std::string& from, const std::string& to);

// errno values that mean "no such file": the path or a parent is missing.
bool is_not_found_error(int error);

} // namespace plat
