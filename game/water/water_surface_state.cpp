/*
 * Holds one state of a water surface: a play clock, a level change, two maps and five animated
 * wave vectors. read fills the state from XML children, and update turns the clock's time into the
 * level offset and wave values, which are then looked up by name. Those lookups return what the
 * last update left, so a change of time shows only after the next one. The level change also moves
 * the owner's models, and a flag keeps it from being applied twice.
 */
#include "water/water_surface.h"

#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/texture_loader.h"
#include "scene/controller_xml.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <cmath>
#include <cstdio>

namespace tvx {

namespace {

// The order is relied on elsewhere: indices 0 and 1 are the floats, and 2 to 6 are the vectors in
// the order vector3_value lists them. The index is not checked.
const script::idstring& water_variable(int index)
{
    static const script::idstring names[] = {
        script::idstring("time"),
        script::idstring("surface_level_change"),
        script::idstring("fade"),
        script::idstring("fade_slope"),
        script::idstring("wave_amplitudes"),
        script::idstring("wave_speeds"),
        script::idstring("wave_frequencies"),
    };
    return names[index];
}

std::string water_element_place(const XMLNode& child, const std::string& where)
{
    return line_place(where, child.line()) + ": element <" + child.name_text() + ">";
}

// Three finite numbers in an attribute, when it is there: a wave value or
// key time that is not finite would make the waves, the water height and
// the bodies floating on it not numbers.
void check_vector_text(const XMLNode& node, const char* key, const std::string& where)
{
    if (!node.has_parameter(key))
        return;
    const std::string text(node.parameter(key).c_str(), node.parameter(key).size());
    float x = 0.0f, y = 0.0f, z = 0.0f;
    // sscanf accepts "nan" and "inf" as numbers, so they have to be caught afterwards. For "1 inf"
    // it returns 2 and y is tested; text that does not start with a number gives 0 or less and
    // passes this check.
    const int read = std::sscanf(text.c_str(), "%f %f %f", &x, &y, &z);
    if (read >= 1 &&
        (!std::isfinite(x) || (read >= 2 && !std::isfinite(y)) || (read >= 3 && !std::isfinite(z))))
        throw WaterSurfaceError(where + ": \"" + key + "\" holds a value that is not a finite number: \"" +
                                text + "\"");
}

} // namespace

WaterSurface::State::State(WaterSurface& owner) : owner(owner)
{
    const DefaultTimerRefs& refs = default_timer_refs();
    if (refs.game != nullptr)
        play_time = *refs.game;
    if (owner.clock != nullptr)
        play_time.timer = owner.clock;
    // The reading must come after the timer is chosen, or the first update would compare readings
    // of two different timers.
    play_time.last_reading = play_time.timer_now();
    stop();
}

// Copies the run-time values as well as the settings. With level_change_applied taken over, a copy
// made after the level change does not move the models a second time.
WaterSurface::State::State(WaterSurface& owner, const State& other)
    : owner(owner), level_change_height(other.level_change_height),
      level_change_time(other.level_change_time), level_change_applied(other.level_change_applied),
      angle_map(other.angle_map), flow_map(other.flow_map), play_time(other.play_time),
      physics_mode(other.physics_mode), fade(other.fade), fade_slope(other.fade_slope),
      wave_amplitudes(other.wave_amplitudes), wave_speeds(other.wave_speeds),
      wave_frequencies(other.wave_frequencies), level_offset(other.level_offset), time_value(other.time_value),
      controllers(other.controllers)
{}

WaterSurface::State::~State() = default;

// Brings the clock up to date under its old speed and pause setting, and drops any target. The
// time controls call this first, so that time already passed is not counted under the new setting.
void WaterSurface::State::fold_in()
{
    play_time.update();
    play_time.has_target = false;
}

void WaterSurface::State::play(float speed)
{
    fold_in();
    play_time.paused = false;
    play_time.speed = speed;
}

void WaterSurface::State::pause()
{
    fold_in();
    play_time.paused = true;
}

// The stored time is cleared last, after both folds, so nothing they add to it survives.
void WaterSurface::State::stop()
{
    fold_in();
    play_time.paused = true;
    fold_in();
    play_time.stored_time = 0.0f;
}

// Goes back to time 0 without touching speed or pause, unlike stop. A level change that lies after
// 0 becomes pending again.
void WaterSurface::State::reset()
{
    fold_in();
    play_time.stored_time = 0.0f;
    if (0.0f < level_change_time)
        level_change_applied = false;
}

// Jumping to before the level change makes it pending again. With a change at 5, set_time(3)
// clears the flag and set_time(5) does not, which matches the comparison in update.
void WaterSurface::State::set_time(float time)
{
    fold_in();
    play_time.stored_time = time;
    if (time < level_change_time)
        level_change_applied = false;
}

// An unknown name also gives 0; variable_kind tells the two cases apart.
float WaterSurface::State::float_value(script::idstring name) const
{
    if (name == water_variable(0))
        return time_value;
    if (name == water_variable(1))
        return level_offset;
    return 0.0f;
}

// For a known name the reference is to the state's own field, so its contents change with the next
// update.
const Vector3& WaterSurface::State::vector3_value(script::idstring name) const
{
    static const Vector3 zero;
    const Vector3* values[] = {&fade, &fade_slope, &wave_amplitudes, &wave_speeds, &wave_frequencies};
    for (int i = 0; i < 5; ++i)
        if (name == water_variable(2 + i))
            return *values[i];
    return zero;
}

std::uint32_t WaterSurface::State::variable_kind(script::idstring name) const
{
    for (int i = 0; i < 7; ++i)
        if (name == water_variable(i))
            return i < 2 ? kind_float : kind_vector3;
    return kind_absent;
}

// Both attributes are required; without either one the map keeps what it had and the result is
// false, which read ignores. A missing image file is only reported, while an image that fails to
// load throws.
bool WaterSurface::State::read_map(const XMLNode& child, Map& map, const std::string& where)
{
    script::idstring texture;
    std::int32_t channel = 0;
    if (!child.read_idstring_parameter(texture, "texture") ||
        !child.read_int_parameter(channel, "uv_channel"))
        return false;
    const std::string place = water_element_place(child, where);
    const std::string file = find_image_in_folders(texture.str(), owner.texture_folders);
    // A name without an image file reads as the checker image, as every
    // image of the image manager does; it is named, as a missing texture is.
    GeneralImageParser finder(file);
    // The finder takes over the image manager's search settings, so that it looks in the same
    // places as the load below.
    finder.search_file_index = owner.image_manager->search_file_index != 0;
    finder.preferred_directories = owner.image_manager->preferred_directories;
    if (!finder.finds_image())
        report_problem(
            place + ": no image file " + texture.str() +
            " is found; the map reads as the checker image (its image in yellow and blue quarters)");
    try {
        map.image = owner.image_manager->load_image(script::idstring(file), 27);
    } catch (const std::exception& error) {
        throw WaterSurfaceError(place + ": the image \"" + texture.str() +
                                "\" cannot be read: " + error.what());
    }
    // Keeps the low 8 bits: -1 becomes 255, which lies above the last set that
    // TextureSampleGP::has_texcoords accepts.
    map.uv_channel = std::uint32_t(channel) & 255u;
    return true;
}

// Changes only what the element names, so earlier values remain for the rest, and a repeated child
// replaces the one before it. Unknown children are skipped. The result is always true; bad values
// are signalled by exceptions.
bool WaterSurface::State::read(const XMLNode& element, float key_time_scale, const std::string& where)
{
    // The position in this list is also the index into controllers, so it must agree with the
    // outputs in update.
    static const char* const wave_names[wave_count] = {"fade", "fade_slope", "wave_amplitudes", "wave_speeds",
                                                       "wave_frequencies"};
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        const std::string place = water_element_place(*child, where);
        if (kind == "level_change") {
            float value = 0.0f;
            if (child->read_float_parameter(value, "height")) {
                // The height is added to the water meshes' positions.
                if (!std::isfinite(value))
                    throw WaterSurfaceError(place + ": \"height\" is not a finite number");
                level_change_height = value;
            }
            if (child->read_float_parameter(value, "time"))
                level_change_time = value;
            continue;
        }
        bool wave = false;
        for (int i = 0; i < wave_count; ++i) {
            if (kind != wave_names[i])
                continue;
            // The value and its keys are checked before the controller is built, so an error names
            // the line of the bad key and the old controller is still in place.
            check_vector_text(*child, "v", place);
            for (const XMLNode* key : child->children_of(XMLNode::elements)) {
                check_vector_text(*key, "v", water_element_place(*key, where));
                float t = 0.0f;
                if (key->read_float_parameter(t, "t") && !std::isfinite(t))
                    throw WaterSurfaceError(water_element_place(*key, where) +
                                            ": \"t\" is not a finite number");
            }
            controllers[i].reset(read_vector3_controller(*child, key_time_scale));
            wave = true;
        }
        if (wave)
            continue;
        if (kind == "angle_map")
            read_map(*child, angle_map, where);
        else if (kind == "flow_map")
            read_map(*child, flow_map, where);
        else if (kind == "physics") {
            static const script::idstring names[] = {script::idstring("disabled"), script::idstring("static"),
                                                     script::idstring("calm"), script::idstring("aroused"),
                                                     script::idstring()};
            // Paired with the names by position, "calm" giving 2, and cast straight to
            // PhysicsMode, so the numbers must match that enumeration.
            static const std::int32_t values[] = {0, 1, 2, 3};
            std::int32_t mode = std::int32_t(physics_mode);
            if (child->read_enum_parameter(mode, "mode", names, values))
                physics_mode = PhysicsMode(mode);
        }
    }
    return true;
}

