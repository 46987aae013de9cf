// The gateway to the second physics kit, which runs the effect scenes
// (debris, particles, fluids) beside the game's rigid-body world.
//
// NovodexInterface (script global "Novodex") decides from the run's mode
// whether the kit runs and whether its hardware paths are used, creates the
// kit and its scenes, keeps the list of effect worlds, steps every scene
// once a frame, recreates the kit after a step reported a fault, and owns
// the caches of cooked meshes: triangle meshes of mesh shapes (by shape and
// hardware flag), convex meshes of hull shapes (by shape) and convex hulls
// of primitive sizes (by ConvexPrimitiveKey). Shapes are named in the caches
// by creation serial, so a new shape at a dead one's address never gets its
// mesh; the World's reset empties them.
//
// Modes (the context's "novodex" word): 0 disabled, 1 hardware or software,
// 2 hardware or disabled (the default), 3 software. The kit reports no
// hardware unless plat::effects::Sdk::set_hardware_claimed() says so, so by
// default the kit is not active.
//
// Every scene getter answers null while there is no kit (its creation failed
// or was refused) or a restart is pending.
#pragma once

#include "platform/particle_physics/effects_sdk.h"
#include "platform/physics/physics_shape.h"
#include "script/script_bound.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tvx {

class DebugOptions;
class NovodexMirrorScene;
class NovodexFXScene;
class NovodexFluidScene;

// An effect world that runs on the effect scenes (particles, fluids). Every
// live world is in one ordered list and is updated once a frame.
class NovodexWorld
{
  public:
    NovodexWorld();
    virtual ~NovodexWorld();
    NovodexWorld(const NovodexWorld&) = delete;
    NovodexWorld& operator=(const NovodexWorld&) = delete;

    virtual void update() = 0;

    static const std::vector<NovodexWorld*>& worlds();
};

// The size of a primitive hull: kind 0 box (half extents), 1 sphere (radius
// last), 2 capsule (end points, radius). Ordered by kind, then by the seven
// floats; -0 equals +0.
struct ConvexPrimitiveKey
{
    std::int32_t kind = 0;
    float values[7] = {0, 0, 0, 0, 0, 0, 0};

    bool operator<(const ConvexPrimitiveKey& o) const;
    // False when a value is not a number.
    bool valid() const;
};

// Engine lengths are 0.01 kit lengths.
constexpr float kNovodexScale = 0.01f;
// A kit pose: the engine matrix's axis rows become columns, the position is
// scaled.
plat::effects::Transform engine_to_novodex_pose(const Matrix4& m);
Vector3 novodex_to_engine(const plat::physics::Vec3& v);
plat::physics::Vec3 engine_to_novodex(const Vector3& v);

