// Shared pieces of the decal tests: a fresh process-wide decal database
// with a scripted random source and a clock, a fake world, a hand-made
// model object with a square of two triangles, and XML from text.
#pragma once

#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace decal_test {

using tvx::Vector3;
using tvx::script::idstring;

struct FakeWorld : tvx::DecalWorld
{
    struct Spawn
    {
        idstring type;
        Vector3 position;
        tvx::GQuat rotation;
    };
    std::vector<tvx::DecalUnit*> units_in_sphere(const Vector3&, float radius, std::uint64_t slots) override
    {
        radii.push_back(radius);
        last_slots = slots;
        return units;
    }
    tvx::DecalUnit* first_unit_on_ray(const Vector3&, const Vector3&, std::uint64_t) override
    {
        return ray_unit;
    }
    void spawn_unit(idstring type, const Vector3& position, const tvx::GQuat& rotation) override
    {
        spawns.push_back({type, position, rotation});
    }

    std::vector<tvx::DecalUnit*> units;
    tvx::DecalUnit* ray_unit = nullptr;
    std::vector<float> radii;
    std::uint64_t last_slots = 0;
    std::vector<Spawn> spawns;
};

// A square of side 2 * half in the object's xy plane, facing +z.
inline std::shared_ptr<tvx::DecalSurfaceShape> square_shape(float half)
{
    const Vector3 a{-half, -half, 0}, b{half, -half, 0}, c{half, half, 0}, d{-half, half, 0};
    return std::make_shared<tvx::DecalSurfaceShape>(
        std::vector<tvx::decal_producer::Triangle>{{{a, b, c}}, {{a, c, d}}});
}

class DecalFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        database().reset();
        database().random = [this] {
            if (draws.empty())
                return 0;
            const int r = draws.front();
            draws.pop_front();
            return r;
        };
        database().world = &world;
        database().timer = tvx::TimerReference{};
        database().timer.base = &clock;
    }
    void TearDown() override
    {
        database().reset();
        database().world = nullptr;
        database().timer = tvx::TimerReference{};
    }

    static tvx::DecalDatabase& database() { return tvx::DecalDatabase::instance(); }

    // Reads definitions from text as if from the file "decals.xml".
    void define(const std::string& text)
    {
        documents.push_back(std::make_unique<tvx::XMLDocument>());
        ASSERT_TRUE(documents.back()->parse_memory(text)) << text;
        database().load_root(*documents.back(), "decals.xml");
    }
    const tvx::XMLNode& parse(const std::string& text)
    {
        documents.push_back(std::make_unique<tvx::XMLDocument>());
        EXPECT_TRUE(documents.back()->parse_memory(text)) << text;
        return *documents.back();
    }
    void step(float seconds) { clock.update(seconds); }

    std::deque<int> draws;
    FakeWorld world;
    tvx::Timer clock;
    std::vector<std::unique_ptr<tvx::XMLDocument>> documents;
};

} // namespace decal_test
