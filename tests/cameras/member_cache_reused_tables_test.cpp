// The script machine's member caches over objects whose member tables go
// and are made again: the rectangle blocks of a view port and statistics
// blocks read back from archives, each block deleted as the script lets go
// of it, read member by member in one loop of one script function; and a
// native kind whose object and table are made again in the very storage of
// the old ones, so that the new table always has the old one's address.
// A member read must answer the block it is read from, whatever block came
// before it at the same address.
#include "cameras/application_view_port.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/member_factory.h"
#include "script/script_bound.h"
#include "script/script_value_serializer.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/serializer_round_trip.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_archive.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Hands scripts blocks read back from one of two archives in turn: the same
// eight numbers a = 1 .. h = 8, written in two orders, so that a member
// answered from the other layout gives another number.
class ArchiveShelf : public tvx::script::ScriptBound<ArchiveShelf>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0C01;
    static constexpr const char* script_class_name = "ArchiveShelf";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "archived", &ArchiveShelf::archived);
    }
    ScriptValue archived(float round)
    {
        const std::vector<std::uint8_t>& from = archives[static_cast<int>(round) % 2];
        tvx::Archive in("in",
                        new tvx::ConstMemoryDataStore(from.data(), static_cast<std::uint32_t>(from.size())),
                        0, static_cast<std::int64_t>(from.size()), false);
        return serializer->read(in);
    }

    tvx::script::ScriptValueSerializer* serializer = nullptr;
    std::array<std::vector<std::uint8_t>, 2> archives;
};

// A native kind with a member table of its own, by value: the methods "v"
// and "w" answer 1 and 10, or 2 and 20, as the object was made.
class OwnTable : public tvx::script::LibraryHelper
{
  public:
    explicit OwnTable(bool second)
    {
        tvx::script::add_member(table_, "v", second ? &OwnTable::two : &OwnTable::one);
        tvx::script::add_member(table_, "w", second ? &OwnTable::twenty : &OwnTable::ten);
    }
    OwnTable(const OwnTable&) = delete;
    OwnTable& operator=(const OwnTable&) = delete;
    ~OwnTable() override { table_.clear_and_delete(); }
    std::string type_name() override { return "<OwnTable>"; }
    tvx::script::MemberTable* member_set() override { return &table_; }

  private:
    float one() { return 1.0f; }
    float two() { return 2.0f; }
    float ten() { return 10.0f; }
    float twenty() { return 20.0f; }

    tvx::script::MemberTable table_;
};

// Makes an OwnTable again, each call, in the storage of the one before.
class Workbench : public tvx::script::ScriptBound<Workbench>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0C02;
    static constexpr const char* script_class_name = "Workbench";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "remade", &Workbench::remade);
    }
    ScriptValue remade(float round)
    {
        slot.reset();
        slot.emplace(static_cast<int>(round) % 2 == 1);
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&*slot));
    }

    std::optional<OwnTable> slot;
};

const char* const stress_script =
    // Each round reads every member of a new safe rectangle and of a new
    // archive block; the blocks of the round before are gone by then. The
    // first rectangle, read before any block went, is the measure.
    "blocks(port, shelf, rounds) {\n"
    "  object first := port.get_saferect();\n"
    "  object fx := first.x; object fy := first.y; object fw := first.w; object fh := first.h;\n"
    "  object fpx := first.px; object fpy := first.py; object fpw := first.pw; object fph := first.ph;\n"
    "  first := 0;\n"
    "  object good := 0;\n"
    "  object i := 0;\n"
    "  while (i < rounds) {\n"
    "    object r := port.get_saferect();\n"
    "    if (r.x = fx and r.y = fy and r.w = fw and r.h = fh and\n"
    "        r.px = fpx and r.py = fpy and r.pw = fpw and r.ph = fph) {\n"
    "      good := good + 1;\n"
    "    }\n"
    "    object b := shelf.archived(i);\n"
    "    if (b.a = 1 and b.b = 2 and b.c = 3 and b.d = 4 and b.e = 5 and b.f = 6 and b.g = 7 and\n"
    "        b.h = 8) {\n"
    "      good := good + 1;\n"
    "    }\n"
    "    i := i + 1;\n"
    "  }\n"
    "  return good;\n"
    "}\n"
    "rect(port) {\n"
    "  object r := port.get_saferect();\n"
    "  object x := r.x; object y := r.y; object w := r.w; object h := r.h;\n"
    "  object px := r.px; object py := r.py; object pw := r.pw; object ph := r.ph;\n"
    "  return x.string + ' ' + y.string + ' ' + w.string + ' ' + h.string + ' ' +\n"
    "         px.string + ' ' + py.string + ' ' + pw.string + ' ' + ph.string;\n"
    "}\n"
    // v() and w() of an object made again in the old one's storage each
    // round.
    "remade(bench, rounds) {\n"
    "  object good := 0;\n"
    "  object want := 1;\n"
    "  object i := 0;\n"
    "  while (i < rounds) {\n"
    "    object o := bench.remade(i);\n"
    "    object v := o.v();\n"
    "    object w := o.w();\n"
    "    if (v = want and w = want * 10) {\n"
    "      good := good + 1;\n"
    "    }\n"
    "    want := 3 - want;\n"
    "    i := i + 1;\n"
    "  }\n"
    "  return good;\n"
    "}\n"
    "ends(b) {\n"
    "  object a := b.a; object h := b.h;\n"
    "  return a.string + ' ' + h.string;\n"
    "}\n";

