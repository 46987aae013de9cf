// A temporary folder for tests that work on real files; removed with the
// object.
#pragma once

#include <string>

namespace test_support {

class TempTree
{
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The folder's host path, without a final '/'.
    const std::string& path() const { return path_; }
    // Host path of a relative path ('/' separators).
    std::string host(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes a file (parent folders created).
    void write(const std::string& relative, const std::string& content) const;
    void make_dir(const std::string& relative) const;
    // The file's content; "" when missing.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

  private:
    std::string path_;
};

} // namespace test_support
