/*
 * Creates the folder and mounts it before each test, and takes the file system down before the
 * temporary tree is deleted.
 */
#include "support/temp_folder_vfs_test.h"

namespace test_support {

TempFolderVfsTest::TempFolderVfsTest(const std::string& mounted)
    : base(tree.path()), root(mounted.empty() ? base : base / mounted)
{}

void TempFolderVfsTest::SetUp()
{
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
        GTEST_SKIP() << "another virtual file system is alive";
    std::filesystem::create_directories(root);
    vfs = std::make_unique<tvx::VirtualFileSystem>();
    disk = new tvx::DiskFileSystem(root.string());
    vfs->mount("", disk, true);
}

void TempFolderVfsTest::TearDown()
{
    // Frees the mount too, hence the clearing of `disk`; after a skipped set-up `vfs` is null and
    // this does nothing.
    vfs.reset();
    disk = nullptr;
}

} // namespace test_support
