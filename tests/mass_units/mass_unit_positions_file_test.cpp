// The positions file: blocks written and read back, files without header
// or with another version, cut files read as an archive read past its end
// and overlong names refused with the file named; then the manager's save
// and load through the virtual file system, which skips unknown types and
// keeps what a cut file held before the cut.
#include "mass_units/mass_unit_positions_file.h"
#include "support/mass_unit_world_fixture.h"
#include "support/problem_capture.h"
#include "utility/data_store.h"
#include "utility/forwarding_file_system.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using tvx::MassUnitPositionsBlock;
using tvx::Vector3;
using tvx::script::idstring;

void positions_put(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void positions_put(std::vector<std::uint8_t>& out, const std::string& name)
{
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

void positions_put_entry(std::vector<std::uint8_t>& out, float x, float w = 1.0f)
{
    for (float f : {x, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, w})
        positions_put(out, std::bit_cast<std::uint32_t>(f));
}

TEST(MassUnitPositionsFileTest, BlocksAreWrittenFieldByFieldAndReadBack)
{
    const std::vector<MassUnitPositionsBlock> blocks = {
        {"grass", {{{1, 2, 3}, {0, 0, 0, 1}}, {{-4.5f, 5, 6}, {0, 0, 0.70710677f, 0.70710677f}}}},
        {"empty", {}},
        {"tree", {{{7, 8, 9}, {0.5f, 0.5f, 0.5f, 0.5f}}}},
    };
    const std::vector<std::uint8_t> bytes = tvx::write_mass_unit_positions(blocks);
    // 8 header bytes, "grass\0" + count + 2 entries, "tree\0" + count + 1.
    ASSERT_EQ(bytes.size(), 8u + 6 + 4 + 56 + 5 + 4 + 28);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0xEF, 0xCD, 0xAB, 2, 0, 0, 0}));
    const auto read = tvx::read_mass_unit_positions(bytes.data(), bytes.size(), "level.pos");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].type_name, "grass");
    ASSERT_EQ(read[0].units.size(), 2u);
    EXPECT_EQ(read[0].units[1].position.x, -4.5f);
    EXPECT_EQ(read[0].units[1].rotation.z, 0.70710677f);
    EXPECT_EQ(read[1].type_name, "tree");
    EXPECT_EQ(read[1].units[0].rotation.x, 0.5f);
}

TEST(MassUnitPositionsFileTest, HeaderIsOptionalAndItsVersionIsNotChecked)
{
    std::vector<std::uint8_t> bare;
    positions_put(bare, std::string("rock"));
    positions_put(bare, 1u);
    positions_put_entry(bare, 3.0f);
    std::vector<std::uint8_t> seven;
    positions_put(seven, 0xABCDEF00u);
    positions_put(seven, 7u);
    seven.insert(seven.end(), bare.begin(), bare.end());
    for (const auto* bytes : {&bare, &seven}) {
        const auto read = tvx::read_mass_unit_positions(bytes->data(), bytes->size(), "f");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].type_name, "rock");
        EXPECT_EQ(read[0].units[0].position.x, 3.0f);
    }
    EXPECT_TRUE(tvx::read_mass_unit_positions(seven.data(), 8, "f").empty());
}

