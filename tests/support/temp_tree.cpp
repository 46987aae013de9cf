/*
 * Makes a uniquely named folder on disk, resolves relative paths below it for reading and writing,
 * and deletes it with everything inside at the end.
 */
#include "support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempTree::TempTree()
{
    // mkdtemp() replaces the six X's in place, so it needs a writable string, which afterwards
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / "pelm_files_XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempTree::~TempTree()
{
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempTree::write(const std::string& relative, const std::string& content) const
{
    fs::path p = host(relative);
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends as given, and an existing file is replaced.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

void TempTree::make_dir(const std::string& relative) const
{
    fs::create_directories(host(relative));
}

std::string TempTree::read(const std::string& relative) const
{
    std::ifstream in(host(relative), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TempTree::exists(const std::string& relative) const
{
    std::error_code ec;
    return fs::exists(host(relative), ec);
}

} // namespace test_support
