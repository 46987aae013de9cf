/*
 * Checks that a collision tree built from a triangle mesh is cached beside its model file, read
 * back byte for byte, and refused when the bytes do not fit the mesh. The file tests work on a
 * small model in a temporary folder and pass the mesh in memory, so the model file supplies just a
 * path and a time. A cache object first tries the file and builds a new tree when the file is
 * older, cut or foreign. Trees are counted references, so each one handed out is released by a
 * guard or by hand. The last test goes below the cache and damages single node words in a tree's
 * bytes.
 */
#include "physics/mopp_cache.h"
#include "platform/physics/triangle_tree.h"

#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tvx::MoppCache;
using tvx::MoppCode;

// A grid of quads: enough triangles for a tree of some depth.
struct MoppTestGridMesh
{
    // Three floats per vertex without padding, which is what the stride of 12 bytes in view()
    // relies on.
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;

    // Makes (cells + 1)² vertices and 2 · cells² triangles: 12 cells give 169 and 288. The lift
    // raises all vertices alike, so two grids can share their counts and indices and still be
    // different meshes. Indices are 16 bits wide, so cells must stay at 255 or below.
    explicit MoppTestGridMesh(int cells, float lift = 0.0f)
    {
        for (int z = 0; z <= cells; ++z)
            for (int x = 0; x <= cells; ++x) {
                positions.push_back(x * 100.0f);
                // Heights run from 0 to 40 in steps of 10, so the grid is not flat: x = 1, z = 0
                // gives 7 % 5 = 2, a height of 20.
                positions.push_back(((x * 7 + z * 3) % 5) * 10.0f + lift);
                positions.push_back(z * 100.0f);
            }
        for (int z = 0; z < cells; ++z)
            for (int x = 0; x < cells; ++x) {
                // Vertices lie row by row. With 12 cells, x = 2 and z = 1 give at = 15, and up =
                // 28 is the same column one row on.
                const auto at = static_cast<std::uint16_t>(z * (cells + 1) + x);
                const auto up = static_cast<std::uint16_t>(at + cells + 1);
                // The two triangles of a quad share the diagonal from at + 1 to up and wind the
                // same way.
                indices.insert(indices.end(), {at, static_cast<std::uint16_t>(at + 1), up});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(at + 1), static_cast<std::uint16_t>(up + 1), up});
            }
    }

    // The view points into the vectors and owns nothing, so the mesh must outlive it and must not
    // grow while it is in use.
    plat::physics::TriangleMeshView view() const
    {
        plat::physics::TriangleMeshView v;
        v.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        v.stride = 12;
        v.vertex_count = static_cast<int>(positions.size() / 3);
        v.indices = indices.data();
        v.triangle_count = static_cast<int>(indices.size() / 3);
        return v;
    }
};

