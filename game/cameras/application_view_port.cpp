/*
 * Draws lists of scenes through a chosen camera and works out the screen rectangles that scripts
 * ask for. In a frame, update picks the script's camera or the view port's own, lets the director
 * run and then derives the camera's matrices; render picks the camera again before it draws. The
 * world view port also places a sound listener from the camera just updated. The stelvane view
 * port wraps the same render in a device mode and settings that are put back afterwards. Cameras
 * and units given by scripts are kept as script values and resolved at each use, because they may
 * be destroyed in between.
 */
#include "cameras/application_view_port.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "sound/sound_device.h"
#include "world/scene/scene_manager.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"

#include <cmath>

namespace tvx {

// Bit 0 selects the world and scene view ports together, bit 1 the stelvane view port. A mask of 3
// gives three ids in that order, 0 gives an empty list, and higher bits are ignored.
std::vector<std::uint32_t> viewport_types_of_flags(std::uint32_t mask)
{
    std::vector<std::uint32_t> ids;
    if (mask & 1u) {
        ids.push_back(WorldViewPort::script_class_id);
        ids.push_back(SceneViewPort::script_class_id);
    }
    if (mask & 2u)
        ids.push_back(StelvaneViewPort::script_class_id);
    return ids;
}

namespace {

float view_port_pixels(float v)
{
    // Rounds to the nearest whole pixel with halves going up, for negative values too: 2.5 gives 3
    // and -2.5 gives -2.
    return std::floor(v + 0.5f);
}

// The clipped range of [low, high] against [safe_low, safe_high].
void view_port_clip(float low, float high, float safe_low, float safe_high, float& out_low, float& out_high)
{
    // A low end inside the safe range is kept, and one below it moves up to safe_low if the range
    // reaches that far. Against -0.85 to 0.85, the range -1 to 1 becomes -0.85 to 0.85. A range
    // wholly outside, such as 0.9 to 0.95, starts at 0.
    if (safe_low <= low && low <= safe_high)
        out_low = low;
    else if (low <= safe_low && safe_low <= high)
        out_low = safe_low;
    else
        out_low = 0.0f;
    // Without an overlap the high end copies the low one, so the result has no extent instead of a
    // negative one.
    if (low <= safe_high && safe_high <= high)
        out_high = safe_high;
    else if (safe_low <= high && high <= safe_high)
        out_high = high;
    else
        out_high = out_low;
}

// The template of every rectangle block, built on first use: eight numbers,
// x, y, w, h, px, py, pw and ph. It lives as long as the program, so its
// layout (and the member table scripts read the blocks through) is made once.
const StatsBlock& view_port_rect_template()
{
    static const StatsBlock* const block = [] {
        // This order fixes the value indexes. view_port_rect_block stores rect[i] as value i, so
        // both rectangle functions must return their numbers in the same order.
        static const char* const names[8] = {"x", "y", "w", "h", "px", "py", "pw", "ph"};
        auto* made = new StatsBlock();
        for (const char* name : names)
            made->add_value(script::idstring(name), StatsBlock::type_number);
        made->register_script_library();
        return made;
    }();
    return *block;
}

// A new script-owned copy of the template holding the rectangle.
script::ScriptValue view_port_rect_block(const ViewPortRect& rect)
{
    auto* block = new StatsBlock(view_port_rect_template());
    for (int i = 0; i < 8; ++i)
        block->set_number(i, rect[i]);
    // No pointer to the block is kept here, so its lifetime is left to the script side.
    block->script_owned = true;
    return script::ScriptValue(static_cast<script::LibraryHelper*>(block));
}

} // namespace

// Takes fractions of the screen and returns four values in centred units, then four in pixels.
// Across, the units run from -a/2 to a/2; down, from -1 to 1. With a = 2 on a 1280 by 720 screen,
// x = y = 0.25 and w = h = 0.5 give -0.5, -0.5, 1, 1 and then 320, 180, 640, 360.
ViewPortRect view_port_rect(float x, float y, float w, float h, const ViewPortScreen& screen)
{
    const float a = screen.units_across();
    const float sw = static_cast<float>(screen.width);
    const float sh = static_cast<float>(screen.height);
    return {a * x - a / 2.0f,
            2.0f * y - 1.0f,
            a * w,
            2.0f * h,
            view_port_pixels(sw * x),
            view_port_pixels(sh * y),
            view_port_pixels(sw * w),
            view_port_pixels(sh * h)};
}

ViewPortRect view_port_safe_rect(float x, float y, float w, float h, const ViewPortScreen& screen)
{
    const float a = screen.units_across();
    // Only the vertical limit depends on the letterbox; the horizontal one is 0.85 of the half
    // width either way.
    const float s = screen.letterbox ? 0.98f : 0.85f;
    const float sl = -0.85f * a / 2.0f;
    const float sr = 0.85f * a / 2.0f;
    // The rectangle is first drawn in by 0.005 of the screen on its four sides, which is why 0.01
    // comes off the width and the height. A full screen with a = 2 runs from -0.99 to 0.99 before
    // it is clipped.
    const float left = (x + 0.005f) * a - a / 2.0f;
    const float right = left + (w - 0.01f) * a;
    const float top = 2.0f * (y + 0.005f) - 1.0f;
    const float bottom = top + 2.0f * (h - 0.01f);
    float l, r, t, b;
    view_port_clip(left, right, sl, sr, l, r);
    view_port_clip(top, bottom, -s, s, t, b);
    const float sw = static_cast<float>(screen.width);
    const float sh = static_cast<float>(screen.height);
    // The pixels are worked back from the clipped units, so both halves describe the same area.
    // For a full 1280 by 720 screen without letterbox and a = 2, the units are -0.85, -0.85, 1.7,
    // 1.7 and the pixels 96, 54, 1088, 612.
    return {l,
            t,
            r - l,
            b - t,
            view_port_pixels(sw * (a / 2.0f + l) / a),
            view_port_pixels(sh * (t + 1.0f) / 2.0f),
            view_port_pixels(sw * (r - l) / a),
            view_port_pixels(sh * (b - t) / 2.0f)};
}

void ApplicationViewPort::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_dimensions", &ApplicationViewPort::script_set_dimensions);
    script::add_member(table, "get_rect", &ApplicationViewPort::script_get_rect);
    script::add_member(table, "get_saferect", &ApplicationViewPort::script_get_saferect);
    script::add_member(table, "get_width_multiplier", &ApplicationViewPort::script_width_multiplier);
    // Both spellings reach the same method, so scripts may use either.
    script::add_member(table, "get_width_multiplyer", &ApplicationViewPort::script_width_multiplier);
}

