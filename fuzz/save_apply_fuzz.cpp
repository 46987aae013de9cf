// Save-game bodies from any bytes, applied to a World as a load applies
// them: one small World for the process (a physics world, the synchronised
// type "crate" whose model has a dynamic body and two constraints, the
// unsynchronised "prop"). Before each input the World holds a level: a
// crate with editor id 10, a crate linked to it and a prop. A body that
// reads whole is applied (Save::apply, Save::restore_unit): the level's
// crates go, the saved units come, their bodies, constraints and references
// are restored. Whatever the bytes, a damaged body ends in a runtime error
// (the reader's, the archive's or the bit reader's) and changes nothing, an
// applied one throws nothing, the prop stays, and every unit the load
// handlers see is alive. The units are removed after each input, so every
// input finds the same World.
#include "fuzz/support/temp_data_folder.h"
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "save/save_game.h"
#include "save/save_game_format.h"
#include "scene/object3d.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using tvx::script::idstring;

// A model with one dynamic body and the constraints "hinge" and "spring".
class SaveApplyFuzzModel final : public tvx::UnitModel
{
  public:
    SaveApplyFuzzModel(const tvx::Vector3& position, const tvx::GQuat& rotation)
    {
        position_ = position;
        rotation_ = rotation;
        plat::physics::ShapeRef shape(plat::physics::make_sphere(0.1f));
        tvx::MassProperties mass;
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, mass);
        body = std::make_unique<tvx::Body>(shape.get(), 1.0f, mass.centre_of_mass, mass.inertia,
                                           tvx::BodyTemplate(), &object);
        body->set_dynamic();
    }
    std::size_t body_count() const override { return 1; }
    tvx::Body* body_at(std::size_t index) const override { return index == 0 ? body.get() : nullptr; }
    std::size_t num_constraints() const override { return 2; }
    idstring constraint_name(std::size_t index) const override
    {
        return index == 0 ? idstring("hinge") : index == 1 ? idstring("spring") : idstring();
    }
    bool is_constraint_enabled(idstring name) const override { return enabled.at(name); }
    void enable_constraint(idstring name) override { enabled.at(name) = true; }
    void disable_constraint(idstring name) override { enabled.at(name) = false; }

    tvx::Object3D object;
    std::unique_ptr<tvx::Body> body;
    std::map<idstring, bool> enabled{{idstring("hinge"), true}, {idstring("spring"), true}};
};

class SaveApplyFuzzLoader : public tvx::NullUnitModelLoader
{
  public:
    std::unique_ptr<tvx::UnitModel> load(const std::string& file, const tvx::Vector3& position,
                                         const tvx::GQuat& rotation, const std::string& type,
                                         const std::string& texture_set) override
    {
        if (type != "crate")
            return NullUnitModelLoader::load(file, position, rotation, type, texture_set);
        return std::make_unique<SaveApplyFuzzModel>(position, rotation);
    }
};

struct SaveApplyFuzzWorld
{
    SaveApplyFuzzWorld()
    {
        FuzzDataFolder& folder = FuzzDataFolder::instance();
        folder.write("data/models/box.xml", "<model/>");
        folder.write("data/sb/sb_s.xml",
                     "<t><block name='health'><var name='hp' type='number'/></block></t>");
        stats_templates = std::make_unique<tvx::StatsBlockTemplateManager>(
            &fuzz::mounted_data_folder("fuzz_data"), "data\\sb");
        folder.write("data/units/u_s.xml",
                     "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/>"
                     "<network sync='bodies'/><stats name='health' block='health'/></unit>"
                     "<unit name='prop' slot='3'><model file='data\\models\\box.xml'/></unit></units>");
        database = std::make_unique<tvx::UnitDatabase>();
        database->set_statsblock_templates(stats_templates.get());
        database->create("data\\units");
        body_templates = std::make_unique<tvx::BodyTemplateDatabase>();
        world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        world->set_unit_database(database.get());
        world->create_physics_world();
        world->unit_manager().factory().set_loader(std::make_unique<SaveApplyFuzzLoader>());
        tvx::Save::Services services;
        services.world = [this] { return world.get(); };
        services.call_global = [this](idstring name, const tvx::script::ScriptValue&) {
            if (name == idstring("load"))
                ++global_loads;
        };
        save = std::make_unique<tvx::Save>(services);
    }

    std::vector<tvx::Unit*> units() const
    {
        return world->unit_manager().collect_units(tvx::UnitManager::all_slots);
    }

    std::unique_ptr<tvx::StatsBlockTemplateManager> stats_templates;
    std::unique_ptr<tvx::UnitDatabase> database;
    std::unique_ptr<tvx::BodyTemplateDatabase> body_templates;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<tvx::Save> save;
    int global_loads = 0;
};

SaveApplyFuzzWorld& save_apply_fuzz_world()
{
    static SaveApplyFuzzWorld* const made = new SaveApplyFuzzWorld();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SaveApplyFuzzWorld& setting = save_apply_fuzz_world();
    tvx::World& world = *setting.world;
    tvx::Unit* leader = world.spawn_unit(idstring("crate"), {100.0f, 0.0f, 0.0f}, {}, {});
    tvx::Unit* follower = world.spawn_unit(idstring("crate"), {0.0f, 200.0f, 0.0f}, {}, {});
    tvx::Unit* prop = world.spawn_unit(idstring("prop"), {7.0f, 7.0f, 7.0f}, {}, {});
    if (leader == nullptr || follower == nullptr || prop == nullptr)
        std::abort();
    leader->script_value().member(idstring("set_editor_id")).invoke({tvx::script::ScriptValue(10)});
    leader->link(follower);
    world.update_unit_manager();
    const std::vector<tvx::Unit*> before = setting.units();

    tvx::Archive in("fuzz.sav", new tvx::ConstMemoryDataStore(data, static_cast<std::uint32_t>(size)), 0,
                    static_cast<std::int64_t>(size), false);
    const int loads = setting.global_loads;
    bool applied = false;
    try {
        applied = setting.save->read_body(in);
    } catch (const std::runtime_error&) {
    }
    if (setting.save->loading() != 0 || setting.save->serializer().string_table() != nullptr)
        std::abort();
    world.update_unit_manager();
    const std::vector<tvx::Unit*> after = setting.units();
    if (!applied) {
        // A damaged body changed nothing.
        if (after != before || setting.global_loads != loads)
            std::abort();
    } else if (setting.global_loads != loads + 1 || std::count(after.begin(), after.end(), prop) != 1) {
        std::abort();
    }
    for (tvx::Unit* unit : after)
        world.delete_unit(*unit);
    world.update_unit_manager();
    if (!setting.units().empty())
        std::abort();
    return 0;
}
