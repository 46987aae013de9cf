/*
 * Runs a workspace: a plane in the world, on an object or on the screen, with the movie shown on
 * it and the sounds started from it. Frame work is split between two calls. update() counts ticks,
 * swaps movies, moves the plane, feeds controllers and drops finished sounds; render() tests
 * visibility, steps the movie at most once per update() and draws it. Each leaves state for the
 * other: update() clears stepped_, and render() measures the camera distance by which update()
 * culls. A played movie waits as pending until the next update() that gets past the freeze and
 * distance tests.
 */
#include "gui/workspace.h"

#include "gui/gui_definitions.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "input/input.h"
#include "input/virtual_controller.h"
#include "render/render_settings.h"
#include "render/workspace.h"
#include "render/workspace_batcher.h"
#include "scene/camera.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "sound/sound_device.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "utility/problem_list.h"

#include <cmath>

namespace gui {

namespace {

// Serials start at 1 and rise by one per workspace. The counter has no lock, so workspaces must
// not be made on two threads at once.
std::uint64_t next_workspace_serial = 1;

} // namespace

WorkspaceServices& workspace_services()
{
    // The hooks may be empty, so users test them before a call.
    static WorkspaceServices services;
    return services;
}

// ------------------------------------------------------------ construction

Workspace::Workspace(Gui& owner, int)
    : Object2D(nullptr), owner_(&owner), serial_(next_workspace_serial++),
      plane_(std::make_unique<tvx::Workspace>())
{
    // Starts as a plain plane in the world. The public constructors place it next and then call
    // finish_construction(); place_plane() leaves both flags as they are set here.
    plane_->screen = false;
    plane_->billboard = false;
}

// Second half of each public constructor, run once the plane has been placed.
void Workspace::finish_construction()
{
    shown_ = true;
    stop_requested_ = false;
    stepped_ = false;
    mouse_mode_ = false;
    follow_speed_ = 1.0f;
    idle_updates_ = 0;
    ticks_ = 0;
    tick_accumulator_ = 0.0f;
    // A distance of 0 lets the first update() pass the cull test before render() has measured
    // anything.
    camera_distance_ = 0.0f;
    frozen_ = false;
    // The largest float switches distance culling off until a script sets a limit.
    cull_distance_ = FLT_MAX;
    set_timer(&owner_->timers().game());
    set_target(plane_.get());
    sound_anchor_ = std::make_unique<tvx::Object3D>();
    // In plane coordinates (0.5, 0.5) is the centre, and 50 lies along the plane's third axis. The
    // link makes the anchor follow the plane.
    sound_anchor_->set_local_position({0.5f, 0.5f, 50.0f});
    sound_anchor_->link(plane_.get());
}

Workspace::Workspace(Gui& owner, const tvx::Vector3& position, const tvx::Vector3& x_axis,
                     const tvx::Vector3& y_axis)
    : Workspace(owner, 0)
{
    place_plane(position, x_axis, y_axis);
    finish_construction();
}

Workspace::Workspace(Gui& owner, tvx::Object3D* object, const tvx::Vector3& offset) : Workspace(owner, 0)
{
    place_on_object(object, offset);
    finish_construction();
}

Workspace::Workspace(Gui& owner, Workspace* parent, float x, float y, float width, float height)
    : Workspace(owner, 0)
{
    tvx::Matrix4 rectangle = tvx::Matrix4::identity();
    // The matrix maps local 0..1 to the rectangle: x 0.25 with width 0.5 covers 0.25 to 0.75. With
    // a parent the plane is linked to the parent's plane.
    rectangle(0, 0) = width;
    rectangle(1, 1) = height;
    rectangle.set_translation({x, y, 0.0f});
    plane_->set_transform_override(rectangle);
    if (parent != nullptr)
        plane_->link(parent->plane());
    finish_construction();
}

Workspace::Workspace(Gui& owner, float x, float y, float width, float height) : Workspace(owner, 0)
{
    place_on_screen(x, y, width, height);
    finish_construction();
}

Workspace::Workspace(Gui& owner, std::int32_t x, std::int32_t y) : Workspace(owner, 0)
{
    place_in_pixels(x, y);
    finish_construction();
}

Workspace::~Workspace()
{
    // Ends only because remove_link() takes an entry off links_ at each call.
    while (!links_.empty())
        remove_link(0);
    // The movies were given a pointer to this workspace, so they go while the plane, the anchor
    // and the sounds still exist.
    movie_.reset();
    pending_movie_.reset();
    // The sounds follow the anchor: they go before it.
    for (auto& [key, sound] : sounds_) {
        sound->set_output(nullptr);
        delete sound;
    }
    sounds_.clear();
    // The anchor is linked to the plane and must go before it.
    sound_anchor_.reset();
    // finish_construction() made the plane the target; it is cleared before the plane is destroyed
    // so that no dangling pointer stays behind.
    set_target(nullptr);
    plane_.reset();
    callbacks_.clear();
    button_repeats_.clear();
}

// ------------------------------------------------------------ script identity

bool Workspace::is_a(std::uint32_t class_id)
{
    return class_id == script_class_id || class_id == Object2D::script_class_id;
}

tvx::script::ScriptInterface* Workspace::cast(std::uint32_t class_id)
{
    // The workspace's own id is answered here; any other id is left to the base.
    if (class_id == script_class_id)
        return this;
    return Object2D::cast(class_id);
}

void Workspace::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object2D::bind_members(table);
    // Takes the base's entry out so that the name stands for the workspace's version, which takes
    // a position and two axes.
    table.erase(tvx::script::idstring("set_position"));
    add_member(table, "set_position", &Workspace::script_set_position);
    add_member(table, "set_object", &Workspace::script_set_object);
    add_member(table, "set_screen", &Workspace::script_set_screen);
    add_member(table, "set_pixel", &Workspace::script_set_pixel);
    add_member(table, "set_billboard", &Workspace::script_set_billboard);
    add_member(table, "show", &Workspace::script_show);
    add_member(table, "hide", &Workspace::script_hide);
    add_member(table, "play", &Workspace::script_play);
    add_member(table, "play_with_callback", &Workspace::script_play_with_callback);
    add_member(table, "stop", &Workspace::script_stop);
    add_member(table, "has_movie", &Workspace::script_has_movie);
    add_member(table, "movie", &Workspace::script_movie);
    add_member(table, "connect_controller", &Workspace::script_connect_controller);
    add_member(table, "connect_mouse", &Workspace::script_connect_mouse,
               {tvx::script::ScriptValue(1.0f), tvx::script::ScriptValue(0.0f)});
    add_member(table, "disconnect_controller", &Workspace::script_disconnect_controller);
    add_member(table, "controller", &Workspace::script_controller);
    add_member(table, "set_mouse_pos", &Workspace::script_set_mouse_pos);
    add_member(table, "set_mouse_pos_local", &Workspace::script_set_mouse_pos_local);
    add_member(table, "mouse_mode", &Workspace::script_mouse_mode);
    add_member(table, "set_mouse_mode", &Workspace::script_set_mouse_mode);
    add_member(table, "set_mouse_follow_speed", &Workspace::script_set_mouse_follow_speed);
    add_member(table, "set_mouse_clamp", &Workspace::script_set_mouse_clamp);
    add_member(table, "clear_mouse_clamp", &Workspace::script_clear_mouse_clamp);
    add_member(table, "mouse_pos", &Workspace::script_mouse_pos);
    add_member(table, "mouse_pos_local", &Workspace::script_mouse_pos_local);
    add_member(table, "local_to_world", &Workspace::script_local_to_world);
    add_member(table, "world_to_local", &Workspace::script_world_to_local);
    add_member(table, "set_timer", &Workspace::script_set_timer);
    add_member(table, "set_button_repeat", &Workspace::script_set_button_repeat);
    add_member(table, "set_button_repeat_for", &Workspace::script_set_button_repeat_for);
    add_member(table, "set_frozen", &Workspace::script_set_frozen);
    add_member(table, "set_cull_distance", &Workspace::script_set_cull_distance);
}