// With a height of -2 at time 5, the offset is -2 at t = 4. The first update at 5 or later lowers
// the models by 2 and still leaves -2, and the updates after it give 0. The wave vectors are then
// evaluated at the same time t.
void WaterSurface::State::update()
{
    float t = play_time.current_time();
    time_value = t;
    if (t < level_change_time) {
        level_offset = level_change_height;
    } else if (!level_change_applied) {
        for (SurfaceModel* surface : owner.surface_models) {
            Vector3 p = surface->model.local_position();
            p.z += level_change_height;
            surface->model.set_local_position(p);
            surface->model.update_world_transform();
        }
        // Without this flag the height would be added to the models again on each later update.
        level_change_applied = true;
        level_offset = level_change_height;
    } else {
        level_offset = 0.0f;
    }
    Vector3* outputs[wave_count] = {&fade, &fade_slope, &wave_amplitudes, &wave_speeds, &wave_frequencies};
    for (int i :
         {wave_frequencies_index, wave_speeds_index, wave_amplitudes_index, wave_fade_slope, wave_fade}) {
        // A fresh copy for each controller keeps t the same for all five, even if value() writes
        // to its argument.
        float at = t;
        if (controllers[i])
            controllers[i]->value(at, *outputs[i]);
        else
            *outputs[i] = Vector3{};
    }
}

} // namespace tvx