class MemberCacheOverRemadeTables : public test_support::SerializerRoundTripTest
{
  protected:
    void SetUp() override
    {
        tvx::register_stats_block_kind(serializer);
        shelf.serializer = &serializer;
        static const char* const names = "abcdefgh";
        for (int order = 0; order < 2; ++order) {
            auto* block = new tvx::StatsBlock();
            block->script_owned = true;
            const ScriptValue held(static_cast<tvx::script::LibraryHelper*>(block));
            for (int i = 0; i < 8; ++i) {
                const int at = order == 0 ? i : 7 - i;
                block->add_value(idstring(std::string(1, names[at]).c_str()), tvx::StatsBlock::type_number);
                block->set_value(i, ScriptValue(static_cast<float>(at + 1)));
            }
            block->register_script_library();
            ASSERT_TRUE(write(held));
            shelf.archives[order] = bytes;
        }
        compiled = tvx::script::test::compile(stress_script, "stress.tsf");
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        vm->run(compiled.code.data(), compiled.code.size());
    }
    void TearDown() override { test_support::unwind_script_stacks(); }

    ScriptValue run(const char* function, tvx::script::ScriptValueVector args)
    {
        return vm->call_function(idstring(function), args);
    }

    ArchiveShelf shelf;
    tvx::SceneViewPort port{0.0f, 0.0f, 1.0f, 1.0f};
    tvx::script::test::Compiled compiled;
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
};

constexpr int rounds = 4000;

TEST_F(MemberCacheOverRemadeTables, RectangleAndArchiveBlocksAnswerTheirOwnValues)
{
    const ScriptValue p(static_cast<tvx::script::LibraryHelper*>(&port));
    const ScriptValue s(static_cast<tvx::script::LibraryHelper*>(&shelf));
    // The measure: the full rectangle's safe part on the 640 x 480 screen.
    EXPECT_EQ(run("rect", {p}).to_string(), "-1.1333334 -0.85000002 2.2666669 1.7 48 36 544 408");
    EXPECT_EQ(run("blocks", {p, s, ScriptValue(static_cast<float>(rounds))}).to_number(), 2.0f * rounds);
    // Still so after the loop, and the blocks went with the script's values.
    EXPECT_EQ(run("rect", {p}).to_string(), "-1.1333334 -0.85000002 2.2666669 1.7 48 36 544 408");
}

TEST_F(MemberCacheOverRemadeTables, ATableMadeAgainAtTheOldAddressIsNotTheOld)
{
    Workbench bench;
    const ScriptValue b(static_cast<tvx::script::LibraryHelper*>(&bench));
    EXPECT_EQ(run("remade", {b, ScriptValue(static_cast<float>(rounds))}).to_number(),
              static_cast<float>(rounds));
    bench.slot.reset();
}

// A block given another's layout by assignment (its own layout goes with
// it): members read at the same places answer through the new layout.
TEST_F(MemberCacheOverRemadeTables, ABlockAssignedAnotherLayoutIsReadThroughIt)
{
    const ScriptValue first = shelf.archived(0.0f);
    const ScriptValue second = shelf.archived(1.0f);
    auto* block = tvx::script::value_cast<tvx::StatsBlock*>(first);
    auto* other = tvx::script::value_cast<tvx::StatsBlock*>(second);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(run("ends", {first}).to_string(), "1 8");
    *block = *other;
    // "a" is now the last value and "h" the first.
    block->set_number(block->find_value(idstring("a")), 11.0f);
    block->set_number(block->find_value(idstring("h")), 88.0f);
    EXPECT_EQ(block->find_value(idstring("a")), 7);
    EXPECT_EQ(run("ends", {first}).to_string(), "11 88");
    EXPECT_EQ(run("ends", {second}).to_string(), "1 8");
}

} // namespace
