#pragma once
// The view ports that scripts create through the application: a rectangle of
// the render target (fractions of its width and height), a camera with its
// director, and the list of renderables (scenes) that the next render draws.
//
// Each is a simple view port of the render library: while it draws, it is the
// current view port of the global render settings and its camera the current
// camera. Three kinds exist, told apart by a fixed 32-bit class id (type_id) and the
// class test is_a, which also answers true for the id of ApplicationViewPort:
//   WorldViewPort    - looks into the World; the sound listener follows its
//                      camera;
//   SceneViewPort    - looks into a scene of its own (menus, backgrounds);
//   StelvaneViewPort - a secondary view into the World that never becomes the
//                      World camera snapshot.
// When the last script reference goes, on_released (set by the owner) is told
// so that the owner can delete the view port and forget it.
//
// Scripts give a view port its camera (`camera`): reading answers that
// camera, nil when none was given, and writing nil takes it away again. The
// camera is held as a script value, so one destroyed by its scene reads as
// nil. Without a script's camera the view port draws with a camera of its
// own, which scripts never see. Each view port owns a camera director, run
// by its update. The rectangle blocks of `get_rect` and `get_saferect` are
// in screen units: A wide (8/3, or 32/9 letterboxed) centred on 0, 2 high
// from -1 at the top, with pixel values of the screen that `screen` (set by
// the owner) answers at the time of the call. Each is a new script-owned
// copy of one template of eight numbers (x, y, w, h, px, py, pw, ph), built
// on first use, whose layout every block shares.

#include "cameras/camera_director.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "world/scene/view_port_flags.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class SceneManager;
class SoundDevice;
class Unit;
class World;
class RenderDevice;

// The view-port class ids a mask of view-port flags (parse_viewport_flags)
// selects: world and scene for bit 1, then stelvane for bit 2.
std::vector<std::uint32_t> viewport_types_of_flags(std::uint32_t mask);

// The screen the rectangle blocks measure in.
struct ViewPortScreen
{
    bool letterbox = false;
    std::int32_t width = 640;
    std::int32_t height = 480;
    // Screen units across: 8/3, or 32/9 letterboxed.
    float units_across() const { return letterbox ? 3.5555556f : 2.6666667f; }
};

// x, y, w, h in screen units, then px, py, pw, ph in pixels.
using ViewPortRect = std::array<float, 8>;
ViewPortRect view_port_rect(float x, float y, float w, float h, const ViewPortScreen& screen);
// The part of the rectangle (less a margin of 0.005 on each side) inside the
// safe area; x = 0 and w = 0 when it lies wholly outside horizontally.
ViewPortRect view_port_safe_rect(float x, float y, float w, float h, const ViewPortScreen& screen);

class ApplicationViewPort : public tvx::SimpleViewPort, public tvx::script::ScriptBound<ApplicationViewPort>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x256E3FF0;
    static constexpr const char* script_class_name = "ApplicationViewPort";
    static constexpr const char* script_signature_name = "ApplicationViewPort";

    enum Kind
    {
        world_view_port,
        stelvane_view_port,
        scene_view_port
    };

    ~ApplicationViewPort() override;
    ApplicationViewPort(const ApplicationViewPort&) = delete;
    ApplicationViewPort& operator=(const ApplicationViewPort&) = delete;

    // The class id of the most derived class.
    std::uint32_t type_id() const override = 0;
    // True for the id of this class or of ApplicationViewPort.
    bool is_a(std::uint32_t class_id) override;
    // The render library's class test: also true for the view-port ids.
    bool is_a(std::uint32_t class_id) const override;
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override;
    static void register_members(tvx::script::MemberTable& table);
    // The members every kind has, then `camera` and `director`.
    static void register_view_port_members(tvx::script::MemberTable& table);
    void on_last_reference() override;

    // The screen the rectangle blocks measure in, asked at every call; a
    // default ViewPortScreen when the owner set none.
    std::function<ViewPortScreen()> screen;
    ViewPortScreen current_screen() const { return screen ? screen() : ViewPortScreen{}; }
    // w / h of the rectangle; 0 for a rectangle without height.
    float width_multiplier() const { return height != 0.0f ? width / height : 0.0f; }
    // false only for stelvane view ports.
    virtual bool counts_as_viewer() const { return true; }

    // Once per frame before the first render: the director's update.
    virtual void update();
    void clear_renderables() { renderables_.clear(); }
    void add_renderable(tvx::SceneManager* scene) { renderables_.push_back(scene); }
    // The engine's renderables (ViewPort's list, drawn before the scenes).
    using tvx::SimpleViewPort::add_renderable;
    const std::vector<tvx::SceneManager*>& renderables() const { return renderables_; }
    // Draws the renderables (the engine's, then the scenes) through the
    // device with this view port's camera, in its rectangle taken within the
    // device's current viewport; the pass is counted.
    void render(tvx::RenderDevice& device) override;

    using tvx::SimpleViewPort::camera;
    // The camera set by a script while it lives, else the view port's own.
    tvx::Camera& camera();
    // The camera set by a script; null when none (or it was destroyed).
    tvx::Camera* script_camera() const;
    void set_script_camera(tvx::Camera* camera);
    Director& director() { return *director_; }

    const Kind kind;
    // Told when the last script reference goes (may delete the view port).
    std::function<void(ApplicationViewPort*)> on_released;
    // Passes rendered, and the renderables the last pass drew.
    std::uint32_t render_count = 0;
    std::vector<tvx::SceneManager*> last_rendered;

  protected:
    ApplicationViewPort(Kind kind, float x, float y, float width, float height);
    void render_list(tvx::RenderDevice& device) override;

  private:
    void script_set_dimensions(float x, float y, float w, float h) { set_rectangle(x, y, w, h); }
    tvx::script::ScriptValue script_get_rect();
    tvx::script::ScriptValue script_get_saferect();
    float script_width_multiplier() { return width_multiplier(); }
    tvx::script::ScriptValue script_get_camera();
    void script_put_camera(const tvx::script::ScriptValue& value);
    Director* script_director() { return director_.get(); }

    tvx::Camera camera_;
    tvx::script::ScriptValue script_camera_;
    std::unique_ptr<Director> director_;
    std::vector<tvx::SceneManager*> renderables_;
};

