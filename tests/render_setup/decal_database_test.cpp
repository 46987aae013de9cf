// The decal definition file: types, variations and their inheritance,
// materials and entries, the problems reported for bad definitions, and
// the selection of types and redirects for hits.
#include "decal_test_support.h"

#include "render/general_image_parser.h"
#include "scene/animation_time.h"
#include "support/temp_folder_vfs_test.h"

#include <cmath>

namespace {

using namespace decal_test;
using tvx::DecalMaterialEntry;
using tvx::DecalType;

using DecalDefinitions = DecalFixture;

TEST_F(DecalDefinitions, TypeAttributesAndDefaults)
{
    define(R"(<decals>
      <decal_type name="plain"/>
      <decal_type name="limited" limit="20"/>
      <decal_type name="textured" texture="a.dds" diffuse_texture="b.dds" opacity_texture="o.dds"
                  rendertemplate="first" render_template="second"/>
      <decal_type name="diffuse" diffuse_texture="b.dds"/>
      <!-- a comment -->
      <something name="ignored"/>
    </decals>)");
    const struct
    {
        const char* name;
        // A limit given alone sets both caps: "limited" gives 20 for the soft and the hard one,
        // while "plain" leaves both at 50.
        int soft, limit, memory;
    } limits[] = {{"plain", 50, 50, 100000}, {"limited", 20, 20, 100000}};
    for (const auto& c : limits) {
        DecalType* type = database().find_type(idstring(c.name));
        ASSERT_NE(type, nullptr) << c.name;
        EXPECT_EQ(type->producer->soft_limit, c.soft) << c.name;
        EXPECT_EQ(type->producer->limit, c.limit) << c.name;
        EXPECT_EQ(type->producer->memory_limit, c.memory) << c.name;
        EXPECT_EQ(type->producer->min_distance, 0.0f) << c.name;
        // A type without variation children still holds one variation, built from the type's own
        // attributes, so code may read variations[0].
        EXPECT_EQ(type->variations.size(), 1u) << c.name;
    }
    DecalType* textured = database().find_type(idstring("textured"));
    // texture wins over diffuse_texture for slot 0. The type "diffuse", checked below, shows that
    // diffuse_texture fills the same slot when it stands alone.
    EXPECT_EQ(textured->producer->textures[0], "a.dds");
    EXPECT_EQ(textured->producer->textures[3], "o.dds");
    // The textures list is packed while slot_textures is indexed by slot: the second texture
    // loaded, o.dds, belongs to slot 3, and slot 1 stays null.
    ASSERT_EQ(textured->textures.size(), 2u);
    EXPECT_EQ(textured->producer->slot_textures[0], textured->textures[0].get());
    EXPECT_EQ(textured->producer->slot_textures[3], textured->textures[1].get());
    EXPECT_EQ(textured->image_parsers[0]->image_name, "a.dds");
    EXPECT_EQ(textured->producer->slot_textures[1], nullptr);
    // When both spellings are present, the value of render_template is kept.
    EXPECT_EQ(textured->producer->render_template, idstring("second"));
    EXPECT_EQ(database().find_type(idstring("diffuse"))->producer->textures[0], "b.dds");
    EXPECT_EQ(database().find_type(idstring("ignored")), nullptr);
    // Indices grow in the order of definition: "limited" is the second type in the file and
    // "textured" the third.
    EXPECT_GT(textured->index, database().find_type(idstring("limited"))->index);
    EXPECT_TRUE(database().problems().empty());
}

TEST_F(DecalDefinitions, VariationsInheritFromTheirType)
{
    define(R"(<decals alpha_start="7">
      <decal_type name="v" zbias="1" size="2 2 2" size_max="4 4 4" min_angle="30"
                  alpha_level="true" sustain="5" uv_rect="1 2 3">
        <variation zbias="2" sustain="2" size_max="2 5 3"/>
        <dt_variation alpha_level="true" sustain="2" alpha_start="1"/>
        <other/>
      </decal_type>
    </decals>)");
    DecalType* type = database().find_type(idstring("v"));
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->variations.size(), 2u);
    const auto& first = type->variations[0];
    const auto& second = type->variations[1];
    // The stored lift is not the raw attribute: the variation's own zbias of 2 becomes 6, and the
    // type's 1, inherited by the second variation, becomes 4.
    EXPECT_FLOAT_EQ(first.projector.zbias, 6.0f);
    EXPECT_FLOAT_EQ(second.projector.zbias, 4.0f);
    // The second variation names no size, so it takes 2 and 4 as the type's bounds. Its working
    // size is their mean, (2 + 4) / 2 = 3 on each axis, and its area is width times height, 3 * 3
    // = 9.
    EXPECT_EQ(second.projector.size_min, (Vector3{2, 2, 2}));
    EXPECT_EQ(second.projector.size_max, (Vector3{4, 4, 4}));
    EXPECT_EQ(second.projector.size, (Vector3{3, 3, 3}));
    EXPECT_FLOAT_EQ(second.appearance.area, 9.0f);
    // Angles are given in degrees but kept as sines: 30 degrees becomes 0.5.
    EXPECT_NEAR(second.projector.min_angle_sine, 0.5f, 1e-6f);
    // Fade-in: the child without alpha_level keeps the type's sustain, the
    // one that repeats it takes its own.
    EXPECT_FLOAT_EQ(first.alpha_fade_in, 5.0f);
    EXPECT_FLOAT_EQ(second.alpha_fade_in, 2.0f);
    // The flag itself is inherited, even though this child's own sustain of 2 does not become its
    // fade-in.
    EXPECT_TRUE(first.alpha_level);
    // alpha_start: the type reads it from the root, children from the type
    // unless they give their own.
    EXPECT_FLOAT_EQ(first.alpha_start, 7.0f);
    EXPECT_FLOAT_EQ(second.alpha_start, 1.0f);
    // The type's uv_rect has three numbers where an offset and a scale need four, so it is ignored
    // and the whole texture is used.
    EXPECT_EQ(first.appearance.uv_offset, (Vector3{0, 0, 0}));
    EXPECT_EQ(first.appearance.uv_scale, (Vector3{1, 1, 1}));
    // The extent matches the largest size_max component among the variations: 5 from (2, 5, 3),
    // against 4 from the inherited (4, 4, 4).
    EXPECT_FLOAT_EQ(database().extent(idstring("v")), 5.0f);
    EXPECT_FLOAT_EQ(database().extent(idstring("not_a_type")), 0.0f);
    ASSERT_NE(type->alpha_levels, nullptr);
}

