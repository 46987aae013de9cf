// Bitmaps and rectangles drawn on a screen workspace over the recording
// render device: the corners, texture coordinates, colours and render
// templates that their definitions, script members and textures give.
#include "gui/bitmap.h"

#include "gui/gui_definitions.h"
#include "gui/support/widget_owner.h"
#include "gui/support/widget_test_tree.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "scene/camera.h"
#include "script/class_string.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tvx::script::idstring;
using tvx::WorkspaceTexturedVertex;
using widget_test::WidgetOwner;

// Draws one widget through the recording render device and compares what was recorded with what
// its definition or script members asked for. A test makes the widget from XML through an owner,
// draw() puts it on the screen and returns the recorded draw, and vertices() copies that draw's
// first geometry buffer back into typed vertices. Render templates are compared by pointer, so
// named() looks the expected one up in the same render system. The definition database is a shared
// instance, so the destructor empties it to keep one test's definitions and textures from reaching
// the next.
class BitmapWidgetTest : public ::testing::Test, public widget_tree::ScreenRig
{
  protected:
    ~BitmapWidgetTest() override { GuiDefinitionDatabase::instance().clear(); }

    // Shows the widget on the screen and draws it once.
    const tvx::RecordingRenderDevice::RecordedDraw* draw(gui::Object& widget)
    {
        const auto& draws = draw_once(widget);
        // Exactly one draw is required: none, or two, gives null, so the caller's null check fails
        // instead of the wrong draw being examined.
        return draws.size() == 1 ? &draws[0] : nullptr;
    }
    std::vector<WorkspaceTexturedVertex> vertices(const tvx::RecordingRenderDevice::RecordedDraw& d)
    {
        const auto* buffer = device.geometry_buffer(d.geometry[0]);
        // A draw without a buffer gives an empty list. The count is the byte size divided by the
        // vertex size, so a size check on the result also checks how much was written.
        std::vector<WorkspaceTexturedVertex> out(buffer ? buffer->bytes.size() / sizeof(WorkspaceTexturedVertex) : 0);
        // Also guards the null buffer, since the list is empty in that case.
        if (!out.empty())
            std::memcpy(out.data(), buffer->bytes.data(), out.size() * sizeof(WorkspaceTexturedVertex));
        return out;
    }
    const tvx::RenderTemplate* named(const char* name) { return system.find_template(idstring(name)); }

    WidgetOwner owner;
};

TEST_F(BitmapWidgetTest, DefinitionsGiveCornersTextureCoordinatesAndTemplates)
{
    // The template follows from the texture and tile: no texture gives Gouraud, a texture Sprite,
    // a tiled texture Diffuse. In the third case both attributes are given and uv_coordinates wins
    // over uv_rect, so the range is 0.25 to 1 and not 0 to 0.5. In the last case only the left
    // edge is given; the others keep their defaults and the width stays 1, so u runs from 0.5 to
    // 1.5.
    const struct
    {
        const char* xml;
        const char* template_name;
        float u0, v0, u3, v3;
    } cases[] = {
        {R"(<bitmap name="b"/>)", "Gouraud", 0, 0, 1, 1},
        {R"(<bitmap name="b" texture="gui/panel" uv_rect="0 0 0.5 0.5"/>)", "Sprite", 0, 0, 0.5f, 0.5f},
        {R"(<bitmap name="b" texture="gui/panel" tile="true" uv_rect="0 0 0.5 0.5"
                    uv_coordinates="0.25 0.25 1 0.25 0.25 1 1 1"/>)",
         "Diffuse", 0.25f, 0.25f, 1, 1},
        {R"(<bitmap name="b" uv_rect="0.5"/>)", "Gouraud", 0.5f, 0, 1.5f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // The cases reuse the name "b", so each gets an owner of its own that lives for one pass
        // of the loop.
        WidgetOwner fresh;
        fresh.define(c.xml);
        gui::Bitmap& bitmap = fresh.object<gui::Bitmap>("b");
        const auto* d = draw(bitmap);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->render_template, named(c.template_name));
        EXPECT_EQ(d->primitive_count, 2u);
        const auto v = vertices(*d);
        // Two triangles without shared vertices: 2 * 3 = 6.
        ASSERT_EQ(v.size(), 6u);
        // Two triangles over corners 0, 1, 2 and 1, 3, 2... corner 0 is the
        // first vertex and corner 3 is the largest u and v.
        float max_u = -1e9f, max_v = -1e9f, min_u = 1e9f, min_v = 1e9f;
        // Taking the extremes over all six vertices keeps the check independent of the order in
        // which the triangles list their corners.
        for (const auto& vertex : v) {
            max_u = std::max(max_u, vertex.u);
            max_v = std::max(max_v, vertex.v);
            min_u = std::min(min_u, vertex.u);
            min_v = std::min(min_v, vertex.v);
            EXPECT_EQ(vertex.colour, 0xFFFFFFFFu) << "the common default colour";
        }
        EXPECT_FLOAT_EQ(min_u, c.u0);
        EXPECT_FLOAT_EQ(min_v, c.v0);
        EXPECT_FLOAT_EQ(max_u, c.u3);
        EXPECT_FLOAT_EQ(max_v, c.v3);
        plane.update_tree();
    }
}

