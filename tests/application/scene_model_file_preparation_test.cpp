// How a unit's model file is prepared for the run: hidden collision models
// let their drawing data go outside the editor, and the "keep_materials"
// mode keeps one atom per material.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "scene/producers.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// A model of two quads whose parts use the same material.
tvx::ModelDescription prep_two_quad_model(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    d.indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    // The numbers of a part fit first index, triangle count, first vertex, vertex count and
    // material slot: the second part starts at index 6 and its two triangles use vertices 4 to 7
    // with slot 1.
    d.parts = {{0, 2, 0, 4, 0}, {6, 2, 4, 4, 1}};
    // Both slots name one material, so the atom count tells merging (1) from keeping the parts
    // apart (2).
    d.materials = {"paint", "paint"};
    return d;
}

// A model file holding "box" (two quads) and "col_box" (one quad).
std::string prep_model_file()
{
    tvx::BuiltModel box = tvx::build_model(prep_two_quad_model("box"));
    tvx::ModelDescription collision = prep_two_quad_model("col_box");
    // The part and its material slot go together, so the slots still match the parts. The
    // positions and indices of the second quad stay in the description, but no part refers to
    // them.
    collision.parts.pop_back();
    collision.materials.pop_back();
    tvx::BuiltModel col = tvx::build_model(collision);
    std::vector<tvx::PersistentObject*> objects = box.object_list();
    for (tvx::PersistentObject* object : col.object_list())
        objects.push_back(object);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    // The cast holds because the archive was given a MemoryDataStore two lines above.
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    // The bytes are copied with an explicit length, so zeros inside the binary data don't cut the
    // string short.
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// Each test calls start() itself instead of using SetUp, because the script mode has to be in the
// context before the application starts.
class SceneModelFilePreparation : public ::testing::Test, protected TestApplication
{
  protected:
    void start(const std::string& context_extra)
    {
        // Every file is written before init_application(), and the unit is spawned last, when the
        // world is there.
        make_data_directory("scene_model_file_preparation");
        write_standard_files("init() { }\n", 640, 480, context_extra, "<scenes><world/></scenes>");
        write("data/units/u_fence.xml", "<unit name='fence'><model file='data\\models\\fence.xml'/></unit>");
        write("data/objects/data/models/fence.xml",
              "<dynamic_object><tarvex file='data/models/fence.tarvex' orientation_object=''/>"
              "<object name='box'/><object name='col_box' hidden='true'/></dynamic_object>");
        write("data/models/fence.tarvex", prep_model_file());
        ASSERT_TRUE(init_application());
        start_main_script();
        unit = app->world()->spawn_unit(idstring("fence"), {}, {}, {});
        ASSERT_NE(unit, nullptr);
    }

    // Null when the unit has no object of that name or when the object isn't a Model.
    tvx::Model* model(const char* name)
    {
        tvx::Object3D* object = unit->model_instance()->find_object(idstring(name));
        return dynamic_cast<tvx::Model*>(object);
    }

    // The index count the model's first atom's topology still holds.
    std::size_t kept_indices(const char* name)
    {
        // A missing model, a model without atoms and a released topology all give 0, so a test
        // that expects 0 must first check that the model exists.
        tvx::Model* m = model(name);
        if (m == nullptr || m->atoms.empty() || m->atoms.front().index_producer == nullptr)
            return 0;
        const tvx::Topology* topology = m->atoms.front().index_producer->source_topology();
        return topology != nullptr ? topology->indices.size() : 0;
    }

    tvx::Unit* unit = nullptr;
};

TEST_F(SceneModelFilePreparation, HiddenCollisionModelsLetTheirDataGo)
{
    start("");
    ASSERT_NE(model("col_box"), nullptr);
    EXPECT_FALSE(model("col_box")->visible);
    EXPECT_EQ(kept_indices("col_box"), 0u);
    // The visible model from the same file is the control: only the hidden one loses its indices.
    EXPECT_GT(kept_indices("box"), 0u);
}

TEST_F(SceneModelFilePreparation, TheEditorKeepsCollisionModelData)
{
    start("<script mode=\"editor\"/>");
    EXPECT_GT(kept_indices("col_box"), 0u);
}

TEST_F(SceneModelFilePreparation, AtomsOfOneMaterialMergeUnlessMaterialsAreKept)
{
    start("");
    ASSERT_NE(model("box"), nullptr);
    EXPECT_EQ(model("box")->atoms.size(), 1u);
}

TEST_F(SceneModelFilePreparation, KeepMaterialsModeKeepsAnAtomPerPart)
{
    start("<script mode=\"keep_materials\"/>");
    ASSERT_NE(model("box"), nullptr);
    // Two parts give two atoms here, although both use "paint".
    EXPECT_EQ(model("box")->atoms.size(), 2u);
}

} // namespace