class WorldViewPort : public ApplicationViewPort, public tvx::script::StaticMemberSet<WorldViewPort>
{
  public:
    static constexpr std::uint32_t script_class_id = world_view_port_class_id;
    static constexpr const char* script_class_name = "WorldViewPort";
    static void register_members(tvx::script::MemberTable& table);
    tvx::script::MemberTable* member_set() override
    {
        return tvx::script::StaticMemberSet<WorldViewPort>::member_table();
    }
    std::string type_name() override { return "<WorldViewPort>"; }

    // Where the sound listener was last placed (at this view port's camera).
    struct SoundListener
    {
        tvx::Vector3 position{0.0f, 0.0f, 0.0f};
        tvx::GQuat rotation{};
        std::uint32_t placements = 0;
    };

    // The world is not kept.
    WorldViewPort(tvx::World* world, float x, float y, float width, float height);
    // An active listener is first taken back from the sound device.
    ~WorldViewPort() override;
    std::uint32_t type_id() const override { return script_class_id; }
    // The director's update, then the listener update: in mode 0 the
    // listener takes the camera's frame re-ordered (right, forward, up), in
    // mode 1 the listener unit's base position with the camera's levelled
    // heading; without a script's camera the listener stays where it was.
    void update() override;
    // Mode 0: the listener follows the camera.
    void set_camera_listener() { listener_mode = 0; }
    // A non-null unit becomes the followed unit (mode 1); null changes
    // nothing. Held as a script value: a destroyed unit keeps the pose.
    void set_unit_listener(tvx::Unit* unit);
    bool listener_active() const { return listener_active_; }
    // A change of the flag: true makes listener_object the listener of the
    // sound device of the moment; false has the device forget it when it is
    // still this object. Writing the current value leaves the device alone.
    void set_listener_active(bool active);
    // The sound device of the moment, asked at each change of the flag
    // (the application may change its device at run time); null, or
    // answering null: the flag changes and no device hears of it.
    std::function<tvx::SoundDevice*()> sound_device;

    SoundListener listener;
    std::uint32_t listener_mode = 0;
    tvx::Object3D listener_object;

  private:
    tvx::script::ScriptValue listener_unit_;
    bool listener_active_ = false;
};

class SceneViewPort : public ApplicationViewPort, public tvx::script::StaticMemberSet<SceneViewPort>
{
  public:
    static constexpr std::uint32_t script_class_id = scene_view_port_class_id;
    static constexpr const char* script_class_name = "SceneViewPort";
    static void register_members(tvx::script::MemberTable& table) { register_view_port_members(table); }
    tvx::script::MemberTable* member_set() override
    {
        return tvx::script::StaticMemberSet<SceneViewPort>::member_table();
    }
    std::string type_name() override { return "<SceneViewPort>"; }

    SceneViewPort(float x, float y, float width, float height);
    std::uint32_t type_id() const override { return script_class_id; }
};

class StelvaneViewPort : public ApplicationViewPort, public tvx::script::StaticMemberSet<StelvaneViewPort>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x191C277B;
    static constexpr const char* script_class_name = "StelvaneViewPort";
    static void register_members(tvx::script::MemberTable& table) { register_view_port_members(table); }
    tvx::script::MemberTable* member_set() override
    {
        return tvx::script::StaticMemberSet<StelvaneViewPort>::member_table();
    }
    std::string type_name() override { return "<StelvaneViewPort>"; }
    bool counts_as_viewer() const override { return false; }

    // The world is not kept.
    StelvaneViewPort(tvx::World* world, float x, float y, float width, float height);
    std::uint32_t type_id() const override { return script_class_id; }
    // Draws as every view port does, with the "stelvane" technique current
    // and the device's stelvane mode set to 1; both are put back afterwards,
    // errors included.
    void render(tvx::RenderDevice& device) override;
};

} // namespace tvx
