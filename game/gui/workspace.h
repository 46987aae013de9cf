#pragma once
// gui::Workspace: one flat drawing surface of the user interface.
//
// A workspace owns an engine plane (tvx::Workspace) that stands in the
// scene, hangs on a scene object, covers a rectangle of another workspace or
// of the screen, or measures the screen in pixels. Its movie lays objects out
// in the unit square of the plane: a point (u, v, w) maps to
// u X + v Y + w Z + P, the rows of the plane's world matrix (on the screen
// that matrix leads to clip space, (0, 0) is the rectangle's top-left corner
// and v grows downward; a pixel workspace measures in pixels).
//
// The root of its scene creates, updates, draws and deletes it. Each update
// turns the frame step of the workspace's timer into whole 1/30 s frames
// (ticks) that the movie's players take when the movie is stepped in the
// next render pass; a movie is stepped at most once per update. `play`
// builds a pending movie that replaces the shown one at the next update.
// The workspace also keeps the sounds its movie's frame actions start, the
// script callbacks its movie queues (run by the root after every workspace
// updated), its connected input controllers and its pointer.
//
// Timer, controllers and their GUI virtual controllers are held through
// script references: one destroyed elsewhere reads as none. Main thread only.

#include "gui/object2d.h"
#include "scene/callback_queue.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"

#include <cfloat>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tvx {
class AtomBatcher;
class Input;
class InputController;
class Object3D;
class RenderSettings;
class Sound;
class SoundDevice;
class Timer;
class VirtualController;
class Workspace;
} // namespace tvx

namespace gui {

class Gui;
class Movie;

// What a workspace needs of the application: the screen size in pixels, the
// sound device and the input manager. The application installs them at
// start-up; without them the screen measures 0 x 0 (pixel placements wait
// for a real size), no sound is made and no controller is wrapped.
struct WorkspaceServices
{
    std::function<std::pair<std::int32_t, std::int32_t>()> screen_size;
    std::function<tvx::SoundDevice*()> sound_device;
    // The input manager that makes the GUI virtual controllers of wrapped
    // links (unset or null: links read their controllers unwrapped).
    std::function<tvx::Input*()> input;
};
WorkspaceServices& workspace_services();

// One controller connected to a workspace.
struct WorkspaceControllerLink
{
    // The controller whose buttons and axes are read: the wrapper when there
    // is one, else the given controller.
    tvx::InputController* read = nullptr;
    // The controller passed to connect_controller or connect_mouse.
    tvx::InputController* given = nullptr;
    // A reference to the given controller; the link is skipped while it
    // does not count as true (the controller was destroyed).
    tvx::script::ScriptValue reference;
    // The "GUI virtual controller" made for this link, destroyed with it.
    tvx::VirtualController* wrapper = nullptr;
    tvx::script::ScriptValue wrapper_reference;
    // (press time, last repeat time) per button index of `read` when the
    // link was made.
    std::vector<std::pair<float, float>> button_times;
    bool drives_pointer = false;
    float speed = 1.0f;
    float acceleration = 0.0f;

    // Whether the controllers the link reads still exist.
    bool live() const;
};

class Workspace : public Object2D, public tvx::script::StaticMemberSet<Workspace>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x4261791C;
    static constexpr const char* script_class_name = "gui::Workspace";
    static constexpr const char* script_signature_name = "Workspace";

    // Placements, each under the root that owns the workspace and hands it
    // the movie definitions it plays and the timers it runs on. A plane:
    // position P and axes X, Y (normal X x Y).
    Workspace(Gui& owner, const tvx::Vector3& position, const tvx::Vector3& x_axis,
              const tvx::Vector3& y_axis);
    // On a scene object (null: a plane at the identity, not attached).
    Workspace(Gui& owner, tvx::Object3D* object, const tvx::Vector3& offset);
    // A rectangle of another workspace, in its units (null parent: a plane
    // of that rectangle at the scene's root).
    Workspace(Gui& owner, Workspace* parent, float x, float y, float width, float height);
    // A rectangle of the screen, in fractions from its top-left corner.
    Workspace(Gui& owner, float x, float y, float width, float height);
    // The screen in pixels from the origin (x, y).
    Workspace(Gui& owner, std::int32_t x, std::int32_t y);
    // Disconnects every controller, deletes both movies, the sounds, the
    // sound anchor and the plane, and drops the queued callbacks.
    ~Workspace() override;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Script identity.
    bool is_a(std::uint32_t class_id) override;
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override;
    std::string type_name() override { return "<Workspace>"; }
    tvx::script::MemberTable* member_set() override
    {
        return tvx::script::StaticMemberSet<Workspace>::member_table();
    }
    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Unit-square point to world (screen planes: clip) space and back. A
    // singular plane gives non-finite points from world_to_local.
    virtual tvx::Vector3 local_to_world(const tvx::Vector3& p);
    virtual tvx::Vector3 world_to_local(const tvx::Vector3& p);