// ------------------------------------------------------------ placements

void Workspace::place_plane(const tvx::Vector3& position, const tvx::Vector3& x_axis, const tvx::Vector3& y_axis)
{
    // Leaves pixel mode, or a later change of screen size would make update() put the plane back
    // on its pixel.
    pixel_mode_ = false;
    // The axes keep their length and so set the plane's size, while the normal is scaled to length
    // 1: (2, 0, 0) and (0, 3, 0) give a 2 by 3 plane with normal (0, 0, 1).
    const tvx::Vector3 normal = x_axis.cross(y_axis).normalized(0.0001f);
    // Parent and screen mode stay: a plane on an object stays on it, a
    // plane on the screen reads the matrix as its screen matrix.
    tvx::Matrix4& local = plane_->local;
    local = tvx::Matrix4::identity();
    local.set_row(0, x_axis);
    local.set_row(1, y_axis);
    local.set_row(2, normal);
    local.set_row(3, position);
    // The local matrix was written directly, so the plane has to be told that it changed.
    plane_->dirty = true;
}

void Workspace::place_on_object(tvx::Object3D* object, const tvx::Vector3& offset)
{
    pixel_mode_ = false;
    plane_->set_transform_from(object, offset);
}

void Workspace::place_on_screen(float x, float y, float width, float height)
{
    // place_in_pixels() also comes through here, which is why it sets the flag again afterwards.
    pixel_mode_ = false;
    plane_->set_screen_rect(x, y, width, height);
}