TEST_F(DecalDefinitions, MaterialEntries)
{
    define(R"(<decals>
      <material name="stone">
        <effect name="bullet" decal_type="hole">
          <a redirect="sparks" min_angle="10" max_angle="80"/>
          <b only_on="floor" normal_min_z="0.8"/>
        </effect>
        <effect name="bullet"><c only_on="walls"/></effect>
        <effect name="blast"/>
        <effect name="roof"><d only_on="ceiling"/></effect>
      </material>
    </decals>)");
    tvx::DecalMaterial* stone = database().find_material(idstring("stone"));
    ASSERT_NE(stone, nullptr);
    const auto& bullet = stone->entries[idstring("bullet")];
    // The effect's own decal_type makes the first entry, and its children a and b the next two.
    // The second element named "bullet" adds its child c to the same list instead of replacing it.
    ASSERT_EQ(bullet.size(), 4u);
    EXPECT_EQ(bullet[0].decal_type, idstring("hole"));
    EXPECT_EQ(bullet[1].redirect, idstring("sparks"));
    EXPECT_FLOAT_EQ(bullet[1].min_angle, 10.0f);
    // An explicit normal_min_z overrides the lower bound that only_on="floor" sets. The upper
    // bound stays open at 1000, whereas a projector's open bound is 10.
    EXPECT_FLOAT_EQ(bullet[2].normal_min_z, 0.8f);
    EXPECT_FLOAT_EQ(bullet[2].normal_max_z, 1000.0f);
    EXPECT_FLOAT_EQ(bullet[3].normal_min_z, -0.5f);
    EXPECT_FLOAT_EQ(bullet[3].normal_max_z, 0.5f);
    // An effect with neither attributes besides its name nor children produces no entry.
    EXPECT_TRUE(stone->entries[idstring("blast")].empty());
    // A ceiling's normal points down, so its bound is an upper one: z must be at most -0.5.
    EXPECT_FLOAT_EQ(stone->entries[idstring("roof")][0].normal_max_z, -0.5f);
}

struct DecalProblemCase
{
    const char* what;
    const char* body;
    const char* expected; // empty: no problem
};

