/*
 * Feeds small XML snippets to the template database and compares the flags, masks and numbers that
 * come out with fixed expectations. A snippet is parsed into a document, the database reads that
 * document, and the finished templates are then looked up by name. Material, ray type and default
 * values live in the same database as the templates, so what an earlier element sets can show up
 * in a later template. Each test starts from a new database, because those registries would
 * otherwise carry over.
 */
#include "physics/body_template.h"

#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tvx::BodyTemplate;
using tvx::BodyTemplateDatabase;
using tvx::script::idstring;
namespace flags = tvx::body_flags;

// Holds one database per test. Editor mode, havok defaults and registered ray types all change it,
// so SetUp builds it anew.
class BodyTemplates : public ::testing::Test
{
  protected:
    void SetUp() override { db = std::make_unique<BodyTemplateDatabase>(); }

    // Reads a template file body (the children of its root).
    void read(const std::string& children)
    {
        // The document is local and is gone when this method returns, so the later lookups depend
        // only on what the database kept.
        tvx::XMLDocument document;
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // with nothing read.
        ASSERT_TRUE(document.parse_memory("<physics>" + children + "</physics>"));
        db->read(document);
    }
    const BodyTemplate& get(const char* name)
    {
        const BodyTemplate* t = db->find_template(idstring(name));
        // ASSERT macros need a function returning void, so a missing name is thrown instead; the
        // test then fails with that name rather than dereferencing null.
        if (!t)
            throw std::runtime_error(std::string("no template ") + name);
        return *t;
    }

    std::unique_ptr<BodyTemplateDatabase> db;
};

TEST_F(BodyTemplates, DatabaseDefaults)
{
    EXPECT_EQ(db->collision_tolerance, 30.0f);
    EXPECT_EQ(db->collision_radius, 1.0f);
    ASSERT_EQ(db->materials.size(), 2u);
    EXPECT_EQ(db->material_index("none"), 0);
    EXPECT_EQ(db->material_index("default"), 1);
    // An unregistered material name falls back to index 1, the default material, while an index
    // outside the table, such as 99, gives density 0.
    EXPECT_EQ(db->material_index("granite"), 1);
    EXPECT_EQ(db->material_density(1), 900.0f);
    EXPECT_EQ(db->material_density(99), 0.0f);
    EXPECT_EQ(db->ray_type_index(idstring("body")), 0);
    EXPECT_EQ(db->ray_type_index(idstring("phantom")), 1);
}

// The flags and masks a template ends with, case by case.
TEST_F(BodyTemplates, FlagsAndMasksOfTemplates)
{
    // Bases stand before the templates that derive from them, except for kf_based, whose base is
    // not defined at all.
    read(R"(<body_templates>
      <template name="kf" keyframed="true"/>
      <template name="kf_based" template="base_plain" keyframed="true"/>
      <template name="group3" collision_group="3"/>
      <template name="group_all" collision_group="-1"/>
      <template name="group_bad" collision_group="40"/>
      <template name="cw_base" collides_with="1 2 5"/>
      <template name="cw_derived" template="cw_base" collision_group="4"/>
      <template name="cw_stop" collides_with="1 x 3"/>
      <template name="cw_out_of_range" collides_with="1 99 -3 2"/>
      <template name="minor" minor_body="true"/>
      <template name="minor_wheels" minor_body="true" collides_with_wheels="true"/>
      <template name="editable" editable="true"/>
      <template name="kf_base" keyframed="true" collides_with_mover="true"/>
      <template name="stiff0" template="kf_base" stiffness="0"/>
    </body_templates>)");
    struct Case
    {
        const char* name;
        std::uint32_t flags;
        std::uint32_t group;
        std::uint32_t collides;
    };
    const std::uint32_t all = 0xFFFFFFFFu;
    // Masks hold one bit per group number. Group 3 gives 1 << 3 = 0x8 and, with no collides_with
    // list, the complement 0xFFFFFFF7; groups -1 and 40 leave both masks full. The list "1 2 5"
    // gives 0x2 + 0x4 + 0x20 = 0x26, which cw_derived inherits and keeps despite its own group.
    // Parsing ends at the first word that is no number, so "1 x 3" yields 0x2, but numbers out of
    // range are skipped, so "1 99 -3 2" yields 0x6.
    const Case cases[] = {
        {"kf", 0x1 | 0x20 | 0x40 | 0x80 | 0x1000 | 0x2000, all, all},
        // The base is unknown here, but the key alone keeps the defaults off.
        {"kf_based", flags::initial | flags::keyframed, all, all},
        {"group3", flags::initial, 0x8, 0xFFFFFFF7u},
        {"group_all", flags::initial, all, all},
        {"group_bad", flags::initial, all, all},
        {"cw_base", flags::initial, all, 0x26},
        {"cw_derived", flags::initial, 0x10, 0x26},
        {"cw_stop", flags::initial, all, 0x2},
        {"cw_out_of_range", flags::initial, all, 0x6},
        {"minor", (flags::initial | flags::minor_body) & ~flags::collides_with_wheels, all, all},
        {"minor_wheels", flags::initial | flags::minor_body, all, all},
        {"editable", flags::initial | flags::editable | flags::fixed, all, all},
        // The base is keyframed (and set its own mover collisions).
        {"kf_base", flags::initial | flags::keyframed, all, all},
        {"stiff0", flags::initial, all, all},
    };
    for (const Case& c : cases) {
        const BodyTemplate& t = get(c.name);
        EXPECT_EQ(t.flags, c.flags) << c.name << std::hex << " flags 0x" << t.flags;
        EXPECT_EQ(t.collision_group_mask, c.group) << c.name;
        EXPECT_EQ(t.collides_with_mask, c.collides) << c.name;
    }
}

