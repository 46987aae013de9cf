// The view ports' screen-unit rectangles, safe rectangles and the blocks
// scripts read them in, flag helpers, width multiplier, script camera and
// listener.
#include "cameras/application_view_port.h"

#include "scene/camera.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "world/stats_blocks/stats_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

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

// Every rectangle block is a new, script-owned copy of one template of
// eight numbers: the blocks of both members and of every view port share
// the template's layout (held by the template and each live block) and
// hold values of their own.
TEST(ViewPortRect, BlocksAreCopiesOfOneEightNumberTemplate)
{
    const tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "rect(port) { return port.get_rect(); }\nsafe(port) { return port.get_saferect(); }\n", "rect.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    std::vector<std::uint8_t> code = compiled.code;
    vm.run(code.data(), code.size());
    SceneViewPort full(0, 0, 1, 1);
    SceneViewPort left(0, 0, 0.05f, 1);
    const auto block_of = [&](const char* member, SceneViewPort& port) {
        return vm.call_function(tvx::script::idstring(member),
                                {tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&port))});
    };
    const ViewPortScreen screen;
    static const char* const names[8] = {"x", "y", "w", "h", "px", "py", "pw", "ph"};
    const StatsBlock::Layout* layout = nullptr;
    {
        const tvx::script::ScriptValue blocks[] = {block_of("rect", full), block_of("safe", full),
                                                   block_of("rect", left), block_of("safe", left)};
        const ViewPortRect expected[] = {
            view_port_rect(0, 0, 1, 1, screen), view_port_safe_rect(0, 0, 1, 1, screen),
            view_port_rect(0, 0, 0.05f, 1, screen), view_port_safe_rect(0, 0, 0.05f, 1, screen)};
        for (int i = 0; i < 4; ++i) {
            auto* block = tvx::script::value_cast<StatsBlock*>(blocks[i]);
            ASSERT_NE(block, nullptr) << i;
            EXPECT_TRUE(block->script_owned) << i;
            ASSERT_TRUE(block->layout()->finalised) << i;
            if (layout == nullptr)
                layout = block->layout();
            EXPECT_EQ(block->layout(), layout) << i;
            ASSERT_EQ(block->value_count(), 8) << i;
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(block->value_name(j).str(), names[j]) << i << " " << j;
                EXPECT_EQ(block->value_type(j), StatsBlock::type_number) << i << " " << j;
                EXPECT_EQ(block->get_number(j), expected[i][j]) << i << " " << j;
                EXPECT_EQ(block->find_value(tvx::script::idstring(names[j])), j) << i << " " << j;
            }
        }
        // The template and the four blocks.
        EXPECT_EQ(layout->reference_count, 5u);
        // A value set in one block is its own.
        tvx::script::value_cast<StatsBlock*>(blocks[0])->set_number(0, 99.0f);
        EXPECT_EQ(tvx::script::value_cast<StatsBlock*>(blocks[2])->get_number(0), expected[2][0]);
        // The layout is read below after the blocks went: only while the
        // template holds it.
        ASSERT_FALSE(HasFailure()) << "the blocks do not share one layout";
    }
    // The blocks went with the script's values; the template keeps the
    // layout, and the next block shares it again.
    EXPECT_EQ(layout->reference_count, 1u);
    const tvx::script::ScriptValue again = block_of("safe", full);
    EXPECT_EQ(tvx::script::value_cast<StatsBlock*>(again)->layout(), layout);
    EXPECT_EQ(layout->reference_count, 2u);
    test_support::unwind_script_stacks();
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
