#pragma once
// The culling manager of a scene: the renderables that take part in view
// culling, shadow-caster collection and per-object light assignment, kept
// in one layer per kind of view port (bit 1 world and scene view ports,
// bit 2 any other).
//
// Code that builds scene content puts renderables into culling groups; a
// group registers its members with the manager while it is enabled. A group
// with an owner is culled and lit as one body (only the owner is registered,
// with the group's bounds, and every member shares the owner's light
// record); a group without an owner registers each visible member and gives
// each model its own light record. The record is handed to the object
// through its render word, where the model's shader parameters read it.
//
// Each frame update_groups rebuilds the light boxes; each view pass tests
// the registered objects of the current layer against the camera's six
// planes (sphere first, then the eight box corners) and the occluder set,
// draws or collects what passes, and chooses up to 8 clipped-omni lights,
// 2 projector lights and the 3 nearest ambient cubes for the objects that
// need them, pairing object and light boxes by sweep and prune.
//
// Lifetimes: the creator of a group owns it. Deleting a group clears the
// render words of its members that still point at its records; a light
// that leaves the scene is removed from every record (forget_light). A
// registered entry and its object may go in either order (see
// CullableObject).
//
// Main thread only; the view pass's scratch queues are process-wide and a
// pass must not re-enter another.

#include "render/light_selection.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/object3d.h"
#include "world/scene/box_pruning.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvx {

class Camera;
class Light;
class Model;
class Renderable;
class RenderDevice;
class RenderSettings;

namespace culling_manager {

class CullingManager;
class Group;

// The lights chosen for one object in the latest pass that processed it.
struct LightRecord : LightSelection
{
    explicit LightRecord(RenderableObject3D* object);

    // Working list of the light assignment: (light, score).
    std::vector<std::pair<Light*, float>> candidates;

    // Removes the light from every list of the record.
    void forget_light(const Light* light);
};

// The pointer-sized render word that hands a record to its object.
inline std::uintptr_t render_word_of(LightRecord* record)
{
    return reinterpret_cast<std::uintptr_t>(static_cast<LightSelection*>(record));
}

struct LightBox
{
    Light* light = nullptr;
    Vector3 max;
    Vector3 min;
};

struct ObjectBox
{
    Vector3 max;
    Vector3 min;
    Vector3 position;
    LightRecord* record = nullptr;
    std::vector<Light*> found;
};

// One registered object: copies of its world matrix and bounds, so that the
// view pass tests without reading the object. The entry subscribes to its
// object: a move (event 1) copies the world matrix, a change of bounds
// (event 2) copies the bounding volume (unless the entry has its group's)
// and queues the object for ambient lights again. An object placed without
// its update announces its move only at its next update: the view pass also
// takes the matrix and bounds of an object whose transform version moved
// since the entry last read them.
//
// Held by value in the layer vectors: a copy takes the source's place among
// the object's subscribers, so the vectors may grow and swap their entries.
// An entry that goes unsubscribes; an object that goes first leaves its
// entries without an object, and the view pass skips them.
class CullableObject : public RenderableSubscriber
{
  public:
    CullableObject(RenderableObject3D* object, Group* group, bool shares_group_bounds, bool per_frame_lights);
    CullableObject(const CullableObject& other);
    CullableObject& operator=(const CullableObject& other);
    ~CullableObject() override;

    void renderable_event(RenderableObject3D& publisher, std::uint32_t event) override;
    void renderable_gone(RenderableObject3D& publisher) override;

    // Re-reads the matrix (and the bounds, unless they are the group's) when
    // the object's transform version moved since the last read; a move also
    // queues the object for ambient lights again.
    void refresh();

    alignas(16) Matrix4 matrix;
    Vector3 box_min;
    Vector3 box_max;
    float radius = 0.0f;
    // Null once the object has gone.
    RenderableObject3D* object = nullptr;
    Group* group = nullptr;
    std::int32_t seen_version = -2;
    std::uint32_t read_version = 0;
    bool shares_group_bounds = false;
    bool per_frame_lights = false;
    // False for an object whose volume holds neither a box nor a sphere: it
    // contains every point and is never culled.
    bool bounded = true;

  private:
    void read_bounds();
    // Puts this entry in place of the source among the object's
    // subscribers, or adds it when the source is not listed.
    void take_place_of(const CullableObject& source);
    void leave_object();
};

struct Layer
{
    std::vector<CullableObject> receivers;
    std::vector<CullableObject> casters;
    std::vector<Renderable*> others;
};

// A member that is no drawable node and that the manager updates once per
// frame while it is registered through an enabled group (an effect
// surface's drawable part): a hidden group's surfaces stand still.
class FrameUpdated
{
  public:
    virtual ~FrameUpdated() = default;
    virtual void frame_update() = 0;
};

// View-pass flags.
inline constexpr std::uint32_t assign_lights_flag = 2;
inline constexpr std::uint32_t caster_pass_flag = 8;

class Group : public RenderableSubscriber
{
  public:
    Group(RenderableObject3D* owner, std::uint32_t view_mask);
    ~Group() override;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Nothing when the flag already has the value. assign_records hands the
    // group's records to the members again.
    void set_enabled(bool enabled, bool assign_records);
    // False when the renderable is already listed for its visible state.
    bool add_renderable(Renderable* renderable);
    // False when the renderable is no member.
    bool remove_renderable(Renderable* renderable, bool update_bounds = true);
    void remove_objects_of(const Group& other);
    // With an owner: the box around every renderable 3D member (all eight
    // corners of each member's box, in the owner's space). Without an owner:
    // nothing.
    void update_bounds();
    void renderable_event(RenderableObject3D& publisher, std::uint32_t event) override;
    // The record the group made for the object (the owner's for a group
    // with an owner), or null.
    LightRecord* record_of(const RenderableObject3D* object) const;

