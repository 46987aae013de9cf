/*
 * Picks one of several alternative objects by distance and detail level, and draws it. update_lod
 * builds the list sorted by maximum distance, which select_lod relies on when it takes the first
 * match. The chosen index is kept in cached_, so whatever moves entries must reset it. Selection
 * needs a root and a camera; without them nothing is chosen.
 */
#include "scene_models/lod_renderable.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "scene/camera.h"

#include <cmath>

namespace tvx {

// The owner is not deleted here and must outlive its use in select_lod. It may be null: the level
// then counts as 0 and no limit is reported.
LodRenderable::LodRenderable(LodOwner* owner) : owner_(owner) {}

LodRenderable::~LodRenderable() = default;

void LodRenderable::update_lod(Object3D* object, float distance, std::int32_t low, std::int32_t high)
{
    // No limit becomes the largest float, so such an entry sorts last.
    if (distance == -1.0f)
        distance = largest_float;
    Entry entry;
    entry.node = object != nullptr && object->is_a(type_ids::renderable_object3d)
                     ? static_cast<RenderableObject3D*>(object)
                     : nullptr;
    entry.object = dynamic_cast<Renderable*>(object);
    entry.max_distance = distance;
    entry.lowest_lod = low;
    entry.highest_lod = high;
    if (entries_.empty()) {
        entries_.push_back(entry);
    } else if (!(distance <= entries_.back().max_distance)) {
        // Beyond the last entry, or unordered (NaN): appended.
        entry.min_distance = entries_.back().max_distance;
        // Appending shifts no index, so the cached choice stays valid.
        entries_.push_back(entry);
    } else {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            // Adding 30 to entries with maxima 10 and 50 stops at the 50: the new entry serves 10
            // to 30, and the old one now begins at 30.
            if (distance < entries_[i].max_distance) {
                entry.min_distance = i == 0 ? lowest_float : entries_[i - 1].max_distance;
                entries_[i].min_distance = distance;
                entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), entry);
                // Insertion moves the entries: the cached one is looked up
                // anew.
                cached_ = -1;
                break;
            }
        }
    }
    // Runs even when no entry was added above.
    if (entry.node != nullptr) {
        entry.node->set_render_word(render_word);
        if (root_ == nullptr) {
            root_ = entry.node;
            link(root_);
        }
    }
    if (object != nullptr && object->is_a(type_ids::model) && static_cast<Model*>(object)->cast_shadows())
        casts_shadows_ = true;
}

void LodRenderable::set_root(RenderableObject3D* object)
{
    if (object == nullptr || root_ != nullptr)
        return;
    root_ = object;
    link(root_);
}

Renderable* LodRenderable::select_lod(bool use_cache, const RenderSettings* settings)
{
    // With no cached choice the call goes on to measure as usual.
    if (use_cache && cached_ >= 0)
        return entries_[static_cast<std::size_t>(cached_)].object;
    if (entries_.empty() || root_ == nullptr)
        return nullptr;
    const Camera* camera = settings != nullptr ? settings->camera : nullptr;
    if (camera == nullptr)
        return nullptr;
    // The root's depth in the camera's view: view space has z growing away
    // from the camera in front of it (the camera looks down its own -z).
    const Vector3 p = root_->world.translation();
    // A depth of 40 with a factor of 0.5 counts as 20; in mode 1 a radius of 5 makes it 15. The
    // radius itself is not scaled.
    float d = camera->view.transform_point(p).z * lod_factor;
    if (mode == 1)
        d -= root_->bounding_volume().radius;
    const std::int32_t level = owner_ != nullptr ? owner_->current_lod() : 0;
    std::int32_t by_distance = -1;
    std::int32_t by_level = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (by_distance < 0 && d < e.max_distance)
            by_distance = static_cast<std::int32_t>(i);
        if (by_level < 0 && e.lowest_lod <= level && level <= e.highest_lod)
            by_level = static_cast<std::int32_t>(i);
    }
    std::int32_t chosen = -1;
    // The entry for the distance wins if it allows the current level, otherwise the first entry
    // that does is drawn. Beyond the last maximum nothing is drawn, even if an entry fits the
    // level.
    if (by_distance >= 0) {
        const Entry& e = entries_[static_cast<std::size_t>(by_distance)];
        chosen = e.lowest_lod <= level && level <= e.highest_lod ? by_distance : by_level;
    }
    cached_ = chosen;
    // The limit comes from the entry for the distance, not the one drawn, so the instance can move
    // towards the level that distance calls for.
    if (by_distance >= 0 && !use_cache && owner_ != nullptr)
        owner_->limit_lod(entries_[static_cast<std::size_t>(by_distance)].highest_lod);
    return chosen >= 0 ? entries_[static_cast<std::size_t>(chosen)].object : nullptr;
}

// Goes by node, which replace_drawn leaves alone, so a model whose drawing was replaced is still
// listed.
std::vector<Model*> LodRenderable::lod_models() const
{
    std::vector<Model*> models;
    for (const Entry& e : entries_)
        if (e.node != nullptr && e.node->is_a(type_ids::model))
            models.push_back(static_cast<Model*>(e.node));
    return models;
}

bool LodRenderable::replace_drawn(const Renderable* member, Renderable* drawn)
{
    bool found = false;
    // Goes through all entries, as one object may serve several. Indices do not change, so a
    // cached choice yields the replacement.
    for (Entry& e : entries_)
        if (member != nullptr && e.object == member) {
            e.object = drawn;
            found = true;
        }
    return found;
}

void LodRenderable::render(RenderDevice& device)
{
    if (Renderable* chosen = select_lod(false, device.render_settings()))
        chosen->render(device);
}

// The word is also kept, so that update_lod can hand it to objects added later.
void LodRenderable::set_render_word(std::uintptr_t word)
{
    render_word = word;
    for (const Entry& e : entries_)
        if (e.node != nullptr)
            e.node->set_render_word(word);
}

const BoundingVolume& LodRenderable::bounding_volume() const
{
    // Static, because the caller receives a reference that must outlive this call.
    static const BoundingVolume empty;
    return root_ != nullptr ? root_->bounding_volume() : empty;
}

} // namespace tvx
