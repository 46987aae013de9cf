/*
 * Chooses what one view draws or collects and assigns lights to the objects that pass. Groups keep
 * members and light records, and register members, or their owner on behalf of all of them, as
 * cullable entries in the manager's layers, one layer for each view kind. update_groups rebuilds
 * the light boxes that later passes read, so it belongs before them. A pass then walks one layer,
 * tests entries against view planes and occluders, hands survivors on and queues their boxes;
 * after the walk, box pruning pairs queued boxes with lights and fills the records. Queues are
 * shared process-wide, so passes must not overlap.
 */
#include "world/scene/culling_manager.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/occluder_set.h"
#include "render/render_settings.h"
#include "render/renderable.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "world/scene/level_of_detail.h"
#include "world/scene/view_port_flags.h"
#include "world/scene/shadow_caster.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace tvx::culling_manager {

namespace {

// The view pass's scratch state, reused by every pass of the process.
struct CullingScratch
{
    // Entries past frame_used are leftovers of earlier passes, kept for their found storage; the
    // vector's size is not the number of live boxes.
    std::vector<ObjectBox> frame_queue;
    std::vector<ObjectBox> ambient_queue;
    std::size_t frame_used = 0;
    std::size_t ambient_used = 0;
    // Pairs index a queue by a and a light box list by b. Both assign steps share this buffer, so
    // each clears it before pruning.
    std::vector<BoxPair> pairs;
    bool in_pass = false;
};

CullingScratch& culling_scratch()
{
    // One instance serves the whole process and has no lock; in_pass is what catches a second pass
    // starting inside the first.
    static CullingScratch scratch;
    return scratch;
}

// Appends a box to a queue whose entries (and their found-light storage)
// are kept between passes.
ObjectBox& culling_queue_box(std::vector<ObjectBox>& queue, std::size_t& used)
{
    // The queue grows only when its last kept entry is in use. Growth may move the entries, so a
    // returned reference is good only until the next call on the same queue.
    if (used == queue.size()) {
        queue.emplace_back();
        queue.back().found.reserve(100);
    }
    ObjectBox& box = queue[used++];
    // clear() keeps the capacity, so a reused entry normally takes its lights without allocating.
    box.found.clear();
    return box;
}

// Fills the hole with the last element instead of shifting the tail, so the order of the list
// changes. It removes just the first match and returns false when there is none.
template <class T> bool culling_erase_swapped(std::vector<T>& list, const T& value)
{
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end())
        return false;
    *it = list.back();
    list.pop_back();
    return true;
}

bool culling_contains(const std::vector<Renderable*>& list, const Renderable* r)
{
    return std::find(list.begin(), list.end(), r) != list.end();
}

// A null result is how the group recognises a member that is no 3D object; such members go to the
// manager's list of others.
RenderableObject3D* culling_object_of(Renderable* r)
{
    return r != nullptr ? dynamic_cast<RenderableObject3D*>(r) : nullptr;
}

// A cast across the hierarchy, needed because member lists and drawing use Renderable pointers
// while events and cullable entries carry the 3D object.
Renderable* culling_renderable_of(RenderableObject3D* o)
{
    return dynamic_cast<Renderable*>(o);
}

// Something without a 3D object has no visibility flag to ask and counts as visible.
bool culling_member_visible(Renderable* r)
{
    RenderableObject3D* o = culling_object_of(r);
    return o == nullptr || o->is_visible();
}

// A model by its cast_shadows flag; anything else that casts shadows (a
// level-of-detail set of shadow-casting models) says so itself.
template <class T> bool culling_is_shadow_caster(T* o)
{
    // The model test comes first and is final: a model with its flag off is no caster, even if it
    // also implements ShadowCaster.
    if (auto* model = dynamic_cast<Model*>(o))
        return model->cast_shadows();
    auto* caster = dynamic_cast<ShadowCaster*>(o);
    return caster != nullptr && caster->casts_shadows();
}

LevelOfDetail* culling_lod_of(RenderableObject3D* o)
{
    return dynamic_cast<LevelOfDetail*>(o);
}

// Whether the object is lit from the frame's lights each time it is drawn:
// a model with opacity, or a level-of-detail set with such a model.
bool culling_wants_frame_lights(RenderableObject3D* o)
{
    if (auto* model = dynamic_cast<Model*>(o))
        return model->has_opacity();
    if (LevelOfDetail* lod = culling_lod_of(o)) {
        for (Model* model : lod->lod_models())
            if (model != nullptr && model->has_opacity())
                return true;
    }
    return false;
}

// The layer of a view port: its kind; 1 when nothing says which view port
// is drawn.
std::uint32_t culling_view_kind(const RenderSettings* settings)
{
    // The result is the key into layers_, where entries are registered under 1 and 2.
    if (settings == nullptr || settings->view_port == nullptr)
        return 1;
    return viewport_kind(settings->view_port->type_id());
}

LightBox culling_light_box(Light* light)
{
    // The box encloses the sphere of far_range around the light, upper corner first: at x = 10
    // with range 5 it spans 15 down to 5.
    const Vector3 p = light->world.translation();
    const Vector3 range{light->far_range, light->far_range, light->far_range};
    return LightBox{light, p + range, p - range};
}

// Up to 8 corner-transformed points of a box.
void culling_world_corners(const Matrix4& m, const Vector3& lo, const Vector3& hi, Vector3 (&out)[8])
{
    // The three low bits of i pick the high or low side of x, y and z: i = 5 (binary 101) gives
    // hi.x, lo.y, hi.z.
    for (int i = 0; i < 8; ++i) {
        const Vector3 c{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z};
        out[i] = m.transform_point(c);
    }
}

