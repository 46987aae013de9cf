/*
 * Guards against a second instance with a non-blocking flock on a per-program file. The lock
 * belongs to the open descriptor, so a file left on disk blocks nobody.
 */
#include "platform/window/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plat {

InstanceLock::~InstanceLock()
{
    release();
}

std::string InstanceLock::path_for(const std::string& class_name, const std::string& title)
{
    std::string name;
    for (char c : class_name + "-" + title) {
        // Bytes outside this set, slashes included, become underscores: "Main" and "My Game!" give
        // "Main-My_Game_".
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
        name += plain ? c : '_';
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && runtime_dir[0] != '\0')
        return std::string(runtime_dir) + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

bool InstanceLock::acquire(const std::string& class_name, const std::string& title)
{
    // A repeated call drops the earlier lock first, so its descriptor is not lost.
    release();
    std::string path = path_for(class_name, title);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read errno before close, which may overwrite it.
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return !busy;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::release()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace plat
