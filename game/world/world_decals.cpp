// The World's effects and decals: reading the script's loosely typed
// argument lists, choosing the effect manager's operation and, for decals,
// orienting the decal before the decal database places it.

#include "world/world.h"

#include "platform/system/crt_random.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "script/libraries/timer.h"
#include "world/units/unit.h"

#include <cmath>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

bool world_effect_is_vector(const ScriptValue& value)
{
    return script::ClassVector3::is(value);
}

bool world_effect_is_text(const ScriptValue& value)
{
    // Compares the value's class with the one string class object, so the test reads no payload.
    return value.type() == script::ClassString::instance();
}

bool world_effect_is_number(const ScriptValue& value)
{
    return value.type() == script::ClassNumber::instance();
}

// Asks the value's own class to cast the payload to T's class id. Nil is turned away first, and
// callers take a null result to mean "not a T".
template <class T> T* world_effect_object(const ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<T*>(value.type()->cast_to_class_id(value.payload(), T::script_class_id));
}

// The slots the values from `first` on name; none names every slot.
SlotMask world_decal_slots(const ScriptValueVector& values, std::size_t first)
{
    if (first >= values.size())
        return SlotMask::all();
    return SlotMask::from_arguments(values.data() + first, values.size() - first);
}

std::uint64_t world_decal_slot_bits(const SlotMask& slots)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. A high half of 2 becomes bit 33 of the result.
    return std::uint64_t(slots.low) | std::uint64_t(slots.high) << 32;
}

} // namespace

// --- Visual effects ---------------------------------------------------------------

std::int32_t World::play_effect_simple(script::idstring name, const Vector3& position)
{
    EffectSpawn spawn;
    spawn.position = position;
    return services_->play_effect(name, spawn, ScriptValue(), 0);
}

// The shared reader behind the three script members. The name is at `first`, the position right
// after it and the options from `first + 2`; neither of the first two is bounds-checked here, so
// callers must check the list's length.
std::int32_t World::play_effect_from(const ScriptValueVector& values, std::size_t first,
                                     const ScriptValue& view_port, int view_port_mode)
{
    const script::idstring name = values[first].to_idstring();
    EffectSpawn spawn;
    spawn.position = script::value_cast<Vector3>(values[first + 1]);
    // Counts vectors only, so other options between them do not matter. With the options timer,
    // v1, v2, v1 is still the direction and v2 the second vector; a third vector is dropped.
    std::size_t vectors = 0;
    bool parameters = false;
    // Until the first nil each option is recognised by its class, in any order. After it the
    // values are stored untouched, further nils included.
    for (std::size_t i = first + 2; i < values.size(); ++i) {
        const ScriptValue& value = values[i];
        if (parameters) {
            spawn.parameters.push_back(value);
        } else if (value.is_void()) {
            // Every value after nil is a spawn parameter.
            parameters = true;
        } else if (world_effect_is_vector(value)) {
            const Vector3 v = script::value_cast<Vector3>(value);
            // Only the direction is brought to unit length; the second vector keeps the length the
            // script gave it.
            if (vectors == 0)
                spawn.direction = normalised(v);
            else if (vectors == 1)
                spawn.second = v;
            ++vectors;
        } else if (script::ClassQuaternion::is(value)) {
            spawn.rotation = script::value_cast<GQuat>(value);
            spawn.has_rotation = true;
        } else if (world_effect_object<Object3D>(value) != nullptr) {
            // The object is kept as the script value, the timer below as a plain pointer. An
            // option that matches no branch is passed over without an error.
            spawn.object = value;
        } else if (Timer* timer = world_effect_object<Timer>(value)) {
            spawn.timer = timer;
        }
    }
    return services_->play_effect(name, spawn, view_port, view_port_mode);
}

std::int32_t World::play_effect(const ScriptValueVector& values)
{
    // The name and the position are the least that can be played.
    if (values.size() < 2)
        return -1;
    return play_effect_from(values, 0, ScriptValue(), 0);
}