// The plane and occluder tests of one object; true when it is culled.
bool culling_rejects(const CullableObject& c, const Camera& camera, const ::OccluderSet* occluders)
{
    // Without valid bounds there is nothing to test, so the object is kept.
    if (!c.bounded)
        return false;
    const Vector3 p = c.matrix.translation();
    const float r = c.radius;
    bool box_test = false;
    for (const Plane& plane : camera.view_volume) {
        // s is the signed distance of the centre, positive on the inner side, plus the radius.
        // With r = 2, a distance of -3 gives -1 and culls; -1 gives 1, which is below r, so the
        // centre is outside but the sphere crosses and the box must decide; 5 gives 7 and the next
        // plane is tried.
        const float s = (p - plane.point).dot(plane.normal) + r;
        if (s < 0.0f)
            return true;
        if (s < r) {
            box_test = true;
            // Later planes can be skipped here because the box test below goes through the whole
            // view volume again.
            break;
        }
    }
    if (box_test) {
        Vector3 corners[8];
        culling_world_corners(c.matrix, c.box_min, c.box_max, corners);
        // Culls only when one plane has all eight corners outside or exactly on it. A box outside
        // through a combination of planes is kept, which costs a draw but hides nothing visible.
        for (const Plane& plane : camera.view_volume) {
            bool all_outside = true;
            for (const Vector3& corner : corners) {
                if ((corner - plane.point).dot(plane.normal) > 0.0f) {
                    all_outside = false;
                    break;
                }
            }
            if (all_outside)
                return true;
        }
    }
    if (occluders == nullptr)
        return false;
    // At most six volumes take part, and classify and the loop below use the same count so that
    // they judge the same set.
    const std::size_t count = std::min<std::size_t>(6, occluders->volumes.size());
    // 0 culls the object at once and 2 keeps it at once; other results go on to the box test.
    const int inside = occluders->classify(p, r, count);
    if (inside == 0)
        return true;
    if (inside == 2)
        return false;
    // Partly inside: hidden when one volume holds the whole world-space box
    // around the placed corners.
    Vector3 corners[8];
    culling_world_corners(c.matrix, c.box_min, c.box_max, corners);
    Vector3 lo = corners[0];
    Vector3 hi = corners[0];
    for (const Vector3& corner : corners) {
        lo = {std::min(lo.x, corner.x), std::min(lo.y, corner.y), std::min(lo.z, corner.z)};
        hi = {std::max(hi.x, corner.x), std::max(hi.y, corner.y), std::max(hi.z, corner.z)};
    }
    // With the identity matrix this expands lo and hi into the corners of an axis-aligned world
    // box. It encloses the placed box, so a volume that holds it holds the object's box too.
    culling_world_corners(Matrix4::identity(), lo, hi, corners);
    for (std::size_t v = 0; v < count; ++v) {
        const std::vector<OccluderPlane>& planes = occluders->volumes[v];
        // With no planes no corner could fail, and the volume would seem to hold everything.
        if (planes.empty())
            continue;
        bool holds = true;
        for (const Vector3& corner : corners) {
            for (const OccluderPlane& plane : planes) {
                // Written as a negated comparison so that a NaN counts as outside and the object
                // stays drawn. A corner exactly on the plane counts as held.
                if (!(plane.normal.dot(corner) - plane.d <= 0.0f)) {
                    holds = false;
                    break;
                }
            }
            if (!holds)
                break;
        }
        if (holds)
            return true;
    }
    return false;
}

} // namespace

// ------------------------------------------------------------ light record

LightRecord::LightRecord(RenderableObject3D* object)
{
    // The squared radius is read once here; assign_frame_lights adds it to a light's squared
    // range. A null object leaves it at its default.
    owner = object;
    if (object != nullptr) {
        const float r = object->bounding_volume().radius;
        squared_radius = r * r;
    }
}

void LightRecord::forget_light(const Light* light)
{
    // Compacts in place and keeps the order, so the strongest light stays first. Forgetting A in
    // [A, B, C] with count 3 leaves [B, C, null] and count 2.
    auto keep = [light](Light** list, std::uint32_t& count) {
        std::uint32_t out = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            if (list[i] != light)
                list[out++] = list[i];
        for (std::uint32_t i = out; i < count; ++i)
            list[i] = nullptr;
        count = out;
    };
    keep(lights, light_count);
    keep(second_lights, second_light_count);
    for (AmbientSource& source : ambient_sources) {
        if (source.light == light) {
            // The slot is emptied where it is and the others do not move up; the next ambient
            // assignment refills all three.
            source = AmbientSource{};
            --stamp; // blend the cube again without the light
        }
    }
    // Candidates hold raw light pointers too and would otherwise keep the forgotten one.
    std::erase_if(candidates, [light](const auto& c) { return c.first == light; });
}

// ------------------------------------------------------------ cullable object

CullableObject::CullableObject(RenderableObject3D* object, Group* group, bool shares_group_bounds,
                               bool per_frame_lights)
    : object(object), group(group), shares_group_bounds(shares_group_bounds),
      per_frame_lights(per_frame_lights)
{
    // The object must not be null. The subscription is what later delivers moves, bounds changes
    // and the object's end to this entry.
    object->subscribe(this);
    matrix = object->world;
    read_version = object->world_version;
    // A shared entry stands for the whole group: it combines the owner's matrix with the group's
    // box, which is kept in the owner's space.
    if (shares_group_bounds && group != nullptr) {
        box_min = group->bounds_min;
        box_max = group->bounds_max;
        radius = group->bounds_radius;
    } else {
        read_bounds();
    }
}

