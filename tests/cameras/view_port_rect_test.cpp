// The view ports' screen-unit rectangles, safe rectangles, flag helpers,
// width multiplier, script camera and listener.
#include "cameras/application_view_port.h"

#include "scene/camera.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tvx;

namespace {

TEST(ViewPortRect, FullRectangleInBothScreenModes)
{
    struct Case
    {
        bool letterbox;
        float x, y, w, h;
        ViewPortRect rect;
        ViewPortRect safe;
    };
    const Case cases[] = {
        {false,
         0,
         0,
         1,
         1,
         {-4.0f / 3.0f, -1, 8.0f / 3.0f, 2, 0, 0, 640, 480},
         {-1.1333334f, -0.85f, 2.2666667f, 1.7f, 48, 36, 544, 408}},
        {true,
         0,
         0,
         1,
         1,
         {-16.0f / 9.0f, -1, 32.0f / 9.0f, 2, 0, 0, 640, 480},
         {-1.5111111f, -0.98f, 3.0222223f, 1.96f, 48, 5, 544, 470}},
        // Wholly left of the safe area: x = 0, w = 0.
        {false,
         0,
         0,
         0.05f,
         1,
         {-4.0f / 3.0f, -1, 0.13333334f, 2, 0, 0, 32, 480},
         {0, -0.85f, 0, 1.7f, 320, 36, 0, 408}},
    };
    for (const Case& c : cases) {
        ViewPortScreen screen;
        screen.letterbox = c.letterbox;
        const ViewPortRect rect = view_port_rect(c.x, c.y, c.w, c.h, screen);
        const ViewPortRect safe = view_port_safe_rect(c.x, c.y, c.w, c.h, screen);
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(rect[i], c.rect[i], 1e-5f) << c.letterbox << " rect " << i;
            EXPECT_NEAR(safe[i], c.safe[i], 1e-5f) << c.letterbox << " safe " << i;
        }
    }
}

TEST(ViewPortFlags, WordsMasksAndKinds)
{
    struct Case
    {
        const char* text;
        std::uint32_t mask;
    };
    const Case cases[] = {{"default|stelvane", 3}, {"default|default", 1}, {"stelvane", 2},   {"", 0},
                          {"Default", 0},          {"defaults|x", 0},      {"x|stelvane|", 2}};
    for (const Case& c : cases)
        EXPECT_EQ(parse_viewport_flags(c.text), c.mask) << c.text;
    EXPECT_EQ(viewport_types_of_flags(3), (std::vector<std::uint32_t>{0x6F61008F, 0x48E02E13, 0x191C277B}));
    EXPECT_EQ(viewport_kind(WorldViewPort::script_class_id), 1u);
    EXPECT_EQ(viewport_kind(SceneViewPort::script_class_id), 1u);
    EXPECT_EQ(viewport_kind(StelvaneViewPort::script_class_id), 2u);
}

TEST(ViewPort, WidthMultiplierViewerAndScriptCamera)
{
    SceneViewPort scene(0, 0, 0.5f, 1);
    EXPECT_EQ(scene.width_multiplier(), 0.5f);
    SceneViewPort flat(0, 0, 0.5f, 0);
    EXPECT_EQ(flat.width_multiplier(), 0.0f);
    StelvaneViewPort stelvane(nullptr, 0, 0, 1, 1);
    EXPECT_FALSE(stelvane.counts_as_viewer());
    EXPECT_TRUE(scene.counts_as_viewer());
    EXPECT_EQ(scene.type_name(), "<SceneViewPort>");

    Camera& own = scene.camera();
    {
        Camera mine;
        scene.set_script_camera(&mine);
        EXPECT_EQ(&scene.camera(), &mine);
        EXPECT_EQ(scene.script_camera(), &mine);
    }
    // The script's camera is gone: the view port draws with its own again.
    EXPECT_EQ(scene.script_camera(), nullptr);
    EXPECT_EQ(&scene.camera(), &own);
    scene.update();
}

TEST(ViewPort, ListenerFollowsTheScriptsCamera)
{
    WorldViewPort world(nullptr, 0, 0, 1, 1);
    // Without a script's camera the listener stays where it was.
    world.camera().set_local_position({4, 5, 6});
    world.update();
    EXPECT_EQ(world.listener_object.world.row(3), (Vector3{0, 0, 0}));

    Camera eye;
    world.set_script_camera(&eye);
    world.camera().set_local_position({1, 2, 3});
    world.update();
    const Matrix4& camera = world.camera().world;
    const Matrix4& listener = world.listener_object.world;
    EXPECT_EQ(listener.row(1), -camera.row(2));
    EXPECT_EQ(listener.row(2), camera.row(1));
    EXPECT_EQ(listener.row(3), (Vector3{1, 2, 3}));

    // A nil unit keeps the mode.
    world.set_unit_listener(nullptr);
    EXPECT_EQ(world.listener_mode, 0u);
}

} // namespace
