// Decal UV animation: frames read from uv_animation elements (inheritance,
// in-between frames, dropped frames), the texture matrix and packed colour
// of a frame, and the cursor's steps.
#include "animation/frame_sequence.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tvx::FrameSequence;
using tvx::FrameSequenceDefinition;
using tvx::Vector3;

// Parses the text and loads its root element; color and alpha seed the initial key that the first
// frame inherits from. The document dies on return, so the tests afterwards work from the returned
// definition alone.
FrameSequenceDefinition read_sequence(const std::string& text, const Vector3& color = {1, 0.5f, 0},
                                      float alpha = 1.0f)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(text));
    FrameSequenceDefinition definition;
    definition.load(document.root(), color, alpha);
    return definition;
}

// Where a frame's matrix takes a texture coordinate.
tvx::Vector2 map_uv(const FrameSequenceDefinition::Frame& frame, float u, float v)
{
    // The coordinate goes in as a point with z = 0, so the matrix's offset applies to it; the
    // resulting z is dropped.
    const Vector3 p = frame.matrix.transform_point({u, v, 0});
    return {p.x, p.y};
}

TEST(FrameSequenceTest, FramesInheritInterpolateAndDrop)
{
    struct Case
    {
        const char* what;
        const char* text;
        // Expected u of the texture centre, frame by frame. An empty list marks the capped case,
        // where the number of frames is checked instead.
        std::vector<float> offsets_x;
    };
    // The identity leaves the centre at 0.5, which is how the initial key shows up in this table.
    // With skip 3, u goes from 0 to 1 in four steps of 0.25, so three frames fall between the two
    // given ones.
    const Case cases[] = {
        {"no frames: the initial key alone", "<uv_animation/>", {0.5f}},
        {"skip 3 between two frames",
         "<uv_animation><f offset='0 0'/><f offset='1 0' skip='3'/></uv_animation>",
         {0, 0.25f, 0.5f, 0.75f, 1}},
        {"a dropped frame alone keeps the initial key",
         "<uv_animation><f offset='3 3' skip='-1'/></uv_animation>",
         {0.5f}},
        {"frames of any element name inherit",
         "<uv_animation><a offset='2 0'/><b alpha='0.5'/></uv_animation>",
         {2, 2}},
        {"a huge skip is capped",
         "<uv_animation><f offset='0 0'/><f offset='1 0' skip='2000000000'/></uv_animation>",
         {}},
    };
    for (const Case& c : cases) {
        const FrameSequenceDefinition definition = read_sequence(c.text);
        if (c.offsets_x.empty()) {
            // The first frame, max_skip in-between frames, then the second frame itself.
            EXPECT_EQ(definition.frames.size(), 1u + FrameSequenceDefinition::max_skip + 1) << c.what;
            continue;
        }
        ASSERT_EQ(definition.frames.size(), c.offsets_x.size()) << c.what;
        for (std::size_t i = 0; i < c.offsets_x.size(); ++i) {
            // The centre of the texture maps to the offset.
            EXPECT_NEAR(map_uv(definition.frames[i], 0.5f, 0.5f).x, c.offsets_x[i], 1e-6f)
                << c.what << " " << i;
        }
    }
    // The initial key is the identity with the type's colour.
    const FrameSequenceDefinition plain = read_sequence("<uv_animation/>", {1, 0.5f, 0}, 0.5f);
    EXPECT_EQ(plain.frames[0].matrix, tvx::Matrix4());
    // Alpha, red, green and blue from the high byte down. Fractions are cut, not rounded: 0.5 *
    // 255 = 127.5 becomes 0x7f.
    EXPECT_EQ(plain.frames[0].color, 0x7fff7f00u);
}

TEST(FrameSequenceTest, FrameMatrixTurnsAndScalesAboutTheCentre)
{
    // The second frame names no size and inherits 2 by 3, so the three frames turn by 90, 135 and
    // 180 degrees at one scale. The zero offset puts the texture centre at the origin.
    const FrameSequenceDefinition definition =
        read_sequence("<uv_animation><f rotation='90' size='2 3' offset='0 0'/><f rotation='180' "
                      "skip='1'/></uv_animation>");
    ASSERT_EQ(definition.frames.size(), 3u);
    // u = (1, 0.5): (0.5, 0) from the centre, turned 90 degrees to (0, 0.5),
    // scaled to (0, 1.5).
    const tvx::Vector2 p = map_uv(definition.frames[0], 1.0f, 0.5f);
    EXPECT_NEAR(p.x, 0.0f, 1e-6f);
    EXPECT_NEAR(p.y, 1.5f, 1e-6f);
    // Interpolated halfway: 135 degrees.
    const tvx::Vector2 q = map_uv(definition.frames[1], 1.0f, 0.5f);
    EXPECT_NEAR(q.x, 0.5f * std::cos(2.3561945f) * 2, 1e-5f);
    EXPECT_NEAR(q.y, 0.5f * std::sin(2.3561945f) * 3, 1e-5f);
    EXPECT_FLOAT_EQ(definition.frames[2].matrix(0, 0), std::cos(3.1415927f) * 2);
}

TEST(FrameSequenceTest, ColoursAreClampedAndPacked)
{
    struct Case
    {
        const char* attributes;
        std::uint32_t packed;
    };
    // An attribute not given keeps the initial key's value: colour 1, 0.5, 0 and alpha 1. Alpha
    // 0.25 * 255 = 63.75 is cut to 0x3f, and a NaN alpha packs as 0.
    const Case cases[] = {
        {"alpha='1.5'", 0xffff7f00u},
        {"color='-1 0 2'", 0xff0000ffu},
        {"color='0.5 0.5 0.5' alpha='0.25'", 0x3f7f7f7fu},
        {"alpha='nan'", 0x00ff7f00u},
    };
    for (const Case& c : cases) {
        const FrameSequenceDefinition definition =
            read_sequence(std::string("<uv_animation><f ") + c.attributes + "/></uv_animation>");
        ASSERT_EQ(definition.frames.size(), 1u);
        EXPECT_EQ(definition.frames[0].color, c.packed) << c.attributes;
    }
}

TEST(FrameSequenceTest, CursorStepsRepeatOrStop)
{
    struct Case
    {
        const char* repeat;
        std::vector<int> shown;
    };
    // The first advance shows frame 0, and the last frame is held for two steps before a repeat
    // starts over. The value 'yes' acts like no attribute at all.
    const Case cases[] = {
        {"repeat='true'", {0, 1, 2, 2, 0, 1, 2, 2, 0}},
        {"", {0, 1, 2, 2, 2, 2, 2}},
        {"repeat='yes'", {0, 1, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        // Distinct offsets give each frame its own matrix, so comparing matrices tells which frame
        // is shown.
        const FrameSequenceDefinition definition =
            read_sequence(std::string("<uv_animation ") + c.repeat +
                          "><f offset='0 0'/><f offset='1 0'/><f offset='2 0'/></uv_animation>");
        FrameSequence cursor(&definition);
        for (std::size_t step = 0; step < c.shown.size(); ++step) {
            cursor.advance();
            EXPECT_EQ(cursor.matrix, definition.frames[std::size_t(c.shown[step])].matrix)
                << c.repeat << " step " << step;
        }
    }
}

} // namespace