// Copying changes more than the copy: it takes over the source's subscription, leaving the source
// unsubscribed. That suits vectors that relocate entries by copying and then destroy the old ones.
CullableObject::CullableObject(const CullableObject& other)
    : RenderableSubscriber(other), matrix(other.matrix), box_min(other.box_min), box_max(other.box_max),
      radius(other.radius), object(other.object), group(other.group), seen_version(other.seen_version),
      read_version(other.read_version), shares_group_bounds(other.shares_group_bounds),
      per_frame_lights(other.per_frame_lights), bounded(other.bounded)
{
    take_place_of(other);
}

CullableObject& CullableObject::operator=(const CullableObject& other)
{
    // Without this check, self-assignment would drop the subscription and then search for it
    // again.
    if (&other == this)
        return *this;
    // Has to run before object is overwritten, since it unsubscribes from the object held until
    // now.
    leave_object();
    matrix = other.matrix;
    box_min = other.box_min;
    box_max = other.box_max;
    radius = other.radius;
    object = other.object;
    group = other.group;
    seen_version = other.seen_version;
    read_version = other.read_version;
    shares_group_bounds = other.shares_group_bounds;
    per_frame_lights = other.per_frame_lights;
    bounded = other.bounded;
    take_place_of(other);
    return *this;
}

CullableObject::~CullableObject()
{
    leave_object();
}

void CullableObject::take_place_of(const CullableObject& source)
{
    if (object == nullptr)
        return;
    // Reusing the source's slot keeps the length and order of the subscriber list while entries
    // are relocated. If the source has no slot, for example because an earlier copy took it, this
    // entry is appended.
    std::vector<RenderableSubscriber*>& list = object->subscribers;
    const auto found = std::find(list.begin(), list.end(), static_cast<const RenderableSubscriber*>(&source));
    if (found != list.end())
        *found = this;
    else
        list.push_back(this);
}

void CullableObject::leave_object()
{
    // object is null once renderable_gone has run, and there is then nothing to unsubscribe from.
    if (object != nullptr)
        object->unsubscribe(this);
}

void CullableObject::read_bounds()
{
    const BoundingVolume& v = object->bounding_volume();
    box_min = v.min;
    box_max = v.max;
    radius = v.radius;
    // Either a valid box or a valid sphere is enough to make the object subject to culling.
    bounded = (v.flags & (BoundingVolume::box_valid | BoundingVolume::sphere_valid)) != 0;
}

void CullableObject::renderable_event(RenderableObject3D& publisher, std::uint32_t event)
{
    // Events from anything but the object held now are ignored.
    if (&publisher != object)
        return;
    if (event == RenderableObject3D::moved_event) {
        matrix = object->world;
        // Recording the version here tells the next pass that matrix is current. seen_version is
        // left alone, so the ambient search still notices the move.
        read_version = object->world_version;
    } else if (event == RenderableObject3D::bounds_event) {
        // A shared entry gets its box from Group::update_bounds; the owner's own, possibly
        // smaller, bounds must not replace it.
        if (!shares_group_bounds)
            read_bounds();
        // Lit again where it now reaches.
        --seen_version;
    }
}

void CullableObject::renderable_gone(RenderableObject3D& publisher)
{
    // The entry stays in its list with a null object. Passes skip it, and its destructor no longer
    // touches the object.
    if (&publisher == object)
        object = nullptr;
}

void CullableObject::refresh()
{
    // Catches moves that arrived without an event by comparing versions; when they match, the
    // cached matrix and bounds are left as they are.
    if (object == nullptr || object->world_version == read_version)
        return;
    read_version = object->world_version;
    matrix = object->world;
    if (!shares_group_bounds)
        read_bounds();
}

// ------------------------------------------------------------ group

Group::Group(RenderableObject3D* owner, std::uint32_t view_mask) : owner(owner), view_mask(view_mask)
{
    // A group with an owner has one record, made here and shared by its members; without an owner,
    // record_step makes one for each model or level-of-detail set added. The records are held by
    // unique_ptr, so pointers to them survive growth of light_records.
    if (owner != nullptr) {
        light_records.push_back(std::make_unique<LightRecord>(owner));
        record_by_object_[owner] = light_records.back().get();
        update_bounds();
    }
}

RenderableObject3D* Group::member_object(const Renderable* member) const
{
    // Only the address is used, so this works for a member that is already gone. Null means either
    // an unknown member or one that is no 3D object.
    const auto found = object_of_member_.find(member);
    return found != object_of_member_.end() ? found->second : nullptr;
}

void Group::forget_member(Renderable* member)
{
    // The entry has to stay while either list still holds the member, because unregistering looks
    // its kind up here.
    if (!culling_contains(visible_members, member) && !culling_contains(hidden_members, member))
        object_of_member_.erase(member);
}

LightRecord* Group::record_of(const RenderableObject3D* object) const
{
    const auto found = record_by_object_.find(object);
    return found != record_by_object_.end() ? found->second : nullptr;
}

