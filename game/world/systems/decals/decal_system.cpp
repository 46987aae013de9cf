#include "world/systems/decals/decal_system.h"

#include "platform/system/crt_random.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <cmath>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

// The slots the values from `first` on name; none names every slot.
SlotMask decal_slots(const ScriptValueVector& values, std::size_t first)
{
    if (first >= values.size())
        return SlotMask::all();
    return SlotMask::from_arguments(values.data() + first, values.size() - first);
}

std::uint64_t decal_slot_bits(const SlotMask& slots)
{
    return std::uint64_t(slots.low) | std::uint64_t(slots.high) << 32;
}

} // namespace

DecalSystem::DecalSystem(const WorldSystemServices& services, DecalDatabase& database)
    : WorldSystem(services), random([] { return plat::crt_rand(); }), database_(database),
      adapter_(services.world)
{
    database_.world = &adapter_;
}

DecalSystem::~DecalSystem()
{
    if (database_.world == &adapter_)
        database_.world = nullptr;
}

script::idstring DecalSystem::add_decal(script::idstring name, const Vector3& position, const Vector3& normal,
                                        const Vector3& up, const Vector3& further, const SlotMask& slots)
{
    const Vector3 t = up - normal * up.dot(normal);
    Vector3 tangent;
    if (t.x == 0.0f && t.y == 0.0f && t.z == 0.0f) {
        // No usable up vector: a random direction round the normal.
        const Vector3 m = normalised(normal);
        Vector3 h;
        if (std::fabs(m.x) < 0.01f)
            h = {1.0f, m.y, m.z};
        else if (std::fabs(m.y) < 0.01f)
            h = {m.x, 1.0f, m.z};
        else
            h = {0.0f, m.y, m.z};
        const Vector3 t1 = normalised(h - m * h.dot(m));
        const Vector3 b = m.cross(t1);
        const int r = random ? random() : plat::crt_rand();
        const float angle = float(r) * 0.00019175345f;
        tangent = t1 * std::cos(angle) + b * std::sin(angle);
    } else {
        tangent = normalised(t);
    }
    // The decal manager's order: the projection direction, the side that
    // orients the decal, the surface normal.
    return database_.project(name, position, normal, tangent, further, decal_slot_bits(slots));
}

script::idstring DecalSystem::project_decal(const ScriptValueVector& values)
{
    if (values.size() < 3)
        throw script::TSError("project_decal needs a name, a position and a normal");
    const script::idstring name(values[0].to_string());
    const Vector3 position = script::value_cast<Vector3>(values[1]);
    const Vector3 normal = script::value_cast<Vector3>(values[2]);
    Vector3 up, further;
    std::size_t next = 3;
    if (next < values.size() && script::ClassVector3::is(values[next]))
        up = script::value_cast<Vector3>(values[next++]);
    if (next < values.size() && script::ClassVector3::is(values[next]))
        further = script::value_cast<Vector3>(values[next++]);
    return add_decal(name, position, normal, up, further, decal_slots(values, next));
}

script::idstring DecalSystem::pick_decal_effect(const ScriptValueVector& values)
{
    if (values.size() < 3)
        return {};
    if (!script::ClassString::is(values[0]))
        throw script::TSError("Unexpected type in variant call.");
    const script::idstring name = values[0].to_idstring();
    std::size_t next = 1;
    Unit* unit = nullptr;
    if (!script::ClassVector3::is(values[1]) && !values[1].is_void()) {
        unit = &script::value_cast<Unit&>(values[1]);
        next = 2;
    }
    if (next + 2 > values.size())
        throw script::TSError("pick_decal_effect needs a start and an end point");
    for (std::size_t i = next; i < next + 2; ++i)
        if (!script::ClassVector3::is(values[i]))
            throw script::TSError("Unexpected type in variant call.");
    const Vector3 from = script::value_cast<Vector3>(values[next]);
    // The segment runs from the first point to the second; the first decal
    // surface along it answers.
    const Vector3 to = script::value_cast<Vector3>(values[next + 1]);
    const std::uint64_t slots = decal_slot_bits(decal_slots(values, next + 2));
    if (unit == nullptr)
        return database_.pick_decal_effect(name, nullptr, from, to, slots);
    // A named unit is asked through its scene model's decal surfaces; a
    // unit without any picks nothing.
    DecalUnit surfaces;
    if (unit->model_instance() != nullptr)
        surfaces.decal_surfaces = unit->model_instance()->decal_surfaces();
    return database_.pick_decal_effect(name, &surfaces, from, to, slots);
}

std::int32_t DecalSystem::decal_count() const
{
    std::size_t count = 0;
    for (const DecalType* type : database_.active_list())
        if (type->producer)
            count += type->producer->decals().size() + type->producer->effect_decals().size();
    return std::int32_t(count);
}

void DecalSystem::after_physics(float)
{
    database_.update();
}

void DecalSystem::render(RenderDevice& device)
{
    database_.render(device);
}

void DecalSystem::unload()
{
    database_.update();
}

void DecalSystem::reset_objects()
{
    database_.update();
}

void DecalSystem::clear()
{
    // The decals go with the level's surfaces; the definitions stay.
    database_.clear();
}

void DecalSystem::load_element(const XMLNode& element, const std::string&)
{
    // A mesh declared without a material takes the decal materials of its
    // model's materials, as the scene's materials file (or the
    // process-wide one) gives them.
    database_.load_world_surfaces(element, world().objects, decal_materials_by_name(world().materials.get()),
                                  {}, world().scene_file_name());
}

} // namespace tvx