    CullingManager* manager = nullptr;
    RenderableObject3D* owner = nullptr;
    Vector3 bounds_min;
    Vector3 bounds_max;
    float bounds_radius = 0.0f;
    std::uint32_t view_mask = 1;
    std::vector<Renderable*> visible_members;
    std::vector<Renderable*> hidden_members;
    std::vector<std::unique_ptr<LightRecord>> light_records;
    bool enabled = false;

    // The member as a drawable node, or null (also for a non-member).
    RenderableObject3D* member_object(const Renderable* member) const;

  private:
    void forget_member(Renderable* member);
    std::unordered_map<const RenderableObject3D*, LightRecord*> record_by_object_;
    std::unordered_map<const Renderable*, RenderableObject3D*> object_of_member_;
    void register_member(Renderable* member, bool per_frame_lights);
    void unregister_member(Renderable* member);
    void record_step(RenderableObject3D* object, Renderable* member, bool per_frame_lights);
};

class CullingManager
{
  public:
    CullingManager() = default;
    ~CullingManager();
    CullingManager(const CullingManager&) = delete;
    CullingManager& operator=(const CullingManager&) = delete;

    // A new group linked to this manager, owned by the caller; enabled with
    // its records handed out when enabled is set.
    std::unique_ptr<Group> create_group(RenderableObject3D* owner, std::uint32_t view_mask, bool enabled);
    // Unlinks every group and drops every registration (objects are not
    // touched).
    void clear();

    void add_receiver(RenderableObject3D* object, Group* group, std::uint32_t view_mask,
                      bool shares_group_bounds, bool per_frame_lights);
    void remove_receiver(RenderableObject3D* object, std::uint32_t view_mask);
    void add_caster(RenderableObject3D* object, Group* group, std::uint32_t view_mask,
                    bool shares_group_bounds);
    void remove_caster(RenderableObject3D* object, std::uint32_t view_mask);
    void add_other(Renderable* renderable, std::uint32_t view_mask);
    void remove_other(Renderable* renderable, std::uint32_t view_mask);
    // The receiver of layer 1 for the object, or null.
    CullableObject* find_receiver(RenderableObject3D* object);

    // Rebuilds the frame light boxes (enabled lights whose colour is not
    // black) and, when the change count moved, the ambient-cube boxes; then
    // updates every registered FrameUpdated member, in registration order.
    void update_groups(std::span<Light* const> lights, std::uint32_t ambient_change_count,
                       std::span<Light* const> ambient_cube_lights);
    // The view pass drawing what passes with the device, reading the
    // device's render settings. use_cached_lod: level-of-detail sets answer
    // their last choice instead of choosing (and limiting their owner's
    // level of detail) for this camera.
    void cull_and_render(RenderDevice& device, const Camera* camera, std::uint32_t flags,
                         bool use_cached_lod = false);
    // The view pass collecting what passes, reading the global render
    // settings.
    void cull(std::vector<Renderable*>& out, const Camera* camera, std::uint32_t flags,
              bool use_cached_lod = false);
    // The layer is the one of the settings' view port (the world and scene
    // view ports: 1, any other: 2; 1 without a view port); the settings'
    // occluder set hides what it holds.
    void cull_view(const Camera* camera, std::uint32_t flags, bool use_cached_lod, RenderDevice* device,
                   std::vector<Renderable*>* out);

    // Removes the light from every record of every group and from the light
    // boxes, so that nothing reads it after it left the scene.
    void forget_light(const Light* light);

    Layer& layer(std::uint32_t view_kind) { return layers_[view_kind]; }
    const std::vector<Group*>& groups() const { return groups_; }
    const std::vector<LightBox>& frame_light_boxes() const { return frame_light_boxes_; }
    const std::vector<LightBox>& ambient_light_boxes() const { return ambient_light_boxes_; }
    // The registered FrameUpdated members, with the renderable of each.
    const std::vector<std::pair<Renderable*, FrameUpdated*>>& frame_updated() const { return frame_updated_; }

  private:
    friend class Group;
    void unlink_group(Group* group);
    void assign_frame_lights(std::vector<ObjectBox>& queue);
    void assign_ambient_lights(std::vector<ObjectBox>& queue);

    std::vector<Group*> groups_;
    std::vector<std::pair<Renderable*, FrameUpdated*>> frame_updated_;
    std::map<std::uint32_t, Layer> layers_;
    std::vector<LightBox> frame_light_boxes_;
    std::vector<LightBox> ambient_light_boxes_;
    std::uint32_t ambient_generation_ = 0;
    bool ambient_built_ = false;
    RadixSorter object_sorter_;
    RadixSorter light_sorter_;
    SortedBoxSet<ObjectBox, LightBox> ambient_set_;
};

} // namespace culling_manager
} // namespace tvx
