// What a save keeps of the physics bodies of real scene models: a unit
// saved while disabled gets its bodies back when it is enabled after the
// load.
#include "mass_units/support/mass_unit_scene_models.h"
#include "network/save/save_game.h"
#include "physics/physic.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;

class SaveGameBodiesTest : public mass_unit_test::MassUnitSceneModelFixture
{
  protected:
    // A synchronised type whose model has one dynamic body, in a World with
    // a physics world.
    void make_crate_world()
    {
        make_plant_world({{"crate", "<network sync='spawn'/>"}},
                         "<body name='stalk'><p name='leaf' collision_type='box'/></body>");
        world->create_physics_world();
        tvx::Save::Services services;
        services.world = [this] { return world.get(); };
        save = std::make_unique<tvx::Save>(services);
    }
    void TearDown() override
    {
        save.reset();
        MassUnitSceneModelFixture::TearDown();
    }
    // Writes a body and reads it back into the World.
    void save_and_load()
    {
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive out("bodies", store, 0, 0, true);
        ASSERT_TRUE(save->write_body(out));
        const std::vector<std::uint8_t> bytes(store->data(), store->data() + store->size());
        tvx::Archive in("bodies",
                        new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                        0, static_cast<std::int64_t>(bytes.size()), false);
        ASSERT_TRUE(save->read_body(in));
        world->update_unit_manager();
    }
    static tvx::Body* body_of(tvx::Unit& unit)
    {
        return unit.model_instance() != nullptr ? unit.model_instance()->body_at(0) : nullptr;
    }

    std::unique_ptr<tvx::Save> save;
};

TEST_F(SaveGameBodiesTest, AUnitSavedDisabledGetsItsBodiesBackWhenEnabled)
{
    make_crate_world();
    tvx::Unit* crate = world->spawn_unit(idstring("crate"), {0, 0, 0}, {}, {});
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(body_of(*crate), nullptr);
    ASSERT_TRUE(body_of(*crate)->enabled());
    crate->set_enabled(false);
    ASSERT_FALSE(body_of(*crate)->enabled());

    save_and_load();
    const std::vector<tvx::Unit*> crates = units_of("crate");
    ASSERT_EQ(crates.size(), 1u);
    tvx::Unit* loaded = crates[0];
    EXPECT_FALSE(loaded->enabled());
    tvx::Body* body = body_of(*loaded);
    ASSERT_NE(body, nullptr);
    EXPECT_FALSE(body->enabled());
    loaded->set_enabled(true);
    EXPECT_TRUE(body->enabled());
}

} // namespace
