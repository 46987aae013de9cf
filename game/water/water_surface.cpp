/*
 * Builds animated water over a scene's existing meshes and answers where water is and how high it
 * stands. create reads states and mesh names from XML, while clone carries them over to another
 * scene's meshes; both finish through set_state, which hangs the current state's variables and map
 * channels on the meshes. update advances that state, refreshes the mesh transforms and rebuilds
 * the bounds. The point queries share one path: match a mesh, sample the state's maps at its
 * texture coordinates, then test the mask or sum the waves.
 */
#include "water/water_surface.h"

#include "render/model.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx {

WaterSurface::WaterSurface(const std::vector<std::string>* texture_folders, const Timer* clock)
    : image_manager(std::make_shared<ImageManager>()), texture_folders(texture_folders), clock(clock)
{}

WaterSurface::~WaterSurface()
{
    // The meshes belong to the scene, so the state's variables must come off them while both the
    // surface models and the state still exist.
    if (current_state != nullptr)
        for (SurfaceModel* surface : surface_models)
            surface->model.remove_custom_sp(current_state);
    surface_models.clear();
    states.clear();
    current_state = nullptr;
    owned_models_.clear();
    owned_states_.clear();
}

bool WaterSurface::create(const XMLNode& element, const Object3DLookupBase& lookup, const std::string& file)
{
    if (!element.has_parameter("default_state"))
        return false;
    const std::string where = line_place(file, element.line()) + ": element <" + element.name_text() + ">";
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "state") {
            script::idstring name;
            if (!child->read_idstring_parameter(name, "name") || !child->has_parameter("time"))
                continue;
            // Of two states with the same name the first one read stays.
            if (states.count(name) != 0)
                continue;
            float time = 1.0f;
            if (!child->read_float_parameter(time, "time"))
                time = 1.0f;
            // The state's key times are its keys' times scaled by this one:
            // a scale that is not finite would make them not numbers (0 times
            // infinity), and the waves and the water height with them.
            if (!std::isfinite(time))
                throw WaterSurfaceError(where + ": state \"" + name.str() +
                                        "\": \"time\" is not a finite number");
            auto state = std::make_unique<State>(*this);
            // The state is entered in the map only after it has been read, so a read that throws
            // leaves no half-read state behind.
            state->read(*child, time, where + ": state \"" + name.str() + "\"");
            states[name] = state.get();
            // Moving the owner does not move the State itself, so the bare pointer in the map
            // stays valid.
            owned_states_.push_back(std::move(state));
        } else if (kind == "model") {
            script::idstring name;
            std::string material;
            if (!child->read_idstring_parameter(name, "name") ||
                !child->read_string_parameter(material, "material"))
                continue;
            // Kept before the lookup, so that clone can still resolve a name this scene does not
            // have.
            model_entries.push_back({name, material});
            Object3D* object = lookup.find(name);
            if (object == nullptr || !object->is_a(type_ids::model))
                continue;
            auto surface = std::make_unique<SurfaceModel>(static_cast<Model&>(*object), material);
            surface_models.push_back(surface.get());
            // The level starts at the largest float, so the first mesh replaces it: meshes at z 5
            // and 2 give 2.
            lowest_level = std::min(lowest_level, object->world.translation().z);
            owned_models_.push_back(std::move(surface));
        }
    }
    float depth = 100.0f;
    element.read_float_parameter(depth, "water_depth");
    // Kept apart from water_depth, which may change later, so that reset_state can return to it.
    configured_water_depth = depth;
    default_state = element.idstring_parameter("default_state", script::idstring());
    water_depth = configured_water_depth;
    // Must come after the children are read: it looks the name up in states and walks the surface
    // models. A default that names no state throws here, as nothing is current yet.
    set_state(default_state);
    return true;
}