class NovodexInterface : public plat::effects::OutputStream,
                         public script::ScriptBound<NovodexInterface>,
                         public Singleton<NovodexInterface, EmptySingeltonTagStruct>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xE3B8D044;
    static constexpr const char* script_class_name = "NovodexInterface";
    static constexpr const char* script_signature_name = "NovodexInterface";

    // The largest vertex counts that are cooked.
    static constexpr std::int32_t kTriangleMeshVertexLimit = 10000;
    static constexpr std::size_t kConvexVertexLimit = 32;

    // Creates the kit for the mode (0 to 3; anything else counts as 2) and
    // registers its console command with the debug options (none: null).
    explicit NovodexInterface(std::int32_t mode, DebugOptions* debug_options = nullptr);
    ~NovodexInterface() override;
    NovodexInterface(const NovodexInterface&) = delete;
    NovodexInterface& operator=(const NovodexInterface&) = delete;

    static void register_members(script::MemberTable& table);

    // The interface exists, the mode is not 0, not 2 without hardware, and
    // no restart is pending.
    static bool is_active();
    // The interface exists, the mode is 1 or 2, and hardware is present.
    static bool use_hardware();
    // Whether new kits report an accelerator card (none is ever present:
    // this turns the hardware paths on for tests and for fluids).
    static void set_hardware_claimed(bool claimed);

    bool has_hardware() const { return has_hardware_; }
    // This interface's answer to use_hardware: the mode is 1 or 2 and
    // hardware is present.
    bool hardware_in_use() const { return mode_ != 0 && mode_ != 3 && has_hardware_; }
    std::int32_t mode() const { return mode_; }
    plat::effects::Sdk* sdk() const { return sdk_; }
    bool restart_pending() const { return restart_pending_; }
    void set_restart_pending() { restart_pending_ = true; }

    NovodexFXScene* software_fx_scene();
    NovodexFXScene* hardware_fx_scene();
    NovodexFluidScene* software_mirror_scene();
    NovodexFluidScene* hardware_mirror_scene();
    void release_scene(NovodexMirrorScene* scene);
    std::int32_t fewest_hardware_fx_actors() const;
    const std::vector<std::unique_ptr<NovodexMirrorScene>>& scenes() const { return scenes_; }
    // Whether the interface still holds the scene, on the kit scene it was
    // made with (a kit restart makes new ones).
    bool holds_scene(const NovodexMirrorScene* scene, const plat::effects::Scene* kit_scene) const;

    void fetch_all_results();
    // The frame's step: takes every scene's results, updates the effect
    // worlds, restarts the kit when due, then brings every scene's mirrors
    // in step and starts its next step.
    void update(float time_step);
    void restart();
    // The World's reset: takes every scene's results, releases the mirrors
    // of the bodies that leave with the world and empties the mesh caches.
    void world_cleared();

    // Cooked meshes (null when the shape cannot be cooked; remembered).
    plat::effects::CookedMesh* get_triangle_mesh(const plat::physics::Shape* mesh_shape, bool hardware);
    plat::effects::CookedMesh* get_convex_vertices_mesh(const plat::physics::Shape* hull_shape);
    // Hull points in engine units.
    plat::effects::CookedMesh* get_convex_mesh(const ConvexPrimitiveKey& key,
                                               const std::vector<Vector3>& points);
    plat::effects::CookedMesh* find_convex_mesh(const ConvexPrimitiveKey& key) const;
    // Cooks the collected triangles (kit units, three per triangle; a
    // remainder of one or two entries is left out) into the fluid scene's
    // static collision, which its fluids collide with.
    void bake_fluid_triangles(const std::vector<plat::physics::Vec3>& vertices, NovodexFluidScene& scene);

    std::size_t triangle_mesh_entries() const { return triangle_meshes_.size(); }
    std::size_t convex_vertices_entries() const { return convex_vertices_meshes_.size(); }
    std::size_t primitive_convex_entries() const { return primitive_meshes_.size(); }
    // How many meshes were cooked since the interface was made.
    std::int32_t cook_count() const { return cook_count_; }

    // Most actors in one scene with the hardware flag.
    std::int32_t hw_actors = 900;

    // The kit's messages are dropped; assertion reports never stop it.
    void report_error(int code, const char* message, const char* file, int line) override;
    int report_assertion(const char* message, const char* file, int line) override;
    void print(const char* message) override;

  private:
    void create_sdk();
    plat::effects::Scene* create_kit_scene(bool fluid, bool hardware);
    // The scenes as they are now, and whether one is still held: for walks
    // during which a scene may be made or given back.
    std::vector<NovodexMirrorScene*> scene_snapshot() const;
    bool scene_listed(const NovodexMirrorScene* scene) const;
    // Cooks the bytes and reads them back; a mesh whose bytes do not read
    // back is cooked once more, and null when that fails too.
    plat::effects::CookedMesh* cook(bool convex, const std::vector<plat::physics::Vec3>& vertices,
                                    std::uint32_t flags);
    plat::effects::CookedMesh* cook_convex(const std::vector<plat::physics::Vec3>& vertices);
    void release_cached_meshes();

    std::int32_t mode_;
    DebugOptions* debug_options_;
    plat::effects::Sdk* sdk_ = nullptr;
    bool has_hardware_ = false;
    bool restart_pending_ = false;
    std::vector<std::unique_ptr<NovodexMirrorScene>> scenes_;
    // (shape serial, hardware) -> (mesh, vertex count).
    std::map<std::pair<std::uint64_t, bool>, std::pair<plat::effects::CookedMesh*, std::int32_t>>
        triangle_meshes_;
    std::map<std::uint64_t, plat::effects::CookedMesh*> convex_vertices_meshes_;
    std::map<ConvexPrimitiveKey, plat::effects::CookedMesh*> primitive_meshes_;
    NovodexFXScene* hardware_fx_[2] = {nullptr, nullptr};
    std::int32_t hardware_fx_requests_[2] = {0, 0};
    NovodexFluidScene* hardware_fluid_ = nullptr;
    std::int32_t hardware_fluid_requests_ = 0;
    std::int32_t cook_count_ = 0;
    plat::effects::MemoryWriteBuffer write_buffer_;
    plat::effects::MemoryWriteBuffer fluid_write_buffer_;
};

} // namespace tvx