std::int32_t World::play_effect_viewport(const ScriptValueVector& values)
{
    // The view port comes first, which moves the name to index 1 and raises the minimum to three.
    // A shorter list answers 0 here, where play_effect answers -1.
    if (values.size() < 3)
        return 0;
    return play_effect_from(values, 1, values[0], 1);
}

std::int32_t World::play_effect_exclude_viewport(const ScriptValueVector& values)
{
    if (values.size() < 3)
        return 0;
    // Same layout as play_effect_viewport; only the mode passed on differs.
    return play_effect_from(values, 1, values[0], 2);
}

// --- Physics effects ----------------------------------------------------------------

void World::stop_physic_effect(const ScriptValue& which)
{
    // A number picks one effect by its id, with any fraction cut off, while text goes by name.
    // Values of other kinds are ignored.
    if (world_effect_is_number(which))
        services_->stop_physic_effect(script::truncate_to_int(which.to_number()));
    else if (world_effect_is_text(which))
        services_->stop_physic_effects_named(which.to_idstring());
}

bool World::is_playing_physic_effect(const ScriptValue& which)
{
    if (world_effect_is_number(which))
        return services_->is_playing_physic_effect(script::truncate_to_int(which.to_number()));
    if (world_effect_is_text(which))
        return services_->is_playing_physic_effect_named(which.to_idstring());
    return false;
}

void World::set_physic_effect_parameter(const ScriptValueVector& values)
{
    // Takes exactly the effect, the parameter's number and its new value; any other count is
    // ignored. Parameter 1 in a script becomes index 0.
    if (values.size() != 3)
        return;
    // Scripts count parameters from 1.
    const std::int32_t index = script::truncate_to_int(values[1].to_number() - 1.0f);
    // Only a number is taken as an id; everything else is read as a name without a further type
    // test.
    if (world_effect_is_number(values[0]))
        services_->set_physic_effect_parameter(script::truncate_to_int(values[0].to_number()), index,
                                               values[2]);
    else
        services_->set_physic_effect_parameter_named(values[0].to_idstring(), index, values[2]);
}

// --- Decals ---------------------------------------------------------------------------

script::idstring World::add_decal(script::idstring name, const Vector3& position, const Vector3& normal,
                                  const Vector3& up, const Vector3& further, const SlotMask& slots)
{
    // Takes away the part of `up` that runs along the normal, which leaves its direction within
    // the surface. This holds only for a unit normal. With up (1, 0, 1) and normal (0, 0, 1) the
    // dot product is 1 and t is (1, 0, 0). An `up` parallel to the normal leaves zero.
    const Vector3 t = up - normal * up.dot(normal);
    Vector3 tangent;
    // The test is for exact zero, so even a tiny remainder counts as a direction and is normalised
    // below.
    if (t.x == 0.0f && t.y == 0.0f && t.z == 0.0f) {
        // No usable up vector: a random direction round the normal.
        const Vector3 m = normalised(normal);
        // A helper that must not be parallel to m, or t1 would vanish. A component near zero is
        // raised to 1; if neither x nor y is near zero, x is cleared instead. For m (0, 0, 1), h
        // is (1, 0, 1), which gives t1 (1, 0, 0) and b (0, 1, 0).
        Vector3 h;
        if (std::fabs(m.x) < 0.01f)
            h = {1.0f, m.y, m.z};
        else if (std::fabs(m.y) < 0.01f)
            h = {m.x, 1.0f, m.z};
        else
            h = {0.0f, m.y, m.z};
        const Vector3 t1 = normalised(h - m * h.dot(m));
        const Vector3 b = m.cross(t1);
        // decal_random, when set, takes the place of the C runtime's generator. A draw of 16384
        // gives an angle of about 3.14 radians, half a turn, and 32767 about 6.283, a whole one.
        const int r = decal_random ? decal_random() : plat::crt_rand();
        const float angle = float(r) * 0.00019175345f;
        // t1 and b are unit vectors at right angles to each other and to m, so the mix has unit
        // length and lies in the surface at every angle.
        tangent = t1 * std::cos(angle) + b * std::sin(angle);
    } else {
        tangent = normalised(t);
    }
    // The decal manager's order: the projection direction, the side that
    // orients the decal, the surface normal.
    return DecalDatabase::instance().project(name, position, normal, tangent, further,
                                             world_decal_slot_bits(slots));
}

