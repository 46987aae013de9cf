#pragma once
// Movers carry a unit through the level without making it a rigid body:
// the unit steers the active mover every frame with a wanted displacement
// and rotation and reads its position back.
//
// - MoverData: the parameters of one `mover` element of a unit type file;
//   MoverData::create picks the record by the element's `type` ("havok" or
//   "mesh") and answers null for any other type.
// - CapsuleMover: an upright capsule that slides along walls, climbs and
//   descends floors, falls under gravity and pushes dynamic bodies. It casts
//   through the World's physics world between physics steps; while the
//   global block's "show_collision_mover" is on, every piece of its casts
//   draws into the World's ray-cast debug lines.
// - MeshCrawlerMover: keeps its unit on the surface of one model's collision
//   mesh (the closest point of its triangles) and carries it along when the
//   model moves or turns. It needs no physics world.
//
// Movers are script objects ("<Mover>", "<DefaultHavokMover>",
// "<MeshCrawlerMover>") owned by their unit: a script value of a mover
// answers as a destroyed object once the unit is gone.
//
// Units: positions and velocities are engine units; casts run in physics
// units (engine units x 0.01).
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/collision_filter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace plat::physics {
class DynamicsWorld;
}

namespace tvx {

class Body;
class DebugLines;
class Model;
class Mover;
class PhysicsHost;
class Unit;
class XMLNode;

class MoverData
{
  public:
    virtual ~MoverData() = default;
    // The record for the element's type, read; null for an unknown type.
    static std::unique_ptr<MoverData> create(const XMLNode& element);
    // Absent keys keep their defaults; the name becomes empty when absent.
    virtual void read(const XMLNode& element);
    // A mover for the unit at the position; capsule movers move through the
    // physics host's world and need one (null: std::logic_error).
    virtual std::unique_ptr<Mover> create_mover(Unit* unit, const Vector3& position,
                                                PhysicsHost* host) const = 0;
    virtual float radius() const = 0;

    script::idstring name;
    Vector3 size{100.0f, 100.0f, 100.0f};
    float mass = 80.0f;
};

class CapsuleMoverData : public MoverData
{
  public:
    void read(const XMLNode& element) override;
    std::unique_ptr<Mover> create_mover(Unit* unit, const Vector3& position,
                                        PhysicsHost* host) const override;
    float radius() const override { return (size.x > size.z ? size.x : size.z) / 2.0f; }

    float push_force = 0.25f;
    float max_floor_angle = 60.0f;
    float max_hard_floor_angle = 60.0f;
    float floor_timer_limit = 1.0f;
};

// A mesh crawler adds no parameters; its radius is 0, so the unit stands at
// the mover's point on the mesh.
class MeshCrawlerMoverData : public MoverData
{
  public:
    std::unique_ptr<Mover> create_mover(Unit* unit, const Vector3& position,
                                        PhysicsHost* host) const override;
    float radius() const override { return 0.0f; }
};

class Mover : public script::ScriptBound<Mover>
{
  public:
    static constexpr std::uint32_t class_id = 0x350519CB;
    static constexpr std::uint32_t script_class_id = class_id;
    static constexpr const char* script_class_name = "Mover";
    // No members of its own.
    static void register_members(script::MemberTable&) {}

    Mover(const MoverData& data, Unit* unit, const Vector3& position);
    virtual ~Mover() = default;
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Whether the mover can stand where it is, or be moved out of what it
    // overlaps by at most max_distance; out (when given) gets the place.
    virtual bool find_free_position(float max_distance, Vector3* out) = 0;
    virtual bool is_on_floor() const = 0;
    // Takes the other's position, velocity, gravity and pending acceleration.
    virtual void copy_state(const Mover& other);
    // One step: dt seconds, the wanted displacement and rotation.
    virtual void update(float dt, const Vector3& displacement, const GQuat& rotation) = 0;