void ApplicationViewPort::register_view_port_members(script::MemberTable& table)
{
    // Adds the camera and director members on top of the rectangle ones; WorldViewPort builds its
    // own table on this one.
    register_members(table);
    script::add_member(table, "camera", &ApplicationViewPort::script_get_camera,
                       &ApplicationViewPort::script_put_camera);
    script::add_member(table, "director", &ApplicationViewPort::script_director);
}

script::ScriptValue ApplicationViewPort::script_get_rect()
{
    return view_port_rect_block(view_port_rect(x, y, width, height, current_screen()));
}

script::ScriptValue ApplicationViewPort::script_get_saferect()
{
    return view_port_rect_block(view_port_safe_rect(x, y, width, height, current_screen()));
}

// Resolves the stored script value anew on each call. Callers should not keep the pointer across
// frames, since the script's camera can go away; the answer is then null and camera() falls back
// to the view port's own.
tvx::Camera* ApplicationViewPort::script_camera() const
{
    if (script_camera_.is_void())
        return nullptr;
    return static_cast<tvx::Camera*>(
        script_camera_.type()->cast_to_class_id(script_camera_.payload(), tvx::Camera::script_class_id));
}

tvx::Camera& ApplicationViewPort::camera()
{
    tvx::Camera* chosen = script_camera();
    return chosen != nullptr ? *chosen : camera_;
}

void ApplicationViewPort::set_script_camera(tvx::Camera* camera)
{
    script_camera_ = camera != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(camera))
                                       : script::ScriptValue();
    // The base view port is pointed at the new choice right away. Null clears the script's camera,
    // which makes this the view port's own.
    set_camera(&this->camera());
}

