/*
 * Wraps POSIX calls so that descriptor functions report failure as -1 with errno set, while path
 * operations return 0 or the errno value itself. Both opening functions inspect what they opened
 * and close it again when it is a directory. Positioned reads and writes share one retry loop and
 * take their offset as an argument, so no state is kept between calls. File times are converted by
 * a pair of functions, one of which also fills the status result.
 */
#include "platform/system/host_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace plat {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

} // namespace

// Opens first and then inspects the descriptor, so the directory test and the length describe the
// very file that was opened, even if the path is replaced meanwhile.
int open_file(const std::string& path, OpenDisposition disposition, bool read, bool write, std::int64_t* size)
{
    // Keeps the descriptor from being inherited by a program started through exec.
    int flags = O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition) {
    case OpenDisposition::open_existing:
        break;
    case OpenDisposition::create_always:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OpenDisposition::open_always:
        flags |= O_CREAT;
        break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // A directory opens read-only on POSIX; Windows refuses it as a file.
        struct stat st;
        const bool known = ::fstat(fd, &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            ::close(fd);
            // Set after close, which may change errno itself.
            errno = EISDIR;
            return -1;
        }
        if (size)
            *size = known ? std::int64_t(st.st_size) : -1;
    }
    return fd;
}

// One read can answer both questions: with a capacity of 4096, a 100-byte file returns 100 and its
// length is known without fstat. A file of exactly 4096 bytes fills the buffer, so fstat must tell
// whether more follows. The read moves the descriptor's own position, which read_at does not use.
int open_file_reading_head(const std::string& path, void* head, size_t capacity, std::int64_t* head_bytes,
                           std::int64_t* size)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = ::read(fd, head, capacity);
    } while (n < 0 && errno == EINTR);
    // A directory opens read-only without complaint; it is the read that fails. Other read errors
    // keep the descriptor open and go on to fstat.
    if (n < 0 && errno == EISDIR) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    *head_bytes = n < 0 ? -1 : std::int64_t(n);
    // A regular file's read comes back short only at its end.
    if (n >= 0 && size_t(n) < capacity) {
        *size = n;
        return fd;
    }
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    *size = known ? std::int64_t(st.st_size) : -1;
    return fd;
}

void close_file(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// Calls step(done) until count bytes are moved, a step moves none (end of
// file) or fails; an interrupted step is retried. Returns the bytes moved, or
// -1 on failure.
template <class Step> int64_t move_all(size_t count, Step step)
{
    // The step is told how much is done so that it can advance buffer and offset together. An
    // error after partial progress still returns -1, so the caller does not learn how much was
    // moved.
    size_t done = 0;
    while (done < count) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

} // namespace

// pread leaves the descriptor's position alone, so no seek is needed before or after.
int64_t read_at(int fd, void* buffer, size_t count, uint64_t offset)
{
    char* out = static_cast<char*>(buffer);
    return move_all(count, [&](size_t done) {
        return ::pread(fd, out + done, count - done, off_t(offset + done));
    });
}

int64_t write_at(int fd, const void* buffer, size_t count, uint64_t offset)
{
    const char* in = static_cast<const char*>(buffer);
    return move_all(count, [&](size_t done) {
        return ::pwrite(fd, in + done, count - done, off_t(offset + done));
    });
}

int64_t file_size(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

// Shifts the epoch, then scales: 1970-01-01 plus 250 ns gives 11644473600 * 10000000 + 2 =
// 116444736000000002. Nanoseconds below one tick are dropped, and times before 1601 become 0
// because the result is unsigned.
uint64_t to_file_time(const struct timespec& time)
{
    int64_t seconds = int64_t(time.tv_sec) + kEpochDifference;
    if (seconds < 0)
        return 0;
    return uint64_t(seconds) * 10000000ULL + uint64_t(time.tv_nsec) / 100;
}

// Splits off the fraction before shifting the epoch, so tv_nsec stays within 0 to 999999900 even
// for times before 1970.
struct timespec from_file_time(uint64_t ticks)
{
    struct timespec time;
    time.tv_sec = time_t(int64_t(ticks / 10000000ULL) - kEpochDifference);
    time.tv_nsec = long(ticks % 10000000ULL) * 100;
    return time;
}

int stat_path(const std::string& path, HostStat& out)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    // Only lstat sees the link itself; for a link, stat then replaces st with the target's data. A
    // dangling link returns stat's error with just is_symlink written.
    out.is_symlink = S_ISLNK(st.st_mode);
    if (out.is_symlink && ::stat(path.c_str(), &st) != 0)
        return errno;
    out.is_dir = S_ISDIR(st.st_mode);
    out.size = uint64_t(st.st_size);
    out.file_time = to_file_time(st.st_mtim);
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    return 0;
}

int list_directory(const std::string& path, std::vector<HostDirEntry>& out)
{
    DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
    if (!dir)
        return errno;
    int fd = ::dirfd(dir);
    // Gathered locally so that out is untouched when an error is returned; on success the entries
    // are appended to what out already holds.
    std::vector<HostDirEntry> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        HostDirEntry entry;
        entry.name = name;
        unsigned char type = e->d_type;
        // Some file systems report no type, and a link needs its target's type, so these two cases
        // cost an extra lookup, made relative to the open directory.
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.is_symlink = S_ISLNK(st.st_mode);
                if (entry.is_symlink) {
                    // A dangling link shows as a file.
                    if (::fstatat(fd, name, &st, 0) == 0)
                        entry.is_dir = S_ISDIR(st.st_mode);
                } else {
                    entry.is_dir = S_ISDIR(st.st_mode);
                }
            }
        } else {
            entry.is_dir = type == DT_DIR;
        }
        entries.push_back(std::move(entry));
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return error;
    std::sort(entries.begin(), entries.end(),
              [](const HostDirEntry& a, const HostDirEntry& b) { return a.name < b.name; });
    for (auto& e : entries)
        out.push_back(std::move(e));
    return 0;
}

int make_directory(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int remove_directory(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int rename_file(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool is_not_found_error(int error)
{
    // A name longer than the system allows cannot name an existing file.
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

} // namespace plat