// Gives one reference back at the end of the scope, also when a failed ASSERT leaves the test
// early. Use one guard for each reference received; null is allowed.
struct MoppCodeRef
{
    MoppCode* code;
    explicit MoppCodeRef(MoppCode* c) : code(c) {}
    ~MoppCodeRef()
    {
        if (code)
            code->release();
    }
};

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty vector.
std::vector<std::uint8_t> mopp_test_read_host_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mopp_test_write_host_file(const fs::path& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(MoppCacheNames, Hash)
{
    // The hash becomes part of the file name of long mesh names, so another result would make
    // existing cache files unfindable.
    EXPECT_EQ(tvx::mopp_name_hash("abc"), 0x31a72825u);
    EXPECT_EQ(tvx::mopp_name_hash(""), 0u);
    // Bytes above 0x7F count as negative; the result is never negative.
    EXPECT_LT(tvx::mopp_name_hash("\xff\xfe\x80name"), 0x80000001u);
}

TEST(MoppCacheNames, FileNames)
{
    struct Case
    {
        const char* native;
        std::string mesh;
        std::string expected;
    };
    // Thirty characters is the longest mesh name kept whole. One more and the name is cut to its
    // first 20 characters, an underscore and the hash of the full name, so long names with the
    // same start stay apart.
    const std::string thirty(30, 'm');
    const std::string thirty_one = std::string(30, 'm') + "x";
    char hash[16];
    // The hash is printed without leading zeros; eight digits and the terminator fit the buffer.
    std::snprintf(hash, sizeof hash, "%x", tvx::mopp_name_hash(thirty_one));
    // The path is cut at its first dot, even one in a folder name: a.b\c.tarvex becomes
    // a.box.mopp. A path without a dot is kept whole.
    const Case cases[] = {
        {"models\\crate.tarvex", "box", "models\\crate.box.mopp"},
        {"a.b\\c.tarvex", "box", "a.box.mopp"},
        {"models\\plain", "box", "models\\plain.box.mopp"},
        {"m.x", thirty, "m." + thirty + ".mopp"},
        {"m.x", thirty_one, "m." + std::string(20, 'm') + "_" + hash + ".mopp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MoppCache::file_name(c.native, c.mesh), c.expected) << c.native << " / " << c.mesh;
}

// Gives each test a model file in a temporary folder and writing switched on. Cache times are set
// relative to the model's time, so no test has to wait for the clock.
class MoppCacheFiles : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base class ends just the base's SetUp, so this one has to stop by itself
        // before it touches the folder.
        if (IsSkipped())
            return;
        fs::create_directories(root / "models");
        mopp_test_write_host_file(root / "models" / "crate.tarvex", {1, 2, 3});
        // The switch is static and outlives a test, so it is set here and again in TearDown after
        // the test that turns it off.
        MoppCache::set_write_allowed(true);
    }
    void TearDown() override
    {
        MoppCache::set_write_allowed(true);
        TempFolderVfsTest::TearDown();
    }

    fs::path cache_file() const { return root / "models" / "crate.box.mopp"; }
    // Negative seconds make the cache older than the model, zero makes them equal, and positive
    // seconds make it newer.
    void age_cache(int seconds)
    {
        fs::last_write_time(cache_file(), fs::last_write_time(root / "models" / "crate.tarvex") +
                                              std::chrono::seconds(seconds));
    }

    MoppTestGridMesh mesh{12};
};

TEST_F(MoppCacheFiles, BuiltTreeIsWrittenAndReadBack)
{
    MoppCache cache("models\\crate.tarvex", "box", mesh.view(), 0.01f);
    EXPECT_EQ(cache.cache_path(), "models\\crate.box.mopp");
    // Nothing has been written yet, and a missing file does not count as current.
    EXPECT_FALSE(cache.is_current());
    MoppCodeRef built(cache.load_or_build());
    ASSERT_NE(built.code, nullptr);
    ASSERT_TRUE(fs::exists(cache_file()));
    const std::vector<std::uint8_t> file = mopp_test_read_host_file(cache_file());
    EXPECT_EQ(file, MoppCache::file_bytes(*built.code));
    std::uint32_t n = 0;
    // The file starts with 16 bytes of offset and a 4 byte count of code bytes, so the whole is 20
    // bytes plus that count.
    std::memcpy(&n, file.data() + 16, 4);
    EXPECT_EQ(file.size(), 20u + n);

    age_cache(0); // equal times are current
    EXPECT_TRUE(cache.is_current());
    MoppCodeRef read(cache.read());
    ASSERT_NE(read.code, nullptr);
    EXPECT_EQ(read.code->code, built.code->code);
    EXPECT_EQ(read.code->tree->bytes(), built.code->tree->bytes());
    EXPECT_EQ(std::memcmp(read.code->offset, built.code->offset, 16), 0);

    // A mesh shape takes the tree read from the file.
    plat::physics::ShapeRef shape(
        plat::physics::make_mesh(mesh.view(), nullptr, 0.01f, 0.0f, read.code->tree));
    // The kind shows that the shape took the tree handed to it.
    EXPECT_EQ(shape->kind(), plat::physics::SHAPE_MOPP);
}

TEST_F(MoppCacheFiles, CacheCutAtAnyByteIsRefusedAndRebuilt)
{
    MoppCache cache("models\\crate.tarvex", "box", mesh.view(), 0.01f);
    MoppCodeRef built(cache.load_or_build());
    const std::vector<std::uint8_t> whole = MoppCache::file_bytes(*built.code);
    // Tries each proper prefix, from no bytes at all to one byte short of the whole. Each must
    // give null and also say why.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        std::string error;
        MoppCode* code = cache.read_bytes(whole.data(), cut, error);
        EXPECT_EQ(code, nullptr) << "cut at " << cut;
        if (code)
            code->release();
        EXPECT_FALSE(error.empty()) << "cut at " << cut;
    }
    // A cut file on disk: rebuilt and rewritten whole.
    mopp_test_write_host_file(cache_file(),
                              std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    // The cut file is made newer than the model, so its age gives no reason to rebuild; its
    // contents alone must.
    age_cache(10);
    MoppCodeRef again(cache.load_or_build());
    ASSERT_NE(again.code, nullptr);
    EXPECT_EQ(mopp_test_read_host_file(cache_file()), whole);
}

TEST_F(MoppCacheFiles, ForeignStaleOrMismatchedCachesAreRebuilt)
{
    MoppCache cache("models\\crate.tarvex", "box", mesh.view(), 0.01f);
    MoppCodeRef built(cache.load_or_build());
    const std::vector<std::uint8_t> whole = MoppCache::file_bytes(*built.code);

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> foreign(whole.size(), 0xAB); // another tool's code bytes
    // The true count is copied in, so the length agrees with the file and the refusal has to come
    // from the code bytes themselves.
    std::memcpy(foreign.data() + 16, whole.data() + 16, 4);
    std::vector<std::uint8_t> huge_count = whole;
    // Added to the 20 header bytes in 32 bits, this count would wrap round to 4 and seem to fit,
    // so the length check has to survive the overflow.
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(huge_count.data() + 16, &huge, 4);
    const Case cases[] = {{"foreign code", foreign}, {"count past the end", huge_count}};
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(cache.read_bytes(c.bytes.data(), c.bytes.size(), error), nullptr) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }

    // The same file for another mesh of the same counts.
    MoppTestGridMesh lifted(12, 5.0f);
    // Path, mesh name and counts agree with the first cache and just the heights differ by 5, so
    // the refusal must come from comparing the tree with the mesh itself.
    MoppCache other("models\\crate.tarvex", "box", lifted.view(), 0.01f);
    std::string error;
    EXPECT_EQ(other.read_bytes(whole.data(), whole.size(), error), nullptr);
    EXPECT_NE(error.find("another mesh"), std::string::npos) << error;

    // Surplus bytes after the code are ignored.
    std::vector<std::uint8_t> longer = whole;
    longer.insert(longer.end(), {9, 9, 9});
    MoppCodeRef longer_code(cache.read_bytes(longer.data(), longer.size(), error));
    EXPECT_NE(longer_code.code, nullptr);

    // An older cache is rebuilt and overwritten.
    mopp_test_write_host_file(cache_file(), foreign);
    age_cache(-100);
    EXPECT_FALSE(cache.is_current());
    MoppCodeRef rebuilt(cache.load_or_build());
    // Building the same mesh again gives the same bytes, which is why the rewritten file can be
    // compared with the first one.
    EXPECT_EQ(mopp_test_read_host_file(cache_file()), whole);
}