// The camera a script gave the view port; nil when none (the own camera
// the view port then draws with is not the scripts').
script::ScriptValue ApplicationViewPort::script_get_camera()
{
    tvx::Camera* chosen = script_camera();
    return chosen != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(chosen))
                             : script::ScriptValue();
}

void ApplicationViewPort::script_put_camera(const script::ScriptValue& value)
{
    set_script_camera(script::value_cast<tvx::Camera*>(value));
}

ApplicationViewPort::ApplicationViewPort(Kind kind, float x, float y, float width, float height)
    : kind(kind), director_(std::make_unique<Director>())
{
    set_rectangle(x, y, width, height);
    // The view port has a camera to draw with from the start, before a script gives it one.
    set_camera(&camera_);
}

ApplicationViewPort::~ApplicationViewPort() = default;

// cast() goes through this overload, which knows only the view port's own type and the common
// class. The const overload also accepts the classes of SimpleViewPort.
bool ApplicationViewPort::is_a(std::uint32_t class_id)
{
    return class_id == type_id() || class_id == script_class_id;
}

bool ApplicationViewPort::is_a(std::uint32_t class_id) const
{
    return class_id == type_id() || class_id == script_class_id || tvx::SimpleViewPort::is_a(class_id);
}

tvx::script::ScriptInterface* ApplicationViewPort::cast(std::uint32_t class_id)
{
    if (is_a(class_id))
        return this;
    return LibraryHelper::cast(class_id);
}

void ApplicationViewPort::on_last_reference()
{
    // The view port does not delete itself here. The callback receives the pointer, and without a
    // callback nothing happens.
    if (on_released)
        on_released(this);
}

void ApplicationViewPort::update()
{
    // A script's camera destroyed since the last frame: back to the own one.
    set_camera(&camera());
    director_->update();
    // The camera derives its view, projection and view volume for the frame
    // from where the director left it.
    camera().update();
}

void ApplicationViewPort::render(tvx::RenderDevice& device)
{
    // Keeps a copy of the scene list as it stood when this pass began, so later changes to the
    // list do not alter it.
    last_rendered = renderables_;
    ++render_count;
    // A script's camera destroyed since the update: the pass draws with the
    // view port's own.
    set_camera(&camera());
    // The rectangle is taken within the device's current viewport (the
    // letterbox band, say), which is put back afterwards.
    tvx::SimpleViewPort::render(device);
}

void ApplicationViewPort::render_list(tvx::RenderDevice& device)
{
    // The engine's renderables of this view port (none unless added), then
    // the scenes.
    tvx::SimpleViewPort::render_list(device);
    for (tvx::SceneManager* scene : renderables_)
        static_cast<tvx::Renderable*>(scene)->render(device);
}

WorldViewPort::WorldViewPort(tvx::World*, float x, float y, float width, float height)
    : ApplicationViewPort(world_view_port, x, y, width, height)
{}

WorldViewPort::~WorldViewPort()
{
    // The device was given the address of listener_object, so it must let go of it before that
    // member is destroyed.
    set_listener_active(false);
}

void WorldViewPort::set_listener_active(bool active)
{
    // Setting the same state twice does nothing, so the device does not get the same listener
    // added or removed again.
    if (active == listener_active_)
        return;
    listener_active_ = active;
    tvx::SoundDevice* device = sound_device ? sound_device() : nullptr;
    if (device == nullptr)
        return;
    if (active)
        device->set_listener(&listener_object);
    else
        device->remove_listener(&listener_object);
}

void WorldViewPort::register_members(script::MemberTable& table)
{
    register_view_port_members(table);
    script::add_member(table, "listener_active", &WorldViewPort::listener_active,
                       &WorldViewPort::set_listener_active);
    script::add_member(table, "set_camera_listener", &WorldViewPort::set_camera_listener);
    script::add_member(table, "set_unit_listener", &WorldViewPort::set_unit_listener);
}

