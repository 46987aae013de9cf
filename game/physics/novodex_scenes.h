// Effect scenes of the second physics kit and their mirrors of the game's
// bodies.
//
// A mirror scene holds kit copies (mirrored actors) of the rigid bodies that
// particles, debris and fluids must collide with. Mirroring a body converts
// its collision shape tree into kit shape descriptors (convert_shape, which
// each scene kind does its own way), makes one or more actors for them and
// keeps a record per actor; before every step moving mirrors follow their
// bodies, and mirrors of destroyed bodies, of bodies that left their world,
// and the oldest beyond 200 are released. Bodies are named by creation
// serial, so a body made at a dead one's address is mirrored afresh.
//
// The effect scene (NovodexFXScene) converts primitives exactly and hands
// contacts on to the effect world that asked for its actor group. The fluid
// scene (NovodexFluidScene) turns primitives into cooked hulls, or, until it
// has been baked, collects the static geometry as triangles
// (fluid_bake_vertices) that are cooked into the fluid's own collision.
#pragma once

#include "physics/novodex_interface.h"
#include "script/script_value.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tvx {

class Body;

// Mirror modes: moving mirrors follow their bodies; any other value is a
// static mirror.
namespace mirror_modes {
constexpr std::int32_t static_mirror = 0;
constexpr std::int32_t moving = 2;
} // namespace mirror_modes

using NovodexShapeList = std::vector<std::unique_ptr<plat::effects::ShapeDescriptor>>;

struct MirroredActor
{
    // Turns false when the body is destroyed.
    script::ScriptValue reference;
    Body* body = nullptr;
    std::uint64_t body_serial = 0;
    plat::effects::Actor* actor = nullptr;
    bool moving = false;
};

class NovodexMirrorScene
{
  public:
    NovodexMirrorScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware);
    virtual ~NovodexMirrorScene();
    NovodexMirrorScene(const NovodexMirrorScene&) = delete;
    NovodexMirrorScene& operator=(const NovodexMirrorScene&) = delete;

    // Appends the descriptors of the shape tree placed with m (engine units).
    virtual void convert_shape(Body& body, std::int32_t mode, NovodexShapeList& out,
                               const plat::physics::Shape* shape, const Matrix4& m) = 0;
    std::int32_t actor_count() const;

    // The interface that made the scene and cooks its meshes.
    NovodexInterface& owner() const { return owner_; }
    plat::effects::Scene* scene() const { return scene_; }
    bool hardware() const { return hardware_; }
    bool running() const { return running_; }
    void set_running() { running_ = true; }

    void fetch_results();
    // The new actor of a single-actor mirror; null when the body is already
    // mirrored, converts to nothing, was refused, or became several actors.
    plat::effects::Actor* mirror_collidable(Body& body, std::int32_t mode);
    void sync_actors();
    plat::effects::Actor* create_actor(const plat::effects::ActorDescriptor& descriptor);
    void release_actor(plat::effects::Actor* actor);
    void add_collision_group(std::uint16_t group);
    void set_group_pair_flags(std::uint16_t group, plat::effects::ContactReport* receiver);
    // Releases every mirror (the bodies leave with their world).
    void release_all_mirrors();

    bool is_mirrored(const Body& body) const;
    const std::deque<MirroredActor>& records() const { return records_; }
    std::uint16_t actor_group = 1;
    // Where the scene's kit origin lies in the world (engine units): every
    // pose placed in the scene is taken relative to it. Only moved while the
    // scene holds no actor.
    Vector3 origin;
    // A world pose as a kit pose of this scene.
    plat::effects::Transform scene_pose(const Matrix4& m) const;
    std::int32_t mapped_mesh_entries = 0;
    std::int32_t record_limit = 200;

  protected:
    plat::effects::ContactReport* receiver_of(std::uint16_t group) const;
    std::map<std::uint16_t, plat::effects::ContactReport*> receivers_;

  private:
    plat::effects::Actor* create_single_actor(Body& body, std::int32_t mode, NovodexShapeList& shapes);
    void drop_record(std::size_t index);

    NovodexInterface& owner_;
    plat::effects::Scene* scene_;
    bool hardware_;
    bool running_ = false;
    std::set<std::uint64_t> mirrored_bodies_;
    std::deque<MirroredActor> records_;
};

class NovodexFXScene : public NovodexMirrorScene, public plat::effects::ContactReport
{
  public:
    NovodexFXScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware);
    ~NovodexFXScene() override;

    void convert_shape(Body& body, std::int32_t mode, NovodexShapeList& out,
                       const plat::physics::Shape* shape, const Matrix4& m) override;
    // Hands a contact on to the receiver of the pair's effect group.
    void on_contact_notify(plat::effects::Actor& first, plat::effects::Actor& second,
                           std::uint32_t events) override;
};

class NovodexFluidScene : public NovodexMirrorScene
{
  public:
    NovodexFluidScene(NovodexInterface& owner, plat::effects::Scene* scene, bool hardware);

    void convert_shape(Body& body, std::int32_t mode, NovodexShapeList& out,
                       const plat::physics::Shape* shape, const Matrix4& m) override;
    // Cooks the collected triangles into this scene, once.
    void add_effect();

    bool baked = false;
    std::int32_t primitive_bake_limit = 500;
    std::int32_t mesh_bake_limit = 1000;

  private:
    void add_convex(NovodexShapeList& out, const ConvexPrimitiveKey& key, const std::vector<Vector3>& points,
                    const Matrix4& m);
    // Appends the triangles of the hull of the corners, placed.
    void bake(const std::vector<Vector3>& corners, const Matrix4& placed);
};

// The triangles collected for the fluids' collision, kit units, three
// entries per triangle. Shared by every fluid scene; emptied after cooking.
std::vector<plat::physics::Vec3>& fluid_bake_vertices();

// Vertex counts and triangles of a shape tree (mesh shapes count their
// triangles).
std::int32_t count_triangle_vertices(const plat::physics::Shape* shape);
// Appends the triangles' corners placed with m (engine units), times 0.01.
void collect_triangles(std::vector<plat::physics::Vec3>& out, const plat::physics::Shape* shape,
                       const Matrix4& m);
// A kit transform as an engine matrix (translation times 100).
Matrix4 novodex_engine_matrix(const plat::physics::Transform& t);

} // namespace tvx
