// The search registry: get-or-create by name in three separate name spaces,
// find through a map of that name, clear, and the cluster records built
// from the prototype that survives clear.
#include "navigation/script_search.h"
#include "script/class_string.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "world/stats_blocks/stats_block.h"

#include <gtest/gtest.h>

#include <memory>

using tvx::ScriptSearch;
using tvx::script::ClassString;
using tvx::script::ClassVector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

TEST(ScriptSearch, NamesGetOrCreateInSeparateNameSpaces)
{
    ScriptSearch search;
    tvx::SearchMap* map = search.map(idstring("a"));
    EXPECT_EQ(search.map(idstring("a")), map);
    EXPECT_NE(static_cast<void*>(search.graph(idstring("a"))), static_cast<void*>(map));
    EXPECT_NE(static_cast<void*>(search.nav(idstring("a"))), static_cast<void*>(search.graph(idstring("a"))));
    EXPECT_EQ(search.map(idstring("a"))->name(), idstring("a"));
}

TEST(ScriptSearch, FindCreatesTheMapAndAnswersNilForOtherWords)
{
    ScriptSearch search;
    EXPECT_TRUE(search.find({}).is_void());
    const ScriptValue centre = ClassVector3::make_value({0, 0, 0});
    const ScriptValue hits =
        search.find({ClassString::make_value(std::string("fresh")),
                     ClassString::make_value(std::string("sphere")), centre, ScriptValue(5.0f)});
    auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(hits);
    ASSERT_NE(vector, nullptr);
    EXPECT_TRUE(vector->elements.empty());
    EXPECT_EQ(search.map_count(), 1u);
    EXPECT_TRUE(search
                    .find({ClassString::make_value(std::string("other")),
                           ClassString::make_value(std::string("cube")), centre, ScriptValue(5.0f)})
                    .is_void());
    EXPECT_EQ(search.map_count(), 2u);
}

TEST(ScriptSearch, ClearDeletesTheStructuresAndKeepsTheClusterRecord)
{
    ScriptSearch search;
    const ScriptValue old = ScriptValue(static_cast<tvx::script::LibraryHelper*>(search.map(idstring("a"))));
    search.map(idstring("a"))->add_position({1, 0, 0}, nullptr, ScriptValue());
    search.update();
    search.clear();
    EXPECT_FALSE(old.to_boolean());
    EXPECT_EQ(search.map(idstring("a"))->live_count(), 0);

    tvx::script::ScriptVector items(false);
    items.elements.push_back(ClassVector3::make_value({10, 0, 0}));
    items.elements.push_back(ClassVector3::make_value({0, 10, 0}));
    items.elements.push_back(ClassVector3::make_value({20, 1, 0}));
    std::unique_ptr<tvx::script::ScriptVector> clusters(search.cluster(&items, {0, 0, 0}, 10, 30));
    clusters->script_owned = false;
    ASSERT_EQ(clusters->elements.size(), 2u);
    auto* first = tvx::script::value_cast_pointer<tvx::StatsBlock>(clusters->elements[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_value(0).to_number(), 2.0f);
    EXPECT_FLOAT_EQ(first->get_value(2).to_number(), 10.0f);
    auto* members = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(first->get_value(3));
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->elements.size(), 2u);
    EXPECT_EQ(ClassVector3::cast(members->elements[0]), (tvx::Vector3{10, 0, 0}));
}

TEST(ScriptSearch, ClusteringNoListGivesAnEmptyVector)
{
    ScriptSearch search;
    std::unique_ptr<tvx::script::ScriptVector> clusters(search.cluster(nullptr, {0, 0, 0}, 10, 30));
    clusters->script_owned = false;
    EXPECT_TRUE(clusters->elements.empty());
}

} // namespace
