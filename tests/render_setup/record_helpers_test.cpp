// The record helpers set only their own fields; idstrings from texts.
#include "render_setup/record_helpers.h"

#include "utility/math/vector3.h"

#include <gtest/gtest.h>

namespace {

using tvx::Vector3;

// Both halves start with every bit set, so a zero after the call must have been written by the
// helper.
struct HelperTestMask
{
    std::uint32_t low = 0xffffffffu;
    std::uint32_t high = 0xffffffffu;
};

// The helper accepts this local struct, so it works by field names and not by one fixed type. Each
// default of a field it writes differs from the value passed in, so a skipped write shows, while
// id and strength hold marker values that must survive.
struct HelperTestDeflector
{
    std::uint32_t id = 77;
    std::uint32_t shape_kind = 0;
    Vector3 position{0, 0, 0};
    Vector3 axis{0, 0, 1};
    float value = 0;
    float strength = 2.5f;
};

struct HelperTestRay
{
    // slots and speed must survive the call; mode starts at 1 because the helper has to write 0.
    std::uint32_t slots = 9;
    Vector3 from{1, 1, 1};
    Vector3 to{2, 2, 2};
    std::uint32_t mode = 1;
    float speed = 30;
};

TEST(RecordHelpers, SetOnlyTheirFields)
{
    HelperTestMask mask;
    tvx::clear_word_pair(mask);
    EXPECT_EQ(mask.low, 0u);
    EXPECT_EQ(mask.high, 0u);

    HelperTestDeflector deflector;
    tvx::init_disk_shape(deflector, Vector3{1, 2, 3}, Vector3{0, 1, 0}, 4.5f);
    EXPECT_EQ(deflector.shape_kind, 3u);
    EXPECT_EQ(deflector.position, (Vector3{1, 2, 3}));
    EXPECT_EQ(deflector.axis, (Vector3{0, 1, 0}));
    EXPECT_EQ(deflector.value, 4.5f);
    EXPECT_EQ(deflector.id, 77u);
    EXPECT_EQ(deflector.strength, 2.5f);

    HelperTestRay ray;
    tvx::set_straight_ray(ray, Vector3{5, 0, 0}, Vector3{6, 0, 0});
    EXPECT_EQ(ray.mode, 0u);
    EXPECT_EQ(ray.from, (Vector3{5, 0, 0}));
    EXPECT_EQ(ray.to, (Vector3{6, 0, 0}));
    EXPECT_EQ(ray.slots, 9u);
    EXPECT_EQ(ray.speed, 30.0f);
}

TEST(RecordHelpers, IdstringFromText)
{
    // This one starts as "x", so the check that it is empty proves that the empty text replaced
    // the old value.
    tvx::script::idstring a, b, empty(std::string("x"));
    const std::uint32_t index = tvx::idstring_from_cstring(a, "record_helpers_group");
    EXPECT_EQ(index, a.index());
    tvx::idstring_from_cstring(b, "record_helpers_group");
    EXPECT_EQ(a, b);
    EXPECT_EQ(tvx::idstring_from_cstring(empty, ""), 0u);
    EXPECT_TRUE(empty.empty());
    // A null text returns index 0, just as an empty one does.
    EXPECT_EQ(tvx::idstring_from_cstring(empty, nullptr), 0u);
}

} // namespace