    Unit* unit() const { return unit_; }
    script::idstring name;
    Vector3 position;
    Vector3 velocity;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    // Added between steps; used and cleared by the next step.
    Vector3 pending_acceleration;
    // The part of the next step's displacement that only corrects the
    // placement (the unit manager pushing overlapping units apart): the
    // mover carries it out like the rest, but it is no velocity, so none of
    // it reaches the bodies the mover pushes. Set by the unit before each
    // step; cleared by the step.
    Vector3 pending_correction;
    float mass;
    float radius;
    // Length of the capsule's straight part.
    float height;
    GQuat rotation;

  private:
    Unit* unit_;
};

// One elementary cast of the capsule.
struct MoverCastResult
{
    bool hit = false;
    Body* body = nullptr;
    Vector3 point;  // physics units
    Vector3 normal; // from the obstacle towards the mover
    // The part of the segment travelled; below 0 when the capsule overlaps
    // the obstacle at the start (the negated value is the depth).
    float fraction = 1.0f;
    Vector3 reached; // physics units
    bool floor = false;
};

class CapsuleMover : public script::ScriptBound<CapsuleMover, Mover>
{
  public:
    // Scripts see the class id and type tests of Mover.
    static constexpr std::uint32_t script_class_id = Mover::class_id;
    static constexpr const char* script_class_name = "DefaultHavokMover";
    static constexpr script::ScriptTypeTest script_type_test = script::ScriptTypeTest::cast_only;
    // `standing_normal`.
    static void register_members(script::MemberTable& table);

    CapsuleMover(const CapsuleMoverData& data, Unit* unit, const Vector3& position, PhysicsHost* host);

    bool find_free_position(float max_distance, Vector3* out) override;
    bool is_on_floor() const override;
    void update(float dt, const Vector3& displacement, const GQuat& rotation) override;

    const Vector3& standing_normal() const { return standing_normal_; }
    Vector3 script_standing_normal() { return standing_normal_; }
    bool standing() const { return standing_; }
    float floor_timer() const { return floor_timer_; }
    std::uint32_t step_count() const { return step_count_; }
    const Vector3& floor_velocity() const { return floor_velocity_; }
    // Casts cut into pieces so far (for tests and benches).
    std::uint64_t cast_count() const { return cast_count_; }

    // One cast between two points in physics units (pieces of at most 0.05).
    MoverCastResult cast(const Vector3& from, const Vector3& to);
    // The script cast by class id.
    using ScriptBound::cast;

  private:
    // One piece of a cast, drawn while the debug switch is on.
    MoverCastResult cast_piece(const Vector3& from, const Vector3& to);
    MoverCastResult sweep_piece(const Vector3& from, const Vector3& to);
    // The line object mover casts draw into while "show_collision_mover"
    // is on in the global block (read on every cast); null otherwise.
    DebugLines* collision_lines() const;
    void classify_floor(MoverCastResult& r);
    void move_to(const Vector3& target);
    bool is_stuck();
    void land(const MoverCastResult& r);
    void apply_collision_force(const MoverCastResult& r);
    // The two pushes of a touch: m at the aim velocity and at 500 units a
    // second along the horizontal direction d, both scaled by k.
    void push_body(Body& body, const Vector3& d, float k);
    void push_pass(const Vector3& from, const Vector3& to);
    float time_ratio() const;
    float game_time() const;
    plat::physics::DynamicsWorld* kit_world() const;
    bool overlap_correctable(const Body* body) const;

