// Feeds arbitrary text to the decal definition reader, then projects every
// defined name onto a small floor, a hand-made model and a landscape, ages
// the decals and picks redirects: any input gives definitions (with
// problems noted) or an XML error, never a crash, a hang or unbounded
// memory.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"
#include "support/xml_fuzz_document.h"

namespace {

// A flat 64 by 64 landscape in the plane z = 0. With 64 samples along each side, one heightmap
// pixel is one world unit, so the two conversions below only drop or restore z: (10.5, 3, 7) maps
// to pixel (10.5, 3) and back to (10.5, 3, 0).
struct FuzzFlatLandscape : tvx::LandscapeInterface
{
    void refresh_patches() override {}
    void register_sampler(tvx::LandscapeSampler&, std::uint32_t) override {}
    void unregister_sampler(const tvx::LandscapeSampler&) override {}
    bool play_landscape_effect(tvx::script::idstring, const tvx::Vector3&, float) override { return false; }
    tvx::Vector2 size() const override { return {64, 64}; }
    tvx::Vector2 heightmap_resolution() const override { return {64, 64}; }
    float min_height() const override { return 0; }
    float max_height() const override { return 0; }
    tvx::Vector3 position() const override { return {0, 0, 0}; }
    tvx::Vector2 world_to_pixel(const tvx::Vector3& world) const override { return {world.x, world.y}; }
    tvx::Vector3 pixel_to_world(float x, float y) const override { return {x, y, 0}; }
};

// Answers both queries with the same unit whatever the position, radius or mask, so a projection
// is never short of a target. `unit` must be set before the world is handed to the database.
struct FuzzWorld : tvx::DecalWorld
{
    std::vector<tvx::DecalUnit*> units_in_sphere(const tvx::Vector3&, float, std::uint64_t) override
    {
        return {unit};
    }
    tvx::DecalUnit* first_unit_on_ray(const tvx::Vector3&, const tvx::Vector3&, std::uint64_t) override
    {
        return unit;
    }
    void spawn_unit(tvx::script::idstring, const tvx::Vector3&, const tvx::GQuat&) override {}
    tvx::DecalUnit* unit = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::DecalDatabase& database = tvx::DecalDatabase::instance();
    // The database is one shared instance, so definitions and decals of the previous input have to
    // go before this one loads.
    database.reset();
    int draw = 0;
    // A fixed sequence from 0 to 32767 that restarts with each input, so a failing input repeats
    // exactly: 7919, 15838, 23757, 31676, then 39595 wraps to 6828.
    database.random = [&draw] { return (draw += 7919) & 0x7fff; };
    database.load_root(document, "fuzz.xml");

    tvx::Object3D wall(tvx::script::idstring("fuzz_wall"));
    wall.world = tvx::Matrix4::identity();
    // An 8 by 8 square split along the diagonal from a to c; both triangles wind counter-clockwise
    // seen from above.
    const tvx::Vector3 a{-4, -4, 0}, b{4, -4, 0}, c{4, 4, 0}, d{-4, 4, 0};
    std::map<tvx::script::idstring, tvx::Object3D*> objects{{wall.name, &wall}};
    std::map<tvx::script::idstring, std::shared_ptr<tvx::DecalSurfaceShape>> shapes{
        {wall.name, std::make_shared<tvx::DecalSurfaceShape>(
                        std::vector<tvx::decal_producer::Triangle>{{{a, b, c}}, {{a, c, d}}})}};
    std::map<tvx::script::idstring, tvx::script::idstring> materials;
    tvx::DecalMesh meshes("fuzz");
    // The definitions' own material names decorate the wall.
    for (const tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements))
        if (child->name_text() == "material")
            meshes.entries.push_back(
                {wall.name, child->idstring_parameter("name", {}), shapes.begin()->second, true});
    // One entry without a material name, so the wall has an entry even when the input defines no
    // materials.
    meshes.entries.push_back({wall.name, {}, shapes.begin()->second, true});
    FuzzFlatLandscape landscape;
    {
        tvx::DecalSurface surface(meshes, objects);
        tvx::LandscapeDecalSurface ground(landscape);
        tvx::DecalUnit unit{{&surface, &ground}};
        FuzzWorld world;
        world.unit = &unit;
        database.world = &world;

        std::vector<tvx::script::idstring> names;
        for (const tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements)) {
            names.push_back(child->idstring_parameter("name", {}));
            for (const tvx::XMLNode* effect : child->children_of(tvx::XMLNode::elements))
                names.push_back(effect->idstring_parameter("name", {}));
            // Checked once per definition, after its children are added, so the list can pass 64:
            // 60 names plus a definition with 10 children gives 71.
            if (names.size() > 64)
                break;
        }
        const tvx::Vector3 down{0, 0, -1}, up{0, 0, 1}, side{1, 0, 0};
        for (tvx::script::idstring name : names) {
            // The point (1, 1) lies on the wall's diagonal, just above the edge both triangles
            // share.
            database.project(name, {1, 1, 0.1f}, down, side, up, ~0ull);
            database.pick_decal_effect(name, nullptr, {1, 1, 1}, {1, 1, -1}, ~0ull);
            database.update();
        }
        surface.set_mesh_enabled(wall.name, false);
        database.update();
        // The database outlives this block, so it must drop its pointer before the world, unit and
        // surfaces are destroyed.
        database.world = nullptr;
    }
    database.reset();
    return 0;
}
