// Device light slots of engine lights and the light records they upload.

#include "d3d9/light_cache.h"
#include "d3d9/support/recording_context.h"
#include "platform/d3d9/recording_layer.h"
#include "scene/light.h"

#include <gtest/gtest.h>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

using LightCacheContext = d3d9_test::RecordingContext;

// The free slots behave as a stack, and a new slot number is handed out only when that stack is
// empty.
TEST(LightCache, FreedSlotsAreReusedLastFreedFirst)
{
    LightCacheContext f;
    LightCache lights(&f.context);
    Light a, b, c, d;
    EXPECT_EQ(lights.light_slot(a), 0u);
    EXPECT_EQ(lights.light_slot(b), 1u);
    EXPECT_EQ(lights.light_slot(c), 2u);
    EXPECT_EQ(lights.light_slot(a), 0u); // kept, uploaded again
    lights.release_light(&a);
    lights.release_light(&c);
    // Slot 2 was freed after slot 0, so d takes 2 and a then gets 0 back. With nothing left to
    // reuse, c opens slot 3.
    EXPECT_EQ(lights.light_slot(d), 2u);
    EXPECT_EQ(lights.light_slot(a), 0u);
    EXPECT_EQ(lights.light_slot(c), 3u);
    lights.release_light(&b); // an unknown light does nothing
    lights.release_light(&b);
    lights.release_for_reset();
    // The reset forgets every assignment, so d, which had slot 2, starts the numbering again at 0.
    EXPECT_EQ(lights.light_slot(d), 0u);
    // There are eight light_slot calls above, repeats included, and each uploads once.
    EXPECT_EQ(f.journal->count("SetLight("), 8u);
}

TEST(LightCache, RecordsFollowTheLightKindAndTheReadyFlag)
{
    LightCacheContext f;
    LightCache lights(&f.context);
    Light omni;
    omni.final_color = {0.5f, 0.25f, 1.0f, 1.0f};
    omni.far_range = 100.0f;
    omni.world.set_translation({1, 2, 3});
    d3d::Light record;
    ASSERT_TRUE(LightCache::light_record(omni, false, &record));
    EXPECT_EQ(record.type, d3d::light_kind::point);
    EXPECT_EQ(record.diffuse.g, 0.25f);
    // The diffuse alpha is written as 0 although the light's colour has alpha 1.
    EXPECT_EQ(record.diffuse.a, 0.0f);
    EXPECT_EQ(record.position[2], 3.0f);
    EXPECT_FLOAT_EQ(record.attenuation0, 1.15835f);
    EXPECT_FLOAT_EQ(record.attenuation1, -1.98831f / 100.0f);
    // The linear term is divided by the range, the quadratic one by its square, 100 * 100.
    EXPECT_FLOAT_EQ(record.attenuation2, 11.9035f / 10000.0f);
    ASSERT_TRUE(LightCache::light_record(omni, true, &record));
    EXPECT_EQ(record.range, 800.0f);
    EXPECT_EQ(record.attenuation0, 1.0f);
    EXPECT_FLOAT_EQ(record.attenuation1, 0.05f);
    Light sun;
    sun.type = Light::directional;
    sun.world(2, 2) = 1.0f;
    ASSERT_TRUE(LightCache::light_record(sun, false, &record));
    EXPECT_EQ(record.type, d3d::light_kind::directional);
    // The device direction is the negated world axis: 1 in world(2, 2) becomes -1.
    EXPECT_EQ(record.direction[2], -1.0f);
    // A spot light has no device light: no slot answered, none uploaded, the
    // slot stays taken.
    Light spot;
    spot.type = Light::spot;
    EXPECT_EQ(lights.light_slot(spot), LightCache::no_slot);
    EXPECT_EQ(f.journal->count("SetLight("), 0u);
    // The spot light took slot 0 despite the no_slot answer, so omni gets 1.
    EXPECT_EQ(lights.light_slot(omni), 1u);
}

} // namespace
