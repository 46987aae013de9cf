// Writing bundle files: the 16-byte header ("BNDL", version, 8 reserved
// bytes) followed by the index tree of version 1 or 2 and the packed data.
// The reader is BundleFileSystem::load_index (bundle_file_system.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tvx {

class BundleWriter
{
  public:
    // Adds a file at path (components separated by '\\' or '/', stored as
    // given); missing parent directories are added as present.
    void add_file(const std::string& path, const std::string& data, bool present = true);
    // Adds a directory (an absent directory hides its whole subtree).
    void add_dir(const std::string& path, bool present = true);
    // The bundle's bytes with an index of version 1 or 2; entries are
    // written in name order, the data after the index.
    std::string build(uint32_t version) const;

  private:
    struct Node
    {
        bool present = true;
        bool is_dir = true;
        std::string data;
        std::map<std::string, Node> children;
    };

    Node& node_at(const std::string& path, bool is_dir);

    Node root_;
};

} // namespace tvx