Group::~Group()
{
    // Without an owner the members are registered themselves; with one, the owner's entries stand
    // for them. Hidden members go through the same removal, which does nothing when no entry is
    // found.
    if (owner == nullptr) {
        for (auto* list : {&visible_members, &hidden_members}) {
            for (Renderable* member : *list) {
                if (RenderableObject3D* o = member_object(member))
                    o->unsubscribe(this);
                if (manager != nullptr)
                    unregister_member(member);
            }
        }
    } else {
        if (manager != nullptr) {
            manager->remove_receiver(owner, view_mask);
            manager->remove_caster(owner, view_mask);
        }
        for (auto* list : {&visible_members, &hidden_members})
            for (Renderable* member : *list)
                if (RenderableObject3D* o = member_object(member))
                    o->unsubscribe(this);
    }
    // Members must not be drawn with a record that goes with the group.
    auto clear_word = [this](RenderableObject3D* o) {
        if (o == nullptr)
            return;
        // The word is reset only when it points at a record of this group; a word set by another
        // group is left alone.
        for (const auto& record : light_records)
            if (o->render_word == render_word_of(record.get()))
                o->set_render_word(0);
    };
    clear_word(owner);
    for (auto* list : {&visible_members, &hidden_members})
        for (Renderable* member : *list)
            clear_word(member_object(member));
    // manager is null after CullingManager::clear, which has already dropped its pointer to this
    // group.
    if (manager != nullptr)
        manager->unlink_group(this);
}

void Group::register_member(Renderable* member, bool per_frame_lights)
{
    // Relies on object_of_member_ having been filled before the call; otherwise a 3D object would
    // be registered as an untested other. The manager must be set as well.
    RenderableObject3D* o = member_object(member);
    if (o == nullptr) {
        manager->add_other(member, view_mask);
        return;
    }
    manager->add_receiver(o, this, view_mask, false, per_frame_lights);
    // A caster gets a second, independent entry, because caster passes walk a list of their own.
    if (culling_is_shadow_caster(o))
        manager->add_caster(o, this, view_mask, false);
}

void Group::unregister_member(Renderable* member)
{
    RenderableObject3D* o = member_object(member);
    if (o == nullptr) {
        manager->remove_other(member, view_mask);
        return;
    }
    manager->remove_receiver(o, view_mask);
    // Called without asking whether the member casts shadows: the flag may have changed since
    // registration, and removing an absent entry does nothing.
    manager->remove_caster(o, view_mask);
}

void Group::record_step(RenderableObject3D* object, Renderable* member, bool per_frame_lights)
{
    if (owner == nullptr) {
        // The record is made even while the group is disabled, so that set_enabled can hand it out
        // later.
        light_records.push_back(std::make_unique<LightRecord>(object));
        // A member added twice (hidden, then visible) keeps its first record.
        record_by_object_.emplace(object, light_records.back().get());
        if (enabled) {
            if (culling_member_visible(member) && manager != nullptr) {
                manager->add_receiver(object, this, view_mask, false, per_frame_lights);
                if (culling_is_shadow_caster(object))
                    manager->add_caster(object, this, view_mask, false);
            }
            // Looked up again rather than taken from the list's end, since an earlier record for
            // the same object wins. Hidden members get their word too and are ready when shown.
            object->set_render_word(render_word_of(record_of(object)));
        }
    } else if (enabled) {
        // Members of an owned group draw with whatever word the owner holds at this moment.
        object->set_render_word(owner->render_word);
    }
}

bool Group::add_renderable(Renderable* r)
{
    if (r == nullptr)
        return false;
    const bool visible = culling_member_visible(r);
    // Both lists: a member whose flag changed unseen must not be listed
    // (and registered) twice.
    if (culling_contains(visible_members, r) || culling_contains(hidden_members, r))
        return false;
    RenderableObject3D* o = culling_object_of(r);
    // Kept so that the group never has to look into a member again to know
    // its kind (a member must still leave the group before it goes).
    object_of_member_[r] = o;
    // The subscription brings the visibility events that move the member between the two lists.
    if (o != nullptr)
        o->subscribe(this);
    if (auto* model = dynamic_cast<Model*>(o)) {
        // The group culls the model: its own view test lets it through.
        model->force_visible = true;
        record_step(model, r, model->has_opacity());
    } else if (LevelOfDetail* lod = culling_lod_of(o)) {
        // The set's models are culled and lit through the set.
        for (Model* child : lod->lod_models())
            if (child != nullptr)
                child->force_visible = true;
        record_step(o, r, culling_wants_frame_lights(o));
    } else if (o != nullptr) {
        // Other drawable nodes (shadow casters, line objects) are culled by
        // their own bounds from the moment they join an enabled group, as
        // they are after the group is enabled again.
        if (owner == nullptr && manager != nullptr && enabled && visible)
            register_member(r, false);
    } else if (manager != nullptr && enabled && visible) {
        manager->add_other(r, view_mask);
    }
    (visible ? visible_members : hidden_members).push_back(r);
    // True means the member was added; null and already listed members return false without
    // changing anything.
    return true;
}

bool Group::remove_renderable(Renderable* r, bool update)
{
    RenderableObject3D* o = member_object(r);
    if (owner == nullptr) {
        if (culling_contains(visible_members, r)) {
            if (o != nullptr)
                o->unsubscribe(this);
            // Has to precede forget_member: without the map entry, a 3D object would be taken for
            // an other and its receiver and caster entries would stay behind.
            if (enabled && manager != nullptr)
                unregister_member(r);
            culling_erase_swapped(visible_members, r);
            forget_member(r);
            return true;
        }
        if (culling_contains(hidden_members, r)) {
            if (o != nullptr)
                o->unsubscribe(this);
            // In a group without an owner, hidden members have no entries in the layers, so
            // leaving the list is enough.
            culling_erase_swapped(hidden_members, r);
            forget_member(r);
            return true;
        }
        return false;
    }
    // Removing the owner from its own group also ends the entries that stand for the whole group.
    if (enabled && manager != nullptr && o == owner) {
        manager->remove_receiver(owner, view_mask);
        manager->remove_caster(owner, view_mask);
    }
    if (culling_contains(visible_members, r)) {
        if (o != nullptr)
            o->unsubscribe(this);
        else if (enabled && manager != nullptr)
            manager->remove_other(r, view_mask);
        culling_erase_swapped(visible_members, r);
    } else if (culling_contains(hidden_members, r)) {
        if (o != nullptr)
            o->unsubscribe(this);
        culling_erase_swapped(hidden_members, r);
    } else {
        return false;
    }
    forget_member(r);
    // Passing false lets a caller removing many members recompute the bounds once at the end.
    if (update)
        update_bounds();
    return true;
}

