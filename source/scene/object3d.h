#pragma once
// The scene graph. An Object3D is a named, animatable node with a parent
// (not owned), an ordered list of children (not owned), a local transform
// relative to the parent and a world transform derived from it. World
// transforms are pulled lazily: `update` recomputes a node's world transform
// when its local transform or its parent's world transform changed since it
// last looked, so trees are updated from the roots down (`update_tree`).
// Channel 0 of the animation state drives the local position, channel 1 the
// local rotation.
//
// The tree stays acyclic: `link` refuses to put a node below one of its own
// descendants, and a stream whose parent references form a loop is refused
// when it is read. A destroyed node leaves its parent's list and makes its
// children roots; it never destroys them.

#include "scene/animatable.h"
#include "utility/math/matrix4.h"
#include "script/script_bound.h"

#include <cstdint>
#include <vector>

namespace tvx {

class DebugLines;
class LineObject3D;

namespace type_ids {
inline constexpr std::uint32_t workspace = 0x03a21915;
inline constexpr std::uint32_t renderable_object3d = 0x3a6e0f0d;
} // namespace type_ids

// A node's volume in its own (object) space.
struct BoundingVolume
{
    static constexpr std::uint32_t box_valid = 2;
    static constexpr std::uint32_t sphere_valid = 4;

    Vector3 min;
    Vector3 max;
    float radius = 0.0f;
    std::uint32_t flags = 0;

    // Each test answers true when its part is not valid; boundaries count
    // as inside.
    bool inside(const Vector3& p) const { return inside_box(p) && inside_sphere(p); }
    bool inside_box(const Vector3& p) const;
    bool inside_sphere(const Vector3& p) const;

    // Adds the twelve edges of the box, each end transformed by the matrix,
    // to the lines in that colour.
    void draw_edges(const Matrix4& matrix, DebugLines& lines, std::uint32_t colour) const;
};

class Object3D : public Animatable, public script::ScriptBound<Object3D>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::object3d;
    static constexpr const char* script_class_name = "Object3D";
    static constexpr const char* script_signature_name = "Object3D";

    static constexpr std::uint32_t position_channel = 0;
    static constexpr std::uint32_t rotation_channel = 1;

    explicit Object3D(script::idstring name = {}) : Animatable(name) {}
    // A copy lists the source's children (the clone protocol maps them to
    // their clones) but gets no parent; the children are not told.
    Object3D(const Object3D& other);
    // Takes the other's name, controllers (not its timer), transforms,
    // dirty flag and versions, and leaves its parent. Its own children list
    // is kept: a copy made outside cloning never takes over another node's
    // children.
    Object3D& operator=(const Object3D& other);
    // The same, staying linked below this node's own parent.
    void assign_keeping_parent(const Object3D& other);
    ~Object3D() override;

