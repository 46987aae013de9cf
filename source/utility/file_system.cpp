#include "utility/file_system.h"

#include "utility/string_utils.h"

namespace tvx {

bool FileSystem::is_dir(const std::string&)
{
    return false;
}

bool FileSystem::claims(const std::string&)
{
    return false;
}

bool FileSystem::is_read_only()
{
    return false;
}

std::string lookup_form(const std::string& path)
{
    return normalize_path(path, false, false);
}

std::string directory_form(const std::string& path)
{
    return normalize_path(path, true, false);
}

std::string rooted_directory_form(const std::string& path)
{
    return normalize_path(path, true, true);
}

bool is_write_mode(const std::string& mode)
{
    return mode.find('r') == std::string::npos || mode.find('+') != std::string::npos;
}

} // namespace tvx