void Group::remove_objects_of(const Group& other)
{
    bool any = false;
    // The copies keep both loops valid even when other is this same group, whose lists shrink with
    // each removal.
    const std::vector<Renderable*> visible_copy = other.visible_members;
    const std::vector<Renderable*> hidden_copy = other.hidden_members;
    for (Renderable* r : visible_copy)
        any = remove_renderable(r, false) || any;
    for (Renderable* r : hidden_copy)
        any = remove_renderable(r, false) || any;
    if (any)
        update_bounds();
}

void Group::set_enabled(bool enable, bool assign_records)
{
    // Asking for the current state does nothing, which also means that no records are handed out.
    if (enable == enabled)
        return;
    enabled = enable;
    if (owner != nullptr) {
        if (manager != nullptr) {
            if (enable) {
                // Registered with shared bounds: one test of the group's box decides for the
                // visible members together.
                manager->add_receiver(owner, this, view_mask, true, false);
                manager->add_caster(owner, this, view_mask, true);
            } else {
                manager->remove_receiver(owner, view_mask);
                manager->remove_caster(owner, view_mask);
            }
        }
        if (assign_records) {
            // An owned group has just the record from its constructor, so back() is that record.
            // The owner is set first because the members copy its word.
            owner->set_render_word(render_word_of(light_records.back().get()));
            for (auto* list : {&visible_members, &hidden_members})
                for (Renderable* member : *list)
                    if (RenderableObject3D* o = member_object(member))
                        o->set_render_word(owner->render_word);
        }
        return;
    }
    // Records were made for the models in the order they were added: pair
    // each model with its own record by the record's object.
    auto hand_out = [this](RenderableObject3D* o) {
        // Objects without a record, such as line objects, keep the word they have.
        if (LightRecord* record = record_of(o))
            o->set_render_word(render_word_of(record));
    };
    for (Renderable* member : visible_members) {
        RenderableObject3D* o = member_object(member);
        if (assign_records && o != nullptr)
            hand_out(o);
        if (manager != nullptr) {
            // Registered again, members take their lights as they move:
            // not from the frame's lights each time they are drawn.
            if (enable) {
                register_member(member, false);
            } else {
                unregister_member(member);
            }
        }
    }
    // Hidden members get their records but no registration; that follows when they become visible.
    if (assign_records)
        for (Renderable* member : hidden_members)
            if (RenderableObject3D* o = member_object(member))
                hand_out(o);
}

void Group::update_bounds()
{
    if (owner == nullptr)
        return;
    // The owner's world matrix inverted as a rigid transform.
    const Matrix4& w = owner->world;
    Matrix4 inverse;
    // Transposing the rotation inverts it only while the owner's matrix has no scale.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse.m[4 * r + c] = w.m[4 * c + r];
    const Vector3 t = w.translation();
    // Moves the owner's position to the origin: an unrotated owner at x = 10 gives -10 here, so a
    // member at x = 12 lands at 2 in the owner's space.
    inverse.m[12] = -t.dot(w.row(0));
    inverse.m[13] = -t.dot(w.row(1));
    inverse.m[14] = -t.dot(w.row(2));
    for (int r = 0; r < 4; ++r)
        inverse.m[4 * r + 3] = w.m[4 * r + 3];

    // lo above hi marks an empty box, so the first point replaces both corners instead of being
    // merged with them. With no 3D members these values stay, and the radius becomes the square
    // root of 3.
    Vector3 lo{1.0f, 1.0f, 1.0f};
    Vector3 hi{-1.0f, -1.0f, -1.0f};
    auto add_point = [&lo, &hi](const Vector3& p) {
        if (lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        } else {
            lo = hi = p;
        }
    };
    // Hidden members count as well, so showing or hiding one needs no new bounds.
    for (auto* list : {&visible_members, &hidden_members}) {
        for (Renderable* member : *list) {
            RenderableObject3D* o = member_object(member);
            if (o == nullptr)
                continue;
            // Applied left to right: from the member's space to the world, then into the owner's.
            const Matrix4 c = o->world * inverse;
            const BoundingVolume& v = o->bounding_volume();
            // Every corner: a rotated member's box is not spanned by two.
            Vector3 corners[8];
            culling_world_corners(c, v.min, v.max, corners);
            for (const Vector3& corner : corners)
                add_point(corner);
        }
    }
    bounds_min = lo;
    bounds_max = hi;
    // Measured from the owner's origin, because culling places the sphere at the translation of
    // the owner's matrix.
    bounds_radius = std::sqrt(std::max(lo.length_squared(), hi.length_squared()));
    if (enabled && manager != nullptr) {
        // The entry copied the old bounds when it was registered, so the new ones are written into
        // it. Stepping seen_version back makes the next pass search its ambient lights again.
        if (CullableObject* c = manager->find_receiver(owner)) {
            c->box_min = bounds_min;
            c->box_max = bounds_max;
            c->radius = bounds_radius;
            --c->seen_version;
        }
    }
}