    // The script type test stays visible beside the class's own.
    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_ids::object3d || Animatable::is_a(id); }
    std::uint32_t type_id() const override { return type_ids::object3d; }

    // Script part (ScriptBound): type tests answer as the class's is_a;
    // casts answer the node for the node id (and the ids of the bound
    // classes below it).
    // The common node members, then the placeholder `visibility`.
    static void register_members(script::MemberTable& table);
    // The common node members alone (drawable classes add the real
    // `visibility`).
    static void register_common_members(script::MemberTable& table);

    // Script members.
    std::string script_name() { return name.str(); }
    Vector3 script_local_pos() { return local.translation(); }
    void script_set_local_pos(const Vector3& p) { set_local_position(p); }
    GQuat script_local_rot();
    void script_set_local_rot(const GQuat& q);
    script::ScriptValue script_parent();
    Vector3 script_world_pos() { return world.translation(); }
    GQuat script_world_rot();
    void script_unlink() { unlink(); }
    script::ScriptValue bounding_quad_on_plane(const Vector3& normal);
    void print_tree();
    script::ScriptValue script_root();
    script::ScriptValue script_children();
    bool inside_bv(const Vector3& p);
    bool inside_oobb(const Vector3& p);
    bool inside_bs(const Vector3& p);
    bool placeholder_visibility() { return false; }
    void set_placeholder_visibility(bool) {}

    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new Object3D(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Joins the parent read from the stream (refusing a loop of parents),
    // then computes the world transform.
    void after_load() override;
    void update() override;
    void collect_references(std::vector<Object3D*>& out) override;
    // The node's object-space volume; a plain node has one with neither box
    // nor sphere, which contains every point.
    virtual const BoundingVolume& bounding_volume() const;

    // Makes this node the last child of `parent` (unlinking it first). Null
    // or the node itself make it a root. A parent that is one of this node's
    // descendants throws ErrorWithCStack and changes nothing.
    void link(Object3D* parent);
    void unlink();
    // update on this node, then update_tree on each child in order.
    void update_tree();
    void update_world_transform();
    // Puts this node in the other's place: name, controllers, transforms and
    // versions are copied, this node takes the other's parent and children,
    // and the other becomes a childless root.
    void copy_from(Object3D& other);
    Vector3 local_to_world(const Vector3& p) const { return world.transform_point(p); }
    // Turns the rotation rows of `local` so that its z axis points away from
    // the target; the position is kept.
    void look_at(const Vector3& target, const Vector3& up);
    // The topmost ancestor (the node itself for a root).
    Object3D* root();
    // Whether `node` is this node or lies below it.
    bool is_ancestor_of(const Object3D* node) const;

    Vector3 local_position() const { return local.translation(); }
    void set_local_position(const Vector3& p)
    {
        local.set_translation(p);
        dirty = true;
    }

    Matrix4 local;
    Matrix4 world;
    GQuat animated_rotation{-1e9f, -1e9f, -1e9f, -1e9f};
    Object3D* parent = nullptr;
    std::vector<Object3D*> children;
    std::uint32_t parent_version = 0;
    std::uint32_t world_version = 0;
    bool dirty = true;

  protected:
    // Refuses a node whose parent reference, as read, would have closed a
    // loop of parents (InvalidContentError, which the object database
    // completes with the stream's name). The first step of after_load, for
    // classes whose after_load does not run this one's.
    void refuse_parent_loop();
    // For a node that keeps its parent slot without being listed in the
    // parent's children: the parent keeps a private note of it, so that the
    // node's parent becomes null when the parent is destroyed first. Null
    // drops the note. A node's note goes with its copy, never to it.
    void note_unlisted_parent(Object3D* parent);

  private:
    class ParentPatcher;
    // Set by a load whose parent reference would close a loop.
    bool parent_loop_ = false;
    // The nodes that noted this one as their unlisted parent, and the node
    // this one noted.
    std::vector<Object3D*> unlisted_children_;
    Object3D* unlisted_parent_ = nullptr;
};

class RenderableObject3D;

// Told of a renderable's events: 0 when its visibility changes, 1 when its
// world transform changed since the last announcement, 2 when its bounding
// volume changed. A subscriber still listed when the renderable goes is told
// so (only the renderable's own part is left by then), and must not touch
// it afterwards.
class RenderableSubscriber
{
  public:
    virtual ~RenderableSubscriber() = default;
    virtual void renderable_event(RenderableObject3D& publisher, std::uint32_t event) = 0;
    virtual void renderable_gone(RenderableObject3D& /*publisher*/) {}
};

// The base of the drawable nodes.
class RenderableObject3D : public script::ScriptBound<RenderableObject3D, Object3D>
{
  public:
    // Casts answer the drawable node for its own id too; scripts still see
    // the type name "<Object3D>".
    static constexpr std::uint32_t script_class_id = type_ids::renderable_object3d;
    static constexpr std::uint32_t visibility_event = 0;
    static constexpr std::uint32_t moved_event = 1;
    static constexpr std::uint32_t bounds_event = 2;

    RenderableObject3D() = default;
    // A copy gets no subscribers and no render word: the source's word is a
    // lighting record its culling group owns and may free at any time, and
    // the copy gets its own once a group takes it in. It counts the source's
    // current world transform as announced.
    RenderableObject3D(const RenderableObject3D& other)
        : ScriptBound(other), visible(other.visible), published_version(other.world_version)
    {}
    // Tells the subscribers still listed that the node goes.
    ~RenderableObject3D() override;

    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::renderable_object3d || id == type_ids::renderable ||
               id == type_ids::event_publisher || Object3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::renderable_object3d; }
    static void register_members(script::MemberTable& table);
    void update() override;
    virtual void set_render_word(std::uintptr_t word) { render_word = word; }

    bool is_visible() const { return visible; }
    // A new value is stored and announced; the same value does nothing.
    void set_visible(bool value);
    void subscribe(RenderableSubscriber* subscriber);
    void unsubscribe(RenderableSubscriber* subscriber);
    // Tells every subscriber, in order; one that leaves the list while
    // another handles the event is not told.
    void publish(std::uint32_t event);

    std::vector<RenderableSubscriber*> subscribers;
    bool visible = true;
    // Pointer-sized: it carries the lighting record the culling manager
    // attaches.
    std::uintptr_t render_word = 0;
    std::uint32_t published_version = 0;
};

// Registers the factories of the node classes.
void register_node_types(ObjectFactoryRegistry& registry);

} // namespace tvx
