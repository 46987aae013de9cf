// The interfaces every effect kind implements, and the records of a play.
//
// An effect definition is a tree of producers (EffectClasses::EffectProducer);
// a played effect is a tree of instances (EffectClasses::EffectInstance) that
// the effect manager keeps, updates, draws and releases. An instance may name
// a replacement effect, which the manager then plays in its place.
#pragma once

#include "render/renderable.h"
#include "scene/animation_time.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class EffectManager;
class Object3D;
class Texture;
class Timer;
class Unit;
class ViewPort;

// Flags kept by whoever spawned an effect. Shared between the spawner and
// the manager's record, so either may go first.
struct EffectOwnerFlags
{
    bool enabled = true;
    bool killed = false;
};

// How an effect is spawned.
struct EffectSpawn
{
    // A tvx::Object3D the effect follows (nil by default).
    script::ScriptValue object;
    Vector3 position;
    Vector3 velocity;
    Vector3 normal{0.0f, 0.0f, 1.0f};
    // Used only when use_rotation is set.
    GQuat rotation{0.0f, 0.0f, 0.0f, 0.0f};
    bool use_rotation = false;
    std::shared_ptr<EffectOwnerFlags> owner_flags;
};

// One spawn parameter: a value, an object or a unit.
struct EffectParameter
{
    Vector3 value;
    Object3D* object = nullptr;
    Unit* unit = nullptr;
};

using EffectParameters = std::vector<EffectParameter>;

// The texture, blend mode, billboard type and render template under which
// the manager keeps one billboard group per render group.
struct BillboardKey
{
    Texture* texture = nullptr;
    std::int32_t blend_mode = 0;
    std::int32_t billboard_type = 0;
    script::idstring render_template;
};
// By the texture's creation serial (none first), then the others as signed
// numbers.
bool operator<(const BillboardKey& a, const BillboardKey& b);
bool operator==(const BillboardKey& a, const BillboardKey& b);

namespace EffectClasses {

class EffectInstance;

// The object's world position when the parameter has one, else the unit's
// position, else the stored value.
Vector3 resolve_spawn_position(const EffectParameter& parameter);

class EffectProducer
{
  public:
    virtual ~EffectProducer() = default;
    // A new or reused instance starting at clock position start_time on the
    // timer (never null); null when nothing can be made. The view port is
    // the one the spawn is restricted to, or null.
    virtual EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                            float start_time, Timer* timer, ViewPort* view_port) = 0;

    // Most live instances of a definition's top producer (below 1: no limit).
    std::int32_t max_nr_instances = -1;
};

class EffectInstance : public Renderable
{
  public:
    static constexpr std::uint32_t effect_instance_type_id = 0x060924A1;

    explicit EffectInstance(Timer* timer) { clock.timer = timer; }
    bool is_a(std::uint32_t id) const override
    {
        return id == effect_instance_type_id || Renderable::is_a(id);
    }
    std::uint32_t type_id() const override { return effect_instance_type_id; }

    virtual void update() = 0;
    virtual bool is_alive() = 0;
    // The instance leaves the manager: deleted, or returned to its
    // producer's pool.
    virtual void release() = 0;
    virtual void pause();
    virtual void resume();
    virtual void rewind();
    virtual script::idstring replacement_effect() const { return replacement; }
    virtual void set_replacement_effect(script::idstring name) { replacement = name; }
    // Instances drawn in depth order answer true with the position their
    // depth is measured at; the others are drawn at once.
    virtual bool depth_sorted(Vector3& /*position*/) const { return false; }

    // Starts the clock at a position on a timer: unpaused, speed 1, no
    // target.
    void start_clock(Timer* timer, float position);

    // Drawn and updated only while set.
    bool visible = true;
    script::idstring replacement;
    AnimationTime clock;
};

// Answers every play of the empty, landscape and decal effects and the
// selector: never alive, never deleted by release.
class EmptyInstance final : public EffectInstance
{
  public:
    EmptyInstance() : EffectInstance(nullptr) {}
    void render(RenderDevice&) override {}
    void update() override {}
    bool is_alive() override { return false; }
    void release() override {}
};

} // namespace EffectClasses

} // namespace tvx