void Group::renderable_event(RenderableObject3D& publisher, std::uint32_t event)
{
    if (event != RenderableObject3D::visibility_event)
        return;
    Renderable* r = culling_renderable_of(&publisher);
    if (r == nullptr)
        return;
    bool became_visible = false;
    // The current flag is compared with the list that holds the member, so a repeated event
    // changes nothing.
    if (!publisher.is_visible() && culling_contains(visible_members, r)) {
        hidden_members.push_back(r);
        culling_erase_swapped(visible_members, r);
    } else if (publisher.is_visible() && culling_contains(hidden_members, r)) {
        visible_members.push_back(r);
        culling_erase_swapped(hidden_members, r);
        became_visible = true;
    } else {
        return;
    }
    // Shown again, a member takes its lights as it moves, as after its
    // group is enabled again.
    if (manager != nullptr && enabled && owner == nullptr) {
        if (became_visible)
            register_member(r, false);
        else
            unregister_member(r);
    }
}

// ------------------------------------------------------------ manager

CullingManager::~CullingManager()
{
    clear();
}

std::unique_ptr<Group> CullingManager::create_group(RenderableObject3D* owner, std::uint32_t view_mask,
                                                    bool enabled)
{
    auto group = std::make_unique<Group>(owner, view_mask);
    // Set before enabling, because set_enabled skips registration while manager is null.
    group->manager = this;
    if (enabled)
        group->set_enabled(true, true);
    if (std::find(groups_.begin(), groups_.end(), group.get()) == groups_.end())
        groups_.push_back(group.get());
    // The caller owns the group; the manager keeps a plain pointer that the group's destructor
    // removes.
    return group;
}

void CullingManager::unlink_group(Group* group)
{
    groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

void CullingManager::clear()
{
    for (Group* group : groups_)
        group->manager = nullptr;
    layers_.clear();
    groups_.clear();
    // The surfaces may go before the groups are filled again.
    frame_updated_.clear();
}

void CullingManager::add_receiver(RenderableObject3D* object, Group* group, std::uint32_t mask, bool shares,
                                  bool per_frame_lights)
{
    // A mask of 3 makes one entry in each layer, each with its own versions; other bits are
    // ignored. Adding may relocate the entries, so pointers from find_receiver do not survive it.
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            layers_[bit].receivers.emplace_back(object, group, shares, per_frame_lights);
}

void CullingManager::add_caster(RenderableObject3D* object, Group* group, std::uint32_t mask, bool shares)
{
    // Casters are registered without per-frame lights, so a caster pass can queue them for ambient
    // lights only.
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            layers_[bit].casters.emplace_back(object, group, shares, false);
}

namespace {

void culling_remove_first(std::vector<CullableObject>& list, const RenderableObject3D* object)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].object == object) {
            // Fills the hole from the end, so the order changes. The assignment moves the last
            // entry's subscription into the slot, and pop_back then destroys an entry that no
            // longer has one.
            if (i + 1 != list.size())
                list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

} // namespace

void CullingManager::remove_receiver(RenderableObject3D* object, std::uint32_t mask)
{
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            culling_remove_first(layers_[bit].receivers, object);
}

void CullingManager::remove_caster(RenderableObject3D* object, std::uint32_t mask)
{
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            culling_remove_first(layers_[bit].casters, object);
}

void CullingManager::add_other(Renderable* renderable, std::uint32_t mask)
{
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            layers_[bit].others.push_back(renderable);
    // Added once per call and not per layer, so a renderable in both layers is still updated once
    // per frame.
    if (auto* updated = dynamic_cast<FrameUpdated*>(renderable))
        frame_updated_.push_back({renderable, updated});
}

void CullingManager::remove_other(Renderable* renderable, std::uint32_t mask)
{
    for (std::uint32_t bit : {1u, 2u})
        if ((mask & bit) != 0)
            culling_erase_swapped(layers_[bit].others, renderable);
    // Found by address: a member may be gone already when its group goes.
    for (std::size_t i = 0; i < frame_updated_.size(); ++i) {
        if (frame_updated_[i].first == renderable) {
            frame_updated_[i] = frame_updated_.back();
            frame_updated_.pop_back();
            break;
        }
    }
}

CullableObject* CullingManager::find_receiver(RenderableObject3D* object)
{
    for (CullableObject& c : layers_[1].receivers)
        if (c.object == object)
            return &c;
    return nullptr;
}

void CullingManager::update_groups(std::span<Light* const> lights, std::uint32_t ambient_change_count,
                                   std::span<Light* const> ambient_cube_lights)
{
    // Built anew on each call, so the boxes follow lights that moved or changed since the last
    // one.
    frame_light_boxes_.clear();
    frame_light_boxes_.reserve(lights.size());
    for (Light* light : lights) {
        if (light == nullptr || !light->enabled)
            continue;
        const Color4& c = light->final_color;
        // Written so that a NaN component counts as a colour.
        if (c.r == 0.0f && c.g == 0.0f && c.b == 0.0f)
            continue;
        frame_light_boxes_.push_back(culling_light_box(light));
    }
    // The count stands in for comparing the lights: a moved or switched ambient light is picked up
    // when the count differs from the last build. ambient_built_ covers the first call, whose
    // count may equal the initial value.
    if (!ambient_built_ || ambient_change_count != ambient_generation_) {
        ambient_light_boxes_.clear();
        for (Light* light : ambient_cube_lights)
            if (light != nullptr && light->enabled)
                ambient_light_boxes_.push_back(culling_light_box(light));
        ambient_generation_ = ambient_change_count;
        ambient_built_ = true;
        // Pairs index into ambient_light_boxes_, so the set is given the list again whenever it
        // changes.
        ambient_set_.set_lights(std::span<const LightBox>(ambient_light_boxes_));
    }
    // An update may register or unregister members: the list is read anew
    // at each step.
    for (std::size_t i = 0; i < frame_updated_.size(); ++i)
        frame_updated_[i].second->frame_update();
}