// A block cut by the end of the file (its name, its count or its entries)
// is an archive read past its end; what came before the cut is kept, the
// cut block with its name and whole entries.
TEST(MassUnitPositionsFileTest, ACutBlockIsAReadPastTheEndKeepingWhatCameBefore)
{
    std::vector<std::uint8_t> rock;
    positions_put(rock, std::string("rock"));
    positions_put(rock, 1u);
    positions_put_entry(rock, 1.0f);
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> tail;
        std::size_t grass_units;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> b;
        positions_put(b, std::string("grass"));
        positions_put(b, 0x20000000u);
        positions_put_entry(b, 2.0f);
        cases.push_back({"count beyond the bytes left", b, 1});
    }
    {
        std::vector<std::uint8_t> b;
        positions_put(b, std::string("grass"));
        positions_put(b, 3u);
        positions_put_entry(b, 2.0f);
        positions_put_entry(b, 3.0f);
        b.resize(b.size() + 27, 0);
        cases.push_back({"last entry cut", b, 2});
    }
    cases.push_back({"name cut", {'g', 'r', 'a', 's', 's'}, 0});
    cases.push_back({"name's zero and no count", {'g', 'r', 'a', 's', 's', 0}, 0});
    cases.push_back({"count cut", {'g', 'r', 'a', 's', 's', 0, 1, 0}, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = rock;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        const std::string expected =
            "Archive::checked_read() Attempt to read past end of archive 'levels/field.pos'";
        try {
            tvx::read_mass_unit_positions(bytes.data(), bytes.size(), "levels/field.pos");
            ADD_FAILURE() << "read";
        } catch (const std::range_error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        const tvx::MassUnitPositionsRead read =
            tvx::read_mass_unit_positions_up_to_fault(bytes.data(), bytes.size(), "levels/field.pos");
        EXPECT_EQ(read.fault, expected);
        EXPECT_TRUE(read.fault_is_past_end);
        ASSERT_EQ(read.blocks.size(), 2u);
        EXPECT_EQ(read.blocks[0].type_name, "rock");
        ASSERT_EQ(read.blocks[0].units.size(), 1u);
        EXPECT_EQ(read.blocks[1].type_name, "grass");
        ASSERT_EQ(read.blocks[1].units.size(), c.grass_units);
        for (std::size_t i = 0; i < c.grass_units; ++i)
            EXPECT_EQ(read.blocks[1].units[i].position.x, float(i + 2));
    }
}

// A name longer than a type name can be is refused where it starts.
TEST(MassUnitPositionsFileTest, AnOverlongNameIsRefusedNamingTheFileAndTheByte)
{
    std::vector<std::uint8_t> b;
    positions_put(b, 0xABCDEF00u);
    positions_put(b, 2u);
    positions_put(b, std::string(256, 'x'));
    positions_put(b, 0u);
    try {
        tvx::read_mass_unit_positions(b.data(), b.size(), "levels/field.pos");
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[MassUnitManager] levels/field.pos: byte 8: unit type name longer than 255 bytes");
    }
    b.erase(b.begin() + 8);
    EXPECT_EQ(tvx::read_mass_unit_positions(b.data(), b.size(), "f").at(0).type_name, std::string(255, 'x'));
}

// Each block's name is interned: a file may hold 4096 blocks, and one more
// is refused where it starts.
TEST(MassUnitPositionsFileTest, MoreThan4096BlocksAreRefusedWhereTheNextStarts)
{
    std::vector<std::uint8_t> b;
    positions_put(b, 0xABCDEF00u);
    positions_put(b, 2u);
    for (int i = 0; i < 4096; ++i) {
        positions_put(b, std::string("t"));
        positions_put(b, 0u);
    }
    EXPECT_EQ(tvx::read_mass_unit_positions(b.data(), b.size(), "f").size(), 4096u);
    positions_put(b, std::string("t"));
    positions_put(b, 0u);
    try {
        tvx::read_mass_unit_positions(b.data(), b.size(), "levels/field.pos");
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[MassUnitManager] levels/field.pos: byte 24584: more than 4096 unit type blocks");
    }
}

// An entry whose position or rotation is not a finite number is left out,
// with a notice naming the file and the entry's byte; the entries after it
// and the later blocks are read as usual.
TEST(MassUnitPositionsFileTest, NonFiniteEntriesAreSkippedAndTheRestIsRead)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::uint8_t> b;
    positions_put(b, std::string("grass"));
    positions_put(b, 4u);
    positions_put_entry(b, 1.0f);
    positions_put_entry(b, nan);       // byte 10 + 28
    positions_put_entry(b, 2.0f, inf); // byte 10 + 56
    positions_put_entry(b, 3.0f);
    positions_put(b, std::string("tree"));
    positions_put(b, 1u);
    positions_put_entry(b, -inf);
    const tvx::MassUnitPositionsRead read =
        tvx::read_mass_unit_positions_up_to_fault(b.data(), b.size(), "levels/field.pos");
    EXPECT_EQ(read.fault, "");
    ASSERT_EQ(read.blocks.size(), 2u);
    ASSERT_EQ(read.blocks[0].units.size(), 2u);
    EXPECT_EQ(read.blocks[0].units[0].position.x, 1.0f);
    EXPECT_EQ(read.blocks[0].units[1].position.x, 3.0f);
    EXPECT_EQ(read.blocks[1].type_name, "tree");
    EXPECT_TRUE(read.blocks[1].units.empty());
    const std::vector<std::string> expected = {
        "[MassUnitManager] levels/field.pos: byte 38: unit 1 of 'grass' has a position or rotation that is "
        "not a finite number; skipped",
        "[MassUnitManager] levels/field.pos: byte 66: unit 2 of 'grass' has a position or rotation that is "
        "not a finite number; skipped",
        "[MassUnitManager] levels/field.pos: byte 131: unit 0 of 'tree' has a position or rotation that is "
        "not a finite number; skipped"};
    EXPECT_EQ(read.skipped, expected);
    EXPECT_EQ(tvx::read_mass_unit_positions(b.data(), b.size(), "f").size(), 2u);
}

