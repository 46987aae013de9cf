/*
 * Implements effects that hand their work to another system at the moment of spawning: a
 * positioned sound, a decal in the world, or an effect played by a terrain. The sound gets an
 * instance of its own, which lives as long as the sound plays. The decal and landscape effects
 * finish inside create_instance and return their shared `empty` member. Values that vary per play
 * come from the effect parameters, which ParamVector looks up for the decal.
 */
#include "effects/leaf_effects.h"

#include "effects/effect_manager.h"
#include "scene/landscape_interface.h"
#include "sound/sound_device.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_node.h"
#include "world/systems/decals/decal_system.h"
#include "world/world.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tvx::EffectClasses {

// --- Sound ---------------------------------------------------------------------------

SoundEffect3D::Instance::~Instance()
{
    delete sound;
}

bool SoundEffect3D::Instance::is_alive()
{
    // An instance for which no sound could be made counts as finished from the start.
    return sound != nullptr && sound->is_playing(-1);
}

SoundEffect3D* SoundEffect3D::parse(const XMLNode& element, EffectManager* manager)
{
    // Held by a smart pointer until the end, so the throw for a missing cue does not leak it. The
    // caller owns the result. The soundbank is optional.
    auto made = std::make_unique<SoundEffect3D>();
    made->manager = manager;
    if (!element.read_idstring_parameter(made->cue, XMLKey("cue")))
        throw ErrorWithCStack("sound3d must have cue parameter");
    element.read_idstring_parameter(made->soundbank, XMLKey("soundbank"));
    return made.release();
}

Matrix4 sound_effect_transform(const Vector3& n, const Vector3& position)
{
    // Picks a helper vector that is not parallel to n, then removes its part along n to get a
    // perpendicular axis, which needs n to have unit length. For n = (0, 0, 1) the helper is (1,
    // 0, 1), h becomes (1, 0, 0) and the first row is (0, 1, 0).
    Vector3 h = n;
    if (std::fabs(n.x) < 0.01f)
        h.x = 1.0f;
    else if (std::fabs(n.y) < 0.01f)
        h.y = 1.0f;
    else
        h.x = 0.0f;
    h = normalised(h - n * n.dot(h));
    Matrix4 m;
    m.set_row(0, n.cross(h));
    m.set_row(1, n);
    m.set_row(2, h);
    m.set_row(3, position);
    return m;
}

EffectInstance* SoundEffect3D::create_instance(const EffectSpawn& spawn, const EffectParameters&, float,
                                               Timer* timer, ViewPort*)
{
    // Returned even when there is no device or sound, so the caller gets an instance whose
    // is_alive() is false and not a null pointer.
    auto* instance = new Instance(timer);
    SoundDevice* device = manager != nullptr && manager->sound_device ? manager->sound_device() : nullptr;
    if (device != nullptr) {
        if (!soundbank.empty())
            instance->sound = device->make_bank(soundbank, cue);
        // Reached without a soundbank, or when the bank gave no sound: the cue is then tried
        // alone.
        if (instance->sound == nullptr)
            instance->sound = device->make(cue);
    }
    if (instance->sound != nullptr) {
        // Position and velocity are set before the start, so the sound does not begin at a default
        // place.
        instance->sound->set_transform(sound_effect_transform(spawn.normal, spawn.position));
        const Vector3& v = spawn.velocity;
        if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f)
            instance->sound->set_velocity(v);
        instance->sound->start(nullptr);
    }
    return instance;
}

// --- Decal ----------------------------------------------------------------------------

void ParamVector::read(const XMLNode& element, const char* attribute)
{
    const XMLKey key(attribute);
    if (!element.has_parameter(key))
        return;
    const std::string text = element.parameter(key);
    if (text.compare(0, 5, "param") == 0) {
        // Numbers in the text count from 1, so "param3" gives index 2. A bare "param" parses as 0,
        // gives -1 and falls back to the stored vector.
        const long index = std::strtol(text.c_str() + 5, nullptr, 10) - 1;
        // Indices below -1 (a negative number) use the stored vector too.
        param = index < 0 || index > 0x7fffffff ? -1 : static_cast<std::int32_t>(index);
        return;
    }
    vector = Vector3();
    element.read_vector3_parameter(vector, key);
    param = -1;
}

Vector3 ParamVector::resolve(const EffectParameters& parameters) const
{
    // An index beyond the parameters passed also falls back: index 2 with two parameters returns
    // the stored vector.
    if (param < 0 || static_cast<std::size_t>(param) >= parameters.size())
        return vector;
    return resolve_spawn_position(parameters[static_cast<std::size_t>(param)]);
}

DecalEffect::DecalEffect(const XMLNode& element, EffectManager* manager)
    : slots(SlotMask::all()), manager(manager)
{
    decal = script::idstring(std::string(element.parameter(XMLKey("decal"))));
    up.read(element, "up");
    surface_normal.read(element, "surface_normal");
    // A decal without a slots attribute applies to every slot.
    if (element.has_parameter(XMLKey("slots")))
        slots = parse_slot_mask(element.parameter(XMLKey("slots")), SlotMask::all());
}

EffectInstance* DecalEffect::create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                             float, Timer* timer, ViewPort*)
{
    const Vector3 up_vector = up.resolve(parameters);
    const Vector3 surface = surface_normal.resolve(parameters);
    empty.clock.timer = timer;
    script::idstring follow_up;
    World* world = manager != nullptr ? manager->world : nullptr;
    if (world != nullptr) {
        if (DecalSystem* decals = world->system<DecalSystem>())
            follow_up = decals->add_decal(decal, spawn.position, spawn.normal, up_vector, surface, slots);
    }
    // Set on every call, also to an empty id when there is no world or decal system, so a
    // follow-up from an earlier play is not repeated. The instance is shared by all plays of this
    // definition, so the next call overwrites the value.
    empty.replacement = follow_up;
    return &empty;
}

// --- Landscape and empty ---------------------------------------------------------------

LandscapeEffect::LandscapeEffect(const XMLNode& element)
{
    element.read_idstring_parameter(effect, XMLKey("effect"));
}

EffectInstance* LandscapeEffect::create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                                 float, Timer* timer, ViewPort*)
{
    // The first parameter names the terrain; the second's x is the depth.
    if (!parameters.empty())
        if (auto* landscape = dynamic_cast<LandscapeInterface*>(parameters[0].object)) {
            const float depth = parameters.size() > 1 ? resolve_spawn_position(parameters[1]).x : 0.0f;
            landscape->play_landscape_effect(effect, spawn.position, depth);
        }
    empty.clock.timer = timer;
    return &empty;
}

} // namespace tvx::EffectClasses
