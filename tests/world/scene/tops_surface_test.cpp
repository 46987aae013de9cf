// Tops: billboards scattered over a model's triangles by the seeded C
// generator and swayed along their directions; empty or bad inputs make no
// billboards.
#include "world/scene/tops_surface.h"
#include "world/scene_test_support.h"

#include "platform/system/crt_random.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

class TopsSurfaceTest : public ::testing::Test
{
  protected:
    void SetUp() override { built = tvx::build_model(scene_test::quad("meadow")); }
    std::unique_ptr<tvx::TopsSurface> make(const std::string& xml)
    {
        tvx::XMLDocument document;
        tvx::XMLDocument::throw_errors = true;
        EXPECT_TRUE(document.parse_memory(xml));
        auto surface = std::make_unique<tvx::TopsSurface>(*built.model);
        surface->parse(document);
        return surface;
    }
    tvx::BuiltModel built;
};

const char* const tops_two_kinds =
    "<tops><top ul='0 0' lr='0.5 1' size='3' direction='0 0 2' amplitude='4'/>"
    "<top ul='0.5 0' lr='1 1' size='5' direction='1 0 0' amplitude='2'/></tops>";

TEST_F(TopsSurfaceTest, TheSeededScatterPlacesEachTopByTheGeneratorsDraws)
{
    auto surface = make(std::string("<topssurface num_tops='3'>") + tops_two_kinds + "</topssurface>");
    ASSERT_EQ(surface->billboards.size(), 3u);
    ASSERT_EQ(surface->sway_records.size(), 3u);
    EXPECT_EQ(surface->parent, built.model);
    // Seed 1234 draws 4068, 213, 12761, 8758, 23056, 7717, 15274, 24508,
    // 4056, 13304 first: top 0, triangle 1 (vertices 0, 2, 3), a and b, the
    // three phases and the three weights.
    const float a = 12761 * 3.0518509e-05f, b = 8758 * 3.0518509e-05f;
    const tvx::TopsSurface::SwayRecord& first = surface->sway_records[0];
    EXPECT_EQ(first.top, 0u);
    EXPECT_NEAR(first.base.x, (1.0f - b) * a, 1e-6f);
    EXPECT_NEAR(first.base.y, a, 1e-6f);
    EXPECT_NEAR(first.sin_r[0], std::sin(23056 * 0.00019175345f), 1e-6f);
    EXPECT_NEAR(first.cos_r[2], std::cos(15274 * 0.00019175345f), 1e-6f);
    const float sum = (24508 + 4056 + 13304) * 3.0518509e-05f;
    EXPECT_NEAR(first.weight[1], 4056 * 3.0518509e-05f / sum, 1e-6f);
    const tvx::BillboardGroup::Billboard& billboard = surface->billboards[0];
    EXPECT_EQ(billboard.width, 3.0f);
    EXPECT_EQ(billboard.texture_end[0], 0.5f);
    EXPECT_EQ(billboard.colour, 0xffffffffu); // a mesh without vertex colours gives white

    // The same seed, model and kinds place the same tops.
    auto again = make(std::string("<topssurface num_tops='3'>") + tops_two_kinds + "</topssurface>");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(again->billboards[i].position, surface->billboards[i].position);
    auto other =
        make(std::string("<topssurface num_tops='3' seed='99'>") + tops_two_kinds + "</topssurface>");
    EXPECT_NE(other->billboards[0].position, surface->billboards[0].position);
}

// The scatter seeds the main thread's generator and draws from it, ten
// numbers a billboard: the next user of that generator continues from the
// tops' sequence.
TEST_F(TopsSurfaceTest, TheScatterLeavesTheMainThreadsGeneratorAfterItsDraws)
{
    struct Case
    {
        const char* name;
        std::string xml;
        std::uint32_t seed;
        int draws;
    };
    const Case cases[] = {
        {"three tops", std::string("<topssurface num_tops='3'>") + tops_two_kinds + "</topssurface>", 1234, 30},
        {"seed 99", std::string("<topssurface num_tops='2' seed='99'>") + tops_two_kinds + "</topssurface>", 99,
         20},
        {"no tops: seeded, nothing drawn", "<topssurface seed='7'/>", 7, 0},
    };
    for (const Case& c : cases) {
        plat::crt_srand(555);
        auto surface = make(c.xml);
        std::uint32_t expected = c.seed;
        for (int i = 0; i < c.draws; ++i)
            expected = expected * 214013u + 2531011u;
        EXPECT_EQ(plat::crt_random_state(), expected) << c.name;
    }
    // The first draw after a surface of seed 1234 with one top is its 11th.
    make(std::string("<topssurface num_tops='1'>") + tops_two_kinds + "</topssurface>");
    std::uint32_t state = 1234;
    for (int i = 0; i < 11; ++i)
        state = state * 214013u + 2531011u;
    EXPECT_EQ(plat::crt_rand(), int((state >> 16) & 0x7fffu));
}

