#pragma once
// Single-instance guard: an exclusive advisory lock (flock) on a lock file that
// the running instance holds until it ends. The file lies in $XDG_RUNTIME_DIR
// when set, else in /tmp with the user id in its name; the name is made from
// the main window's class and title, so that programs with another title do
// not block each other.

#include <string>

namespace plat {

class InstanceLock
{
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file's path for the given class and title.
    static std::string path_for(const std::string& class_name, const std::string& title);

    // Takes the lock; false when another process holds it. A lock file that
    // cannot be created is no reason to refuse the start: the answer is then
    // true (without a lock).
    bool acquire(const std::string& class_name, const std::string& title);

    // Gives the lock up (the process ending does the same).
    void release();

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

} // namespace plat