std::unique_ptr<WaterSurface> WaterSurface::clone(const Object3DLookupBase& lookup) const
{
    auto copy = std::make_unique<WaterSurface>(nullptr, clock);
    // The copied states point at the same map images, so the copy holds the same image manager
    // instead of loading them by folder.
    copy->image_manager = image_manager;
    for (const auto& [name, state] : states) {
        auto own = std::make_unique<State>(*copy, *state);
        copy->states[name] = own.get();
        // States are matched by address, so the copy's current state is its own twin of this one
        // and never a state of the source.
        if (state == current_state)
            copy->current_state = own.get();
        copy->owned_states_.push_back(std::move(own));
    }
    copy->current_state_name = current_state_name;
    copy->water_depth = water_depth;
    copy->configured_water_depth = configured_water_depth;
    copy->default_state = default_state;
    copy->physics_enabled = physics_enabled;
    copy->model_entries = model_entries;
    for (const ModelEntry& entry : model_entries) {
        Object3D* object = lookup.find(entry.name);
        if (object == nullptr || !object->is_a(type_ids::model))
            continue;
        auto surface = std::make_unique<SurfaceModel>(static_cast<Model&>(*object), entry.material);
        copy->surface_models.push_back(surface.get());
        copy->lowest_level = std::min(copy->lowest_level, object->world.translation().z);
        copy->owned_models_.push_back(std::move(surface));
    }
    // The state's variables and channels go onto the copy's own meshes.
    copy->set_state(current_state_name);
    return copy;
}

void WaterSurface::set_state(script::idstring name)
{
    // Taking the variables off first also means that setting the same state again does not hang
    // them twice.
    if (current_state != nullptr)
        for (SurfaceModel* surface : surface_models)
            surface->model.remove_custom_sp(current_state);
    const auto found = states.find(name);
    if (found != states.end()) {
        current_state = found->second;
        current_state_name = name;
        const State& state = *current_state;
        for (SurfaceModel* surface : surface_models) {
            TextureSampleGP& producer = *surface->producer;
            // The channels of the previous state's maps go first; otherwise they would pile up
            // with every change of state.
            producer.clear_channels();
            // A mesh without the texture set a map asks for gets no channel from that map, but
            // still gets the state's variables below.
            if (producer.has_texcoords(state.angle_map.uv_channel))
                producer.add_colour_channel(25, state.angle_map.uv_channel, state.angle_map.image);
            if (producer.has_texcoords(state.flow_map.uv_channel)) {
                producer.add_colour_channel(26, state.flow_map.uv_channel, state.flow_map.image);
                // Fills two channels, 27 and 28.
                producer.add_flow_channels(27, 300.0f, state.flow_map.uv_channel, state.flow_map.image);
            }
            surface->model.add_custom_sp(current_state);
        }
    }
    // Tests the current state, not the lookup: an unknown name throws only when no earlier state
    // is there to keep.
    if (current_state == nullptr)
        throw ErrorWithCStack("[WaterSurface] Failed setting new water state!");
}

void WaterSurface::reset_state()
{
    // Only the depth and the choice of state go back; the state's play time is not rewound here.
    water_depth = configured_water_depth;
    set_state(default_state);
}

void WaterSurface::update_lowest_level()
{
    // Starting again from the largest float lets the level rise as well as fall. update does not
    // do this itself, so call it after meshes move in z.
    lowest_level = 3.4028235e38f;
    for (SurfaceModel* surface : surface_models)
        lowest_level = std::min(lowest_level, surface->model.world.translation().z);
}

bool WaterSurface::physics_active() const
{
    // The switch belongs to the surface and the mode to the state, so a change of state alone can
    // change the answer.
    return physics_enabled && current_state != nullptr &&
           current_state->physics_mode != State::PhysicsMode::disabled;
}

