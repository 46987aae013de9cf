/*
 * Keeps a tree of scene nodes and derives each node's world matrix from its local matrix and its
 * parent's world matrix. Parent pointers and child lists are changed together by link, unlink,
 * loading and cloning, and a parent that would close a loop is refused. Changes to a local matrix
 * mark the node dirty; update applies animation and recomputes the world matrix when the node is
 * dirty or its parent's version has moved, so parents must be updated before children. Renderable
 * nodes tell their subscribers about new world versions, visibility changes and their own
 * destruction.
 */
#include "scene/object3d.h"

#include "scene/clone_manager.h"
#include "scene/debug_lines.h"
#include "scene/object_database.h"
#include "utility/archive.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace tvx {

namespace {

// Whether walking up the parents from `start` meets `target`. A loop of
// parents that does not pass `target` ends the walk (Brent's cycle test), so
// the walk always ends.
bool parents_reach(const Object3D* start, const Object3D* target)
{
    // slow waits while fast walks on, and jumps to fast after 1, 2, 4 and so on steps. With
    // parents A to B to A and another target, slow moves to B after one step, and fast meets it
    // there two steps later. The start node itself counts as reached, and a null start gives
    // false.
    const Object3D* slow = start;
    const Object3D* fast = start;
    std::size_t power = 1;
    std::size_t steps = 0;
    while (fast) {
        if (fast == target)
            return true;
        fast = fast->parent;
        if (fast == slow)
            return false;
        if (++steps == power) {
            slow = fast;
            power *= 2;
            steps = 0;
        }
    }
    return false;
}

} // namespace

// Fills a node's parent slot and at once appends the node to the parent's
// children, so that a parent pointer never exists without the matching
// entry (a node destroyed before after_load then still unlinks cleanly). A
// parent that would close a loop is left out and reported by after_load.
class Object3D::ParentPatcher : public ReferencePatcher
{
  public:
    explicit ParentPatcher(Object3D* node) : node_(node) {}
    bool patch(PersistentObject* object) override
    {
        auto* parent = dynamic_cast<Object3D*>(object);
        node_->parent = nullptr;
        if (!parent)
            return false;
        // The node's own parent was cleared above, so the walk cannot pass through an old link. A
        // node naming itself as parent is also caught, since the walk tests its start first.
        if (parents_reach(parent, node_)) {
            node_->parent_loop_ = true;
            return false;
        }
        node_->parent = parent;
        parent->children.push_back(node_);
        return true;
    }

  private:
    Object3D* node_;
};

// BoundingVolume

bool BoundingVolume::inside_box(const Vector3& p) const
{
    // Without a valid box nothing can be excluded, so every point counts as inside. Points exactly
    // on a face are inside too.
    if ((flags & box_valid) == 0)
        return true;
    return !(p.x < min.x || p.y < min.y || p.z < min.z || p.x > max.x || p.y > max.y || p.z > max.z);
}

bool BoundingVolume::inside_sphere(const Vector3& p) const
{
    if ((flags & sphere_valid) == 0)
        return true;
    // Comparing squares avoids a square root: radius 2 and point (1, 1, 1) compare 4 with 3, which
    // is inside. The length is taken from the origin of p's space.
    return !(radius * radius < p.length_squared());
}