TEST_F(DecalDefinitions, BadDefinitionsAreReportedAndSkipped)
{
    // The good row also shows that a redirect to an effect the material lacks, here "x", is no
    // problem. A loop is reported from the first effect in the file that belongs to it, and
    // variations are counted from 1 in messages. The value 1e39 lies beyond the range of a float,
    // about 3.4e38, and is treated like a zero or negative size.
    const DecalProblemCase cases[] = {
        {"good file",
         R"(<decal_type name="hole"/><material name="m"><effect name="e" decal_type="hole" redirect="x"/></material>)",
         ""},
        {"unknown type", R"(<material name="m"><effect name="e" decal_type="nothing"/></material>)",
         "decal file 'decals.xml': material 'm': effect 'e' names unknown decal_type 'nothing'"},
        {"redirect to itself", R"(<material name="m"><effect name="e" redirect="e"/></material>)",
         "decal file 'decals.xml': material 'm': redirect cycle from effect 'e'"},
        {"redirect loop",
         R"(<material name="m"><effect name="a" redirect="b"/><effect name="b" redirect="a"/></material>)",
         "decal file 'decals.xml': material 'm': redirect cycle from effect 'a'"},
        {"zero size", R"(<decal_type name="flat"><variation size="1 0 1"/></decal_type>)",
         "decal file 'decals.xml': decal_type 'flat': variation 1 has a size that is not a positive number, "
         "taken as 1"},
        {"overflowing number", R"(<decal_type name="nan" size_max="1e39 1 1"/>)",
         "decal file 'decals.xml': decal_type 'nan': variation 1 has a size that is not a positive number, "
         "taken as 1"},
        {"negative size", R"(<decal_type name="neg_size" size_min="-1 1 1"/>)",
         "decal file 'decals.xml': decal_type 'neg_size': variation 1 has a size that is not a positive "
         "number, taken as 1"},
        {"negative limit", R"(<decal_type name="neg" limit="-5"/>)",
         "decal file 'decals.xml': decal_type 'neg': negative limit, taken as 0"},
    };
    for (const DecalProblemCase& c : cases) {
        // Problems and types pile up over successive loads, so without this reset front() would
        // still return the first problem of an earlier row.
        database().reset();
        define(std::string("<decals>") + c.body + "</decals>");
        if (*c.expected == 0) {
            EXPECT_TRUE(database().problems().empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(database().problems().empty()) << c.what;
        EXPECT_EQ(database().problems().front(), c.expected) << c.what;
    }
    // The type with the bad size is still usable, with the default size.
    DecalType* flat = nullptr;
    // An earlier row also defined "flat"; resetting ensures that the type found below comes from
    // this definition.
    database().reset();
    define(R"(<decals><decal_type name="flat" size="0 0 0"/></decals>)");
    flat = database().find_type(idstring("flat"));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->variations[0].projector.size, (Vector3{1, 1, 1}));
    // "neg" was defined by the last row of the table, so this shows that reset drops types as well
    // as problems.
    EXPECT_EQ(database().find_type(idstring("neg")), nullptr);
}

TEST_F(DecalDefinitions, MissingFileLeavesTheDatabaseEmpty)
{
    database().load("no_such_folder/no_such_decals.xml");
    EXPECT_EQ(database().find_type(idstring()), nullptr);
    ASSERT_EQ(database().problems().size(), 1u);
    EXPECT_NE(database().problems()[0].find("no_such_decals.xml"), std::string::npos);
}

TEST_F(DecalDefinitions, ReplacedDefinitionIsNoLongerFound)
{
    define(R"(<decals><decal_type name="t" limit="1"/><decal_type name="t" limit="2"/></decals>)");
    // The later definition of a name wins, so the lookup gives the limit 2.
    EXPECT_EQ(database().find_type(idstring("t"))->producer->limit, 2);
}

using DecalSelection = DecalFixture;

TEST_F(DecalSelection, HitAnglesAndNormals)
{
    // The material stands before the types it names, yet select_types finds them all: the order of
    // elements in the file does not matter.
    define(R"(<decals><material name="m"><effect name="e">
        <steep decal_type="steep" min_angle="45"/>
        <floor decal_type="floor" only_on="floor"/>
        <any decal_type="any"/>
      </effect></material>
      <decal_type name="steep"/><decal_type name="floor"/><decal_type name="any"/></decals>)");
    tvx::DecalMaterial* m = database().find_material(idstring("m"));
    const struct
    {
        const char* what;
        Vector3 direction, normal;
        // The names are listed in the order of the material's entries, which the selection must
        // keep.
        std::vector<const char*> types;
    } cases[] = {
        {"straight down on a floor", {0, 0, -1}, {0, 0, 1}, {"steep", "floor", "any"}},
        {"grazing a floor", {1, 0, 0}, {0, 0, 1}, {"floor", "any"}},
        {"straight at a wall", {1, 0, 0}, {-1, 0, 0}, {"steep", "any"}},
        {"no normal", {1, 0, 0}, {0, 0, 0}, {"steep", "floor", "any"}},
    };
    for (const auto& c : cases) {
        // The angle is measured between the direction and the surface: straight down on a floor is
        // 90 degrees and passes min_angle="45", while grazing it is 0 and fails. A wall's normal
        // has z = 0, which the floor entry refuses. With a zero normal neither test filters, so
        // all three entries remain.
        const auto& entries = m->select_entries(idstring("e"), c.direction, c.normal);
        std::vector<std::string> got;
        for (const DecalMaterialEntry& entry : entries)
            got.push_back(entry.decal_type.str());
        EXPECT_EQ(got, std::vector<std::string>(c.types.begin(), c.types.end())) << c.what;
        // The same filter is reached through the database, which turns entries into types; only
        // the count is compared here.
        const auto& types = database().select_types(idstring("e"), idstring("m"), c.direction, c.normal);
        EXPECT_EQ(types.size(), c.types.size()) << c.what;
    }
}

TEST_F(DecalSelection, MaterialDecidesOverTypeName)
{
    define(
        R"(<decals><decal_type name="N"/><material name="M"><effect name="other" decal_type="N"/></material>
      <material name="twice"><effect name="N" decal_type="N"><x decal_type="N"/><y decal_type="unknown"/></effect></material></decals>)");
    const Vector3 down{0, 0, -1}, up{0, 0, 1};
    DecalType* n = database().find_type(idstring("N"));
    // For a material that is not defined, the effect name is looked up as a type name.
    EXPECT_EQ(database().select_types(idstring("N"), idstring("undefined"), down, up),
              std::vector<DecalType*>{n});
    EXPECT_TRUE(database().select_types(idstring("X"), idstring("undefined"), down, up).empty());
    // Material M exists but has no effect "N", so the result is empty although a type N exists: a
    // defined material allows no fallback to the type name.
    EXPECT_TRUE(database().select_types(idstring("N"), idstring("M"), down, up).empty());
    // The effect and its child x each contribute n, so duplicates are kept, while the entry naming
    // an unknown type is dropped.
    EXPECT_EQ(database().select_types(idstring("N"), idstring("twice"), down, up),
              (std::vector<DecalType*>{n, n}));
}

} // namespace