void WaterSurface::update()
{
    // Runs before the bounds are built, because their top uses the state's wave values.
    if (current_state != nullptr)
        current_state->update();
    // A minimum above the maximum marks the box as empty until the first corner is taken in.
    bounds_max = {-1.0f, -1.0f, -1.0f};
    bounds_min = {1.0f, 1.0f, 1.0f};
    for (SurfaceModel* surface : surface_models) {
        surface->refresh_inverse_transform();
        const BoundingVolume& box = surface->model.bounding_volume();
        // The bits of k choose the corner: k = 5 (binary 101) takes the largest x, the smallest y
        // and the largest z. All eight are needed because a rotated mesh may have any of them
        // outermost.
        for (int k = 0; k < 8; ++k) {
            const Vector3 corner{(k & 1) ? box.max.x : box.min.x, (k & 2) ? box.max.y : box.min.y,
                                 (k & 4) ? box.max.z : box.min.z};
            const Vector3 p = surface->model.world.transform_point(corner);
            // True only for the first corner of the first mesh; from then on the minimum is at
            // most the maximum on each axis.
            if (bounds_min.x > bounds_max.x || bounds_min.y > bounds_max.y || bounds_min.z > bounds_max.z) {
                bounds_min = p;
                bounds_max = p;
            } else {
                bounds_min = {std::min(bounds_min.x, p.x), std::min(bounds_min.y, p.y),
                              std::min(bounds_min.z, p.z)};
                bounds_max = {std::max(bounds_max.x, p.x), std::max(bounds_max.y, p.y),
                              std::max(bounds_max.z, p.z)};
            }
        }
    }
    // The bottom comes from the water depth and not from the mesh boxes: a lowest level of 2 and a
    // depth of 100 give -98.
    bounds_min.z = lowest_level - water_depth;
    if (current_state != nullptr) {
        const State& s = *current_state;
        // Adds the three amplitudes in full, the height reached if all waves crest together: a
        // mesh top of 2, a level change of 0.5 and amplitudes 0.2, 0.1 and 0.1 give 2.9.
        bounds_max.z = s.level_change_height + s.wave_amplitudes.z + s.wave_amplitudes.y + bounds_max.z +
                       s.wave_amplitudes.x;
    }
}

WaterSurface::SurfaceModel* WaterSurface::find_surface_model(const Vector3& point, Vector3& local)
{
    // Tries the mesh of the last hit first, as successive queries often fall on the same one.
    // Where meshes overlap, that mesh therefore keeps winning over earlier ones in the list.
    if (cached_surface_model_ != nullptr && cached_surface_model_->holds(point, local))
        return cached_surface_model_;
    for (SurfaceModel* surface : surface_models) {
        if (surface == cached_surface_model_)
            continue;
        if (surface->holds(point, local)) {
            cached_surface_model_ = surface;
            return surface;
        }
    }
    cached_surface_model_ = nullptr;
    return nullptr;
}

namespace {

std::uint32_t sample_state_map(const WaterSurface::SurfaceModel& surface, const WaterSurface::State::Map& map,
                               float dx, float dy)
{
    const std::uint32_t c = map.uv_channel;
    // The surface model has scales and origins for sets 0 to 6 only. The 0 returned has no alpha,
    // so callers take it as no water.
    if (c > 6)
        return 0;
    // Texture coordinates run linearly from the mesh's reference point: with scale 0.1 and origin
    // 0.25, a dx of 5 gives u = 0.75.
    const float u = dx * surface.uv_scale[c].x + surface.uv_origin[c].x;
    const float v = dy * surface.uv_scale[c].y + surface.uv_origin[c].y;
    return sample_water_image(map.image, u, v);
}

float colour_byte(std::uint32_t colour, int shift)
{
    // The factor is 1/255, so a byte of 0 gives 0 and 255 gives about 1.
    return float((colour >> shift) & 255u) * 0.003921569f;
}

} // namespace