void Workspace::place_in_pixels(std::int32_t x, std::int32_t y)
{
    // Without the screen size hook the size stays 0 by 0 and the plane is not placed yet.
    std::pair<std::int32_t, std::int32_t> size{0, 0};
    if (workspace_services().screen_size)
        size = workspace_services().screen_size();
    // Size and pixel are remembered: update() compares the size with the current one and places
    // the plane again when it differs.
    pixel_width_ = size.first;
    pixel_height_ = size.second;
    pixel_x_ = x;
    pixel_y_ = y;
    // Without a screen size yet the plane waits: an update re-places it as
    // soon as the size is known.
    if (pixel_width_ > 0 && pixel_height_ > 0) {
        // On a 1920 by 1080 screen pixel (100, 50) gives the origin (99.5 / 1920, 49.5 / 1080) and
        // the size (1 / 1920, 1 / 1080), so one local unit is one pixel.
        const float w = static_cast<float>(pixel_width_);
        const float h = static_cast<float>(pixel_height_);
        // The origin lies half a pixel above and left of the pixel's centre.
        place_on_screen((static_cast<float>(x) - 0.5f) / w, (static_cast<float>(y) - 0.5f) / h, 1.0f / w,
                        1.0f / h);
    }
    // Must come last, because place_on_screen() clears the flag.
    pixel_mode_ = true;
}

void Workspace::set_billboard(bool on)
{
    plane_->billboard = on;
}

tvx::Vector3 Workspace::local_to_world(const tvx::Vector3& p)
{
    // Uses the world matrix as it stands; a placement that wrote only the local matrix shows here
    // once the plane has been updated.
    return plane_->world.transform_point(p);
}

tvx::Vector3 Workspace::world_to_local(const tvx::Vector3& p)
{
    // Inverts a copy, since the plane goes on using its world matrix.
    tvx::Matrix4 inverse = plane_->world;
    inverse.invert();
    return inverse.transform_point(p);
}

// ------------------------------------------------------------ timer

tvx::Timer* Workspace::timer() const
{
    // The timer is held as a script value and cast back at each call; null means that the value
    // holds no timer.
    tvx::script::ScriptInterface* part = timer_.type()->cast_to_class_id(timer_.payload(), tvx::Timer::script_class_id);
    return part != nullptr ? static_cast<tvx::Timer*>(part) : nullptr;
}

void Workspace::set_timer(tvx::Timer* timer)
{
    // Null stores an empty value, and count_ticks() then yields no ticks.
    if (timer == nullptr)
        timer_ = tvx::script::ScriptValue();
    else
        timer_ = tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(timer));
}

void Workspace::set_frozen(bool frozen)
{
    frozen_ = frozen;
    // Grants the movie two more steps after a freeze. render() uses them up, so they wait while
    // the plane is out of view; at 0 update() returns at once and render() only draws. Freezing
    // again grants two new ones.
    steps_left_ = 2;
}

// ------------------------------------------------------------ update

void Workspace::count_ticks()
{
    // Cleared first, so that each early return below reports no ticks.
    ticks_ = 0;
    const tvx::Timer* clock = timer();
    if (clock == nullptr)
        return;
    // The clock's time is scaled to 30 ticks per second: a frame of 1/60 second adds 0.5.
    const float step = clock->delta_time() * 30.0f;
    // A non-finite step (or one so large that it overflows) is ignored.
    if (!std::isfinite(step) || !std::isfinite(tick_accumulator_ + step))
        return;
    tick_accumulator_ += step;
    if (!(tick_accumulator_ > 1.0f))
        return;
    // The closed form of "while above 1: take 1 off and count a frame", exact
    // for every accumulator below 2^24; an accumulator of exactly 1 stays.
    const double whole = std::ceil(static_cast<double>(tick_accumulator_)) - 1.0;
    // 3.2 gives 3 ticks and leaves 0.2; exactly 3.0 gives 2 ticks and leaves 1.0.
    tick_accumulator_ = static_cast<float>(static_cast<double>(tick_accumulator_) - whole);
    // The accumulator has already lost the whole amount, so ticks above the cap are dropped and
    // not caught up later.
    ticks_ = whole > max_ticks_per_update ? max_ticks_per_update : static_cast<std::int32_t>(whole);
}