    // Once per frame from the root: ticks, movie changes, controllers and
    // pointer, sounds.
    void update();
    // Culling tests, at most one movie step per update, the movie's drawing.
    void render(tvx::AtomBatcher& target);
    // Runs the script callbacks the movie queued, in order.
    void flush_callbacks();

    // Sounds of frame actions, filed under a key.
    void play_sound(tvx::script::idstring bank, tvx::script::idstring sound, std::int32_t key, bool positional);
    void stop_sounds(std::int32_t key);
    // `play`, then the callback becomes the new movie's callback object;
    // null (nothing changed) for a name that is not stored.
    Movie* play_with_callback(tvx::script::idstring movie, const tvx::script::ScriptValue& callback);
    // A pending movie built from the named definition; null (nothing
    // changed) for a name that is not stored.
    Movie* play(tvx::script::idstring movie);
    void stop() { stop_requested_ = true; }

    // Placements after construction.
    void place_plane(const tvx::Vector3& position, const tvx::Vector3& x_axis, const tvx::Vector3& y_axis);
    void place_on_object(tvx::Object3D* object, const tvx::Vector3& offset);
    void place_on_screen(float x, float y, float width, float height);
    void place_in_pixels(std::int32_t x, std::int32_t y);

    // Input (controller links, pointer, repeats).
    void connect_controller(const tvx::script::ScriptValueVector& arguments);
    void connect_mouse(tvx::InputController* controller, float speed, float acceleration);
    void disconnect_controller(tvx::InputController* controller);
    tvx::InputController* controller(std::int32_t index) const;
    void set_mouse_pos(const tvx::Vector3& world_position);
    void set_mouse_pos_local(const tvx::Vector3& local_position);
    const tvx::Vector3& mouse_pos() const { return pointer_world_; }
    const tvx::Vector3& mouse_pos_local() const { return pointer_local_; }
    void set_mouse_follow_speed(float k) { follow_speed_ = k; }
    void set_mouse_clamp(float x_min, float y_min, float x_max, float y_max);
    void clear_mouse_clamp();
    bool mouse_mode() const { return mouse_mode_; }
    void set_mouse_mode(bool on);
    void set_button_repeat(float delay, float interval);
    void set_button_repeat_for(tvx::script::idstring button, float delay, float interval);
    // Presses, held repeats and the pointer of every live link, to the
    // shown movie.
    void process_controllers();

    // The timer (null: no ticks, and time 0 for repeats).
    tvx::Timer* timer() const;
    void set_timer(tvx::Timer* timer);

    void set_frozen(bool frozen);
    void set_cull_distance(float distance) { cull_distance_ = distance; }
    void set_billboard(bool on);
    void show() { shown_ = true; }
    void hide() { shown_ = false; }

    // State read by movies, widgets, frame actions and tests.
    Gui* owner() const { return owner_; }
    // Unique for the run: tells a workspace from a later one at the same
    // address.
    std::uint64_t serial() const { return serial_; }
    tvx::Workspace* plane() const { return plane_.get(); }
    tvx::Object3D* sound_anchor() const { return sound_anchor_.get(); }
    Movie* movie() const { return movie_.get(); }
    Movie* pending_movie() const { return pending_movie_.get(); }
    bool has_movie() const { return movie_ != nullptr; }
    bool shown() const { return shown_; }
    bool pixel_mode() const { return pixel_mode_; }
    bool frozen() const { return frozen_; }
    std::int32_t steps_left() const { return steps_left_; }
    float cull_distance() const { return cull_distance_; }
    float camera_distance() const { return camera_distance_; }
    bool stepped() const { return stepped_; }
    // Whole movie frames due in the current update.
    std::int32_t ticks() const { return ticks_; }
    float tick_accumulator() const { return tick_accumulator_; }
    std::int32_t idle_updates() const { return idle_updates_; }
    float follow_speed() const { return follow_speed_; }
    tvx::CallbackQueue& callbacks() { return callbacks_; }
    const std::vector<WorkspaceControllerLink>& links() const { return links_; }
    const std::multimap<std::int32_t, tvx::Sound*>& sounds() const { return sounds_; }
    std::pair<std::int32_t, std::int32_t> pixel_screen_size() const { return {pixel_width_, pixel_height_}; }

    // The most movie frames one update may count: a long stall (or a huge
    // step) costs at most this many frames of catching up.
    static constexpr std::int32_t max_ticks_per_update = 300;

