// Effect surfaces: a model's mesh as an emitter of effects. A surface plays
// its effect over and over at random points of the model's triangles,
// either at a spawn rate (effects per second) or every time the moving
// model has travelled a spawn distance. `update` decides once per frame
// when the frame's effects were due; `render` replays that list into the
// view port being drawn, when the surface is visible there.
//
// Contract:
// - The mesh is copied from the model's first render atom when the surface
//   is made (through the render device's geometry accessor). A model
//   without geometry, a device that gives none, or indices past the
//   vertices leave the surface without triangles: it never spawns, and
//   `problem` says why.
// - The model is held as a script value: a model deleted elsewhere stops the
//   surface (it spawns nothing) and leaves no dangling reference.
// - Every view port that draws the surface has a view of its own: the
//   owner flags and a child timer of the surface's timer that the effects
//   spawned there run on. A view lasts until its view port goes (the
//   manager's view-port notice), so view ports made and dropped over a long
//   game leave no views or timers behind. With pause_on_cull a view's
//   effects stand still while the surface is culled in its view port, and
//   while another view port is drawn; switching the surface off lets them
//   all run again. The surface's going kills the effects of every view.
// - The surface is shown while it is active: switching it (set_active,
//   set_parameters, a fade's end, restart) tells the visibility listener
//   when that changes, so that its owner draws it or stops drawing it.
// - Rate spawning takes at most max_time seconds per update, distance
//   spawning at most 3 spawns per update; a timer that did not advance or a
//   model that did not move give spawn time 0, never a division by zero.
#pragma once

#include "effects/effect_classes.h"
#include "render_setup/effect_surface_parameters.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "utility/math/matrix4.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OccluderSet;

namespace tvx {

class Camera;
class ChildTimer;
class EffectManager;
class Model;
class Object3D;
class RenderDevice;
class Timer;
class ViewPort;
struct BoundingVolume;
struct Plane;

// False when a volume placed by the transform lies wholly outside one of
// the six planes (a sphere test first, the box only when the sphere crosses
// a plane), or, with an occluder set, wholly inside one of its first six
// occlusion volumes (again the sphere first, the box only when the sphere
// is partly inside).
bool is_volume_visible(const BoundingVolume& volume, const Matrix4& transform, const Plane* planes,
                       const ::OccluderSet* occluders = nullptr);

// The script class "<EffectSurface>": the parameter members of
// "<EffectSurfaceParameters>" (`spawnrate` capped at 100, `active` switching
// the surface) and `fade_out` (delay, time) and `stop_fade`. Native code owns
// the surface; a script value of a deleted surface fails in the binding.
class EffectSurface : public script::ScriptBound<EffectSurface, EffectSurfaceParameters>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x4D6854F2;
    static constexpr const char* script_class_name = "EffectSurface";
    static void register_members(script::MemberTable& table);

    // The surface of the model's mesh, playing through the manager on the
    // timer (null: the manager's game timer). culling_object: what is
    // culled (null: the model).
    EffectSurface(Model& model, Object3D* culling_object, RenderDevice* device, EffectManager& manager,
                  Timer* timer = nullptr);

    ~EffectSurface() override;
    EffectSurface(const EffectSurface&) = delete;
    EffectSurface& operator=(const EffectSurface&) = delete;

    // Copies every parameter; the culling radius, when not exactly -1,
    // becomes the model's bounding-sphere radius.
    void set_parameters(const EffectSurfaceParameters& values);
    // Reads the parameters of an element (`effect`, `spawn_rate`, ...).
    void load(const XMLNode& element);
    void restart();
    void fade_out(float delay, float time);
    void stop_fade();
    // Values above 100 are stored as 100.
    void set_spawn_rate(float rate) override;
    bool set_active(bool on) override;
    std::uint32_t type_id() const override { return script_class_id; }
    // The surface's timer from now on (null: the manager's game timer); the
    // views' timers follow it.
    void set_timer(Timer* timer);
    // The timer the surface runs on (the game timer when none was set).
    Timer* timer() const;

    // Once per frame: the spawn times of the frame.
    void update();
    // Once per view port that draws the surface: plays the frame's effects
    // into it when the camera sees the surface and no occluder of the set
    // hides it (no camera: nothing). Answers how many effects played.
    int render(const Camera* camera, ViewPort* view_port, const ::OccluderSet* occluders = nullptr);

    std::int32_t triangle_count() const { return static_cast<std::int32_t>(indices_.size() / 3); }
    const std::vector<float>& spawn_times() const { return spawn_times_; }
    // Why the surface has no triangles (empty when it has some).
    const std::string& problem() const { return problem_; }
    Model* model() const;
    // Whether the surface is shown (it follows the active flag).
    bool visible() const { return visible_; }
    // The timer of the view of a view port (serial; 0 without one), or null
    // while the surface has not been drawn there.
    ChildTimer* view_timer(std::uint64_t view_port) const;
    // How many view ports have a view.
    std::size_t view_count() const { return views_.size(); }

    script::idstring name;
    // Told the new visibility whenever it changes.
    std::function<void(bool visible)> visibility_listener;

  private:
    struct View
    {
        std::shared_ptr<EffectOwnerFlags> flags = std::make_shared<EffectOwnerFlags>();
        // Null while the surface has no timer.
        std::unique_ptr<ChildTimer> timer;
    };
    void show(bool on);
    // The view port of the serial went: its view and timer go too.
    void forget_view(std::uint64_t view_port);
    int spawn(float t, ViewPort* view_port, View& view, Model& model);
    void apply_culling_radius(Model& model);

    EffectManager* manager_;
    script::ScriptValue model_;
    script::ScriptValue culling_object_;
    Timer* timer_;
    std::vector<Vector3> positions_;
    std::vector<Vector3> normals_;
    std::vector<std::uint16_t> indices_;
    std::vector<float> spawn_times_;
    std::map<std::uint64_t, View> views_;
    // Keeps the manager telling the surface of view ports that go.
    std::shared_ptr<std::function<void(std::uint64_t)>> view_port_notice_;
    // The view port whose view last ran while the others paused.
    std::optional<std::uint64_t> last_view_port_;
    bool visible_ = true;
    Vector3 last_spawn_position_;
    Vector3 last_path_position_;
    Vector3 velocity_;
    float last_update_time_ = -100.0f;
    float spawn_accumulator_ = 0.0f;
    float distance_accumulator_ = 0.0f;
    float fade_start_ = -1.0f;
    float fade_end_ = -1.0f;
    bool sustain_armed_ = false;
    std::string problem_;
};

} // namespace tvx
