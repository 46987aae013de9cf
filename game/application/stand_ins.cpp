#include "application/stand_ins.h"

#include "render/atom_batcher.h"

namespace tvx {

tvx::script::MemberTable* StandInScriptObject::member_set()
{
    // One empty table shared by every stand-in; never freed.
    static tvx::script::MemberTable* const table = new tvx::script::MemberTable(0);
    return table;
}

World::~World()
{
    // Unit destruction may still ask for the world.
    unit_manager_.clear();
    if (s_instance == this)
        s_instance = nullptr;
}

Unit* World::spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                        const script::ScriptValue& script_data)
{
    return unit_manager_.spawn(type, position, rotation, script_data, 0);
}

void World::delete_unit(Unit& unit)
{
    if (s_bulk_deletion_depth < 1)
        destroy_unit(unit);
}

void World::delete_all_units()
{
    struct BulkDeletionScope
    {
        BulkDeletionScope() { ++s_bulk_deletion_depth; }
        ~BulkDeletionScope() { --s_bulk_deletion_depth; }
    } scope;
    unit_manager_.delete_all();
}

void World::clear()
{
    if (AtomBatcherRegistry* registry = AtomBatcherRegistry::instance())
        registry->reset();
    SceneManager::clear();
}

void World::unload()
{
    delete_all_units();
    if (AtomBatcherRegistry* registry = AtomBatcherRegistry::instance())
        registry->clear_batches();
    SceneManager::unload();
}

DeflectionManager* DeflectionManager::instance()
{
    static DeflectionManager* const manager = new DeflectionManager();
    return manager;
}

} // namespace tvx
