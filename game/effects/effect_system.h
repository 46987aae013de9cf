// The World's visual effects as a world system ("effects"): the system owns
// the effect manager, reads the effect definitions when it is made, plays
// the World's effect members' requests, steps the manager after physics,
// draws it with the World's overlays (a stelvane view port draws none) and
// releases every live effect when the level is unloaded, reset or cleared.
#pragma once

#include "effects/effect_manager.h"
#include "world/world_effect_player.h"

#include <string>

namespace tvx {

struct EffectSystemSettings
{
    // The folder of the "e_*.xml" definition files (empty: none read).
    std::string effects_folder;
    // The texture folder looked in before "data//effects//textures".
    std::string texture_folder;
    // The pool the particle lights borrow from; its lights stand in the
    // World's light list while the system lasts. Null: the effect manager's
    // default pool, whose lights stay out of the World's list.
    EffectLightPool* light_pool = nullptr;
};

class EffectSystem : public WorldEffectPlayer
{
  public:
    static constexpr const char* kind_name = "effects";

    EffectSystem(const WorldSystemServices& services, const EffectSystemSettings& settings);
    ~EffectSystem() override;

    std::int32_t play_effect(script::idstring name, const EffectRequest& request,
                             const script::ScriptValue& view_port, int view_port_mode) override;
    bool stop_effect(std::int32_t id) override;
    std::int32_t effect_id(script::idstring name) const override;
    std::int32_t play_effect_id(std::int32_t id, const EffectRequest& request) override;

    void after_physics(float dt) override;
    FramePlace frame_place() const override { return FramePlace::before_culling; }
    DrawPlace draw_place() const override { return DrawPlace::before_decals; }
    void render(RenderDevice& device) override;
    void unload() override;
    void reset_objects() override;
    void clear() override;
    void cleared() override;

    EffectManager& manager() { return manager_; }

  private:
    EffectManager manager_;
    EffectLightPool* light_pool_ = nullptr;
};

// Adds the "effects" kind to the registry.
void install_effect_system(WorldSystemRegistry& registry, const EffectSystemSettings& settings);

} // namespace tvx