    // Empty once the host has gone: a unit taken out of its World may
    // outlive it, and then moves through no physics world.
    std::shared_ptr<PhysicsHost* const> host_;
    float push_force_;
    float kit_height_;
    float kit_radius_;
    float push_out_limit_;
    std::set<const Body*> ignore_;
    // What the casts and the push pass may meet, by the world's collision
    // filter: the capsule meets bodies that collide with movers and are not
    // its own unit's, the push pass every body pushed by movers, its own
    // unit's included.
    CollisionQueryPhantom collision_phantom_;
    CollisionQueryPhantom push_phantom_;
    Vector3 aim_velocity_;
    Vector3 floor_velocity_;
    Vector3 floor_angular_velocity_;
    Vector3 reference_position_;
    float reference_time_ = 0.0f;
    bool standing_ = true;
    bool was_standing_ = false;
    Vector3 standing_normal_{0.0f, 0.0f, 1.0f};
    float ground_damping_ = 15.0f;
    float air_damping_ = 0.1f;
    float floor_cosine_;
    float hard_floor_cosine_;
    float floor_timer_ = 0.0f;
    float floor_timer_limit_;
    float last_time_step_ = 0.0f;
    std::uint32_t step_count_ = 0;
    std::uint64_t cast_count_ = 0;
    Vector3 step_start_;
    // The bodies the last push pass touched, by creation serial: a body
    // made where a touched one was deleted is pushed when it is first met.
    std::set<std::uint64_t> pushed_before_;
};

// A mover that keeps its unit on one model's collision mesh. Each step the
// wanted target (position + displacement + velocity and acceleration over
// the step) first follows the model's motion since the previous step, then
// is moved to the closest point of the mesh's triangles; the rotation turns
// with the model and is kept upright on the model's z axis.
//
// The model is not owned: the mover notices when it is destroyed and then
// acts as a mover without a model, which stays where it is. Triangles are
// copied at set_mesh, so the mesh database may drop its mesh at any time.
class MeshCrawlerMover : public script::ScriptBound<MeshCrawlerMover, Mover>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x83E35AE1;
    static constexpr const char* script_class_name = "MeshCrawlerMover";
    // `set_mesh`.
    static void register_members(script::MemberTable& table);

    using Triangle = std::array<Vector3, 3>;

    MeshCrawlerMover(const MeshCrawlerMoverData& data, Unit* unit, const Vector3& position);

    // Writes the position (when out is given) and answers true: a crawler
    // can stand wherever it is.
    bool find_free_position(float max_distance, Vector3* out) override;
    bool is_on_floor() const override { return true; }
    // Also forgets the model's last placement: the position taken over was
    // never carried by the model, so the next step must not carry it from
    // then.
    void copy_state(const Mover& other) override;
    void update(float dt, const Vector3& displacement, const GQuat& rotation) override;

    // Crawls on the model's collision mesh from now on (model space
    // triangles). Triangles with a non-finite corner or no area are left
    // out: they have no surface to stand on. A model without a collision
    // mesh leaves the list empty, and the mover then sits at the model's
    // origin. Null drops the model: the mover stops where it is. A mesh
    // whose indices name missing vertices throws ErrorWithCStack naming the
    // model, and the mover keeps its previous mesh.
    void set_mesh(Model* model);
    // Script form: nil drops the model; a value that is no model raises
    // TSError "Value is not of type <Model> it is of type ...".
    void script_set_mesh(const script::ScriptValue& model);

    // The model crawled on; null when none was set or it was destroyed.
    Model* model() const;
    bool matrix_valid() const { return matrix_valid_; }
    const Matrix4& model_world_matrix() const { return model_world_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }

  private:
    // Moves the position to the mesh point closest to the target (world
    // space); without a model nothing changes.
    void crawl(const Vector3& target);

    // A triangle's box in model space, which lets the search pass over
    // triangles that cannot be nearer than the best so far.
    struct Bounds
    {
        Vector3 min;
        Vector3 max;
    };

    Matrix4 model_world_;
    bool matrix_valid_ = false;
    Model* model_ = nullptr;
    // Goes false when the model is destroyed.
    script::ScriptValue model_reference_;
    std::vector<Triangle> triangles_;
    std::vector<Bounds> bounds_;
    // The triangle found nearest in the last step: it gives the search a
    // close first bound.
    std::size_t last_nearest_ = 0;
};

} // namespace tvx