void CullingManager::forget_light(const Light* light)
{
    // Records, frame boxes and ambient boxes hold plain light pointers, so this belongs before the
    // light is destroyed.
    for (Group* group : groups_)
        for (const auto& record : group->light_records)
            record->forget_light(light);
    std::erase_if(frame_light_boxes_, [light](const LightBox& b) { return b.light == light; });
    const std::size_t before = ambient_light_boxes_.size();
    std::erase_if(ambient_light_boxes_, [light](const LightBox& b) { return b.light == light; });
    // The erase shifted the indices, so the set must be rebuilt. Frame boxes need no such step
    // because they are passed in afresh at each pruning.
    if (ambient_light_boxes_.size() != before)
        ambient_set_.set_lights(std::span<const LightBox>(ambient_light_boxes_));
}

void CullingManager::cull_and_render(RenderDevice& device, const Camera* camera, std::uint32_t flags,
                                     bool use_cached_lod)
{
    // A device makes this a drawing pass: survivors are rendered during the walk and nothing is
    // collected.
    cull_view(camera, flags, use_cached_lod, &device, nullptr);
}

void CullingManager::cull(std::vector<Renderable*>& out, const Camera* camera, std::uint32_t flags,
                          bool use_cached_lod)
{
    // Survivors are appended; out is not cleared first.
    cull_view(camera, flags, use_cached_lod, nullptr, &out);
}

void CullingManager::cull_view(const Camera* camera, std::uint32_t flags, bool use_cached_lod,
                               RenderDevice* device, std::vector<Renderable*>* out)
{
    if (camera == nullptr)
        return;
    CullingScratch& scratch = culling_scratch();
    assert(!scratch.in_pass && "view passes must not overlap");
    scratch.in_pass = true;
    // Resets the flag on every way out, exceptions included.
    struct PassEnd
    {
        CullingScratch& s;
        ~PassEnd() { s.in_pass = false; }
    } pass_end{scratch};

    // A drawing pass reads the record of its device, a collecting one the
    // global record.
    const RenderSettings* settings = device != nullptr ? device->render_settings() : RenderSettings::global();
    const ::OccluderSet* occluders = settings != nullptr ? settings->occluder_set : nullptr;
    Layer& l = layers_[culling_view_kind(settings)];
    const bool lights = (flags & assign_lights_flag) != 0;
    const bool casters = (flags & caster_pass_flag) != 0;
    const bool ambient_present = !ambient_light_boxes_.empty();
    scratch.frame_used = 0;
    scratch.ambient_used = 0;

    // What a level-of-detail set draws now; the set itself for any other
    // object; null when the set draws nothing or its child is hidden.
    auto drawn_of = [settings, use_cached_lod](Renderable* r) -> Renderable* {
        LevelOfDetail* lod = dynamic_cast<LevelOfDetail*>(r);
        if (lod == nullptr)
            return r;
        Renderable* child = lod->select_lod(use_cached_lod, settings);
        // The chosen child's own visibility counts here, not just that of the set.
        return child != nullptr && culling_member_visible(child) ? child : nullptr;
    };
    auto hand_on = [device, out, casters](Renderable* r, bool from_group) {
        if (r == nullptr)
            return;
        if (device != nullptr) {
            r->render(*device);
            return;
        }
        // Members of a shared group were not tested one by one, so those without shadows are
        // dropped here. Single entries were tested when they joined the caster list.
        if (casters && from_group && !culling_is_shadow_caster(r))
            return;
        out->push_back(r);
    };
    auto queue_for_lights = [&](CullableObject& c, RenderableObject3D* o, LightRecord* record) {
        if (record == nullptr)
            return;
        const Vector3 p = c.matrix.translation();
        const Vector3 reach{c.radius, c.radius, c.radius};
        // A box that cannot be placed pairs with nothing.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(c.radius))
            return;
        auto fill = [&](ObjectBox& box) {
            box.max = p + reach;
            box.min = p - reach;
            box.position = p;
            box.record = record;
        };
        const auto version = static_cast<std::int32_t>(o->world_version);
        // One search per move: later passes skip the object until its version changes. While there
        // are no ambient boxes seen_version is left alone, so a pending search still happens once
        // some exist.
        if (ambient_present && c.seen_version != version) {
            c.seen_version = version;
            fill(culling_queue_box(scratch.ambient_queue, scratch.ambient_used));
        }
        // Unlike the ambient search, this one is repeated in each light-assigning pass, moved or
        // not.
        if (c.per_frame_lights)
            fill(culling_queue_box(scratch.frame_queue, scratch.frame_used));
    };

    std::vector<CullableObject>& walked = casters ? l.casters : l.receivers;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        CullableObject& c = walked[i];
        if (c.object == nullptr)
            continue;
        // For a level-of-detail set, seen_version follows the drawn child, so the extra step back
        // is what makes a move of the set itself count.
        if (c.object->world_version != c.read_version) {
            c.refresh();
            --c.seen_version;
        }
        if (culling_rejects(c, *camera, occluders))
            continue;
        // Only a record of the group that the object still holds is lit.
        LightRecord* record = c.group != nullptr ? c.group->record_of(c.object) : nullptr;
        if (record != nullptr && c.object->render_word != render_word_of(record))
            record = nullptr;
        if (c.shares_group_bounds && c.group != nullptr) {
            // The group's box is queued once, and its lights go to the owner's record that the
            // members share.
            if (lights)
                queue_for_lights(c, c.object, record);
            for (Renderable* member : c.group->visible_members)
                hand_on(drawn_of(member), true);
            continue;
        }
        Renderable* r = drawn_of(culling_renderable_of(c.object));
        if (r == nullptr)
            continue;
        if (lights) {
            // A set's child holds the set's record; the child's moves count.
            RenderableObject3D* o = culling_object_of(r);
            // The box is the entry's own, while the version comes from what is drawn.
            queue_for_lights(c, o != nullptr ? o : c.object, record);
        }
        hand_on(r, false);
    }
    // Others have no bounds to test and are handed on whenever this layer is drawn, except in
    // caster passes.
    if (!casters)
        for (Renderable* other : l.others)
            hand_on(other, false);

    // Pruning needs the whole queue, so lights are assigned after the walk.
    if (scratch.frame_used != 0)
        assign_frame_lights(scratch.frame_queue);
    if (ambient_present && scratch.ambient_used != 0)
        assign_ambient_lights(scratch.ambient_queue);
}