TEST_F(MoppCacheFiles, WritingCanBeSwitchedOff)
{
    MoppCache::set_write_allowed(false);
    MoppCache cache("models\\crate.tarvex", "box", mesh.view(), 0.01f);
    MoppCodeRef built(cache.load_or_build());
    // Switching off writing affects the file alone; the caller still receives a built tree.
    EXPECT_NE(built.code, nullptr);
    EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(MoppCacheFiles, MeshNamesThatLeaveTheMountAreNeverWritten)
{
    // The mesh name is part of the cache path, so its steps to parent folders would lead out of
    // the test's folder.
    MoppCache cache("models\\crate.tarvex", "..\\..\\escape", mesh.view(), 0.01f);
    MoppCodeRef built(cache.load_or_build());
    EXPECT_NE(built.code, nullptr);
    EXPECT_FALSE(fs::exists(base.parent_path() / "escape.mopp"));
}

// Bullet walks a tree's nodes by the sizes their words give, without bounds
// checks (the recursive walk reads both children of each inner node): a tree
// whose nodes do not frame their children exactly is refused in every
// traversal mode, and the built tree is read in each.
TEST(MoppCacheTrees, NodesThatDoNotFrameTheirChildrenAreRefused)
{
    MoppTestGridMesh mesh{12};
    plat::physics::TriangleTree* built = plat::physics::TriangleTree::build(mesh.view(), 0.01f);
    // The bytes are copied before the tree is released. Everything below works on copies of them.
    const std::vector<std::uint8_t> good = built->bytes();
    const int triangles = mesh.view().triangle_count;
    built->release();
    // Header: three boxes, then the traversal mode, node and subtree counts;
    // each node is 16 bytes ending in its word.
    const auto word_at = [](std::size_t node) { return 48 + 16 * node + 12; };
    const auto get = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        std::int32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    const auto set = [](std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    const std::int32_t nodes = get(good, 40);
    // The cases change the root, its left child and the last node, which must be three different
    // nodes.
    ASSERT_GT(nodes, 3);
    // An inner node's word is the negative count of nodes in its subtree, itself included. For a
    // root of -9, root + 1 is -8, one node fewer than the tree holds.
    const std::int32_t root = get(good, word_at(0));
    const std::int32_t second = get(good, word_at(1));
    ASSERT_LT(root, 0);

    struct Case
    {
        const char* name;
        std::size_t node;
        std::int32_t word;
    };
    // If the left child is a leaf there is no count to enlarge, so it is turned into an inner node
    // of two nodes by the word -2.
    const Case cases[] = {
        {"the root frames one node fewer than the tree", 0, root + 1},
        {"the last node is an inner node of itself alone", static_cast<std::size_t>(nodes - 1), -1},
        {"the left child frames one node more", 1, second < 0 ? second - 1 : -2},
    };
    for (std::int32_t mode = 0; mode <= 2; ++mode) {
        std::vector<std::uint8_t> bytes = good;
        set(bytes, 36, mode);
        std::string error;
        plat::physics::TriangleTree* read =
            plat::physics::TriangleTree::read(bytes.data(), bytes.size(), triangles, error);
        // The undamaged tree must pass in this mode first, so that the refusals below can be put
        // down to the changed word.
        ASSERT_NE(read, nullptr) << "mode " << mode << ": " << error;
        read->release();
        for (const Case& c : cases) {
            std::vector<std::uint8_t> bad = bytes;
            set(bad, word_at(c.node), c.word);
            // Cleared so that the text of an earlier case cannot satisfy the check on the message.
            error.clear();
            read = plat::physics::TriangleTree::read(bad.data(), bad.size(), triangles, error);
            EXPECT_EQ(read, nullptr) << c.name << ", mode " << mode;
            if (read)
                read->release();
            EXPECT_NE(error.find("collision tree node"), std::string::npos) << c.name << ": " << error;
        }
    }
}

} // namespace
