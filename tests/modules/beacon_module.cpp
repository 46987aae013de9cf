/*
 * Plugs the beacon counters into the game through the two install functions of a module. One
 * registers the world system together with the world and unit script members; the other creates
 * the script object, gives it to the script globals to own, and adds hooks that count and reset
 * through a plain pointer. A test gets all of this by using the module list at the end.
 */
#include "beacon_module.h"
#include "modules/standard_game_modules.h"
#include "world/units/unit.h"
#include "world/world.h"

namespace beacon {

void Beacon::register_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "pulses", &Beacon::pulses);
}

tvx::UnitComponentKey BeaconMark::key()
{
    static const tvx::UnitComponentKey mark = tvx::UnitComponentKey::of("beacon_mark");
    return mark;
}

namespace {

void beacon_unit_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "beacon_mark", [](tvx::Unit& unit) {
        // The first call on a unit creates its mark at 0 and returns 1; later calls find the same
        // mark.
        return float(++unit.components().ensure<BeaconMark>(BeaconMark::key()).marks);
    });
}

void beacon_world_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "beacon_updates", [](tvx::World& world) {
        BeaconSystem* system = world.system<BeaconSystem>();
        // -1 marks a World without the system, as opposed to 0 for one not updated yet.
        return system != nullptr ? float(system->updates) : -1.0f;
    });
}

class BeaconModule : public tvx::GameModule
{
  public:
    std::string_view name() const override { return "beacon"; }

    void install_world_systems(tvx::WorldSystemRegistry& registry, const tvx::ModuleContext&) const override
    {
        registry.install(
            BeaconSystem::kind_name,
            [](const tvx::WorldSystemServices& services) { return std::make_unique<BeaconSystem>(services); },
            &beacon_world_members);
        tvx::install_unit_members("beacon", &beacon_unit_members);
    }

    void install_script_globals(tvx::ScriptGlobals& globals, const tvx::ModuleContext& context) const override
    {
        // The hooks below keep this pointer, so they must not run after globals has released the
        // object.
        Beacon* beacon = globals.own(std::make_unique<Beacon>());
        globals.add("Beacon", beacon);
        context.hooks.running_steps.push_back({"beacon", [beacon](float) { ++beacon->pulse_count; }});
        context.hooks.restart_begin.push_back([beacon] { beacon->pulse_count = 0; });
    }
};

} // namespace

const tvx::GameModule& beacon_module()
{
    static const BeaconModule module;
    return module;
}

const tvx::ModuleList& beacon_game_modules()
{
    static const tvx::ModuleList modules = [] {
        tvx::ModuleList list = tvx::standard_game_modules();
        list.push_back(&beacon_module());
        return list;
    }();
    return modules;
}

} // namespace beacon
