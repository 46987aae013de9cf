// Tops of a started application: a level's topssurface element scatters its
// billboards from the main thread's generator, seeded with the element's
// seed, so the script's next random number continues the tops' sequence;
// scripts reach the surface by name and change its sway speed.
#include "application/application.h"
#include "support/test_application.h"
#include "world/scene/tops_surface.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const tops_main_script =
    "import Math, World;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    // The first Math.rand seeds the generator from the clock; the level's
    // tops seed it again.
    "level(file) { Math.rand(1); World.load(file); return Math.rand(32768); }\n"
    "speed(v) { object reeds := World.get_object('reeds'); reeds.speed_scale := v; "
    "return reeds.speed_scale + 0; }\n";

// The draw of the seeded generator after `skipped` draws.
int draw_after(std::uint32_t seed, int skipped)
{
    for (int i = 0; i <= skipped; ++i)
        seed = seed * 214013u + 2531011u;
    return int((seed >> 16) & 0x7fffu);
}

class ApplicationTops : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("tops");
        write_standard_files(tops_main_script);
        write("data/models/meadow.tarvex", one_quad_model_file("meadow"));
        const std::string tops = "<tops><top ul='0 0' lr='1 1' size='2' direction='0 0 1' amplitude='3'/></tops>";
        write("data/worlds/seed_1234.xml", "<world><load_scene file='data/models/meadow.tarvex'>"
                                           "<topssurface name='reeds' model='meadow' num_tops='2'>" +
                                               tops + "</topssurface></load_scene></world>");
        write("data/worlds/seed_77.xml", "<world><load_scene file='data/models/meadow.tarvex'>"
                                         "<topssurface name='reeds' object='meadow' num_tops='3' seed='77'>" +
                                             tops + "</topssurface></load_scene></world>");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(ApplicationTops, TheScriptsNextRandomNumberContinuesTheTopsSequence)
{
    struct Case
    {
        const char* level;
        std::uint32_t seed;
        std::size_t tops;
    };
    // Ten draws a billboard.
    const Case cases[] = {{"data/worlds/seed_1234.xml", 1234, 2}, {"data/worlds/seed_77.xml", 77, 3}};
    for (const Case& c : cases) {
        const float next = call("level", {ScriptValue(std::string(c.level))}).to_number();
        EXPECT_EQ(next, float(draw_after(c.seed, int(c.tops) * 10))) << c.level;
        auto* reeds = dynamic_cast<tvx::TopsSurface*>(app->world()->get_object(idstring("reeds")));
        ASSERT_NE(reeds, nullptr) << c.level;
        EXPECT_EQ(reeds->billboards.size(), c.tops) << c.level;
    }
    EXPECT_EQ(call("speed", {ScriptValue(2.5f)}).to_number(), 2.5f);
}

} // namespace
