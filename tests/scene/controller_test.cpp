/*
 * Checks the controllers that yield a value for a time, either from keys, from a constant or from
 * one controller per axis. Keys normally enter through add_key(), which keeps them sorted and
 * maintains the time range and the empty flag. Tests that fill the track directly must set these
 * themselves, as loaded data does. A controller with nothing to say leaves the caller's value as
 * it was, and evaluation caches the last interval, so added keys must invalidate it. The last
 * tests send controllers through a stream and feed in malformed key data.
 */
#include "scene/controller.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace scene_test;

namespace {

// The start value acts as a marker: since an empty track does not write to v, getting -99 back
// means that the controller supplied nothing.
float eval(tvx::FloatController& c, float t, float start = -99.0f)
{
    float v = start;
    c.value(t, v);
    return v;
}

// Keys may be listed in any order because add_key() sorts them. The cycle flag is separate from
// the keys and is set directly on the track.
tvx::LinearFloatController linear(std::initializer_list<std::pair<float, float>> keys, bool cycle = false)
{
    tvx::LinearFloatController c;
    for (auto [t, v] : keys)
        c.add_key(t, v);
    c.track.cycle = cycle;
    return c;
}

} // namespace

TEST(KeyTrack, EmptyTracksLeaveTheValueUnchanged)
{
    tvx::LinearFloatController none;
    EXPECT_EQ(eval(none, 1.0f), -99.0f);

    // A file may clear `empty` while holding no keys: still nothing, no crash.
    tvx::LinearFloatController keyless;
    keyless.track.empty = false;
    EXPECT_EQ(eval(keyless, 1.0f), -99.0f);

    // A single key answers its value everywhere, cyclic or not.
    for (bool cycle : {false, true}) {
        auto one = linear({{2.0f, 7.0f}}, cycle);
        for (float t : {-5.0f, 2.0f, 9.0f})
            EXPECT_EQ(eval(one, t), 7.0f) << cycle << " " << t;
    }
}

TEST(KeyTrack, AddKeySortsReplacesAndWidensTheRange)
{
    auto c = linear({{2.0f, 5.0f}, {1.0f, 3.0f}});
    ASSERT_EQ(c.track.keys.size(), 2u);
    EXPECT_EQ(c.track.keys[0].time, 1.0f);
    EXPECT_EQ(c.start_time(), 1.0f);
    EXPECT_EQ(c.end_time(), 2.0f);
    // Halfway between 3 at time 1 and 5 at time 2 gives 4. Outside the range a track that is not
    // cyclic holds its nearest end, 3 before and 5 after.
    EXPECT_FLOAT_EQ(eval(c, 1.5f), 4.0f);
    EXPECT_EQ(eval(c, 0.0f), 3.0f);
    EXPECT_EQ(eval(c, 7.0f), 5.0f);

    // A key at an existing time replaces the old one, so the interval length between neighbouring
    // keys stays above zero.
    auto same = linear({{1.0f, 3.0f}, {1.0f, 9.0f}});
    ASSERT_EQ(same.track.keys.size(), 1u);
    EXPECT_EQ(eval(same, 1.0f), 9.0f);
}

TEST(KeyTrack, KeysAddedAfterEvaluationAreFound)
{
    // The cached interval must not survive insertion (it would point at
    // moved keys).
    tvx::LinearFloatController c;
    for (int i = 0; i < 64; ++i) {
        c.add_key(float(i), float(i) * 2.0f);
        // Each pass evaluates just after adding, halfway between the last two keys: for i = 3 that
        // is between 4 and 6, so 5, or 2 * 3 - 1. For i = 0 the time lies before the only key,
        // which answers 0.
        EXPECT_FLOAT_EQ(eval(c, float(i) - 0.5f), i == 0 ? 0.0f : float(i) * 2.0f - 1.0f);
    }
    // This key goes in near the front, after the cache has settled on the last interval, so both
    // the stored position and the keys behind it have shifted.
    c.add_key(0.5f, 100.0f);
    EXPECT_FLOAT_EQ(eval(c, 0.5f), 100.0f);
}