// Transforms the eight corners once, then draws each edge from its end with the lower bit pattern.
// Each axis has four such corners, which makes 12 lines with none drawn twice. Corner 5, for
// example, has max x, min y and max z.
void BoundingVolume::draw_edges(const Matrix4& matrix, DebugLines& lines, std::uint32_t colour) const
{
    // Corner i takes max on the axes whose bit is set in i (x 1, y 2, z 4).
    Vector3 corners[8];
    for (int i = 0; i < 8; ++i)
        corners[i] = matrix.transform_point(
            {(i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z});
    // Each edge joins two corners that differ in one axis.
    for (int i = 0; i < 8; ++i)
        for (int axis = 1; axis < 8; axis <<= 1)
            if ((i & axis) == 0)
                lines.add_line(corners[i], corners[i | axis], colour);
}

// Object3D

Object3D::Object3D(const Object3D& other) : Animatable(other), ScriptBound(other)
{
    *this = other;
    // The clone protocol maps these to the children's clones.
    children = other.children;
}

// Copies the node's own state but neither the parent nor the children of the other node. unlink
// has to run first because it marks the node dirty, and that mark must then give way to the copied
// one.
Object3D& Object3D::operator=(const Object3D& other)
{
    if (this == &other)
        return *this;
    unlink();
    name = other.name;
    state = other.state;
    local = other.local;
    world = other.world;
    animated_rotation = other.animated_rotation;
    dirty = other.dirty;
    world_version = other.world_version;
    parent_version = other.parent_version;
    return *this;
}

// Children are not deleted, they only lose their parent pointer. The comparison with this protects
// a child that has meanwhile been given another parent.
Object3D::~Object3D()
{
    unlink();
    note_unlisted_parent(nullptr);
    for (Object3D* child : children)
        if (child && child->parent == this)
            child->parent = nullptr;
    for (Object3D* child : unlisted_children_) {
        child->unlisted_parent_ = nullptr;
        if (child->parent == this)
            child->parent = nullptr;
    }
}

// Keeps unlisted_parent_ and the parent's unlisted_children_ in step, so that whichever of the two
// nodes dies first can clear the other's pointer. Null just ends the relation.
void Object3D::note_unlisted_parent(Object3D* new_parent)
{
    if (unlisted_parent_ == new_parent)
        return;
    if (unlisted_parent_) {
        auto& list = unlisted_parent_->unlisted_children_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    unlisted_parent_ = new_parent;
    if (new_parent)
        new_parent->unlisted_children_.push_back(this);
}

void Object3D::collect_clone_dependencies(DependentSet& set)
{
    Animatable::collect_clone_dependencies(set);
    for (Object3D* child : children)
        set.add(child);
}

// Replaces each copied child pointer by what the mapping gives for it. Assignment does not copy
// parents, so the cloned children get theirs here.
void Object3D::patch_clone_references(const CloneMapping& mapping)
{
    Animatable::patch_clone_references(mapping);
    for (Object3D*& child : children) {
        mapping.patch(child);
        if (child)
            child->parent = this;
    }
}

void Object3D::load(Archive& archive, ReferenceMap& references)
{
    Animatable::load(archive, references);
    Matrix4 pivot;
    for (float& v : pivot.m)
        v = archive.read_f32();
    // Nodes keep no pivot, so a record with any other matrix is refused rather than loaded with a
    // wrong transform.
    if (!(pivot == Matrix4::identity()))
        throw std::runtime_error("Non-identity pivot in object " + name.str());
    for (float& v : local.m)
        v = archive.read_f32();
    Vector3 position;
    position.x = archive.read_f32();
    position.y = archive.read_f32();
    position.z = archive.read_f32();
    // The separately stored position overrides the translation row of the matrix just read.
    local.set_translation(position);
    std::string dropped;
    archive.read_string(dropped);
    parent = nullptr;
    parent_loop_ = false;
    // Id 0 means no parent. Any other id is handed to a ParentPatcher, which sets the pointer and
    // the child entry together.
    const std::uint32_t parent_id = archive.read_u32();
    if (parent_id != 0)
        references.request_ref(parent_id, std::make_unique<ParentPatcher>(this));
}

// Writes the fields in the order load reads them: an identity pivot, the local matrix, the
// position again, a zero byte in place of the string that load discards, and the parent's id.
void Object3D::save(Archive& archive, ReferenceMap& references) const
{
    Animatable::save(archive, references);
    for (float v : Matrix4::identity().m)
        archive.write_f32(v);
    for (float v : local.m)
        archive.write_f32(v);
    const Vector3 position = local.translation();
    archive.write_f32(position.x);
    archive.write_f32(position.y);
    archive.write_f32(position.z);
    archive.write_u8(0);
    archive.write_u32(references.lookup(parent));
}

void Object3D::refuse_parent_loop()
{
    if (parent_loop_) {
        // Cleared before the throw, so one loop is reported once.
        parent_loop_ = false;
        // A content error, so that the object database names the stream.
        throw InvalidContentError("[Object3D] the parents of object " + name.str() + " form a loop");
    }
}

void Object3D::after_load()
{
    refuse_parent_loop();
    if (parent) {
        if (std::find(parent->children.begin(), parent->children.end(), this) == parent->children.end())
            parent->children.push_back(this);
    }
    // The parent's world matrix may still change after this. The version recorded here lets a
    // later update notice that.
    update_world_transform();
}

void Object3D::update()
{
    if (state.animated(position_channel)) {
        Vector3 p = local.translation();
        const Vector3 old = p;
        state.evaluate_position(position_channel, p);
        // The comparison is with the last applied position, so slow motion adds up instead of
        // being lost: from x = 0, channel values 0.004 and 0.008 are skipped and 0.012 is applied.
        if (std::fabs(p.x - old.x) > 0.01f || std::fabs(p.y - old.y) > 0.01f ||
            std::fabs(p.z - old.z) > 0.01f) {
            local.set_translation(p);
            dirty = true;
        }
    }
    if (state.animated(rotation_channel)) {
        GQuat q = animated_rotation;
        state.evaluate_rotation(rotation_channel, q);
        if (GQuat::differs(q, animated_rotation, 1e-5f)) {
            animated_rotation = q;
            // Rows 0 to 2 become the rotation; the translation row stays
            // exactly as it was.
            float translation_row[4];
            for (int c = 0; c < 4; ++c)
                translation_row[c] = local(3, c);
            q.to_matrix(local);
            for (int c = 0; c < 4; ++c)
                local(3, c) = translation_row[c];
            // This also covers a position set above and a moved parent, because the whole world
            // matrix is rebuilt and dirty is cleared; nothing is left for the check at the end.
            update_world_transform();
            return;
        }
    }
    if (dirty || (parent && parent->world_version != parent_version))
        update_world_transform();
}

// Multiplies local by the parent's world matrix with translation in row 3, and forces the last
// column to 0, 0, 0, 1. A local translation of (1, 0, 0) under an unrotated parent at (10, 0, 0)
// gives (11, 0, 0). The version rises on every call, even if the matrix comes out equal, and so
// makes the children recompute.
void Object3D::update_world_transform()
{
    if (parent) {
        const Matrix4& p = parent->world;
        const Vector3 r0 = p.row(0), r1 = p.row(1), r2 = p.row(2), r3 = p.row(3);
        for (int i = 0; i < 3; ++i) {
            world.set_row(i, local(i, 0) * r0 + local(i, 1) * r1 + local(i, 2) * r2);
            world(i, 3) = 0.0f;
        }
        world.set_row(3, local(3, 0) * r0 + local(3, 1) * r1 + local(3, 2) * r2 + r3);
        world(3, 3) = 1.0f;
        parent_version = parent->world_version;
    } else {
        world = local;
    }
    ++world_version;
    dirty = false;
}

void Object3D::collect_references(std::vector<Object3D*>& out)
{
    Animatable::collect_references(out);
    if (parent)
        out.push_back(parent);
}

const BoundingVolume& Object3D::bounding_volume() const
{
    static const BoundingVolume none;
    return none;
}

// A node counts as its own ancestor here; null gives false.
bool Object3D::is_ancestor_of(const Object3D* node) const
{
    return parents_reach(node, this);
}

void Object3D::link(Object3D* new_parent)
{
    // Checked before unlink, so a refused link leaves the node where it was. Null or the node
    // itself as new parent just detaches it.
    if (new_parent && new_parent != this && is_ancestor_of(new_parent))
        throw ErrorWithCStack("[Object3D::link] cannot link object " + name.str() +
                              " below its own descendant " + new_parent->name.str());
    unlink();
    if (new_parent && new_parent != this) {
        new_parent->children.push_back(this);
        parent = new_parent;
    }
    dirty = true;
}

void Object3D::unlink()
{
    if (!parent)
        return;
    auto& list = parent->children;
    const auto it = std::find(list.begin(), list.end(), this);
    // The pointer is cleared only together with its entry; a node that its parent does not list
    // keeps its parent.
    if (it != list.end()) {
        list.erase(it);
        parent = nullptr;
    }
    dirty = true;
}

void Object3D::update_tree()
{
    // The node goes first because its children compare their recorded version with its new one.
    update();
    // Index loop: an update may not change the list, but a stale iterator
    // must never be followed.
    for (std::size_t i = 0; i < children.size(); ++i)
        if (children[i])
            children[i]->update_tree();
}

// Assignment detaches the node, so its parent is remembered and linked again. The node thereby
// moves to the end of the parent's child list and becomes dirty, which replaces the copied world
// matrix at the next update.
void Object3D::assign_keeping_parent(const Object3D& other)
{
    Object3D* place = parent;
    *this = other;
    if (place)
        link(place);
}

// Moves rather than copies the tree links: this node takes over the other's parent and children
// and keeps its own children, while the other ends up without children.
void Object3D::copy_from(Object3D& other)
{
    if (&other == this)
        return;
    name = other.name;
    state = other.state;
    local = other.local;
    world = other.world;
    dirty = other.dirty;
    world_version = other.world_version;
    parent_version = other.parent_version;
    Object3D* place = other.parent;
    other.unlink();
    // If the other's parent is this node or lies below it, linking there would close a loop, so
    // this node becomes detached instead.
    if (place && !is_ancestor_of(place))
        link(place);
    else
        unlink();
    for (Object3D* child : other.children) {
        if (!child || child == this)
            continue;
        child->parent = this;
        children.push_back(child);
    }
    other.children.clear();
}

void Object3D::look_at(const Vector3& target, const Vector3& up)
{
    // The z axis points from the target back to the node, so the node looks along its negative z.
    // The target must be in the parent's space, like the local translation.
    Vector3 z = local.translation() - target;
    Vector3 x = up.cross(z);
    x = normalised(x);
    z = normalised(z);
    // A unit vector has squared length 1, so a smaller result means up and z gave no direction, as
    // when looking straight along up. The axis where up is smallest then serves as x: up (0, 0, 1)
    // picks (0, 1, 0).
    if (x.length_squared() < 0.5f) {
        if (std::fabs(up.y) <= std::fabs(up.x))
            x = std::fabs(up.y) <= std::fabs(up.z) ? Vector3{0.0f, 1.0f, 0.0f} : Vector3{0.0f, 0.0f, 1.0f};
        else
            x = std::fabs(up.x) <= std::fabs(up.z) ? Vector3{1.0f, 0.0f, 0.0f} : Vector3{0.0f, 0.0f, 1.0f};
    }
    const Vector3 y = z.cross(x);
    local.set_row(0, x);
    local.set_row(1, y);
    local.set_row(2, z);
    dirty = true;
}

// This walk has no loop test of its own and ends only because link and ParentPatcher refuse loops.
Object3D* Object3D::root()
{
    Object3D* node = this;
    while (node->parent)
        node = node->parent;
    return node;
}

// RenderableObject3D

void RenderableObject3D::update()
{
    Object3D::update();
    // Several recomputations between two updates give one event, and a change made outside update
    // is published by the next one.
    if (world_version != published_version) {
        publish(moved_event);
        published_version = world_version;
    }
}

void RenderableObject3D::set_visible(bool value)
{
    if (value == visible)
        return;
    // Stored before publishing, so subscribers that ask see the new state.
    visible = value;
    publish(visibility_event);
}

void RenderableObject3D::subscribe(RenderableSubscriber* subscriber)
{
    // Duplicates are kept: a subscriber added twice hears each event twice and must unsubscribe
    // twice.
    if (subscriber)
        subscribers.push_back(subscriber);
}

void RenderableObject3D::unsubscribe(RenderableSubscriber* subscriber)
{
    const auto it = std::find(subscribers.begin(), subscribers.end(), subscriber);
    if (it != subscribers.end())
        subscribers.erase(it);
}

RenderableObject3D::~RenderableObject3D()
{
    // The member list is emptied before the calls, so a subscriber that unsubscribes from its
    // callback finds nothing and cannot disturb the loop. Parts of derived classes are already
    // destroyed by then.
    const std::vector<RenderableSubscriber*> list = std::move(subscribers);
    subscribers.clear();
    for (RenderableSubscriber* s : list)
        s->renderable_gone(*this);
}

void RenderableObject3D::publish(std::uint32_t event)
{
    // A culling group that hears of a member hidden drops the member's
    // culling entries, which are subscribers further down the list.
    const auto list = subscribers;
    // The loop runs over a copy, and the live list is asked before each call, so a subscriber
    // removed by an earlier callback is not called. One added meanwhile hears the next event
    // first.
    for (RenderableSubscriber* s : list)
        if (std::find(subscribers.begin(), subscribers.end(), s) != subscribers.end())
            s->renderable_event(*this, event);
}

void register_node_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::object3d, persistent_factory<Object3D>);
    registry.register_type(type_ids::animation_data, persistent_factory<AnimationData>);
    registry.register_type(type_ids::animatable, persistent_factory<Animatable>);
}

} // namespace tvx