namespace {

using decal_test::idstring;

// The definition file read through the virtual file system.
class DecalDefinitionFile : public test_support::TempFolderVfsTest
{
  protected:
    void TearDown() override
    {
        // The database is one instance shared by the whole process, so types read here would
        // otherwise remain for later tests.
        tvx::DecalDatabase::instance().reset();
        TempFolderVfsTest::TearDown();
    }
};

TEST_F(DecalDefinitionFile, GoodAndBrokenFiles)
{
    tree.write("data/settings/decals.xml",
               R"(<decals><decal_type name="file_hole" limit="7"/>
                  <material name="file_stone"><effect name="e" decal_type="file_missing"/></material></decals>)");
    // The text ends inside a tag, so the document cannot be parsed and "never" must not appear as
    // a type.
    tree.write("data/settings/broken.xml", "<decals><decal_type name=\"never\"");
    tvx::DecalDatabase& database = tvx::DecalDatabase::instance();
    // The exact problem counts below rely on starting from an empty database.
    database.reset();
    database.load("data/settings/decals.xml");
    ASSERT_NE(database.find_type(idstring("file_hole")), nullptr);
    EXPECT_EQ(database.find_type(idstring("file_hole"))->producer->limit, 7);
    ASSERT_EQ(database.problems().size(), 1u);
    EXPECT_EQ(database.problems()[0],
              "decal file 'data/settings/decals.xml': material 'file_stone': effect 'e' "
              "names unknown decal_type 'file_missing'");

    // There is no reset before this load, so it adds to the first: the second problem follows the
    // one already recorded.
    database.load("data/settings/broken.xml");
    EXPECT_EQ(database.find_type(idstring("never")), nullptr);
    EXPECT_NE(database.find_type(idstring("file_hole")), nullptr); // what was read stays
    ASSERT_EQ(database.problems().size(), 2u);
    // Calling rfind with position 0 tests for a prefix; the parser's own wording after it is not
    // fixed by this test.
    EXPECT_EQ(database.problems()[1].rfind("decal file 'data/settings/broken.xml': ", 0), 0u)
        << database.problems()[1];
}

} // namespace

namespace {

// Without a timer of its own the database's decals would never age.
TEST(DecalDatabaseTime, FollowsTheGameAnimationTimerByDefault)
{
    tvx::DecalDatabase database;
    // This is checked first because two null pointers would satisfy the comparison below.
    ASSERT_NE(database.timer.base, nullptr);
    EXPECT_EQ(database.timer.base, tvx::default_animation_time()->timer);
}

} // namespace