void Workspace::change_movies()
{
    // A pending movie wins over a stop request and clears it, so a stop asked for before this
    // point does not end the new movie.
    if (pending_movie_ != nullptr) {
        movie_.reset();
        // Cleared after the old movie is gone, so anything it queued while being destroyed is
        // dropped too.
        callbacks_.clear();
        movie_ = std::move(pending_movie_);
        stop_requested_ = false;
        // Started only once it is in movie_, so that code run by the start finds it as the current
        // movie.
        movie_->start();
    } else if (stop_requested_) {
        movie_.reset();
        callbacks_.clear();
        stop_requested_ = false;
    }
}

void Workspace::sweep_sounds()
{
    for (auto it = sounds_.begin(); it != sounds_.end();) {
        if (it->second->is_playing(-1)) {
            ++it;
            continue;
        }
        tvx::Sound* silent = it->second;
        // erase() returns the next entry, which keeps the loop valid. The sound is out of the map
        // before it is deleted.
        it = sounds_.erase(it);
        silent->set_output(nullptr);
        delete silent;
    }
}

void Workspace::update()
{
    // A frozen workspace still updates while it has steps left.
    if (frozen_ && steps_left_ <= 0)
        return;
    // Written so that a distance that is not a number passes.
    if (camera_distance_ > cull_distance_)
        return;
    ++idle_updates_;
    // Covers both a screen that changes size and one whose size was unknown when the pixel was
    // set.
    if (pixel_mode_ && workspace_services().screen_size) {
        const auto size = workspace_services().screen_size();
        if (size.first != pixel_width_ || size.second != pixel_height_)
            place_in_pixels(pixel_x_, pixel_y_);
    }
    count_ticks();
    change_movies();
    // Runs before the controllers and the anchor, so both work with the plane's place in this
    // update.
    plane_->update();
    process_controllers();
    // Allows the next render() that passes its tests to step the movie once.
    stepped_ = false;
    sound_anchor_->update();
    sweep_sounds();
}

void Workspace::flush_callbacks()
{
    // Not part of update(): queued callbacks wait for this call, and change_movies() drops those
    // still waiting when it ends a movie.
    callbacks_.flush();
}

// ------------------------------------------------------------ render

bool Workspace::passes_render_tests(const tvx::RenderSettings* settings)
{
    // A screen plane needs no camera, and its camera_distance_ is not measured here.
    if (plane_->screen)
        return shown_;
    const tvx::Camera* camera = settings != nullptr ? settings->camera : nullptr;
    // A plane in the scene is measured against the current camera; without
    // one it is neither drawn nor stepped.
    if (camera == nullptr)
        return false;
    const tvx::Vector3 eye = camera->world_position();
    const tvx::Matrix4& world = plane_->world;
    const tvx::Vector3 origin = world.row(3);
    // Measured from the plane's origin, a corner, and stored before the tests below. A culled or
    // hidden workspace therefore keeps a fresh distance, and update() resumes when the camera
    // comes near.
    camera_distance_ = (origin - eye).length();
    if (camera_distance_ > cull_distance_)
        return false;
    if (!shown_)
        return false;
    const tvx::Vector3 x = world.row(0);
    const tvx::Vector3 y = world.row(1);
    const tvx::Vector3 centre = origin + x * 0.5f + y * 0.5f;
    // Half the diagonal: perpendicular axes of length 3 and 4 give 2.5, a sphere that holds the
    // whole plane whichever way it is turned.
    const float radius = 0.5f * std::sqrt(x.length_squared() + y.length_squared());
    // Rejects only when the whole sphere is on the outer side: with radius 2.5 a centre 3 outside
    // fails, one 2 outside passes.
    for (const tvx::Plane& plane : camera->view_volume)
        if ((centre - plane.point).dot(plane.normal) < -radius)
            return false;
    // Seen from one side only: with the origin at 0 and normal (0, 0, 1), an eye at z = -10 gives
    // 10 and passes, one at z = 10 gives -10 and fails. Billboards are exempt.
    if (!plane_->billboard && (origin - eye).dot(world.row(2)) < 0.0f)
        return false;
    return true;
}

