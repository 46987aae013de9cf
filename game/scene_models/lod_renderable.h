#pragma once
// A level-of-detail renderable: draws one of several alternative objects of
// a scene-model instance, chosen by the depth of its root object in the
// current camera's view (scaled by the application's LOD factor) and by
// the level of detail the instance currently runs at. Each draw both picks
// an entry and lowers the instance's wanted level to what that distance
// allows.
//
// Entries are kept in ascending order of their maximum distance; an entry
// serves distances below its maximum and at or above the one before it. A
// maximum of -1 means no limit. Nothing is drawn before a root object is
// set (the first renderable object added becomes the root).
#include "render/renderable.h"
#include "scene/object3d.h"
#include "world/scene/level_of_detail.h"
#include "world/scene/shadow_caster.h"

#include <cstdint>
#include <vector>

namespace tvx {

class RenderSettings;

namespace type_ids {
inline constexpr std::uint32_t lod_renderable = 0x203e7706;
} // namespace type_ids

// What a level-of-detail renderable reads of and tells its instance.
class LodOwner
{
  public:
    virtual ~LodOwner() = default;
    virtual std::int32_t current_lod() const = 0;
    // Lowers the level the instance wants for its next update.
    virtual void limit_lod(std::int32_t level) = 0;
};

class LodRenderable : public RenderableObject3D,
                      public Renderable,
                      public culling_manager::ShadowCaster,
                      public culling_manager::LevelOfDetail
{
  public:
    static constexpr float lowest_float = -3.4028235e38f;
    static constexpr float largest_float = 3.4028235e38f;

    struct Entry
    {
        // The object's drawable part; null for an object that is none.
        Renderable* object = nullptr;
        RenderableObject3D* node = nullptr;
        float max_distance = 0.0f;
        float min_distance = lowest_float;
        std::int32_t lowest_lod = 0;
        std::int32_t highest_lod = 0;
    };

    explicit LodRenderable(LodOwner* owner);
    ~LodRenderable() override;
    LodRenderable(const LodRenderable&) = delete;
    LodRenderable& operator=(const LodRenderable&) = delete;

    using RenderableObject3D::is_a;
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::lod_renderable || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::lod_renderable; }

    // Adds an entry for the object up to distance d (-1: no limit), valid
    // while the instance runs at levels low to high (inclusive). An entry
    // whose distance equals the last entry's is not added; its object still
    // takes the render word and may become the root.
    void update_lod(Object3D* object, float distance, std::int32_t low, std::int32_t high);
    // Makes the object the root (before any entry is added) and links the
    // renderable under it: the selection measures the object's depth.
    void set_root(RenderableObject3D* object);
    // Draws `drawn` wherever the entries drew `member` (a part that stands
    // in for a member's model, such as a cloth); false when no entry drew it.
    bool replace_drawn(const Renderable* member, Renderable* drawn);
    // The object to draw now, or null. With use_cache, the last choice is
    // answered without measuring (when there is one). Without, the depth is
    // measured from the record's camera (null without one) and the
    // instance's wanted level is lowered to what the distance allows.
    Renderable* select_lod(bool use_cache, const RenderSettings* settings) override;
    std::vector<Model*> lod_models() const override;
    void render(RenderDevice& device) override;
    void set_render_word(std::uintptr_t word) override;
    // The root object's; an empty volume before a root is set.
    const BoundingVolume& bounding_volume() const override;

    const std::vector<Entry>& entries() const { return entries_; }
    RenderableObject3D* root() const { return root_; }
    // 0: the distance is the scaled view depth; 1: less the root's
    // bounding-sphere radius.
    std::int32_t mode = 0;
    // Whether an entry's model casts shadows: the culling manager then
    // collects the set with the shadow casters.
    bool casts_shadows() const override { return casts_shadows_; }
    // The application's level-of-detail factor, shared by every renderable:
    // tan(fov / 2) / tan(30 degrees) of the camera the world was last drawn
    // with, so 1 for a 60 degree view and smaller when zoomed in. The
    // application sets it each time it draws the world.
    static inline float lod_factor = 1.0f;

  private:
    LodOwner* owner_;
    // Set when an added entry's object is a model that casts shadows.
    bool casts_shadows_ = false;
    RenderableObject3D* root_ = nullptr;
    std::vector<Entry> entries_;
    // The entry of the last selection; -1 for none.
    std::int32_t cached_ = -1;
};

} // namespace tvx