TEST(KeyTrack, CyclicTime)
{
    // The range is 0 to 2 with a slope of 2. Time 2.5 wraps to 0.5 and gives 1, -0.5 wraps up to
    // 1.5 and gives 3, and 1000.5 lands on 0.5 again.
    auto c = linear({{0.0f, 0.0f}, {2.0f, 4.0f}}, true);
    EXPECT_FLOAT_EQ(eval(c, 2.5f), 1.0f);
    EXPECT_FLOAT_EQ(eval(c, -0.5f), 3.0f);
    EXPECT_FLOAT_EQ(eval(c, 1000.5f), 1.0f);

    // A range of (almost) no length evaluates at the first key's time.
    auto flat = linear({{1.0f, 6.0f}, {1.000001f, 8.0f}}, true);
    EXPECT_EQ(eval(flat, 5.0f), 6.0f);

    // A stored range longer than the keys: between the last and the first
    // key the track wraps.
    auto wrap = linear({{0.0f, 0.0f}, {1.0f, 10.0f}, {2.0f, 20.0f}}, true);
    // The last key is at 2 but the cycle is 3 long, so the gap leads from 20 back to the first
    // key's 0. Time 2.5 is halfway through it and gives 10.
    wrap.track.end_time = 3.0f;
    EXPECT_FLOAT_EQ(eval(wrap, 2.5f), 10.0f);

    // Not-a-number times do not wrap and do not crash.
    float nan_time = std::numeric_limits<float>::quiet_NaN();
    float v = -1.0f;
    // No result is checked, since none is defined for such a time; the call only has to return.
    c.value(nan_time, v);
}

TEST(KeyTrack, UnsortedLoadedKeysNeverCrash)
{
    // Keys in a file are taken as stored; a search over unsorted keys gives
    // some finite value and stays inside the key list.
    tvx::LinearFloatController c;
    c.track.empty = false;
    c.track.end_time = 3.0f;
    // Assigning the list directly bypasses the sorting of add_key(), which is how keys out of a
    // file can arrive in this order. The flag and the end time are set by hand for the same
    // reason.
    c.track.keys = {{3.0f, 1.0f}, {0.0f, 2.0f}, {2.0f, 3.0f}, {1.0f, 4.0f}};
    for (bool cycle : {false, true}) {
        c.track.cycle = cycle;
        // The sweep starts before the first time and runs well past the end time, so clamping,
        // wrapping and the search are each reached.
        for (float t = -4.0f; t < 8.0f; t += 0.25f) {
            EXPECT_TRUE(std::isfinite(eval(c, t))) << t;
        }
    }
}

