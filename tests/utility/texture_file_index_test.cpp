/*
 * Checks how textures in a mounted tree are indexed and how a bare name becomes one virtual path.
 * The test mounts a disk tree and a bundle, then fills the shared FileIndex. find_in_file_index
 * takes no index argument, so the lookups depend on that rebuild having run first.
 */
#include "utility/texture_file_index.h"

#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "support/temp_tree.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

using tvx::FileIndex;
using tvx::find_in_file_index;

namespace {

TEST(TextureFileIndex, PicksByExtensionAndPreferredFolders)
{
    test_support::TempTree files;
    files.write("Data/Textures/Rock.TGA", "");
    files.write("Data/Other/rock.dds", "");
    files.write("Data/Textures/grass.dds", "");
    files.write("Data/Textures/grass.mip", "");
    files.write("Data/Textures/sand.mip", "");
    files.write("Data/Textures/wood.jpeg", "");
    files.write("Data/Textures/notes.txt", "");
    files.write("Data/A/mud.dds", "");
    files.write("Data/B/mud.dds", "");
    files.write("Local/Skip/local.tga", "");
    tvx::BundleWriter writer;
    writer.add_file("data\\textures\\grass.dds", "packed"); // also on disk: indexed once
    writer.add_file("data\\bundled\\leaf.tga", "packed");
    // Written before the disk file system is created, so that its file tree already holds the
    // bundle.
    files.write("Bundles/Lvl.bundle", writer.build(2));

    tvx::VirtualFileSystem vfs;
    auto* disk = new tvx::DiskFileSystemWithFileTree(files.path());
    vfs.mount("/", disk, true);
    tvx::BundleFileSystem level(disk, &vfs);
    ASSERT_TRUE(level.open_level("lvl"));
    vfs.mount("/", &level, false);
    FileIndex& index = FileIndex::instance();
    tvx::rebuild_file_index(index, vfs);
    EXPECT_TRUE(index.built);
    EXPECT_EQ(index.entries.count("grass"), 2u); // .dds once, .mip once
    EXPECT_EQ(index.entries.count("wood"), 0u);
    EXPECT_EQ(index.entries.count("local"), 0u);

    const std::vector<std::string> none;
    EXPECT_EQ(find_in_file_index(none, "ROCK"), "/data/textures/rock.tga");
    // With no preferred folder the extension decides: .tga beat .dds for rock, and .dds beats .mip
    // here.
    EXPECT_EQ(find_in_file_index(none, "grass"), "/data/textures/grass.dds");
    EXPECT_EQ(find_in_file_index(none, "sand"), "/data/textures/sand.mip");
    EXPECT_EQ(find_in_file_index(none, "leaf"), "/data/bundled/leaf.tga");
    EXPECT_EQ(find_in_file_index(none, "missing"), "");
    // A single match ignores the preferred folders; several are filtered.
    const std::vector<std::string> other{"data\\other\\"};
    EXPECT_EQ(find_in_file_index(other, "sand"), "/data/textures/sand.mip");
    // The folder filter outweighs the extension order: rock.tga is dropped and rock.dds remains.
    EXPECT_EQ(find_in_file_index(other, "rock"), "/data/other/rock.dds");
    // Both mud.dds files lie outside data\other\, so nothing is left and the result is empty.
    EXPECT_EQ(find_in_file_index(other, "mud"), "");
    EXPECT_EQ(find_in_file_index({"data\\b\\"}, "mud"), "/data/b/mud.dds");
    // level is destroyed before vfs, so its mount must go first.
    vfs.clear_mounts();
}

} // namespace
