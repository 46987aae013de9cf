// Fluid effects (`fluid`): a fluid simulation whose particles are drawn as
// billboards. All instances of one definition share one fluid world: each
// adds an emitter at its spawn frame, and the definition turns the fluid's
// particles into billboards once per application frame. Each instance draws
// them into the billboard group of the render group it was played into
// (everywhere, or one view port's), so that a fluid limited to a view port
// shows there. Without a fluid world to run them on (no PhysX hardware, or
// no simulation installed in the manager) a `fluid` element plays nothing.
#pragma once

#include "effects/effect_classes.h"
#include "effects/particles/fluid_description.h"
#include "render/billboard_group.h"
#include "scene/controller.h"
#include "utility/math/matrix4.h"
#include "utility/xml_node.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tvx {

// One particle as the fluid world hands it over: position in the world's
// units (a hundredth of the engine's), velocity, remaining life, density.
struct FluidParticle
{
    Vector3 position;
    Vector3 velocity;
    float life = 0.0f;
    float density = 0.0f;
};

// The simulation a fluid effect's instances share.
class FluidWorld
{
  public:
    virtual ~FluidWorld() = default;
    // An emitter at a world frame (rows: axes, then origin).
    virtual void add_emitter(const Matrix4& frame) = 0;
    virtual std::size_t particle_count() const = 0;
    virtual const FluidParticle* particles() const = 0;
    // The life of a new particle, seconds.
    virtual float particle_lifetime() const = 0;
};

// Makes the fluid world of a definition (the description of its `fluid`
// element) for a first instance at a spawn position (the world samples the
// collision shapes around it).
using FluidWorldFactory =
    std::function<std::unique_ptr<FluidWorld>(const FluidDescription& fluid, const Vector3& around)>;

namespace EffectClasses {

class FluidEffect : public EffectProducer
{
  public:
    enum SourceKind
    {
        source_time = 0,
        source_density = 1,
        source_velocity = 2,
        source_height = 3,
    };
    struct Source
    {
        int kind = source_time;
        float min = 0.0f;
        float max = 1.0f;
        // The source's value for a particle; equal bounds give 0.
        float value(const FluidParticle& particle, float lifetime) const;
    };

    class Instance : public EffectInstance
    {
      public:
        Instance(FluidEffect& owner, Timer* timer) : EffectInstance(timer), owner(&owner) {}
        ~Instance() override;
        void render(RenderDevice& device) override;
        void update() override;
        bool is_alive() override;
        void release() override;

        float end = 0.0f;
        FluidEffect* owner;
        // The definition's billboard group in the render group the instance
        // was played into (taken when it starts).
        BillboardGroup* billboard_group = nullptr;
    };

    FluidEffect(const XMLNode& element, EffectManager* manager);
    ~FluidEffect() override;
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;
    // Refreshes the billboards from the fluid's particles.
    void refresh_billboards();

    // Read with the definition, problems noted on the manager; every world
    // of the definition starts from it.
    FluidDescription description;
    std::unique_ptr<FluidWorld> world;
    std::int32_t live_count = 0;
    std::uint32_t last_frame = 0;
    bool refreshed_once = false;
    float time = 3.0f;
    std::set<Instance*> live;
    std::vector<std::unique_ptr<Instance>> pool;

    // How particles are drawn.
    script::idstring image;
    std::int32_t blend = 2;
    std::int32_t billboard_type = 0;
    script::idstring render_template{"Halo"};
    std::vector<BillboardGroup::Billboard> billboards;
    // The billboard group's key, made on the first start (it loads the
    // image).
    std::optional<BillboardKey> billboard_key;
    Vector2 size{100.0f, 100.0f};
    Vector2 origo{0.5f, 0.5f};
    std::int32_t opacity = 255;
    float rotation_speed = 0.0f;
    std::uint32_t colour = 0xffffffffu;
    bool normal_follows_velocity = false;
    std::unique_ptr<FloatController> rotation_controller;
    std::unique_ptr<FloatController> opacity_controller;
    std::unique_ptr<Vector3Controller> colour_controller;
    std::unique_ptr<Vector2Controller> size_controller;
    Source sources[4];
    EffectManager* manager;
};

} // namespace EffectClasses

} // namespace tvx
