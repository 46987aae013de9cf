// The effect light pool: a fixed number of omni lights, registered in the
// world's light list once and lent each frame to the particle lights that
// deserve them most. A lent light is switched on and moved to its particle;
// a returned one is switched off but stays registered, so the renderer's
// light lists never change as particles come and go.
//
// Contract:
// - The size is fixed when the pool is made (clamped to 0..max_size); no
//   light is made afterwards.
// - Without a camera every request counts as visible.
// - Lights are in a light list only between attach and detach; the owner of
//   that list detaches the pool before the list goes.
#pragma once

#include "scene/light.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace tvx {

class Camera;

struct EffectLightPoolEntry;

// What one particle slot of a light visualizer asks for.
struct EffectLightRequest
{
    Vector3 position;
    float multiplier = 1.0f;
    Color4 color{1.0f, 1.0f, 1.0f, 1.0f};
    Color4 final_color{0.0f, 0.0f, 0.0f, 1.0f};
    float spare = 0.0f;
    float far_range = 5000.0f;
    float spot_angle_start = 1.0471976f;
    float spot_angle_end = 1.2217305f;
    std::int32_t light_flags = Light::default_flags;
    bool active = true;
    EffectLightPoolEntry* entry = nullptr;
};

struct alignas(16) EffectLightPoolEntry
{
    EffectLightRequest* request = nullptr;
    float score = 0.0f;
    std::size_t index = 0;
    Light light;
};

class EffectLightPool
{
  public:
    static constexpr std::int32_t default_size = 10;
    static constexpr std::int32_t max_size = 256;
    using LightHook = std::function<void(Light&)>;

    explicit EffectLightPool(std::int32_t size = default_size);
    ~EffectLightPool();
    EffectLightPool(const EffectLightPool&) = delete;
    EffectLightPool& operator=(const EffectLightPool&) = delete;

    // The process-wide pool, made on first use with the configured size.
    static EffectLightPool& instance();
    // The size the process-wide pool is made with (before its first use).
    static void configure(std::int32_t size);

    // Puts every light into a light list (add) and remembers how to take it
    // out (remove) for the owner of that list; a pool attached before is
    // detached first.
    void attach(const void* owner, LightHook add, LightHook remove);
    // Takes every light out of the owner's list (nothing when the pool is
    // attached to another owner's list).
    void detach(const void* owner);
    // Removes and adds every light again (the list was emptied).
    void reregister();

    void assign(std::vector<EffectLightRequest>& requests);
    void release_light(EffectLightRequest& request);
    void release_all(std::vector<EffectLightRequest>& requests);

    // The camera whose view volume decides visibility (the World's effect
    // system sets it to the camera of its device's record); null or
    // unset: everything is visible.
    std::function<Camera*()> camera;

    std::size_t size() const { return entries_.size(); }
    std::size_t lent_count() const { return in_use_.size(); }
    const Light& light(std::size_t i) const { return entries_[i].light; }
    const EffectLightPoolEntry& entry(std::size_t i) const { return entries_[i]; }

  private:
    struct ByIndex
    {
        bool operator()(const EffectLightPoolEntry* a, const EffectLightPoolEntry* b) const
        {
            return a->index < b->index;
        }
    };
    bool visible(const EffectLightRequest& request) const;

    std::vector<EffectLightPoolEntry> entries_;
    std::set<EffectLightPoolEntry*, ByIndex> in_use_;
    std::vector<EffectLightPoolEntry*> free_;
    LightHook add_;
    LightHook remove_;
    const void* owner_ = nullptr;
};

} // namespace tvx
