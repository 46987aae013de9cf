// The effect kinds that draw nothing themselves: a positional sound
// (`sound3d`), a decal projected into the world that may chain into the
// effect its decal type names (`decal_effect`), a landscape's own effect
// (`landscape_effect`) and nothing at all (`empty_effect`, also what a
// `fluid` becomes without PhysX hardware).
#pragma once

#include "effects/effect_classes.h"
#include "physics/slot_mask.h"

#include <memory>

namespace tvx {

class Sound;
class XMLNode;

namespace EffectClasses {

class SoundEffect3D : public EffectProducer
{
  public:
    class Instance : public EffectInstance
    {
      public:
        static constexpr std::uint32_t sound_instance_type_id = 0xAC3B121F;
        explicit Instance(Timer* timer) : EffectInstance(timer) {}
        ~Instance() override;
        bool is_a(std::uint32_t id) const override
        {
            return id == sound_instance_type_id || EffectInstance::is_a(id);
        }
        std::uint32_t type_id() const override { return sound_instance_type_id; }
        void render(RenderDevice&) override {}
        void update() override {}
        bool is_alive() override;
        void release() override { delete this; }

        Sound* sound = nullptr;
    };

    // Throws ErrorWithCStack "sound3d must have cue parameter" without `cue`.
    static SoundEffect3D* parse(const XMLNode& element, EffectManager* manager);
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    script::idstring cue;
    script::idstring soundbank;
    EffectManager* manager = nullptr;
};

// The world transform of a sound played at a position facing a normal.
Matrix4 sound_effect_transform(const Vector3& normal, const Vector3& position);

// A vector of a decal effect: the stored vector, or the position of a spawn
// parameter (param >= 0).
struct ParamVector
{
    Vector3 vector;
    std::int32_t param = -1;

    // "param<n>" names parameter n (counted from 1); other text is a vector.
    void read(const XMLNode& element, const char* attribute);
    // The parameter's position when param indexes the list, else vector.
    Vector3 resolve(const EffectParameters& parameters) const;
};

class DecalEffect : public EffectProducer
{
  public:
    DecalEffect(const XMLNode& element, EffectManager* manager);
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    EmptyInstance empty;
    script::idstring decal;
    ParamVector up;
    ParamVector surface_normal;
    SlotMask slots;
    EffectManager* manager = nullptr;
};

class LandscapeEffect : public EffectProducer
{
  public:
    explicit LandscapeEffect(const XMLNode& element);
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    EmptyInstance empty;
    script::idstring effect;
};

class EmptyEffect : public EffectProducer
{
  public:
    EffectInstance* create_instance(const EffectSpawn&, const EffectParameters&, float, Timer* timer,
                                    ViewPort*) override
    {
        empty.clock.timer = timer;
        return &empty;
    }

    EmptyInstance empty;
};

} // namespace EffectClasses

} // namespace tvx