    // Script members.
    void script_set_position(const tvx::Vector3& position, const tvx::Vector3& x_axis, const tvx::Vector3& y_axis);
    void script_set_object(tvx::Object3D* object, const tvx::Vector3& offset);
    void script_set_screen(float x, float y, float width, float height);
    void script_set_pixel(std::int32_t x, std::int32_t y);
    void script_set_billboard(bool on) { set_billboard(on); }
    void script_show() { show(); }
    void script_hide() { hide(); }
    tvx::script::ScriptValue script_play(tvx::script::idstring movie);
    tvx::script::ScriptValue script_play_with_callback(tvx::script::idstring movie,
                                                       tvx::script::ScriptValue callback);
    void script_stop() { stop(); }
    bool script_has_movie() { return has_movie(); }
    tvx::script::ScriptValue script_movie();
    void script_connect_controller(const tvx::script::ScriptValueVector& arguments);
    void script_connect_mouse(tvx::InputController* controller, float speed, float acceleration);
    void script_disconnect_controller(tvx::InputController* controller);
    tvx::script::ScriptValue script_controller(std::int32_t index);
    void script_set_mouse_pos(const tvx::Vector3& p) { set_mouse_pos(p); }
    void script_set_mouse_pos_local(const tvx::Vector3& p) { set_mouse_pos_local(p); }
    bool script_mouse_mode() { return mouse_mode(); }
    void script_set_mouse_mode(bool on) { set_mouse_mode(on); }
    void script_set_mouse_follow_speed(float k) { set_mouse_follow_speed(k); }
    void script_set_mouse_clamp(float x_min, float y_min, float x_max, float y_max)
    {
        set_mouse_clamp(x_min, y_min, x_max, y_max);
    }
    void script_clear_mouse_clamp() { clear_mouse_clamp(); }
    tvx::Vector3 script_mouse_pos() { return mouse_pos(); }
    tvx::Vector3 script_mouse_pos_local() { return mouse_pos_local(); }
    tvx::Vector3 script_local_to_world(const tvx::Vector3& p) { return local_to_world(p); }
    tvx::Vector3 script_world_to_local(const tvx::Vector3& p) { return world_to_local(p); }
    void script_set_timer(tvx::Timer* timer) { set_timer(timer); }
    void script_set_button_repeat(float delay, float interval) { set_button_repeat(delay, interval); }
    void script_set_button_repeat_for(tvx::script::idstring button, float delay, float interval)
    {
        set_button_repeat_for(button, delay, interval);
    }
    void script_set_frozen(bool frozen) { set_frozen(frozen); }
    void script_set_cull_distance(float distance) { set_cull_distance(distance); }

  private:
    // The fields every constructor starts with, and the common tail after
    // the plane was placed.
    Workspace(Gui& owner, int);
    void finish_construction();
    void count_ticks();
    void change_movies();
    void sweep_sounds();
    // Shown and, in the scene, facing and near the camera of the record
    // drawn with (never without one).
    bool passes_render_tests(const tvx::RenderSettings* settings);
    // The first link whose given controller (or, with `or_wrapper`, whose
    // wrapper) is the controller; -1 when none.
    std::int32_t find_link(const tvx::InputController* controller, bool or_wrapper) const;
    void remove_link(std::size_t index);
    // (delay, interval) of a held button of a controller.
    std::pair<float, float> repeat_setting(tvx::InputController& controller, std::int32_t button) const;

    Gui* owner_;
    std::uint64_t serial_;
    std::unique_ptr<tvx::Workspace> plane_;
    bool shown_ = true;
    bool pixel_mode_ = false;
    std::unique_ptr<Movie> movie_;
    std::vector<WorkspaceControllerLink> links_;
    bool stop_requested_ = false;
    std::unique_ptr<Movie> pending_movie_;
    std::unique_ptr<tvx::Object3D> sound_anchor_;
    std::multimap<std::int32_t, tvx::Sound*> sounds_;
    bool stepped_ = false;
    float clamp_x_min_ = 0.0f;
    float clamp_x_max_ = 1.0f;
    float clamp_y_min_ = 0.0f;
    float clamp_y_max_ = 1.0f;
    bool mouse_mode_ = false;
    float follow_speed_ = 1.0f;
    tvx::Vector3 pointer_world_{0.0f, 0.0f, 0.0f};
    tvx::Vector3 pointer_local_{0.0f, 0.0f, 0.0f};
    std::int32_t idle_updates_ = 0;
    // A reference to the timer: one destroyed elsewhere reads as none.
    tvx::script::ScriptValue timer_;
    std::int32_t ticks_ = 0;
    float tick_accumulator_ = 0.0f;
    std::map<tvx::script::idstring, std::pair<float, float>> button_repeats_;
    std::pair<float, float> default_button_repeat_{0.5f, 0.2f};
    tvx::CallbackQueue callbacks_;
    std::int32_t pixel_width_ = 0;
    std::int32_t pixel_height_ = 0;
    std::int32_t pixel_x_ = 0;
    std::int32_t pixel_y_ = 0;
    float camera_distance_ = 0.0f;
    float cull_distance_ = FLT_MAX;
    bool frozen_ = false;
    std::int32_t steps_left_ = 0;
};

} // namespace gui