void CullingManager::assign_frame_lights(std::vector<ObjectBox>& queue)
{
    CullingScratch& scratch = culling_scratch();
    // Covers the live entries only; those behind are leftovers from larger passes.
    const std::span<ObjectBox> used(queue.data(), scratch.frame_used);
    // Without lights the records still have to be emptied, or they would keep those of an earlier
    // pass.
    if (frame_light_boxes_.empty()) {
        for (ObjectBox& box : used) {
            box.record->candidates.clear();
            box.record->light_count = 0;
            box.record->second_light_count = 0;
        }
        return;
    }
    scratch.pairs.clear();
    bipartite_box_pruning(object_sorter_, light_sorter_, std::span<const ObjectBox>(used),
                          std::span<const LightBox>(frame_light_boxes_), scratch.pairs);
    // Pair (2, 0) adds the light of box 0 to the found list of object box 2.
    for (const BoxPair& pair : scratch.pairs)
        used[pair.a].found.push_back(frame_light_boxes_[pair.b].light);
    for (ObjectBox& box : used) {
        LightRecord& record = *box.record;
        record.candidates.clear();
        record.light_count = 0;
        record.second_light_count = 0;
        const Vector3 q = box.position;
        for (Light* light : box.found) {
            if (light->type != Light::clipped_omni)
                continue;
            const Vector3 lp = light->world.translation();
            // Drops the light when the object's centre lies behind it along its third axis; a
            // centre exactly level with it is kept.
            if ((q - lp).dot(light->world.row(2)) < 0.0f)
                continue;
            // Squared distance less squared range and squared radius, so negative means in reach.
            // With range 10, radius 2 and distance 8, v = 64 - 104 = -40; a colour of 0.5 in each
            // channel and alpha 1 then scores 40 * 1.5 = 60. Nearer and brighter lights score
            // higher.
            const float v = (lp - q).length_squared() - (light->far_range_sq + record.squared_radius);
            if (v < 0.0f) {
                const Color4& c = light->final_color;
                record.candidates.emplace_back(light, -v * ((c.r + c.g + c.b) * c.a));
            }
        }
        // Strongest first, so the limits below drop the weakest. Equal scores keep the order in
        // which they were found.
        std::stable_sort(record.candidates.begin(), record.candidates.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [light, score] : record.candidates) {
            // Lights with a projection texture fill a list of two of their own, the others a list
            // of eight. The loop goes on when one is full because the other may still have room.
            if (light->projection_texture != nullptr) {
                if (record.second_light_count < 2)
                    record.second_lights[record.second_light_count++] = light;
            } else if (record.light_count < 8) {
                record.lights[record.light_count++] = light;
            }
        }
    }
}

void CullingManager::assign_ambient_lights(std::vector<ObjectBox>& queue)
{
    CullingScratch& scratch = culling_scratch();
    const std::span<ObjectBox> used(queue.data(), scratch.ambient_used);
    // The lights are already in the set from update_groups or forget_light; the objects must be
    // supplied before each pruning.
    ambient_set_.set_objects(std::span<const ObjectBox>(used));
    scratch.pairs.clear();
    sorted_box_pruning(ambient_set_, scratch.pairs);
    for (const BoxPair& pair : scratch.pairs)
        used[pair.a].found.push_back(ambient_light_boxes_[pair.b].light);
    for (ObjectBox& box : used) {
        LightRecord& record = *box.record;
        // The old sources go even when no light is found now. Scores are zero or less, so a light
        // can enter an empty slot only if that slot's default value lies below its score.
        for (LightSelection::AmbientSource& source : record.ambient_sources)
            source = LightSelection::AmbientSource{};
        // Marks the record's cube for blending again, as forget_light does.
        --record.stamp;
        for (Light* light : box.found) {
            if (light->type != Light::ambient_cube)
                continue;
            // The negated squared distance makes a larger score mean a nearer light.
            const float score = -(light->world.translation() - box.position).length_squared();
            // Kept sorted, nearest first: a nearer light pushes the others
            // down instead of overwriting one of them.
            for (int k = 0; k < 3; ++k) {
                // With slots at -4, -9 and -25, a score of -6 wins at k = 1: -9 moves to the last
                // slot, -25 drops out and -6 takes the middle. At equal distance the light found
                // first keeps its place.
                if (score > record.ambient_sources[k].value) {
                    // Runs from the last slot down so that no source is overwritten before it has
                    // been moved.
                    for (int j = 2; j > k; --j)
                        record.ambient_sources[j] = record.ambient_sources[j - 1];
                    record.ambient_sources[k] = LightSelection::AmbientSource{light, score};
                    break;
                }
            }
        }
    }
}

} // namespace tvx::culling_manager