bool WaterSurface::height_at(const Vector3& point, float& height, float* wave_rate)
{
    // A state without maps marks no water.
    if (current_state == nullptr || current_state->angle_map.image == nullptr ||
        current_state->flow_map.image == nullptr)
        return false;
    Vector3 local;
    SurfaceModel* m = find_surface_model(point, local);
    if (m == nullptr)
        return false;
    const State& s = *current_state;
    const float dx = local.x - m->reference_xy.x;
    const float dy = local.y - m->reference_xy.y;
    const std::uint32_t angle = sample_state_map(*m, s.angle_map, dx, dy);
    // Alpha is the water mask, so a point within the mesh's box can still be dry.
    if ((angle >> 24) == 0)
        return false;
    const float t = s.play_time.current_time();
    const float colour[3] = {colour_byte(angle, 16), colour_byte(angle, 8), colour_byte(angle, 0)};
    const float f[3] = {s.wave_frequencies.x, s.wave_frequencies.y, s.wave_frequencies.z};
    const float sp[3] = {s.wave_speeds.x, s.wave_speeds.y, s.wave_speeds.z};
    const float a[3] = {s.wave_amplitudes.x, s.wave_amplitudes.y, s.wave_amplitudes.z};
    const float fa[3] = {s.fade.x, s.fade.y, s.fade.z};
    const float fs[3] = {s.fade_slope.x, s.fade_slope.y, s.fade_slope.z};
    const std::uint32_t flow = sample_state_map(*m, s.flow_map, dx, dy);
    const float b[3] = {colour_byte(flow, 16), colour_byte(flow, 8), colour_byte(flow, 0)};
    float phase[3], weight[3];
    for (int i = 0; i < 3; ++i) {
        // The phase is counted in whole turns and then made radians; the 0.5 added here is taken
        // off again below. Colour 0.5, frequency 2, speed 0.25 and time 1 give 1.25 turns, where
        // the sine is 1.
        const float p = colour[i] * f[i] + 0.5f + t * sp[i];
        phase[i] = (p - 0.5f) * 6.2831855f;
        // The flow colour fades the wave in from k over a width of fs. With fade 0.4 and slope
        // 0.5, k is 0.4: a colour of 0.6 gives weight 0.4, and 0.9 or more gives 1.
        const float k = 1.0f - (fs[i] + 1.0f) * fa[i];
        const float d = b[i] - k;
        // The order of the tests matters: with a slope of 0 one of the first two always decides,
        // so nothing is divided by zero.
        weight[i] = d >= fs[i] ? 1.0f : d <= 0.0f ? 0.0f : d / fs[i];
    }
    // The level offset fades with the red weight alone, while the mesh's world z counts in full.
    height = ((weight[2] * a[2] * std::sin(phase[2]) + weight[1] * a[1] * std::sin(phase[1])) +
              weight[0] * a[0] * std::sin(phase[0])) +
             weight[0] * s.level_offset + m->model.world.translation().z;
    // Uses the cosines of the same phases, with the same weights and amplitudes; the wave speeds
    // and the level offset do not enter.
    if (wave_rate != nullptr)
        *wave_rate = weight[2] * a[2] * std::cos(phase[2]) + weight[1] * a[1] * std::cos(phase[1]) +
                     weight[0] * a[0] * std::cos(phase[0]);
    return true;
}

float WaterSurface::height(const Vector3& point)
{
    float value = 0.0f;
    return height_at(point, value) ? value : 0.0f;
}

void WaterSurface::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "state", &WaterSurface::state, &WaterSurface::set_state);
    // The time and playback members act on whichever state is current when called. Without one,
    // the time reads 0 and the calls do nothing.
    add_member(
        table, "time",
        [](WaterSurface& s) { return s.current_state != nullptr ? s.current_state->time() : 0.0f; },
        [](WaterSurface& s, float t) {
            if (s.current_state != nullptr)
                s.current_state->set_time(t);
        });
    add_member(table, "play", [](WaterSurface& s, float speed) {
        if (s.current_state != nullptr)
            s.current_state->play(speed);
    });
    add_member(table, "pause", [](WaterSurface& s) {
        if (s.current_state != nullptr)
            s.current_state->pause();
    });
    add_member(table, "stop", [](WaterSurface& s) {
        if (s.current_state != nullptr)
            s.current_state->stop();
    });
    add_member(table, "is_playing",
               [](WaterSurface& s) { return s.current_state != nullptr && s.current_state->is_playing(); });
    add_member(table, "reset", [](WaterSurface& s) {
        if (s.current_state != nullptr)
            s.current_state->reset();
    });
    add_member(table, "set_physics_enabled", &WaterSurface::set_physics_enabled);
    add_member(table, "in_water", &WaterSurface::in_water);
    add_member(table, "height", &WaterSurface::height);
}

bool WaterSurface::flow_at(const Vector3&, Vector3& flow) const
{
    // Cleared even though the answer is false, so a caller that ignores the result reads no flow.
    flow = Vector3{};
    return false;
}

// Makes the same tests as height_at up to the mask, so it is true just where that finds a height;
// change the two together.
bool WaterSurface::in_water(const Vector3& point)
{
    // As for the height: a state without both maps marks no water.
    if (current_state == nullptr || current_state->angle_map.image == nullptr ||
        current_state->flow_map.image == nullptr)
        return false;
    Vector3 local;
    SurfaceModel* m = find_surface_model(point, local);
    if (m == nullptr)
        return false;
    const std::uint32_t angle = sample_state_map(*m, current_state->angle_map, local.x - m->reference_xy.x,
                                                 local.y - m->reference_xy.y);
    return (angle >> 24) != 0;
}

} // namespace tvx
