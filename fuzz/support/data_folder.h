#pragma once
// A folder of the host, made once per process and removed at its exit,
// mounted as the root of the one virtual file system: readers that take a
// path read the files a target writes there (its input, and fixed files the
// input refers to).

#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

class FuzzDataFolder
{
  public:
    // The process's folder, made and mounted on first use.
    static FuzzDataFolder& instance()
    {
        static FuzzDataFolder* folder = new FuzzDataFolder();
        return *folder;
    }

    // Writes bytes to the relative path (folders made as needed, '/'
    // separators) and answers the path as the engine names it.
    std::string write(const std::string& relative, const void* bytes, std::size_t size)
    {
        const std::filesystem::path host = host_root() / relative;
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
    FuzzDataFolder()
    {
        host_root() =
            std::filesystem::temp_directory_path() / ("pelm_fuzz_data_" + std::to_string(::getpid()));
        std::error_code ignored;
        std::filesystem::remove_all(host_root(), ignored);
        std::filesystem::create_directories(host_root());
        std::atexit([] {
            std::error_code ignored_at_exit;
            std::filesystem::remove_all(host_root(), ignored_at_exit);
        });
        vfs_ = std::make_unique<tvx::VirtualFileSystem>();
        vfs_->mount("", new tvx::DiskFileSystem(host_root().string()), true);
    }

    static std::filesystem::path& host_root()
    {
        static std::filesystem::path root;
        return root;
    }

    std::unique_ptr<tvx::VirtualFileSystem> vfs_;
};