TEST_F(BitmapWidgetTest, ScriptMembersChangeTextureCoordinatesTileAndTexture)
{
    owner.define(R"(<bitmap name="b" texture="gui/panel"/>)");
    gui::Bitmap& bitmap = owner.object<gui::Bitmap>("b");
    EXPECT_EQ(bitmap.texture_name(), idstring("gui/panel"));
    tvx::Texture* first = bitmap.workspace_bitmap().texture(0);
    ASSERT_NE(first, nullptr);

    // The third components differ on purpose: texture corners are two-dimensional, so 7, -7 and 1
    // have no place to go.
    bitmap.script_set_uv_coordinates({0.1f, 0.2f, 7}, {0.3f, 0.2f, -7}, {0.1f, 0.4f, 1}, {0.3f, 0.4f, 0});
    // The pointer is taken once and read again after the rectangle is set, so it shows the corners
    // change in place.
    const tvx::Vector2* uv = bitmap.workspace_bitmap().texture_corners;
    EXPECT_FLOAT_EQ(uv[0].x, 0.1f);
    EXPECT_FLOAT_EQ(uv[1].x, 0.3f);
    EXPECT_FLOAT_EQ(uv[2].y, 0.4f);
    // The rectangle replaces the corners set above; corner 3 becomes 0 + 0.5 in both directions.
    bitmap.script_set_uv_rect(0, 0, 0.5f, 0.5f);
    EXPECT_EQ(uv[3].x, 0.5f);
    EXPECT_EQ(uv[3].y, 0.5f);

    // Tiling alone moves a textured bitmap from the Sprite template to Diffuse.
    bitmap.set_tile(true);
    EXPECT_TRUE(bitmap.script_tile());
    EXPECT_EQ(draw(bitmap)->render_template, named("Diffuse"));

    // The same name again changes nothing; a number is ignored; the empty
    // name drops the image.
    bitmap.set_texture(tvx::script::ClassString::make_value(idstring("gui/panel")));
    EXPECT_EQ(bitmap.workspace_bitmap().texture(0), first);
    bitmap.set_texture(tvx::script::ScriptValue(3));
    EXPECT_EQ(bitmap.texture_name(), idstring("gui/panel"));
    bitmap.set_texture(tvx::script::ClassString::make_value(idstring()));
    EXPECT_EQ(bitmap.workspace_bitmap().texture(0), nullptr);
    // Tile is still true here, but without an image it has no effect on the template.
    EXPECT_EQ(draw(bitmap)->render_template, named("Gouraud"));
}

TEST_F(BitmapWidgetTest, ADroppedDatabaseTextureIsMadeAgainBeforeDrawing)
{
    owner.define(R"(<bitmap name="b" texture="gui/panel"/>)");
    gui::Bitmap& bitmap = owner.object<gui::Bitmap>("b");
    // The first draw shows that the texture works before the database is emptied under the living
    // bitmap.
    ASSERT_NE(draw(bitmap), nullptr);
    GuiDefinitionDatabase& database = GuiDefinitionDatabase::instance();
    database.clear();
    EXPECT_FALSE(database.has_texture(idstring("gui/panel")));
    const auto* d = draw(bitmap);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(database.has_texture(idstring("gui/panel")));
    // The bitmap must hold the database's new entry, not the pointer it had before the clear.
    EXPECT_EQ(bitmap.workspace_bitmap().texture(0), database.get_texture(idstring("gui/panel")));
    EXPECT_EQ(d->render_template, named("Sprite"));
}

TEST_F(BitmapWidgetTest, RectanglesDrawInTheirDefinitionsColour)
{
    // Colours are packed with alpha in the top byte. The alpha attribute is decimal, so 128
    // becomes 0x80 and red gives 0x80FF0000; without it alpha is 0xFF. With the bottom gradient
    // the first corner keeps the plain colour and the last one has the gradient colour.
    const struct
    {
        const char* xml;
        std::uint32_t first_corner, last_corner;
    } cases[] = {
        {R"(<rect name="r"/>)", 0xFFFFFFFF, 0xFFFFFFFF},
        {R"(<rect name="r" color="FF0000" alpha="128"/>)", 0x80FF0000, 0x80FF0000},
        {R"(<rect name="r" color="FF0000" gradient_color="0000FF" gradient="bottom"/>)", 0xFFFF0000, 0xFF0000FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        WidgetOwner fresh;
        fresh.define(c.xml);
        gui::Rect& rect = fresh.object<gui::Rect>("r");
        EXPECT_EQ(rect.type_id(), 0x9EE0C5F4u);
        // The rectangle answers to this id as well as to its own type id.
        EXPECT_TRUE(rect.is_a(0xC953D8EB));
        const auto* d = draw(rect);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->primitive_count, 2u);
        const auto* buffer = device.geometry_buffer(d->geometry[0]);
        ASSERT_NE(buffer, nullptr);
        // Coloured vertices: x, y, z, colour.
        ASSERT_EQ(buffer->bytes.size(), 6u * 16u);
        std::uint32_t colours[6];
        // The colour follows three 4-byte floats, hence offset 12 in each 16-byte vertex. Copying
        // the bytes avoids reading the buffer through a pointer of another type.
        for (int i = 0; i < 6; ++i)
            std::memcpy(&colours[i], buffer->bytes.data() + 16 * i + 12, 4);
        EXPECT_EQ(colours[0], c.first_corner);
        // Which of the six vertices is the last corner is left open, so its colour is sought as an
        // extreme. For the gradient 0xFF0000FF is the smallest, being below 0xFFFF0000; with a
        // single colour smallest and largest agree.
        EXPECT_EQ(*std::max_element(colours, colours + 6) == c.last_corner ||
                      *std::min_element(colours, colours + 6) == c.last_corner,
                  true);
        plane.update_tree();
    }
}

} // namespace
