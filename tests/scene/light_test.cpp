/*
 * Drives a light through its script-style text properties, its update step, its ambient cube, a
 * save and load, and copying. Setters and controllers supply the inputs, and update() turns them
 * into the final colour and brightness that the tests read back. Each test builds its own lights,
 * so no state passes between them.
 */
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

using namespace scene_test;

TEST(Light, PropertiesText)
{
    struct Case
    {
        std::vector<const char*> writes;
        const char* expected;
    };
    // Writes add up on one light: "omni" after "shadowcaster" keeps the shadow flag. A later type
    // replaces an earlier one, so "spot|ambient_cube" gives "ambient_cube". Names are
    // case-sensitive and unknown ones are skipped, which leaves "OMNI|Specular" at the default
    // "omni". Empty parts between bars are ignored.
    const Case cases[] = {
        {{}, "omni"},
        {{"spot|shadow_caster|specular"}, "spot|specular|shadow_caster"},
        {{"shadowcaster", "omni"}, "omni|shadow_caster"},
        {{"OMNI|Specular"}, "omni"},
        {{"||directional||soft_shadow_caster|"}, "directional|soft_shadow_caster"},
        {{"spot|ambient_cube"}, "ambient_cube"},
    };
    for (const Case& c : cases) {
        tvx::Light light;
        for (const char* w : c.writes)
            light.parse_light_type(w);
        EXPECT_EQ(light.properties(), c.expected);
    }
    // A type outside 1 to 5 with no named flags reads as an empty text.
    tvx::Light odd;
    odd.type = 9;
    odd.flags = 4;
    EXPECT_EQ(odd.properties(), "");
}

TEST(Light, DerivedValuesFollowChanges)
{
    tvx::Light light;
    // Channels are clamped to 0 to 1, so 2 becomes 1 and -1 becomes 0. Brightness below is the
    // channel sum: 1 + 0 + 0.5 = 1.5.
    light.set_color({2.0f, -1.0f, 0.5f});
    EXPECT_EQ(light.color, (tvx::Color4{1.0f, 0.0f, 0.5f, 1.0f}));
    tvx::ConstVector3Controller green({0.0f, 1.0f, 0.0f});
    light.state.set_controller(tvx::Light::color_channel, &green);
    light.update();
    EXPECT_EQ(light.color.g, 0.0f); // locked by the script write
    EXPECT_EQ(light.brightness, 1.5f);

    // Disabling zeroes the alpha and the brightness but keeps the red, green and blue values.
    light.set_enabled(false);
    light.update();
    EXPECT_EQ(light.final_color, (tvx::Color4{1.0f, 0.0f, 0.5f, 0.0f}));
    EXPECT_EQ(light.brightness, 0.0f);

    // A range of zero must give an inverse of 0, not the infinity of a float division.
    light.set_far_range(0.0f);
    light.update();
    EXPECT_EQ(light.inv_far_range_sq, 0.0f);

    // The light is still disabled here, yet intensity scales its colour: 1.0 * 0.5 = 0.5.
    tvx::ConstFloatController half(0.5f);
    light.state.set_controller(tvx::Light::intensity_channel, &half);
    light.update();
    EXPECT_EQ(light.final_color.r, 0.5f);
}

TEST(Light, AmbientCubeSidesAreChecked)
{
    tvx::Light light;
    light.set_ambient_cube_side(5, {0.1f, 0.2f, 0.3f});
    EXPECT_EQ(light.ambient_cube_side(5), (tvx::Vector3{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(light.ambient_cube_colors[5].a, 1.0f);
    // Valid sides are 0 to 5, so -1 and 6 test both edges; reads and writes must both throw.
    for (int side : {-1, 6, 1000000}) {
        EXPECT_THROW(light.set_ambient_cube_side(side, {}), tvx::ErrorWithCStack);
        EXPECT_THROW(light.ambient_cube_side(side), tvx::ErrorWithCStack);
    }
}

TEST(Light, StreamsAndLightSets)
{
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);
    tvx::Light light;
    light.name = tvx::script::idstring("sun");
    light.flags = 2;
    light.type = tvx::Light::spot;
    light.far_range = 300.0f;
    tvx::LightSet set;
    set.name = tvx::script::idstring("LightSet:All Lights");
    set.lights = {&light, nullptr};
    tvx::Object3D not_a_light;

    tvx::Archive out = write_archive();
    // The set is saved before the light it refers to, so loading must resolve a reference to a
    // later object. Loaded objects keep the order of this list.
    tvx::ObjectDatabaseWriter::save_content(out,
                                            std::vector<tvx::PersistentObject*>{&set, &light, &not_a_light});
    tvx::Archive in = read_archive(bytes_of(out));
    tvx::ObjectDatabase db;
    db.load_content(in);
    auto* loaded_set = dynamic_cast<tvx::LightSet*>(db.objects.at(0));
    auto* loaded = dynamic_cast<tvx::Light*>(db.objects.at(1));
    ASSERT_TRUE(loaded_set && loaded);
    ASSERT_EQ(loaded_set->lights.size(), 2u);
    EXPECT_EQ(loaded_set->lights[0], loaded);
    EXPECT_EQ(loaded_set->lights[1], nullptr);
    // Flags do not come back bit for bit: 2 is saved and 4 is loaded.
    EXPECT_EQ(loaded->flags, 4u);
    EXPECT_EQ(loaded->type, tvx::Light::spot);
    // The square is derived on loading, without an update() call: 300 * 300 = 90000.
    EXPECT_EQ(loaded->far_range_sq, 90000.0f);
    EXPECT_NE(loaded->change_count, loaded->derived_count);

    // A set whose count exceeds its payload is refused.
    Bytes payload;
    // The count says 1000 lights, but only one 32-bit value follows it.
    payload.text("set").u32(1000).u32(0);
    Bytes stream;
    stream.u32(1).record(tvx::type_ids::light_set, 1, payload);
    tvx::Archive bad = read_archive(stream.data);
    tvx::ObjectDatabase db2;
    EXPECT_ANY_THROW(db2.load_content(bad));
}

// The copy constructor and copy_from are separate paths, so a new field has to survive both.
TEST(Light, CopiesTakeEveryField)
{
    tvx::Light light;
    light.shadow_matrices.resize(2);
    light.shadow_matrices[1](3, 0) = 4.0f;
    light.set_ambient_cube_side(2, {1.0f, 0.0f, 0.0f});
    light.stored_value = 3.0f;
    tvx::Light copy(light);
    EXPECT_EQ(copy.shadow_matrices.size(), 2u);
    EXPECT_EQ(copy.shadow_matrices[1](3, 0), 4.0f);
    EXPECT_EQ(copy.ambient_cube_colors[2].r, 1.0f);
    EXPECT_EQ(copy.stored_value, 3.0f);
    tvx::Light other;
    other.copy_from(light);
    EXPECT_EQ(other.stored_value, 3.0f);
}
