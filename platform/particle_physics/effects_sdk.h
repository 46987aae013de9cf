// The second physics kit of the effect scenes (debris, particles, fluids),
// carried out with Bullet: an Sdk hands out Scenes, each a Bullet world of
// its own, whose Actors are static or kinematic copies of the game's bodies
// built from shape descriptors and cooked meshes.
//
// A scene's step is started with simulate() and taken with fetch_results(),
// which runs it: reads between the two see the state before the step, and
// nothing runs on another thread, so every run is repeatable.
//
// There is no accelerator card: the hardware query answers 0 unless the
// process-wide switch set_hardware_claimed() says otherwise (for tests, and
// for players who want the hardware paths such as fluids).
//
// Poses are column bases: a point p of an actor lies at R p + t. Lengths are
// physics units.
#pragma once

#include "platform/particle_physics/cooked_mesh.h"
#include "platform/particle_physics/fluid.h"
#include "platform/physics/physics_shape.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class btRigidBody;

namespace plat::effects {

using plat::physics::Transform;

// Shape descriptor types.
enum ShapeType : int
{
    SHAPE_DESC_SPHERE = 1,
    SHAPE_DESC_BOX = 2,
    SHAPE_DESC_CAPSULE = 3,
    SHAPE_DESC_CONVEX = 5,
    SHAPE_DESC_TRIANGLE_MESH = 6,
};

struct ShapeDescriptor
{
    explicit ShapeDescriptor(int type_in) : type(type_in) {}
    int type;
    float radius = 0.0f;
    Vec3 half_extents;
    // A capsule's length between its cap centres, along its local y axis.
    float height = 0.0f;
    // Convex and triangle-mesh shapes; an actor made with the descriptor
    // holds a reference to it.
    CookedMesh* mesh = nullptr;
    Transform local_pose;
    std::uint16_t group = 0;
    // The scene's material (Scene::create_material); 0 is the default one.
    // An actor takes the material of its first shape.
    std::uint16_t material = 0;
};

// How the two materials of a contact combine a value: the mode of the pair
// is the larger of the two modes.
enum CombineMode : int
{
    COMBINE_AVERAGE = 0,
    COMBINE_MIN = 1,
    COMBINE_MULTIPLY = 2,
    COMBINE_MAX = 3,
};

// A surface material. Static friction holds a contact that does not slide
// (slower than kStickingSpeed), dynamic friction one that slides. The
// default material (index 0) has every value 0 and averages.
struct MaterialDescriptor
{
    float dynamic_friction = 0.0f;
    float static_friction = 0.0f;
    float restitution = 0.0f;
    // The direction of anisotropic friction (not used: friction is the same
    // in every direction).
    Vec3 direction{1.0f, 0.0f, 0.0f};
    std::uint32_t flags = 0;
    int friction_combine = COMBINE_AVERAGE;
    int restitution_combine = COMBINE_AVERAGE;
};

// The sliding speed (kit units per second) below which a contact holds with
// its static friction.
constexpr float kStickingSpeed = 0.05f;

// Body flags of an actor descriptor.
constexpr std::uint32_t BODY_FLAG_KINEMATIC = 0x80;
constexpr std::uint32_t BODY_FLAG_DEFAULT = 0x100;

// A kinematic body follows its targets; any other body with a mass moves
// on its own.
struct BodyDescriptor
{
    float mass = 0.0f;
    std::uint32_t flags = BODY_FLAG_DEFAULT;
    std::uint32_t solver_iterations = 4;
    // Kit units and radians per second.
    Vec3 linear_velocity;
    Vec3 angular_velocity;
    float linear_damping = 0.0f;
    float angular_damping = 0.0f;
    // Negative: no limit of the kit's own beyond Bullet's.
    float max_angular_velocity = -1.0f;
    // With a wake-up counter above 0 the body keeps its own sleep timer: it
    // goes to sleep once it has stayed below both sleep velocities (negative:
    // kSleepLinearVelocity and kSleepAngularVelocity) for the counter's
    // seconds, and any faster step starts the count again. Without one,
    // Bullet's own deactivation applies.
    float sleep_linear_velocity = -1.0f;
    float sleep_angular_velocity = -1.0f;
    float wake_up_counter = 0.0f;
};

// The kit's own sleep velocities (kit units, radians per second).
constexpr float kSleepLinearVelocity = 0.15f;
constexpr float kSleepAngularVelocity = 0.14f;

struct ActorDescriptor
{
    std::vector<const ShapeDescriptor*> shapes;
    // Null: a static actor.
    const BodyDescriptor* body = nullptr;
    Transform global_pose;
};

class Scene;

class Actor
{
  public:
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    std::uint16_t group() const { return group_; }
    void set_group(std::uint16_t group) { group_ = group; }
    bool kinematic() const { return kinematic_; }
    // The first shape's type and mesh.
    int first_shape_type() const { return shapes_.empty() ? 0 : shapes_.front().type; }
    CookedMesh* first_shape_mesh() const { return shapes_.empty() ? nullptr : shapes_.front().mesh; }
    const std::vector<ShapeDescriptor>& shapes() const { return shapes_; }
    // Where a kinematic actor is to be after the next step; ignored for a
    // static actor.
    void set_kinematic_target(const Transform& pose);
    Transform global_pose() const;
    // A moving body's velocities (kit units per second; radians per second)
    // and whether it has gone to sleep; a static actor answers zero and
    // false, and ignores the setters.
    Vec3 linear_velocity() const;
    void set_linear_velocity(const Vec3& velocity);
    void set_angular_velocity(const Vec3& velocity);
    void set_damping(float linear, float angular);
    bool sleeping() const;
    Vec3 angular_velocity() const;
    // The material of the actor's first shape.
    std::uint16_t material() const { return material_; }
    // Hardware entries of the first shape's mesh mapped into the scene.
    int mapped_entries() const { return mapped_entries_; }
    void map_entries(int n) { mapped_entries_ = n; }