class MassUnitPositionsSaveTest : public mass_unit_test::MassUnitWorldFixture
{
  protected:
    void make_field()
    {
        make_world({{"rock", "<mass><spawn in='500' out='800' method='pool'/></mass>"},
                    {"tree",
                     "<mass><spawn in='100' out='200' method='pool'/><drawers><billboard/></drawers></mass>"},
                    {"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass>"},
                    {"bush", "<mass><spawn in='100' out='200'/></mass>"},
                    {"post", ""}});
    }
};

TEST_F(MassUnitPositionsSaveTest, SavedUnitsLoadAgainMovedByTheOffset)
{
    make_field();
    const tvx::GQuat turned{0, 0, 0.70710677f, 0.70710677f};
    manager->spawn_unit(idstring("rock"), {0, 0, 0}, {}, {});
    manager->spawn_unit(idstring("rock"), {10, 0, 0}, turned, {});
    manager->spawn_unit(idstring("tree"), {5000, 0, 0}, {}, {});
    manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, {});
    manager->spawn_unit(idstring("bush"), {0, 0, 0}, {}, {});
    // The rocks become live; a live unit is saved where it stands now.
    step_at({0, 0, 0});
    ASSERT_EQ(units_of("rock").size(), 2u);
    units_of("rock")[0]->apply_position({1, 1, 1});
    manager->save("field.pos");

    const auto names = manager->pool_spawned_types_loaded();
    ASSERT_EQ(names.size(), 2u);

    manager->delete_all_units();
    EXPECT_TRUE(manager->pool_spawned_types_loaded().empty());
    manager->load("field.pos", {100, 0, 0});
    std::vector<tvx::MassUnitRecord> rocks;
    manager->collect_records(idstring("rock"), rocks);
    ASSERT_EQ(rocks.size(), 2u);
    std::vector<float> xs = {rocks[0].position.x, rocks[1].position.x};
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{101.0f, 110.0f}));
    const tvx::MassUnitRecord& second = rocks[0].position.x == 110.0f ? rocks[0] : rocks[1];
    // The same turn (q and -q are one rotation).
    EXPECT_NEAR(std::fabs(second.rotation.dot(turned)), 1.0f, 1e-5f);
    std::vector<tvx::MassUnitRecord> trees;
    manager->collect_records(idstring("tree"), trees);
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0].position.x, 5100.0f);
    std::vector<tvx::MassUnitRecord> deer;
    manager->collect_records(idstring("deer"), deer);
    EXPECT_TRUE(deer.empty());
}

TEST_F(MassUnitPositionsSaveTest, WithoutPoolTypesTheFileIsTheHeaderOnly)
{
    make_field();
    manager->spawn_unit(idstring("deer"), {0, 0, 0}, {}, {});
    manager->save("none.pos");
    EXPECT_EQ(read_bytes("none.pos").size(), 8u);
}

