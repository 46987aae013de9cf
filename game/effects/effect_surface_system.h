// The World's own effect surfaces ("effect_surfaces"): the `effect_surface`
// elements of a world file's `load_scene` make a surface over a model of
// the level's scene; the system steps them after physics, plays their
// effects while the World is drawn and drops them with the level.
//
// Contract:
// - An element whose `object` is missing, names no object of the scene or
//   an object that is no model, or that has no `effect`, and a model
//   without triangles, are reported as problems naming the world file, the
//   line and the element; the element then has no effect.
// - Surfaces play through the effect manager of the World's effects system;
//   without one nothing plays.
// - The surfaces of units' scene models (effect_surface_scene_part.h) are
//   drawn with the World's own while their units are enabled; the World's
//   `effect_surface` member finds only the World's own.
// - Effect decals: while the system lasts it makes the effect surfaces of
//   the decals whose look has an effect (DecalProducer), over the decal's
//   model, playing through the World's effect manager on the manager's game
//   timer. The decal producer owns, steps and draws them; when the system
//   goes they stop (they spawn nothing more) and let go of the manager.
#pragma once

#include "effects/effect_surface.h"
#include "world/world_system.h"

#include <memory>
#include <vector>

namespace tvx {

class EffectSurfaceSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "effect_surfaces";

    explicit EffectSurfaceSystem(const WorldSystemServices& services);
    ~EffectSurfaceSystem() override;

    bool claims_element(const std::string& name) const override { return name == "effect_surface"; }
    void load_element(const XMLNode& element, const std::string& file) override;
    void after_physics(float dt) override;
    FramePlace frame_place() const override { return FramePlace::with_scene_objects; }
    void render(RenderDevice& device) override;
    void unload() override { surfaces_.clear(); }
    void clear() override { surfaces_.clear(); }
    // World::reset_objects (a level reset, a save game's load): every
    // surface starts over.
    void reset_objects() override
    {
        for (auto& surface : surfaces_)
            surface->restart();
    }

    script::ScriptValue script_object(const char* kind, script::idstring name) override;

    const std::vector<std::unique_ptr<EffectSurface>>& surfaces() const { return surfaces_; }
    // The surface of the name, or null.
    EffectSurface* find(script::idstring name) const;

    // The surfaces of scene models drawn with the World's; a part adds its
    // surface while its unit is enabled and takes it out when it goes. The
    // list outlives the system while parts hold it.
    struct SharedSurfaces
    {
        std::vector<EffectSurface*> surfaces;
    };
    const std::shared_ptr<SharedSurfaces>& unit_surfaces() const { return unit_surfaces_; }
    RenderDevice* device() const { return render_device(); }

    // The effect decals' surfaces this system made that still play.
    struct DecalSurfaces;
    std::size_t decal_surface_count() const;

  private:
    struct DecalSurfaceMaker;

    std::vector<std::unique_ptr<EffectSurface>> surfaces_;
    std::shared_ptr<DecalSurfaces> decal_surfaces_;
    std::shared_ptr<SharedSurfaces> unit_surfaces_ = std::make_shared<SharedSurfaces>();
};

// Adds the "effect_surfaces" kind to the registry.
void install_effect_surface_system(WorldSystemRegistry& registry);

} // namespace tvx