script::idstring World::project_decal(const ScriptValueVector& values)
{
    if (values.size() < 3)
        throw script::TSError("project_decal needs a name, a position and a normal");
    const script::idstring name(values[0].to_string());
    const Vector3 position = script::value_cast<Vector3>(values[1]);
    const Vector3 normal = script::value_cast<Vector3>(values[2]);
    Vector3 up, further;
    // Up to two vectors may follow the normal, first `up`, then `further`, so `further` cannot be
    // given alone. The first value that is no vector starts the slots: after a name, a position, a
    // normal and one vector, they begin at index 4.
    std::size_t next = 3;
    if (next < values.size() && world_effect_is_vector(values[next]))
        up = script::value_cast<Vector3>(values[next++]);
    if (next < values.size() && world_effect_is_vector(values[next]))
        further = script::value_cast<Vector3>(values[next++]);
    return add_decal(name, position, normal, up, further, world_decal_slots(values, next));
}

script::idstring World::pick_decal_effect(const ScriptValueVector& values)
{
    // Too short a list quietly answers the empty name, while values of the wrong kind raise a
    // script error.
    if (values.size() < 3)
        return {};
    if (!world_effect_is_text(values[0]))
        throw script::TSError("Unexpected type in variant call.");
    const script::idstring name = values[0].to_idstring();
    std::size_t next = 1;
    Unit* unit = nullptr;
    // A vector in second place means that the unit was left out, so the position and direction sit
    // at 1 and 2. With a unit they sit at 2 and 3.
    if (!world_effect_is_vector(values[1]) && !values[1].is_void()) {
        unit = &script::value_cast<Unit&>(values[1]);
        next = 2;
    }
    // The first length check does not cover a list with a unit: three values then hold only the
    // position, and 2 + 2 exceeds 3.
    if (next + 2 > values.size())
        throw script::TSError("pick_decal_effect needs a position and a direction");
    for (std::size_t i = next; i < next + 2; ++i)
        if (!world_effect_is_vector(values[i]))
            throw script::TSError("Unexpected type in variant call.");
    const Vector3 from = script::value_cast<Vector3>(values[next]);
    const Vector3 direction = script::value_cast<Vector3>(values[next + 1]);
    // Units carry no decal surfaces yet (they come with their scene-model
    // instances): a named unit has nothing to pick from, as the world ray
    // finds none.
    (void)unit;
    // Whatever follows the direction names slots; with nothing there, every slot is searched.
    return DecalDatabase::instance().pick_decal_effect(
        name, nullptr, from, direction, world_decal_slot_bits(world_decal_slots(values, next + 2)));
}

std::int32_t World::decal_count() const
{
    // Adds up both kinds of decals that a producer holds. An active type without a producer adds
    // nothing.
    std::size_t count = 0;
    for (const DecalType* type : DecalDatabase::instance().active_list())
        if (type->producer)
            count += type->producer->decals().size() + type->producer->effect_decals().size();
    return std::int32_t(count);
}

void World::load_decal_surfaces(const XMLNode& element)
{
    DecalDatabase::instance().load_world_surfaces(element, objects, {}, {}, scene_file_name_);
}

void World::update_decals()
{
    DecalDatabase::instance().update();
}

void World::clear_decals()
{
    // The decals go with the level's surfaces; the definitions stay.
    DecalDatabase::instance().clear();
}


void World::render_overlays(RenderDevice& device)
{
    DecalDatabase::instance().render(device);
}

} // namespace tvx
