// Simple halo groups (`simple_halo_group`): a fixed set of glowing sprites,
// each with its own start, life, motion and keyframed opacity and size,
// drawn as billboards of one billboard group. Every curve is reduced at
// reading time to at most four clamped linear ramps, so a halo's state at a
// clock time is a closed formula of that time.
#pragma once

#include "effects/effect_classes.h"
#include "render/billboard_group.h"
#include "utility/math/matrix4.h"

#include <memory>
#include <vector>

namespace tvx {

class XMLNode;

namespace EffectClasses {

// The rotation rows (a, b, n) of a frame whose third axis is n.
Matrix4 frame_from_normal(const Vector3& n);

// Sum over i of clamp((t - start[i]) x rate[i], 0, 1) x step[i].
struct HaloRamps
{
    static constexpr float unused_start = 65536.0f;
    float start[4] = {unused_start, unused_start, unused_start, unused_start};
    float rate[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float step[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float at(float t) const;
};

struct HaloRecord
{
    HaloRamps opacity;
    HaloRamps width;
    HaloRamps height;
    Vector3 position;
    Vector3 velocity;
    Vector3 normal;
    float start = 0.0f;
    std::uint32_t color = 0;
};

class SimpleHaloGroup : public EffectProducer
{
  public:
    class Instance : public EffectInstance
    {
      public:
        Instance(SimpleHaloGroup& producer, Timer* timer) : EffectInstance(timer), producer(&producer) {}
        void render(RenderDevice& device) override;
        void update() override;
        bool is_alive() override;
        void release() override;

        std::int32_t slot = -1;
        SimpleHaloGroup* producer;
        Matrix4 frame;
        std::vector<BillboardGroup::Billboard> billboards;
        BillboardGroup* billboard_group = nullptr;
        float end = 0.0f;
    };

    // Throws ErrorWithCStack "You must have an image for your simple halo"
    // without `image`; null when the group would last no time.
    static SimpleHaloGroup* parse(const XMLNode& element, EffectManager* manager);
    SimpleHaloGroup(EffectManager* manager, const BillboardKey& key) : manager(manager), key(key) {}
    ~SimpleHaloGroup() override;
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    std::vector<HaloRecord> halos;
    Vector3 gravity;
    // Live instances by slot (null: free) and the free slots, most recent
    // last.
    std::vector<Instance*> slots;
    std::vector<std::int32_t> free_slots;
    std::vector<std::unique_ptr<Instance>> pool;
    EffectManager* manager;
    float length = 0.5f;
    bool align = false;
    bool gravity_align = false;
    bool needs_normal = false;
    BillboardKey key;
};

} // namespace EffectClasses

} // namespace tvx
