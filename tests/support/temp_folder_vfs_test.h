// A fixture for tests that reach real files through the virtual file system:
// a temporary folder mounted at the root ("") of a fresh virtual file system,
// the process's one. A test is skipped while another virtual file system is
// alive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_tree.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

namespace test_support {

class TempFolderVfsTest : public ::testing::Test
{
  protected:
    // mounted: the folder below the temporary folder that is mounted ("" for
    // the temporary folder itself), so that a test can keep files outside
    // every mount.
    explicit TempFolderVfsTest(const std::string& mounted = std::string());

    // A fixture that prepares more calls this first and returns when
    // IsSkipped().
    void SetUp() override;
    // A fixture that releases more does so first, then calls this.
    void TearDown() override;

    TempTree tree;
    // The temporary folder.
    std::filesystem::path base;
    // The folder mounted at the root.
    std::filesystem::path root;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    // The root mount (owned by vfs).
    tvx::DiskFileSystem* disk = nullptr;
};

} // namespace test_support
