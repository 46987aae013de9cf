// The parameter set of effect surfaces: defaults, the element reader and
// copies.
#include "render_setup/effect_surface_parameters.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using tvx::EffectSurfaceParameters;
using tvx::script::idstring;

// A parse failure is reported with EXPECT_TRUE, because ASSERT macros return without a value and
// so cannot be used in a function that returns one. The set starts from its defaults, so a field
// the element does not touch shows its default to the caller.
EffectSurfaceParameters surface_parameters_of(const std::string& element)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(element)) << element;
    EffectSurfaceParameters parameters;
    parameters.load(document.root());
    return parameters;
}

} // namespace

TEST(EffectSurfaceParametersTest, Defaults)
{
    // The reader cases below fall back on some of these numbers (60, 0 and 0.1), so a changed
    // default has to be changed there as well.
    const EffectSurfaceParameters p;
    EXPECT_EQ(p.spawn_rate, 60.0f);
    EXPECT_EQ(p.variation, 0.0f);
    EXPECT_EQ(p.max_time, 0.1f);
    EXPECT_EQ(p.far_distance_clip, -1.0f);
    EXPECT_EQ(p.near_distance_clip, -1.0f);
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.culling_radius, -1.0f);
    EXPECT_EQ(p.spawn_distance, -1.0f);
    EXPECT_EQ(p.distance_size_x, 50.0f);
    EXPECT_TRUE(p.effect.empty());
}

TEST(EffectSurfaceParametersTest, ReadsItsKeys)
{
    // Each row brings its own check, since the rows look at different fields.
    struct Case
    {
        const char* element;
        std::function<void(const EffectSurfaceParameters&)> check;
    };
    const Case cases[] = {
        {R"(<s effect="smoke" spawn_rate="250" variation="0.5" max_time="0.2"/>)",
         [](const EffectSurfaceParameters& p) {
             EXPECT_EQ(p.effect, idstring("smoke"));
             EXPECT_EQ(p.spawn_rate, 250.0f) << "a set alone keeps the rate as it is";
             EXPECT_EQ(p.variation, 0.5f);
             EXPECT_EQ(p.max_time, 0.2f);
         }},
        {R"(<s spawn_rate="fast" variation="x" max_time="y" near_distance_clip="z"/>)",
         [](const EffectSurfaceParameters& p) {
             EXPECT_EQ(p.spawn_rate, 60.0f);
             EXPECT_EQ(p.variation, 0.0f);
             EXPECT_EQ(p.max_time, 0.1f);
             // Text that is no number leaves the three fields above at their defaults, but this
             // one ends at 0 and not at its default of -1.
             EXPECT_EQ(p.near_distance_clip, 0.0f);
         }},
        {R"(<s distance_clip="100" far_distance_clip="200"/>)",
         [](const EffectSurfaceParameters& p) {
             // Both keys end in this one field: 100 is replaced by 200.
             EXPECT_EQ(p.far_distance_clip, 200.0f) << "the later key wins";
         }},
        {R"(<s sustain="2" release="3"/>)",
         [](const EffectSurfaceParameters& p) {
             EXPECT_TRUE(p.sustain_and_release);
             EXPECT_EQ(p.sustain, 2.0f);
             EXPECT_EQ(p.release, 3.0f);
         }},
        {R"(<s sustain="2"/>)",
         [](const EffectSurfaceParameters& p) {
             // With release missing, the 2 given for sustain is dropped and the flag stays false.
             EXPECT_FALSE(p.sustain_and_release);
             EXPECT_EQ(p.sustain, 0.0f) << "read only together with release";
         }},
        {R"(<s sound="true" disable_culling="true" active="false" parent="true" pause_on_cull="true"
              culling_radius="7" culling_object="hull" align_culling_object_to_world="true"
              spawn_dist="30" dist_size_x="9"/>)",
         [](const EffectSurfaceParameters& p) {
             EXPECT_TRUE(p.sound);
             EXPECT_TRUE(p.disable_culling);
             // The values in this row differ from the known defaults (active is true, the radius
             // -1, the size 50), so a key that was not read would show.
             EXPECT_FALSE(p.active);
             EXPECT_TRUE(p.parent);
             EXPECT_TRUE(p.pause_on_cull);
             EXPECT_EQ(p.culling_radius, 7.0f);
             EXPECT_EQ(p.culling_object, idstring("hull"));
             EXPECT_TRUE(p.align_culling_object_to_world);
             EXPECT_EQ(p.spawn_distance, 30.0f);
             EXPECT_EQ(p.distance_size_x, 9.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        c.check(surface_parameters_of(c.element));
    }
}

TEST(EffectSurfaceParametersTest, AbsentEffectClearsTheName)
{
    EffectSurfaceParameters p;
    // The old name is set first because a fresh set is empty anyway; only a used one shows that
    // load resets the name.
    p.effect = idstring("old");
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<s spawn_rate=\"5\"/>"));
    p.load(document.root());
    EXPECT_TRUE(p.effect.empty());
}

TEST(EffectSurfaceParametersTest, CopiesAreScriptObjectsOfTheirOwnWithEveryParameter)
{
    EffectSurfaceParameters original =
        surface_parameters_of(R"(<s effect="smoke" variation="0.25" parent="true"/>)");
    EXPECT_EQ(original.type_name(), "<EffectSurfaceParameters>");
    EXPECT_TRUE(original.is_a(0xEB246A34u));
    EXPECT_EQ(original.type_id(), 0xEB246A34u);
    // Copy construction and assignment are tested apart, as either could miss a field.
    EffectSurfaceParameters copy(original);
    EXPECT_EQ(copy.effect, idstring("smoke"));
    EXPECT_EQ(copy.variation, 0.25f);
    EXPECT_TRUE(copy.parent);
    EffectSurfaceParameters assigned;
    assigned = original;
    EXPECT_EQ(assigned.effect, idstring("smoke"));
    // Switching off the assigned set must leave the original active, which shows that the two
    // share no state.
    EXPECT_FALSE(assigned.set_active(false));
    EXPECT_FALSE(assigned.active);
    EXPECT_TRUE(original.active);
}
