/*
 * Gives engine lights numbered device slots and uploads their parameters at each request. Slots
 * are handed out from a free list threaded through a vector, so released numbers are used again
 * before new ones are opened. The map, the list and its head describe one state and have to change
 * together.
 */
#include "d3d9/light_cache.h"

#include "scene/light.h"

#include <cstring>

namespace tvx::wd3d {

namespace d3d = plat::d3d9;

bool LightCache::light_record(const Light& light, bool ready, d3d::Light* record)
{
    *record = d3d::Light{};
    if (light.type == Light::omni || light.type == Light::clipped_omni)
        record->type = d3d::light_kind::point;
    else if (light.type == Light::directional)
        record->type = d3d::light_kind::directional;
    else
        return false;
    record->diffuse = {light.final_color.r, light.final_color.g, light.final_color.b, 0.0f};
    record->specular = {1.0f, 1.0f, 1.0f, 0.0f};
    record->falloff = 1.0f;
    const Matrix4& world = light.world;
    // Directional lights take the negated third row of the world matrix and need neither position
    // nor range.
    if (record->type == d3d::light_kind::directional) {
        record->direction[0] = -world(2, 0);
        record->direction[1] = -world(2, 1);
        record->direction[2] = -world(2, 2);
        return true;
    }
    record->position[0] = world(3, 0);
    record->position[1] = world(3, 1);
    record->position[2] = world(3, 2);
    record->range = light.far_range;
    // With far_range 10 the range is 80 and attenuation1 is 0.5, so at distance 10 the light is
    // down to 1 / (1 + 5), a sixth.
    if (ready) {
        record->range = 8.0f * light.far_range;
        record->attenuation0 = 1.0f;
        record->attenuation1 = 40.0f / record->range;
        record->attenuation2 = 0.0f;
    } else {
        const std::uint32_t bits = 0x3F9444D0; // 1.15835
        std::memcpy(&record->attenuation0, &bits, 4);
        record->attenuation1 = -1.98831f / record->range;
        record->attenuation2 = 11.9035f / (record->range * record->range);
    }
    return true;
}

std::uint32_t LightCache::light_slot(const Light& light)
{
    std::uint32_t slot;
    if (auto found = slots_.find(&light); found != slots_.end()) {
        slot = found->second;
    } else {
        slot = next_free_;
        slots_.emplace(&light, slot);
        // An entry of free_list_ names the slot that is free after it; a slot past the list's end
        // was never released, so the next number follows. With slots 0 to 2 in use, releasing 1
        // stores 3 in entry 1; the next light gets 1 and the head returns to 3.
        next_free_ = free_list_.size() > slot ? free_list_[slot] : slot + 1;
    }
    d3d::Light record;
    if (!light_record(light, context_->ready, &record))
        return no_slot;
    context_->layer->set_light(slot, record);
    return slot;
}

void LightCache::release_light(const Light* light)
{
    auto found = slots_.find(light);
    if (found == slots_.end())
        return;
    const std::uint32_t slot = found->second;
    if (free_list_.size() <= slot)
        free_list_.resize(std::size_t(slot) + 1, 0);
    free_list_[slot] = next_free_;
    next_free_ = slot;
    slots_.erase(found);
}

void LightCache::release_for_reset()
{
    slots_.clear();
    free_list_.clear();
    next_free_ = 0;
}

} // namespace tvx::wd3d