void WorldViewPort::set_unit_listener(tvx::Unit* unit)
{
    // Null is ignored and leaves the present listener and mode as they were.
    if (unit == nullptr)
        return;
    listener_unit_ = script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
    listener_mode = 1;
}

void WorldViewPort::update()
{
    // Must run first: the listener is placed from the camera's matrices, which this call brings up
    // to date for the frame.
    ApplicationViewPort::update();
    tvx::Camera& eye = camera();
    listener.position = eye.local_position();
    listener.rotation.set_from_matrix(eye.local);
    ++listener.placements;

    // The listener follows only a camera a script gave the view port.
    if (script_camera() == nullptr)
        return;
    const Matrix4& frame = eye.world;
    if (listener_mode == 1) {
        tvx::Unit* unit = listener_unit_.is_void()
                              ? nullptr
                              : static_cast<tvx::Unit*>(listener_unit_.type()->cast_to_class_id(
                                    listener_unit_.payload(), tvx::Unit::script_class_id));
        // If the unit is gone, the listener object keeps the placement it had last.
        if (unit != nullptr) {
            // Levelled: the camera's heading with world up, at the unit's
            // base position.
            const Vector3 up{0.0f, 0.0f, 1.0f};
            // Only the camera's right axis is used, so its pitch drops out. With right = (1, 0,
            // 0), up cross right gives forward (0, 1, 0), and forward cross up gives (1, 0, 0)
            // back. Normalising makes up for the length lost when the camera is rolled.
            const Vector3 forward = normalised(up.cross(frame.row(0)));
            const Vector3 right = normalised(forward.cross(up));
            Matrix4 local;
            local.set_row(0, right);
            local.set_row(1, forward);
            local.set_row(2, up);
            local.set_translation(unit->local_matrix().translation());
            listener_object.local = local;
            listener_object.dirty = true;
        }
    } else {
        Matrix4 local;
        // The camera looks along its negative third row with its second row up, while the
        // listener's rows are right, forward and up. An unrotated camera therefore gives a
        // listener with forward (0, 0, -1) and up (0, 1, 0).
        local.set_row(0, frame.row(0));
        local.set_row(1, -frame.row(2));
        local.set_row(2, frame.row(1));
        local.set_translation(frame.translation());
        listener_object.local = local;
        listener_object.dirty = true;
    }
    // Runs after either branch has set the local matrix and the dirty mark.
    listener_object.update();
}

SceneViewPort::SceneViewPort(float x, float y, float width, float height)
    : ApplicationViewPort(scene_view_port, x, y, width, height)
{}

StelvaneViewPort::StelvaneViewPort(tvx::World*, float x, float y, float width, float height)
    : ApplicationViewPort(stelvane_view_port, x, y, width, height)
{}

namespace {

// Puts the device's stelvane mode back when it goes.
class StelvaneModeRestorer
{
  public:
    // The mode is read at construction, so this object must exist before the mode is changed.
    explicit StelvaneModeRestorer(tvx::RenderDevice& device) : device_(device), saved_(device.stelvane_mode())
    {}
    // As a destructor it also runs when the render leaves by an exception.
    ~StelvaneModeRestorer() { device_.set_stelvane_mode(saved_); }
    // A copy would put the mode back a second time, at the wrong moment.
    StelvaneModeRestorer(const StelvaneModeRestorer&) = delete;
    StelvaneModeRestorer& operator=(const StelvaneModeRestorer&) = delete;

  private:
    tvx::RenderDevice& device_;
    std::uint8_t saved_;
};

} // namespace

void StelvaneViewPort::render(tvx::RenderDevice& device)
{
    // Declared first so that it goes last: the settings come back after the
    // device mode.
    const tvx::RenderSettingsScope settings(device.render_settings());
    // Without a settings record the technique is left alone, but the device mode below is still
    // set.
    if (settings.record != nullptr)
        settings.record->set_technique(script::idstring("stelvane"));
    const StelvaneModeRestorer mode(device);
    // Stays in force for the whole base render, scenes included, and ends when the restorer goes
    // out of scope.
    device.set_stelvane_mode(1);
    ApplicationViewPort::render(device);
}

} // namespace tvx