TEST_F(BodyTemplates, EditableTemplatesAreKeyframedInTheEditor)
{
    db->set_editor_mode(true);
    // The same key gives the fixed flag outside editor mode, as the editable row of the flag table
    // shows; here keyframed takes its place.
    read(R"(<body_templates><template name="e" editable="true"/></body_templates>)");
    EXPECT_TRUE(get("e").has(flags::keyframed));
    EXPECT_FALSE(get("e").has(flags::fixed));
}

TEST_F(BodyTemplates, ValuesAndTheirLimits)
{
    read(R"(<havok parameter="friction" value="0.7"/>
      <havok parameter="no_such_default" value="3"/>
      <material name="wood" density="600"/>
      <material name="air"/>
      <body_templates>
        <template name="plain"/>
        <template name="values" max_angular_velocity="1" sweep_velocity="100" max_walk_angle="60"
                  material="wood" ray="pass" lin_damping="0.3">
          <child friction="0.9"/>
        </template>
        <template name="steep" max_walk_angle="90" ray="sideways" material="granite"/>
        <template name="slots" collision_effect_slot_mask="1 2" collision_script_slot_mask="5">
          <later friction="0.1"/>
        </template>
        <template name="twice" friction="0.2"/>
        <template name="twice" friction="0.3"/>
      </body_templates>)");
    const BodyTemplate& plain = get("plain");
    EXPECT_EQ(plain.friction, 0.7f) << "havok defaults act on the templates after them";
    EXPECT_EQ(plain.max_angular_velocity, 45.0f);
    EXPECT_EQ(plain.sweep_velocity, 1000.0f);
    // A template without a material key gets index 0, whereas the unknown name in "steep" resolves
    // to index 1.
    EXPECT_EQ(plain.material_index, 0);

    const BodyTemplate& v = get("values");
    // An input of 1 is stored as 2 pi.
    EXPECT_FLOAT_EQ(v.max_angular_velocity, 6.2831855f);
    EXPECT_EQ(v.sweep_velocity, 600.0f);
    // The angle is given in degrees and kept as its cosine: 60 becomes 0.5. For 90 the cosine
    // would be 0, but "steep" below ends at 0.01.
    EXPECT_NEAR(v.walk_cosine, 0.5f, 1e-6f);
    EXPECT_TRUE(v.walk_angle_given);
    // The two built-in materials hold indices 0 and 1, so wood becomes 2 and air 3.
    EXPECT_EQ(v.material_index, 2);
    EXPECT_EQ(v.ray_response, 1u);
    EXPECT_EQ(v.friction, 0.9f) << "a child element's keys win";
    EXPECT_FLOAT_EQ(v.linear_damping, 0.3f);
    EXPECT_EQ(db->material_density(3), 0.0f) << "a material without density";

    const BodyTemplate& steep = get("steep");
    EXPECT_EQ(steep.walk_cosine, 0.01f);
    EXPECT_EQ(steep.ray_response, 0u);
    EXPECT_EQ(steep.material_index, 1);

    // Slot masks reset to all slots in every pass without the key.
    EXPECT_EQ(get("slots").collision_effect_slot_mask, tvx::SlotMask::all());
    // When a name is defined twice, the later definition is the one found.
    EXPECT_EQ(get("twice").friction, 0.3f);
}

TEST_F(BodyTemplates, RayTypes)
{
    read(R"(<body_templates>
      <template name="all" add_ray_type="all" remove_ray_type="phantom"/>
      <template name="extra" add_ray_type="water glass"/>
    </body_templates>)");
    // Phantom has index 1, so removing it from a full mask clears bit 1.
    EXPECT_EQ(get("all").ray_type_mask, 0xFFFFFFFDu);
    // Water and glass are new names and take indices 2 and 3. Their bits 0x4 and 0x8 join the body
    // and phantom bits 0x3 already in the mask, giving 0xF.
    EXPECT_EQ(get("extra").ray_type_mask, 0xFu);

    std::uint32_t include = 0, exclude = 0;
    db->ray_type_masks("+water -glass body", include, exclude);
    // A plus sign and no sign both include: water 0x4 and body 0x1 make 0x5, while the minus sends
    // glass to the other mask.
    EXPECT_EQ(include, 0x5u);
    EXPECT_EQ(exclude, 0x8u);
    // The variables still hold the previous results, so an exclude mask of 0 shows that both
    // outputs are overwritten rather than added to.
    db->ray_type_masks("all", include, exclude);
    EXPECT_EQ(include, 0xFFFFFFFFu);
    EXPECT_EQ(exclude, 0u);

    // The registry stops at 32 names; later names get no bit.
    for (int i = 0; i < 40; ++i)
        db->ray_type_mask("kind" + std::to_string(i));
    // Four names are taken already, so kind0 to kind27 fill the table and kind28 onwards are
    // turned away with mask 0 and index -1.
    EXPECT_EQ(db->ray_types.size(), 32u);
    EXPECT_EQ(db->ray_type_mask("kind39"), 0u);
    EXPECT_EQ(db->ray_type_index(idstring("kind39")), -1);
}

TEST_F(BodyTemplates, UnreadableFileLeavesTheDatabaseAsItWas)
{
    // Loading returns normally on a missing file, so the caller gets no exception and the built-in
    // materials remain.
    db->load("no\\such\\file.xml");
    EXPECT_TRUE(db->templates.empty());
    EXPECT_EQ(db->materials.size(), 2u);
}

} // namespace