    btRigidBody* bullet_body() const { return body_.get(); }

  private:
    friend class Scene;
    Actor() = default;
    ~Actor();

    // After every substep: the angular speed limit and the own sleep timer.
    void after_substep(float h);

    std::uint16_t group_ = 0;
    std::uint16_t material_ = 0;
    bool kinematic_ = false;
    float max_angular_velocity_ = -1.0f;
    float sleep_linear_ = 0.0f;
    float sleep_angular_ = 0.0f;
    // 0: Bullet's deactivation; else the counter set on every fast step.
    float wake_up_counter_ = 0.0f;
    float sleep_timer_ = 0.0f;
    // A shape of it is a cooked hull.
    bool hull_ = false;
    int mapped_entries_ = 0;
    std::vector<ShapeDescriptor> shapes_;
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<btRigidBody> body_;
};

// Receives a contact pair of actors whose groups asked for it (group-pair
// value 2) once, when they start to touch.
class ContactReport
{
  public:
    virtual ~ContactReport() = default;
    virtual void on_contact_notify(Actor& first, Actor& second, std::uint32_t events) = 0;
};

// The event flag of a start of touch.
constexpr std::uint32_t CONTACT_START_TOUCH = 2;

// The first contact point of the pair being reported (scene frame, kit
// units) and its normal, pointing from the second actor to the first.
struct ContactStream
{
    bool has_point = false;
    Vec3 point;
    Vec3 normal;
};

struct SceneDescriptor
{
    int code = 2;
    Vec3 gravity{0.0f, 0.0f, -9.81f};
    float time_step = 1.0f / 60.0f;
    int max_steps = 4;
    std::uint32_t word_a = 0;
    std::uint32_t word_b = 0;
};

class Scene
{
  public:
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const SceneDescriptor& descriptor() const { return descriptor_; }

    // Null when the descriptor has no shape or a shape cannot be built.
    Actor* create_actor(const ActorDescriptor& descriptor);
    void release_actor(Actor* actor);
    int actor_count() const { return static_cast<int>(actors_.size()); }

    // Pair values of actor groups: 1 the pair never collides, 2 its
    // contacts are reported; 0 the default.
    void set_group_pair_flags(std::uint16_t a, std::uint16_t b, int value);
    int group_pair_flags(std::uint16_t a, std::uint16_t b) const;
    // Shape groups 0 to 31 whose shapes collide with each other (on at start).
    void set_group_collision(std::uint16_t a, std::uint16_t b, bool collide);
    bool group_collision(std::uint16_t a, std::uint16_t b) const;
    void set_contact_report(ContactReport* report) { report_ = report; }
    ContactReport* contact_report() const { return report_; }
    // The contact stream of the pair on_contact_notify is called for (empty
    // outside the call).
    const ContactStream& current_contact() const { return current_contact_; }

    // Materials: the new one's index (never 0; 0 when the descriptor has a
    // value that is not finite or negative, or no index is left). Releasing
    // index 0 or an unknown one does nothing; actors of a released
    // material answer to the default one (or to a later material given the
    // same index).
    std::uint16_t create_material(const MaterialDescriptor& descriptor);
    void release_material(std::uint16_t index);
    // The material of the index (the default one for an unknown index).
    const MaterialDescriptor& material(std::uint16_t index) const;
    std::size_t material_count() const { return materials_.size(); }

    // Starts a step of dt seconds (taken by fetch_results).
    void simulate(float dt);
    void flush_stream() {}
    bool running() const { return running_; }
    // Runs the started step, if any; answers its error code (0, or the
    // code set with inject_error, once).
    int fetch_results();
    void inject_error(int code) { injected_error_ = code; }
    int steps_taken() const { return steps_taken_; }

