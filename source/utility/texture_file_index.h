// The index of texture files that the virtual file system can reach.
//
// Models and materials name textures by a bare name without directory or
// extension; the index maps such names (lower-cased) to the virtual paths
// ("/data/textures/rock.dds", '/' separators) of the ".tga", ".dds" and
// ".mip" files found by scanning "/" (the "/local/" alias is skipped).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tvx {

class FileIndex
{
  public:
    // The process-wide index, created empty on first use.
    static FileIndex& instance();

    // Key (name less its extension, lower-cased) to virtual path; equal
    // keys keep their insertion order.
    std::multimap<std::string, std::string> entries;
    bool built = false;
};

class VirtualFileSystem;

// Empties the index and scans the files from "/".
void rebuild_file_index(FileIndex& index, VirtualFileSystem& files);

// The virtual path of the texture name, "" when none fits. With several
// files of that name, ".tga" wins over ".dds" over ".mip", considering
// only those below one of the preferred directories (lookup form) when the
// list is not empty.
std::string find_in_file_index(const std::vector<std::string>& preferred, const std::string& name);

// find_in_file_index preferring the files below the folders (any path
// form; null or empty prefers none).
std::string find_in_file_index_below(const std::vector<std::string>* folders, const std::string& name);

} // namespace tvx
