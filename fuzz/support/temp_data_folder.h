#pragma once
// A data folder of the host for fuzz targets whose readers take virtual
// paths: a temporary folder, removed when the process ends, into which each
// input's documents are written through the process's virtual file system
// (so that file systems that hold a tree of names see them at once).

#include "utility/archive.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace fuzz {

inline std::filesystem::path& data_folder_path()
{
    static std::filesystem::path folder;
    return folder;
}

// The temporary folder of this process for the named target; made empty on
// first use and removed at exit.
inline const std::filesystem::path& temp_data_folder(const char* target)
{
    static const bool made = [target] {
        data_folder_path() = std::filesystem::temp_directory_path() /
                             ("pelm_" + std::string(target) + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(data_folder_path());
        std::filesystem::create_directories(data_folder_path());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(data_folder_path(), ignored);
        });
        return true;
    }();
    (void)made;
    return data_folder_path();
}

// A virtual file system (the process's one) with the target's temporary
// folder mounted at the root.
inline tvx::VirtualFileSystem& mounted_data_folder(const char* target)
{
    static tvx::VirtualFileSystem* const vfs = [target] {
        auto* made = new tvx::VirtualFileSystem();
        made->mount("", new tvx::DiskFileSystem(temp_data_folder(target).string()), true);
        return made;
    }();
    return *vfs;
}

// Writes the bytes to the virtual path ('/' separators), making the folders
// on the way.
inline void write_virtual(const std::string& path, const std::string& bytes)
{
    tvx::VirtualFileSystem& vfs = *tvx::VirtualFileSystem::instance();
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!vfs.is_dir(path.substr(0, slash)))
            vfs.make_dir(path.substr(0, slash));
    tvx::Archive file = vfs.open(path, "wb");
    if (!file.has_store())
        std::abort(); // the fuzz target's own folder must take its files
    if (!bytes.empty())
        file.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

} // namespace fuzz

// The same folder for targets that write their files on the host side and
// hand the readers the relative path: the folder is made and mounted on first
// use.
class FuzzDataFolder
{
  public:
    static FuzzDataFolder& instance()
    {
        static FuzzDataFolder folder;
        return folder;
    }

    // Writes bytes to the relative path (folders made as needed, '/'
    // separators) and answers the path as the engine names it.
    std::string write(const std::string& relative, const void* bytes, std::size_t size)
    {
        const std::filesystem::path host = fuzz::data_folder_path() / relative;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        if (size != 0)
            out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        return relative;
    }
    std::string write(const std::string& relative, const std::string& text)
    {
        return write(relative, text.data(), text.size());
    }

  private:
    FuzzDataFolder() { fuzz::mounted_data_folder("fuzz_data"); }
};
