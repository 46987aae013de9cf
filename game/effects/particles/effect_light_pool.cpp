/*
 * Lends a fixed array of lights to light requests and takes them back. Each entry is either on the
 * free list or in the in-use set, and a lent entry and its request point at each other, so both
 * links change together. assign hands entries out and release_light returns them, while the hooks
 * kept by attach put the lights into a list and take them out again. Entries keep raw pointers to
 * requests, so a request must stay at its address for as long as it holds a light.
 */
#include "effects/particles/effect_light_pool.h"

#include "scene/camera.h"

#include <algorithm>

namespace tvx {

namespace {

std::int32_t& configured_size()
{
    static std::int32_t size = EffectLightPool::default_size;
    return size;
}

} // namespace

EffectLightPool::EffectLightPool(std::int32_t size)
    : entries_(static_cast<std::size_t>(std::clamp(size, 0, max_size)))
{
    // Lights are lent from the back of the free list, so a fresh pool of 10 hands out index 9
    // first.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        EffectLightPoolEntry& entry = entries_[i];
        entry.index = i;
        entry.light.enabled = false;
        ++entry.light.change_count;
        free_.push_back(&entry);
    }
}

EffectLightPool::~EffectLightPool()
{
    detach(owner_);
    for (EffectLightPoolEntry& entry : entries_)
        if (entry.request != nullptr && entry.request->entry == &entry)
            entry.request->entry = nullptr;
}

EffectLightPool& EffectLightPool::instance()
{
    static EffectLightPool pool(configured_size());
    return pool;
}

// instance() reads the stored size once, when it builds the pool; a later call leaves that pool as
// it is.
void EffectLightPool::configure(std::int32_t size)
{
    configured_size() = size;
}

void EffectLightPool::attach(const void* owner, LightHook add, LightHook remove)
{
    // The old owner's remove hook has to run before the new hooks overwrite it.
    detach(owner_);
    owner_ = owner;
    add_ = std::move(add);
    remove_ = std::move(remove);
    if (add_)
        for (EffectLightPoolEntry& entry : entries_)
            add_(entry.light);
}

void EffectLightPool::detach(const void* owner)
{
    if (owner != owner_)
        return;
    owner_ = nullptr;
    if (remove_)
        for (EffectLightPoolEntry& entry : entries_)
            remove_(entry.light);
    add_ = nullptr;
    remove_ = nullptr;
}

void EffectLightPool::reregister()
{
    for (EffectLightPoolEntry& entry : entries_) {
        if (remove_)
            remove_(entry.light);
        if (add_)
            add_(entry.light);
    }
}

bool EffectLightPool::visible(const EffectLightRequest& request) const
{
    Camera* seen_by = camera ? camera() : nullptr;
    if (seen_by == nullptr)
        return true;
    // The light counts as a sphere of radius far_range and is rejected only when it lies wholly
    // behind one plane: with a range of 500, a centre 400 behind is kept and one 600 behind is
    // not.
    for (const Plane& plane : seen_by->view_volume)
        if ((request.position - plane.point).dot(plane.normal) < -request.far_range)
            return false;
    return true;
}

void EffectLightPool::assign(std::vector<EffectLightRequest>& requests)
{
    for (EffectLightRequest& request : requests) {
        if (!request.active) {
            release_light(request);
            continue;
        }
        if (!visible(request))
            continue;
        // Colour (1, 0.5, 0.5) with a range of 1000 scores 2000; multiplier and alpha do not
        // count.
        const float score = (request.color.r + request.color.g + request.color.b) * request.far_range;
        EffectLightPoolEntry* entry = request.entry;
        if (entry == nullptr) {
            if (!free_.empty()) {
                entry = free_.back();
                free_.pop_back();
                in_use_.insert(entry);
            } else {
                // With no light free, the first lent light in index order with a lower score is
                // taken, which need not be the lowest; an equal score takes nothing. The entry
                // stays in the in-use set and only changes its request.
                for (EffectLightPoolEntry* lent : in_use_) {
                    if (lent->score < score) {
                        entry = lent;
                        break;
                    }
                }
                if (entry == nullptr)
                    continue;
                entry->request->entry = nullptr;
            }
        }
        request.entry = entry;
        entry->request = &request;
        entry->score = score;
        Light& light = entry->light;
        light.flags = static_cast<std::uint32_t>(request.light_flags);
        light.enabled = true;
        ++light.change_count;
        light.local.set_translation(request.position);
        light.dirty = true;
        light.intensity = request.multiplier;
        light.color = request.color;
        light.final_color = request.final_color;
        light.stored_value = request.spare;
        light.far_range = request.far_range;
        light.spot_angle_start = request.spot_angle_start;
        light.spot_angle_end = request.spot_angle_end;
        ++light.change_count;
        light.update();
    }
}

void EffectLightPool::release_light(EffectLightRequest& request)
{
    EffectLightPoolEntry* entry = request.entry;
    if (entry == nullptr)
        return;
    Light& light = entry->light;
    light.enabled = false;
    ++light.change_count;
    light.update();
    light.flags = Light::default_flags;
    entry->request = nullptr;
    in_use_.erase(entry);
    free_.push_back(entry);
    request.entry = nullptr;
}

void EffectLightPool::release_all(std::vector<EffectLightRequest>& requests)
{
    for (EffectLightRequest& request : requests)
        release_light(request);
}

} // namespace tvx