    // The gravity of the scene's bodies and fluids.
    void set_gravity(const Vec3& gravity);
    Vec3 gravity() const { return gravity_; }
    // Fluids, stepped in the scene's substeps after its bodies; a fluid
    // lives until it is released or the scene goes.
    Fluid* create_fluid(const FluidDescriptor& descriptor);
    void release_fluid(Fluid* fluid);
    std::size_t fluid_count() const { return fluids_.size(); }
    // The closest actor or fluid triangle the segment meets (kit units).
    bool cast_ray(const Vec3& from, const Vec3& to, FluidHit& hit) const;

    // Takes cooked fluid triangles (cook_fluid_triangles) as static geometry
    // that the scene's fluids collide with; its actors never meet them.
    // They replace the triangles taken before. False, with the reason in
    // error and the scene's triangles unchanged, when the bytes hold none.
    bool load_fluid_triangles(MemoryReadBuffer& in, std::string& error);
    // Three vertices per triangle.
    const std::vector<Vec3>& fluid_triangles() const { return fluid_triangles_; }
    const FluidCookingValues& fluid_cooking_values() const { return fluid_cooking_values_; }

  private:
    friend class Sdk;
    explicit Scene(const SceneDescriptor& descriptor);
    ~Scene();
    void report_contacts();
    // Sets the combined friction and restitution of every contact point
    // from the two actors' materials.
    void combine_materials();
    void after_substep(float h);

    SceneDescriptor descriptor_;
    std::vector<Actor*> actors_;
    // Actors with a hull among their shapes.
    int hull_actors_ = 0;
    std::vector<std::pair<std::uint32_t, int>> pair_flags_;
    std::uint32_t group_collision_[32];
    ContactReport* report_ = nullptr;
    ContactStream current_contact_;
    std::vector<std::pair<std::uint16_t, MaterialDescriptor>> materials_;
    std::set<std::pair<const Actor*, const Actor*>> touching_;
    bool running_ = false;
    float pending_step_ = 0.0f;
    int injected_error_ = 0;
    int steps_taken_ = 0;
    std::vector<Vec3> fluid_triangles_;
    FluidCookingValues fluid_cooking_values_;
    std::vector<std::unique_ptr<Fluid>> fluids_;
    // Time the fluids have still to step (less than one substep).
    float fluid_clock_ = 0.0f;
    Vec3 gravity_;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The kit's message sink.
class OutputStream
{
  public:
    virtual ~OutputStream() = default;
    virtual void report_error(int code, const char* message, const char* file, int line) = 0;
    // 0 goes on.
    virtual int report_assertion(const char* message, const char* file, int line) = 0;
    virtual void print(const char* message) = 0;
};

struct SdkDescriptor
{
    std::uint32_t words[3] = {65536, 256, 2048};
};

// The version the game asks for.
constexpr std::uint32_t kSdkVersion = 0x02030300;

class Sdk
{
  public:
    // Null for another version, or while creation is refused.
    static Sdk* create(std::uint32_t version, OutputStream* output, const SdkDescriptor& descriptor);
    // Releases the scenes still held and deletes the kit.
    void release();

    // Non-zero when an accelerator card is present.
    int hardware_version() const;
    void set_parameter(int parameter, float value);
    float parameter(int parameter) const;
    const SdkDescriptor& descriptor() const { return descriptor_; }

    // Null while scene creation is refused.
    Scene* create_scene(const SceneDescriptor& descriptor);
    void release_scene(Scene* scene);
    int scene_count() const { return static_cast<int>(scenes_.size()); }

    // Reads a cooked mesh (read_cooked_mesh); the caller releases it.
    CookedMesh* create_mesh(MemoryReadBuffer& in, std::string& error);
    void release_mesh(CookedMesh* mesh);
    int live_meshes() const { return live_meshes_; }

    // Process-wide switches: claim an accelerator card; refuse the creation
    // of kits or of scenes (to exercise the callers' failure paths).
    static void set_hardware_claimed(bool claimed);
    static bool hardware_claimed();
    static void set_creation_refused(bool refused);
    static void set_scene_creation_refused(bool refused);
    // The next n meshes this process reads from cooked bytes see those
    // bytes damaged (one bit flipped), to exercise the readers' refusal.
    static void damage_next_cooked_meshes(int n);
    // Kits alive in this process.
    static int live_kits();

  private:
    Sdk() = default;
    ~Sdk();

    OutputStream* output_ = nullptr;
    SdkDescriptor descriptor_;
    std::vector<std::pair<int, float>> parameters_;
    std::vector<Scene*> scenes_;
    int live_meshes_ = 0;
};

} // namespace plat::effects
