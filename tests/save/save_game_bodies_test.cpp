// Save games over real scene models and the mass-unit manager: a unit saved
// while disabled gets its bodies back when it is enabled after the load, and
// on a client that keeps its units in step a mass-spawned record keeps its
// network id.
#include "mass_units/support/mass_unit_scene_models.h"
#include "network/network.h"
#include "network/support/memory_datagram_net.h"
#include "network/units/network_units.h"
#include "physics/physic.h"
#include "save/save_game.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <optional>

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
        ASSERT_TRUE(read_back(bytes));
        world->update_unit_manager();
    }
    // Mass-spawned unit records as a save writes them.
    std::vector<std::uint8_t> written_units(const tvx::SaveData& saved)
    {
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive out("mass", store, 0, 0, true);
        tvx::save_game::write_units_and_data(saved, out, save->serializer());
        return std::vector<std::uint8_t>(store->data(), store->data() + store->size());
    }
    // Reads a save's bytes back into the World.
    bool read_back(const std::vector<std::uint8_t>& bytes)
    {
        tvx::Archive in("saved",
                        new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                        0, static_cast<std::int64_t>(bytes.size()), false);
        return save->read_body(in);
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

// A body saved asleep is put back to sleep after the load only when its
// scene model is not asked to keep updating; a body saved awake stays awake
// either way. The loaded unit comes from a restorer that asks its model to
// keep updating (as a move or a body's activation would) or runs the
// model's count down to zero.
TEST_F(SaveGameBodiesTest, ABodySavedAsleepSleepsAgainUnlessItsModelKeepsUpdating)
{
    struct Case
    {
        bool saved_asleep;
        bool keeps_updating;
        bool asleep_after_load;
    };
    const Case cases[] = {
        {true, false, true},
        {true, true, false},
        {false, false, false},
    };
    make_crate_world();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "saved asleep " << c.saved_asleep << ", keeps updating " << c.keeps_updating);
        world->delete_all_units();
        world->update_unit_manager();
        tvx::Unit* crate = world->spawn_unit(idstring("crate"), {0, 0, 0}, {}, {});
        ASSERT_NE(crate, nullptr);
        tvx::Body* saved_body = body_of(*crate);
        ASSERT_NE(saved_body, nullptr);
        ASSERT_NE(saved_body->rigid_body(), nullptr);
        if (c.saved_asleep)
            saved_body->put_to_sleep();
        ASSERT_EQ(saved_body->rigid_body()->is_active(), !c.saved_asleep);

        int counts_seen = -1;
        save->set_unit_restorer([&](idstring type, const tvx::Vector3& position, const tvx::GQuat& rotation,
                                    std::int32_t) -> std::optional<tvx::Unit*> {
            tvx::Unit* unit = world->spawn_unit(type, position, rotation, {});
            auto* instance =
                unit != nullptr ? dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance()) : nullptr;
            if (instance == nullptr)
                return unit;
            if (c.keeps_updating)
                instance->request_update(1);
            for (int i = 0; i < 4 && !c.keeps_updating && instance->update_frames() > 0; ++i) {
                instance->update();
                instance->post_update();
            }
            counts_seen = instance->update_frames();
            return unit;
        });
        save_and_load();
        save->set_unit_restorer({});
        EXPECT_EQ(counts_seen <= 0, !c.keeps_updating) << counts_seen;
        const std::vector<tvx::Unit*> crates = units_of("crate");
        ASSERT_EQ(crates.size(), 1u);
        tvx::Body* body = body_of(*crates[0]);
        ASSERT_NE(body, nullptr);
        ASSERT_TRUE(body->enabled());
        ASSERT_NE(body->rigid_body(), nullptr);
        EXPECT_EQ(body->rigid_body()->is_active(), !c.asleep_after_load);
    }
}

// Through a plain save and load (the World spawns the loaded unit as a
// script would), a body keeps the sleep it was saved with: a freshly built
// scene model is not asked to keep updating, so nothing wakes it.
TEST_F(SaveGameBodiesTest, ABodyKeepsItsSleepThroughASaveAndLoad)
{
    make_crate_world();
    for (const bool asleep : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "saved asleep " << asleep);
        world->delete_all_units();
        world->update_unit_manager();
        tvx::Unit* crate = world->spawn_unit(idstring("crate"), {120, -40, 300}, {}, {});
        ASSERT_NE(crate, nullptr);
        auto* fresh = dynamic_cast<tvx::SceneModelInstance*>(crate->model_instance());
        ASSERT_NE(fresh, nullptr);
        EXPECT_LE(fresh->update_frames(), 0);
        tvx::Body* saved_body = body_of(*crate);
        ASSERT_NE(saved_body, nullptr);
        ASSERT_NE(saved_body->rigid_body(), nullptr);
        if (asleep)
            saved_body->put_to_sleep();
        ASSERT_EQ(saved_body->rigid_body()->is_active(), !asleep);

        save_and_load();
        const std::vector<tvx::Unit*> crates = units_of("crate");
        ASSERT_EQ(crates.size(), 1u);
        tvx::Body* body = body_of(*crates[0]);
        ASSERT_NE(body, nullptr);
        ASSERT_TRUE(body->enabled());
        ASSERT_NE(body->rigid_body(), nullptr);
        EXPECT_EQ(body->rigid_body()->is_active(), !asleep);
    }
}