void Workspace::render(tvx::AtomBatcher& target)
{
    // Failing here also skips the step below, so a movie stands still while its plane is out of
    // view.
    if (!passes_render_tests(target.render_settings()))
        return;
    // render() may run several times between updates; only the first passing call steps the movie,
    // the others draw the same state.
    if (!stepped_ && !(frozen_ && steps_left_ <= 0)) {
        if (frozen_)
            --steps_left_;
        stepped_ = true;
        if (movie_ != nullptr)
            movie_->update();
    }
    if (movie_ != nullptr)
        movie_->render(target);
}

// ------------------------------------------------------------ movies and sounds

Movie* Workspace::play(tvx::script::idstring name)
{
    MovieDefinition* definition = owner_->definitions().find_movie(name);
    // An unknown name changes nothing: the current movie and an earlier pending one both stay.
    if (definition == nullptr) {
        tvx::report_problem("gui: no movie named \"" + name.str() +
                            "\" in the GUI definition files; nothing was played");
        return nullptr;
    }
    // A second play before the next update() replaces the first, whose movie never starts and
    // whose returned pointer is then dead.
    pending_movie_.reset();
    pending_movie_ = std::make_unique<Movie>(*definition, this, owner_->graveyard());
    return pending_movie_.get();
}

Movie* Workspace::play_with_callback(tvx::script::idstring name, const tvx::script::ScriptValue& callback)
{
    Movie* movie = play(name);
    // The movie starts only in change_movies(), so the callback is in place before it runs.
    if (movie != nullptr)
        movie->set_callback_object(callback);
    return movie;
}

void Workspace::play_sound(tvx::script::idstring bank, tvx::script::idstring sound, std::int32_t key,
                           bool positional)
{
    tvx::SoundDevice* device = workspace_services().sound_device ? workspace_services().sound_device() : nullptr;
    // Without a device nothing is played and nothing is stored under the key.
    if (device == nullptr)
        return;
    tvx::Sound* made = !bank.empty() ? device->make_bank(bank, sound) : device->make(sound);
    if (made == nullptr)
        return;
    // Only a plane in the world gives the sound a place; on the screen the positional flag has no
    // effect.
    if (positional && !plane_->screen)
        made->set_output(sound_anchor_.get());
    made->start(nullptr);
    // The map now owns the sound; sweep_sounds() or the destructor deletes it.
    sounds_.emplace(key, made);
}

void Workspace::stop_sounds(std::int32_t key)
{
    const auto [first, last] = sounds_.equal_range(key);
    // Only stops the sounds under the key. They stay in the map until sweep_sounds() finds them
    // silent, so the iterators remain valid here.
    for (auto it = first; it != last; ++it)
        it->second->stop(-1);
}

// ------------------------------------------------------------ script members

void Workspace::script_set_position(const tvx::Vector3& position, const tvx::Vector3& x_axis,
                                    const tvx::Vector3& y_axis)
{
    place_plane(position, x_axis, y_axis);
}

void Workspace::script_set_object(tvx::Object3D* object, const tvx::Vector3& offset)
{
    place_on_object(object, offset);
}

void Workspace::script_set_screen(float x, float y, float width, float height)
{
    place_on_screen(x, y, width, height);
}

void Workspace::script_set_pixel(std::int32_t x, std::int32_t y)
{
    place_in_pixels(x, y);
}

tvx::script::ScriptValue Workspace::script_play(tvx::script::idstring movie)
{
    Movie* made = play(movie);
    // A script gets an empty value for an unknown movie name.
    if (made == nullptr)
        return {};
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(made));
}

tvx::script::ScriptValue Workspace::script_play_with_callback(tvx::script::idstring movie,
                                                              tvx::script::ScriptValue callback)
{
    Movie* made = play_with_callback(movie, callback);
    if (made == nullptr)
        return {};
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(made));
}

tvx::script::ScriptValue Workspace::script_movie()
{
    // Gives the running movie, not a pending one: straight after a play this is still the old
    // movie, or empty.
    if (movie_ == nullptr)
        return {};
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(movie_.get()));
}

} // namespace gui