TEST(Controllers, StepAndBezier)
{
    tvx::StepFloatController step;
    step.add_key(0.0f, 1.0f);
    step.add_key(1.0f, 2.0f);
    step.add_key(2.0f, 3.0f);
    // A step takes effect just after its key, not on it: time 1 still answers 1 from the previous
    // key, and 1.5 answers 2.
    EXPECT_EQ(eval(step, 1.0f), 1.0f);
    EXPECT_EQ(eval(step, 0.5f), 1.0f);
    EXPECT_EQ(eval(step, 1.5f), 2.0f);

    tvx::BezierFloatController bezier;
    bezier.track.empty = false;
    bezier.track.end_time = 1.0f;
    bezier.track.keys = {{0.0f, 0.0f, 0.0f, 3.0f}, {1.0f, 1.0f, 3.0f, 0.0f}};
    // The two keys mirror each other, so the curve crosses the middle at 0.5. It meets the key
    // values exactly at both ends and holds the last one beyond them.
    EXPECT_FLOAT_EQ(eval(bezier, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(eval(bezier, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(eval(bezier, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(eval(bezier, 3.0f), 1.0f);
}

TEST(Controllers, XYZAndRanges)
{
    tvx::XYZVector3Controller xyz;
    tvx::Vector3 v{1.0f, 2.0f, 3.0f};
    float t = 0.5f;
    xyz.value(t, v);
    EXPECT_EQ(v, (tvx::Vector3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(xyz.start_time(), 0.0f);
    EXPECT_EQ(xyz.end_time(), 0.0f);

    // Only y has a controller, so x and z keep the caller's values. Time 0.5 is past the last key
    // at -1, which gives 8. The range is that of y alone and is not widened to include 0.
    auto y = linear({{-3.0f, 0.0f}, {-1.0f, 8.0f}});
    xyz.y = &y;
    xyz.value(t, v);
    EXPECT_EQ(v, (tvx::Vector3{1.0f, 8.0f, 3.0f}));
    EXPECT_EQ(xyz.start_time(), -3.0f);
    EXPECT_EQ(xyz.end_time(), -1.0f);
}

TEST(Controllers, BlendLoopEndsAndMemorySize)
{
    tvx::LinearVector3Controller c;
    for (int i = 0; i < 4; ++i)
        c.add_key(float(i), {float(i) * 10.0f, 0.0f, 0.0f});
    c.blend_loop_ends(0);
    EXPECT_EQ(c.track.keys[1].value.x, 10.0f);
    // The values were 0, 10, 20, 30. The end keys meet at their average, 15, so that a loop closes
    // without a jump. One key further in, the pull is half as strong: 10 and 20 move half way to
    // 15, giving 12.5 and 17.5.
    c.blend_loop_ends(2);
    EXPECT_FLOAT_EQ(c.track.keys[0].value.x, 15.0f);
    EXPECT_FLOAT_EQ(c.track.keys[1].value.x, 12.5f);
    EXPECT_FLOAT_EQ(c.track.keys[2].value.x, 17.5f);
    EXPECT_FLOAT_EQ(c.track.keys[3].value.x, 15.0f);
    c.add_key(9.0f, {});
    // Five keys of a time and three floats take 5 * 16 = 80 bytes, and the remaining 12 do not
    // depend on the number of keys.
    EXPECT_EQ(c.memory_size(), 92u);
    EXPECT_EQ(tvx::ConstFloatController(1.0f).memory_size(), 12u);

    // One key or none: nothing to blend.
    tvx::LinearVector3Controller one;
    one.add_key(0.0f, {1.0f, 1.0f, 1.0f});
    one.blend_loop_ends(5);
    EXPECT_EQ(one.track.keys[0].value, (tvx::Vector3{1.0f, 1.0f, 1.0f}));
    tvx::LinearVector3Controller().blend_loop_ends(3);
}

TEST(Controllers, Print)
{
    auto c = linear({{1.0f, 2.5f}});
    std::ostringstream out;
    c.print(out);
    // A keyed controller prints its type and then one line per key; the constant one below stays
    // on a single line without a line break.
    EXPECT_EQ(out.str(), "LinearFloatController\nt: 1 cp: 2.5\n");
    std::ostringstream v3;
    tvx::ConstVector3Controller({1.0f, 2.0f, 3.0f}).print(v3);
    EXPECT_EQ(v3.str(), "ConstVector3Controller (1 ,2 ,3)");
}

TEST(Controllers, SaveAndLoadThroughAStream)
{
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);

    tvx::LinearVector3Controller keys;
    keys.name = tvx::script::idstring("track");
    keys.add_key(0.0f, {1.0f, 2.0f, 3.0f});
    keys.add_key(2.0f, {3.0f, 4.0f, 5.0f});
    keys.track.cycle = true;
    tvx::ConstFloatController x(4.0f);
    tvx::XYZVector3Controller xyz;
    xyz.x = &x;

    tvx::Archive out = write_archive();
    // xyz is written before the x it refers to, so loading has to resolve a reference to an object
    // that comes later in the stream.
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&keys, &xyz, &x});
    tvx::Archive in = read_archive(bytes_of(out));
    tvx::ObjectDatabase db;
    db.load_content(in);
    ASSERT_EQ(db.objects.size(), 3u);
    auto* loaded = dynamic_cast<tvx::LinearVector3Controller*>(db.objects[0]);
    auto* loaded_xyz = dynamic_cast<tvx::XYZVector3Controller*>(db.objects[1]);
    ASSERT_TRUE(loaded && loaded_xyz);
    EXPECT_EQ(loaded->name.str(), "track");
    EXPECT_TRUE(loaded->track.cycle);
    tvx::Vector3 v;
    // The keys span 0 to 2 and the track is cyclic, so time 3 wraps to 1, halfway between the
    // keys, and gives (2, 3, 4). A lost cycle flag would give the last key instead.
    float t = 3.0f;
    loaded->value(t, v);
    EXPECT_EQ(v, (tvx::Vector3{2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(loaded_xyz->x, db.objects[2]);
    EXPECT_EQ(loaded_xyz->y, nullptr);
}

TEST(Controllers, BadKeyPayloadsAreRefused)
{
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);
    // A count far beyond the payload; and a count one key too many.
    for (std::uint32_t count : {0x3fffffffu, 0x10000000u, 3u}) {
        Bytes payload;
        payload.text("k").u32(0).u32(0).u32(0).u32(count);
        for (int i = 0; i < 2 * 4; ++i)
            payload.u32(0);
        Bytes stream;
        stream.u32(1).record(tvx::type_ids::linear_vector3_controller, 1, payload);
        tvx::Archive in = read_archive(stream.data);
        tvx::ObjectDatabase db;
        EXPECT_ANY_THROW(db.load_content(in)) << count;
    }

    // Flags 3: cyclic and empty; the keys that follow are read but yield
    // nothing.
    Bytes payload;
    // The single key has time 0 and the bits of 2.0f as its value. Evaluating at 0 would return 2
    // if the empty flag were ignored, so getting the -99 marker back shows that the flag wins over
    // the stored keys.
    payload.text("k").u32(3).u32(0).u32(0).u32(1).u32(0).u32(0x40000000);
    Bytes stream;
    stream.u32(1).record(tvx::type_ids::linear_float_controller, 1, payload);
    tvx::Archive in = read_archive(stream.data);
    tvx::ObjectDatabase db;
    db.load_content(in);
    auto* c = dynamic_cast<tvx::LinearFloatController*>(db.objects.at(0));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->track.cycle);
    EXPECT_EQ(eval(*c, 0.0f), -99.0f);
}