// Outside a synchronised client a mass-spawned record goes back to the
// mass-unit manager's own spawning, so each type's container holds it as
// it holds the units it spawned: an enabled-kind unit sleeps until a viewer
// comes near, a pooled or full-featured type keeps only a record until then.
TEST_F(SaveGameBodiesTest, AMassSpawnedRecordIsSpawnedByTheMassUnitManager)
{
    make_plant_world(
        {{"plant", "<mass><spawn in='100' out='200'/></mass><network sync='spawn'/>"},
         {"rock", "<mass><spawn in='100' out='200' method='pool'/></mass><network sync='spawn'/>"},
         {"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass><network sync='spawn'/>"}});
    tvx::Save::Services services;
    services.world = [this] { return world.get(); };
    services.mass_units = [this] { return manager; };
    save = std::make_unique<tvx::Save>(services);

    struct Case
    {
        const char* type;
        float y;
        std::size_t units_after_load; // units of the World right after the load
    };
    const Case cases[] = {{"plant", 0.0f, 1}, {"rock", 2000.0f, 0}, {"deer", 4000.0f, 0}};
    tvx::SaveData saved;
    for (const Case& c : cases) {
        auto record = std::make_unique<tvx::SavedUnit>();
        record->id = static_cast<std::uint32_t>(saved.units.size() + 1);
        record->type = idstring(c.type);
        record->position = {1000.0f, c.y, 0.0f};
        record->mass_spawned = true;
        record->enabled = true;
        saved.units.push_back(std::move(record));
    }
    const std::vector<std::uint8_t> bytes = written_units(saved);
    ASSERT_TRUE(read_back(bytes));
    world->update_unit_manager();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::vector<tvx::Unit*> units = units_of(c.type);
        ASSERT_EQ(units.size(), c.units_after_load);
        for (tvx::Unit* unit : units) {
            EXPECT_TRUE(unit->mass_unit);
            EXPECT_FALSE(unit->enabled()) << "asleep until a viewer comes near";
        }
        std::vector<tvx::MassUnitRecord> records;
        manager->collect_records(idstring(c.type), records);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FLOAT_EQ(records[0].position.y, c.y);

        // A viewer at the record brings the unit to life there.
        for (int i = 0; i < 3; ++i)
            step_at({1000.0f, c.y, 0.0f});
        world->update_unit_manager();
        EXPECT_EQ(enabled_count(c.type), 1u);
    }
}

// A client that keeps its units in step spawns loaded units with the
// server's network ids, mass-spawned ones too (which the mass-unit manager
// then adopts); they must not go to the mass-unit manager's own spawning,
// which knows no ids.  The units a load replaces there go through the
// networked-unit table alone, so the mass-unit manager keeps what it holds
// asleep.
TEST_F(SaveGameBodiesTest, AMassSpawnedRecordKeepsItsNetworkIdOnAClient)
{
    make_plant_world(
        {{"plant", "<mass><spawn in='100' out='200'/></mass><network sync='spawn'/>"},
         {"deer", "<mass><spawn in='100' out='200' method='spawn'/></mass><network sync='spawn'/>"}});
    tvx::Save::Services services;
    services.world = [this] { return world.get(); };
    services.mass_units = [this] { return manager; };
    save = std::make_unique<tvx::Save>(services);
    MemoryDatagramNet net;
    float time = 0.0f;
    auto guest = std::make_unique<tvx::Network>(
        [&time] { return time; }, [&net] { return std::make_unique<MemoryDatagramEndpoint>(net); });
    guest->socket().set_bind_address({127, 0, 0, 3});
    guest->socket().bind(4101);
    auto units = std::make_unique<tvx::NetworkUnits>(*guest, *world, save.get());
    guest->set_client(tvx::PeerAddress::ipv4(127, 0, 0, 2, 4100));

    tvx::SaveData saved;
    auto record = std::make_unique<tvx::SavedUnit>();
    record->id = 1;
    record->type = idstring("plant");
    record->position = {1000.0f, 0.0f, 0.0f};
    record->mass_spawned = true;
    record->unit_id = 7;
    saved.units.push_back(std::move(record));
    const std::vector<std::uint8_t> bytes = written_units(saved);
    ASSERT_TRUE(read_back(bytes));

    const std::vector<tvx::Unit*> plants = units_of("plant");
    ASSERT_EQ(plants.size(), 1u);
    EXPECT_EQ(plants[0]->id(), 7);
    EXPECT_EQ(units->unit(7), plants[0]);
    EXPECT_TRUE(plants[0]->mass_unit);

    // Deer come and go with the viewer: one stands near it as a unit, one
    // far away sleeps as a record of the mass-unit manager. Loading again
    // on the client, the table alone removes the units the load replaces:
    // the sleeping deer is no unit of the World and stays.
    const idstring deer("deer");
    manager->spawn_unit(deer, {1000.0f, 50.0f, 0.0f}, {}, {});
    manager->spawn_unit(deer, {3000.0f, 0.0f, 0.0f}, {}, {});
    for (int i = 0; i < 3; ++i)
        step_at({1000.0f, 0.0f, 0.0f});
    world->update_unit_manager();
    ASSERT_EQ(units_of("deer").size(), 1u);
    std::vector<tvx::MassUnitRecord> records;
    manager->collect_records(deer, records);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(read_back(bytes));
    world->update_unit_manager();
    const std::vector<tvx::Unit*> reloaded = units_of("plant");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(units->unit(7), reloaded[0]);
    EXPECT_TRUE(units_of("deer").empty());
    records.clear();
    manager->collect_records(deer, records);
    EXPECT_FALSE(records.empty()) << "the sleeping deer is kept";

    units.reset();
    save.reset();
    guest.reset();
}

} // namespace
