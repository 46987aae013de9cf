// A unit's decal surface declared without a material: its meshes take the
// decal materials that the unit's materials file gives the model's
// materials, so a shot at the unit is answered by that decal material.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render_setup/decal_surface.h"
#include "scene_models/scene_model_description.h"
#include "scene_models/scene_model_instance.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// The three unit types share one quad model file and differ only in the materials file their scene
// model names, so any difference in the answers comes from the decal material given there.
class UnitDecalMaterials : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_decal_materials");
        // The script names the unit in its pick because these units declare no body and the test
        // runs no World frame. The segment runs from z = 1 to z = -1 through (0.5, 0.5).
        write_standard_files("import Math, World;\n"
                             "init() { }\n"
                             "pick(u) { return World.pick_decal_effect('shot', u, Math.Vector3(0.5, 0.5, 1),"
                             " Math.Vector3(0.5, 0.5, -1)); }\n",
                             640, 480, "<decals file=\"/data/settings/decals.xml\"/>",
                             "<scenes><world/></scenes>");
        // Both materials answer the same effect name with the same decal type. Only the redirect
        // differs, so the string a pick returns tells which material was used.
        write("data/settings/decals.xml", "<decals><decal_type name=\"dent\" limit=\"4\" size=\"1 1 1\"/>"
                                          "<material name=\"metal\"><effect name=\"shot\" "
                                          "decal_type=\"dent\" redirect=\"sparks\"/></material>"
                                          "<material name=\"glass\"><effect name=\"shot\" "
                                          "decal_type=\"dent\" redirect=\"shards\"/></material>"
                                          "</decals>");
        // The quad's one material is "paint".
        write("data/models/box.tarvex", one_quad_model_file("box"));
        // The entry's name has to match the material name in the model file, since that is what
        // ties a part to its decal material. The third file leaves the attribute out.
        write("data/models/metal.xml",
              "<materials><material name='paint' decal_material='metal'/></materials>");
        write("data/models/glass.xml",
              "<materials><material name='paint' decal_material='glass'/></materials>");
        write("data/models/plain.xml", "<materials><material name='paint'/></materials>");
        // For "metal" this writes u_metal.xml, whose model is metal_plate.xml, which in turn names
        // metal.xml as its materials. The ds_mesh carries no material of its own, which is the
        // case under test.
        for (const char* kind : {"metal", "glass", "plain"}) {
            const std::string k(kind);
            write("data/units/u_" + k + ".xml",
                  "<unit name='" + k + "'><model file='data\\models\\" + k + "_plate.xml'/></unit>");
            write("data/objects/data/models/" + k + "_plate.xml",
                  "<dynamic_object><tarvex file='data/models/box.tarvex' materials='data/models/" + k +
                      ".xml' orientation_object=''/>"
                      "<decal_surfaces><ds_mesh object='box'/></decal_surfaces><object "
                      "name='box'/></dynamic_object>");
        }
        // The unit files have to be on disk by now, because the unit database is read as the
        // application starts.
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
    }

    tvx::World* world = nullptr;
};

TEST_F(UnitDecalMaterials, MeshesWithoutAMaterialTakeTheModelsDecalMaterials)
{
    // The second column is checked in the model's description, the third in what the script's pick
    // returns. The plain unit still gets a surface, but one that answers nothing.
    const struct
    {
        const char* unit;
        const char* decal_material;
        const char* picked;
    } cases[] = {
        {"metal", "metal", "sparks"},
        {"glass", "glass", "shards"},
        {"plain", "", ""},
    };
    // Units of earlier rounds stay alive at the same default position. Naming the unit in the pick
    // keeps them from answering for each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        tvx::Unit* unit = world->spawn_unit(idstring(c.unit), {}, {}, {});
        ASSERT_NE(unit, nullptr);
        const auto surfaces = unit->model_instance()->decal_surfaces();
        ASSERT_EQ(surfaces.size(), 1u);
        auto* surface = dynamic_cast<tvx::DecalSurface*>(surfaces.front());
        ASSERT_NE(surface, nullptr);
        ASSERT_EQ(surface->states().size(), 1u);
        EXPECT_NE(surface->states()[0].object, nullptr);
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
        ASSERT_NE(instance, nullptr);
        // Checking the mesh entry apart from the pick shows whether a failure lies in resolving
        // the material or in the picking.
        const tvx::DecalMesh* meshes = instance->description().decal_mesh.get();
        ASSERT_NE(meshes, nullptr);
        ASSERT_EQ(meshes->entries.size(), 1u);
        EXPECT_EQ(meshes->entries[0].decal_material, idstring(c.decal_material));
        EXPECT_EQ(call("pick", {ScriptValue(unit)}).to_string(), c.picked);
    }
}

} // namespace