// Entries of an unknown type are skipped, each named on standard error; a
// cut file keeps the units read before the cut and still raises its fault.
TEST_F(MassUnitPositionsSaveTest, UnknownTypesAreSkippedAndACutFileKeepsWhatCameBefore)
{
    make_field();
    std::vector<std::uint8_t> good;
    positions_put(good, std::string("rock"));
    positions_put(good, 1u);
    positions_put_entry(good, 1.0f);
    std::vector<std::uint8_t> unknown = good;
    positions_put(unknown, std::string("walrus"));
    positions_put(unknown, 2u);
    positions_put_entry(unknown, 1.0f);
    positions_put_entry(unknown, 1.0f);
    positions_put(unknown, std::string("rock"));
    positions_put(unknown, 1u);
    positions_put_entry(unknown, 3.0f);
    // A block with an empty name is a block of a type no game has: its
    // entries are skipped and the blocks after it are read.
    std::vector<std::uint8_t> empty_name = good;
    positions_put(empty_name, std::string());
    positions_put(empty_name, 1u);
    positions_put_entry(empty_name, 2.0f);
    positions_put(empty_name, std::string("rock"));
    positions_put(empty_name, 1u);
    positions_put_entry(empty_name, 3.0f);
    std::vector<std::uint8_t> truncated = good;
    positions_put(truncated, std::string("rock"));
    positions_put(truncated, 3u);
    positions_put_entry(truncated, 2.0f);
    truncated.resize(truncated.size() + 10, 0);
    std::vector<std::uint8_t> not_finite;
    positions_put(not_finite, std::string("rock"));
    positions_put(not_finite, 3u);
    positions_put_entry(not_finite, 1.0f);
    positions_put_entry(not_finite, std::numeric_limits<float>::quiet_NaN());
    positions_put_entry(not_finite, 3.0f);
    write_bytes("bad/not_finite.pos", not_finite);
    write_bytes("bad/unknown.pos", unknown);
    write_bytes("bad/empty_name.pos", empty_name);
    write_bytes("bad/truncated.pos", truncated);
    struct Case
    {
        const char* file;
        const char* fault; // null: none
        std::vector<float> rock_xs;
        std::vector<std::string> problems;
    };
    // (The archive is named by the file system's own path, with '\\'.)
    const Case cases[] = {
        {"bad/unknown.pos",
         nullptr,
         {1.0f, 3.0f},
         {"bad/unknown.pos: byte 48: unit 0 of unknown mass unit type 'walrus' skipped",
          "bad/unknown.pos: byte 76: unit 1 of unknown mass unit type 'walrus' skipped"}},
        {"bad/empty_name.pos",
         nullptr,
         {1.0f, 3.0f},
         {"bad/empty_name.pos: byte 42: unit 0 of unknown mass unit type '' skipped"}},
        {"bad/truncated.pos",
         "Archive::checked_read() Attempt to read past end of archive 'bad\\truncated.pos'",
         {1.0f, 2.0f},
         {}},
        {"bad/missing.pos", "[MassUnitManager] bad/missing.pos: file not found", {}, {}},
        {"bad/not_finite.pos",
         nullptr,
         {1.0f, 3.0f},
         {"bad/not_finite.pos: byte 37: unit 1 of 'rock' has a position or rotation that is not a finite "
          "number; skipped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        manager->delete_all_units();
        ProblemCapture problems;
        try {
            manager->load(c.file);
            EXPECT_EQ(c.fault, nullptr) << "no fault raised";
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.fault, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.fault);
        }
        EXPECT_EQ(problems.reported.size(), c.problems.size()) << problems.text();
        for (const std::string& problem : c.problems)
            EXPECT_EQ(problems.count(problem), 1u) << problems.text();
        std::vector<tvx::MassUnitRecord> rocks;
        manager->collect_records(idstring("rock"), rocks);
        std::vector<float> xs;
        for (const tvx::MassUnitRecord& rock : rocks)
            xs.push_back(rock.position.x);
        std::sort(xs.begin(), xs.end());
        EXPECT_EQ(xs, c.rock_xs);
    }
    // A unit type that is no mass-unit type is still preloaded, with its
    // textures; its entries spawn nothing.
    std::vector<std::uint8_t> plain;
    positions_put(plain, std::string("post"));
    positions_put(plain, 1u);
    positions_put_entry(plain, 1.0f);
    write_bytes("plain.pos", plain);
    ASSERT_FALSE(database.get_unit_data(idstring("post"))->preloaded);
    ProblemCapture problems;
    manager->load("plain.pos");
    EXPECT_TRUE(database.get_unit_data(idstring("post"))->preloaded);
    EXPECT_TRUE(database.get_unit_data(idstring("post"))->textures_loaded);
    EXPECT_TRUE(units_of("post").empty());
    EXPECT_EQ(problems.count("plain.pos: byte 9: unit 0 of unknown mass unit type 'post' skipped"), 1u)
        << problems.text();
}

// A block whose count the end of the file cuts: the type it names is still
// preloaded with its textures, the units before it stay spawned, and the
// archive's read error is raised.
TEST_F(MassUnitPositionsSaveTest, ACutCountStillPreloadsItsTypeAndKeepsTheUnitsBefore)
{
    make_field();
    std::vector<std::uint8_t> cut;
    positions_put(cut, 0xABCDEF00u);
    positions_put(cut, 2u);
    positions_put(cut, std::string("rock"));
    positions_put(cut, 2u);
    positions_put_entry(cut, 1.0f);
    positions_put_entry(cut, 2.0f);
    positions_put(cut, std::string("tree"));
    cut.push_back(1);
    cut.push_back(0);
    write_bytes("cut.pos", cut);
    ASSERT_FALSE(database.get_unit_data(idstring("tree"))->preloaded);
    ProblemCapture problems;
    try {
        manager->load("cut.pos", {10, 0, 0});
        ADD_FAILURE() << "no fault raised";
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Archive::checked_read() Attempt to read past end of archive 'cut.pos'");
    }
    EXPECT_TRUE(problems.reported.empty()) << problems.text();
    EXPECT_TRUE(database.get_unit_data(idstring("tree"))->preloaded);
    EXPECT_TRUE(database.get_unit_data(idstring("tree"))->textures_loaded);
    std::vector<tvx::MassUnitRecord> rocks;
    manager->collect_records(idstring("rock"), rocks);
    std::vector<float> xs;
    for (const tvx::MassUnitRecord& rock : rocks)
        xs.push_back(rock.position.x);
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{11.0f, 12.0f}));
    std::vector<tvx::MassUnitRecord> trees;
    manager->collect_records(idstring("tree"), trees);
    EXPECT_TRUE(trees.empty());
}