TEST_F(TopsSurfaceTest, EmptyOrUnboundedInputsMakeNoOrBoundedBillboards)
{
    struct Case
    {
        const char* name;
        std::string xml;
        std::size_t count;
    };
    const Case cases[] = {
        {"no num_tops", std::string("<topssurface>") + tops_two_kinds + "</topssurface>", 0},
        {"num_tops 0", std::string("<topssurface num_tops='0'>") + tops_two_kinds + "</topssurface>", 0},
        {"negative num_tops", std::string("<topssurface num_tops='-5'>") + tops_two_kinds + "</topssurface>",
         0},
        {"no top kinds", "<topssurface num_tops='10'/>", 0},
        {"a huge num_tops is held to a drawable group",
         std::string("<topssurface num_tops='2000000000'>") + tops_two_kinds + "</topssurface>", 16000},
    };
    for (const Case& c : cases) {
        auto surface = make(c.xml);
        EXPECT_EQ(surface->billboards.size(), c.count) << c.name;
    }
}

TEST_F(TopsSurfaceTest, SpeedsAreReciprocalsAndTheSwayFollowsTheWeightedSines)
{
    auto surface = make("<topssurface speed='4'/>");
    EXPECT_EQ(surface->frequencies[0], 0.25f);
    EXPECT_EQ(surface->frequencies[1], 0.5f);
    EXPECT_EQ(surface->frequencies[2], 1.0f / 3.0f);
    // A speed without numbers still turns the defaults into reciprocals.
    for (const char* text : {"", "fast"}) {
        auto unread = make(std::string("<topssurface speed='") + text + "'/>");
        EXPECT_EQ(unread->frequencies[0], 1.0f) << text;
        EXPECT_EQ(unread->frequencies[1], 0.5f) << text;
        EXPECT_EQ(unread->frequencies[2], 1.0f / 3.0f) << text;
    }

    // Standing tops: base + direction x amplitude x sum of w_k sin r_k.
    auto still =
        make(std::string("<topssurface num_tops='4' speed='0 0 0'>") + tops_two_kinds + "</topssurface>");
    for (float t : {0.0f, 1.7f}) {
        still->sway(t);
        for (std::size_t i = 0; i < still->billboards.size(); ++i) {
            const tvx::TopsSurface::SwayRecord& r = still->sway_records[i];
            const tvx::TopsSurface::TopDefinition& d = still->tops[r.top];
            float s = 0.0f;
            for (int k = 0; k < 3; ++k)
                s += r.weight[k] * r.sin_r[k];
            const tvx::Vector3 expected = r.base + d.direction * (s * d.amplitude);
            EXPECT_NEAR(still->billboards[i].position.x, expected.x, 1e-5f);
            EXPECT_NEAR(still->billboards[i].position.z, expected.z, 1e-5f);
        }
    }

    // A direction shorter than 0.0001 never moves.
    auto stiff = make("<topssurface num_tops='2'><tops><top size='1' direction='0 0 0.00001' amplitude='9'/>"
                      "</tops></topssurface>");
    stiff->sway(0.3f);
    EXPECT_EQ(stiff->billboards[0].position, stiff->sway_records[0].base);
    // Moving tops stay within the amplitude of their base.
    auto moving = make(std::string("<topssurface num_tops='8'>") + tops_two_kinds + "</topssurface>");
    for (float t : {0.1f, 0.9f, 13.0f}) {
        moving->sway(t);
        for (std::size_t i = 0; i < moving->billboards.size(); ++i) {
            const float amplitude = moving->tops[moving->sway_records[i].top].amplitude;
            EXPECT_LE((moving->billboards[i].position - moving->sway_records[i].base).length(),
                      amplitude + 1e-5f);
        }
    }
}

// Scripts change the sway speed through "speed_scale", the one member the
// surface has; the scatter stays as it was.
TEST_F(TopsSurfaceTest, ScriptsSetTheSwaySpeedThroughSpeedScale)
{
    using tvx::script::ScriptValue;
    auto surface = make(std::string("<topssurface num_tops='4'>") + tops_two_kinds + "</topssurface>");
    auto same = make(std::string("<topssurface num_tops='4'>") + tops_two_kinds + "</topssurface>");
    EXPECT_EQ(surface->member_set()->size(), 1u);
    EXPECT_EQ(surface->type_name(), "<Object3D>");
    const ScriptValue object(static_cast<tvx::script::LibraryHelper*>(surface.get()));
    const ScriptValue property = object.member(tvx::script::idstring("speed_scale"));
    EXPECT_EQ(property.make_value().to_string(), "1");
    property.type()->assign(property.payload(), ScriptValue(2.0f));
    EXPECT_EQ(surface->speed_scale, 2.0f);
    EXPECT_EQ(property.make_value().to_string(), "2");
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(surface->sway_records[i].base, same->sway_records[i].base);
    // Twice the speed at t sways as the unchanged surface at 2t.
    surface->sway(0.7f);
    same->sway(1.4f);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(surface->billboards[i].position.x, same->billboards[i].position.x, 1e-4f);
        EXPECT_NEAR(surface->billboards[i].position.z, same->billboards[i].position.z, 1e-4f);
    }
}

} // namespace
