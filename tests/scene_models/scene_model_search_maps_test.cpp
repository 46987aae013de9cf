// Scene-model instances put the objects their description lists under a
// search map into the registry's map of that name while they are enabled.
#include "navigation/script_search.h"
#include "scene_models/scene_model_instance.h"
#include "support/scene_model_files.h"

#include <gtest/gtest.h>

using tvx::Vector3;
using tvx::script::idstring;

namespace {

// This fixture gives the tests a tank whose description lists three objects under the map
// "targets", of which the model file holds only "hull" and "turret".
class SceneModelSearchMaps : public scene_model_test::SceneModelTest
{
  protected:
    void SetUp() override
    {
        SceneModelTest::SetUp();
        // A skip in the base set-up returns only from that function, so it has to be asked about
        // again before files are written.
        if (IsSkipped())
            return;
        write_tank();
        tvx::SceneModelLoader::Settings settings = loader->settings();
        // The loader gets a callable that hands out the registry's address. The registry is a
        // member of the fixture and so outlives the loader, which the base TearDown resets.
        settings.search = [this] { return &registry; };
        loader->set_settings(std::move(settings));
        write_description("searched.xml",
                          "<tarvex file=\"data/models/tank.tarvex\" orientation_object=\"\"/>\n"
                          "<object name=\"hull\"/><object name=\"turret\"/>\n"
                          "<map name=\"targets\"><object name=\"hull\"/><object name=\"turret\"/>"
                          "<object name=\"missing\"/></map>\n");
    }
    tvx::ScriptSearch registry;
};

TEST_F(SceneModelSearchMaps, EnabledInstancesAreInTheirMapsAndDisabledOnesAreNot)
{
    auto instance = loader->load_instance("searched.xml", Vector3{100, 0, 0}, {}, idstring("tank"));
    ASSERT_NE(instance, nullptr) << loader->why();
    // Three objects are listed but "missing" is not in the model file, so two entries remain.
    ASSERT_EQ(instance->search_entries().size(), 2u);
    tvx::SearchMap* map = registry.map(idstring("targets"));
    instance->set_enabled(true);
    EXPECT_EQ(map->live_count(), 2);
    EXPECT_EQ(map->find_sphere({100, 0, 0}, 1000.0f, 10).size(), 2u);
    instance->set_enabled(false);
    EXPECT_EQ(map->live_count(), 0);
    instance->set_enabled(true);
    EXPECT_EQ(map->live_count(), 2);
    // The instance is destroyed while still enabled, so its destruction has to take the entries
    // out itself.
    instance.reset();
    EXPECT_EQ(map->live_count(), 0);
}

TEST_F(SceneModelSearchMaps, AnInstanceOutlivingTheRegistrysMapsLeavesThemAlone)
{
    auto instance = loader->load_instance("searched.xml", Vector3{100, 0, 0}, {}, idstring("tank"));
    ASSERT_NE(instance, nullptr) << loader->why();
    instance->set_enabled(true);
    // The maps go while the instance is enabled. Disabling and destroying it afterwards must
    // neither reach into them nor create the map again, hence the final count of 0.
    registry.clear();
    instance->set_enabled(false);
    instance.reset();
    EXPECT_EQ(registry.map_count(), 0u);
}

} // namespace