// A file system over the test folder whose "huge.pos" claims a terabyte
// while holding a few bytes, as a store larger than memory would.
class HugeFileFileSystem : public tvx::VFSReferenceFileSystem
{
  public:
    explicit HugeFileFileSystem(tvx::FileSystem* disk) : VFSReferenceFileSystem(disk, "") {}
    tvx::Archive open(const std::string& path, const std::string& mode) override
    {
        if (path.find("huge.pos") == std::string::npos)
            return VFSReferenceFileSystem::open(path, mode);
        static const std::uint8_t held[8] = {0x00, 0xEF, 0xCD, 0xAB, 2, 0, 0, 0};
        return tvx::Archive(path, new tvx::ConstMemoryDataStore(held, sizeof held), 0, std::int64_t(1) << 40,
                            false);
    }
};

// A file that holds less than its size says is read as far as it holds:
// the archive's read error, before anything is spawned or more memory is
// taken than the bytes that came.
TEST_F(MassUnitPositionsSaveTest, AFileHoldingLessThanItsSizeIsAReadPastItsEnd)
{
    make_field();
    write_bytes("huge.pos", {0x00, 0xEF, 0xCD, 0xAB, 2, 0, 0, 0});
    vfs->mount("", new HugeFileFileSystem(disk), true);
    ProblemCapture problems;
    try {
        manager->load("huge.pos");
        ADD_FAILURE() << "no fault raised";
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Archive::checked_read() Attempt to read past end of archive 'huge.pos'");
    }
    EXPECT_TRUE(problems.reported.empty()) << problems.text();
    std::vector<tvx::MassUnitRecord> rocks;
    manager->collect_records(idstring("rock"), rocks);
    EXPECT_TRUE(rocks.empty());
}

} // namespace
