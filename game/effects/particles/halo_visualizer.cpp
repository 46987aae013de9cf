/*
 * Reads billboard settings from XML and turns live particles into billboards each update. parse
 * builds the settings that all instances share; an Instance then draws its random values in start,
 * rebuilds its billboard list in update and appends that list to a billboard group in render. The
 * per-particle arrays are indexed by the position in assigned_particles, not by the particle's own
 * index. start must come before update and render, since it fills those arrays and looks up the
 * group. Sizes may name an effect parameter, which is resolved at each start.
 */
#include "effects/particles/halo_visualizer.h"

#include "effects/effect_manager.h"
#include "effects/particles/particle_math.h"
#include "platform/system/crt_random.h"
#include "scene/controller_xml.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tvx {

// Answers whether the key is present, even when its value is refused; parse relies on this to let
// "size" set both ends of the range.
bool ParamVector2::read(const XMLNode& element, const char* key)
{
    std::string text;
    if (!element.read_string_parameter(text, XMLKey(key)))
        return false;
    if (text.compare(0, 5, "param") == 0) {
        // A number after "param", saturated like atoi; 0 or none gives -1.
        const long n = std::strtol(text.c_str() + 5, nullptr, 10);
        // The text counts parameters from 1 and the field from 0, so "param3" gives 2.
        parameter = n < 1 ? -1 : static_cast<std::int32_t>(std::min<long>(n, INT_MAX) - 1);
        return true;
    }
    Vector2 read = value;
    element.read_parsed_parameter(read, XMLKey(key));
    if (std::isfinite(read.x) && std::isfinite(read.y))
        value = read;
    // A literal ends an earlier parameter link, even if its numbers were refused. After
    // size="param1" and size_min="10 10", the minimum is the literal and the maximum still follows
    // the parameter.
    parameter = -1;
    return true;
}

Vector2 ParamVector2::resolve(const EffectParameters& parameters) const
{
    // A link beyond the parameters given at the spawn falls back to the literal value, so a spawn
    // with fewer parameters still gets a size.
    if (parameter < 0 || static_cast<std::size_t>(parameter) >= parameters.size())
        return value;
    const Vector3 v = EffectClasses::resolve_spawn_position(parameters[static_cast<std::size_t>(parameter)]);
    return {v.x, v.y};
}

namespace EffectClasses {

namespace {

constexpr float two_pi = 6.28318530718f;

Vector2 step_direction(const XMLNode& element, const char* key, Vector2 fallback)
{
    std::string text;
    if (!element.read_string_parameter(text, XMLKey(key)))
        return fallback;
    if (text == "+x")
        return {1.0f, 0.0f};
    if (text == "-x")
        return {-1.0f, 0.0f};
    if (text == "+y")
        return {0.0f, 1.0f};
    if (text == "-y")
        return {0.0f, -1.0f};
    return fallback;
}

Vector2 times(const Vector2& a, const Vector2& b)
{
    return {a.x * b.x, a.y * b.y};
}

// The slot takes ownership of the raw pointer and frees what it held, so when an element is
// repeated the last controller wins.
template <class Made> void replace(std::unique_ptr<Made>& slot, Made* made)
{
    slot.reset(made);
}

} // namespace

// The caller owns the result; the unique_ptr holds it only until the release at the end.
HaloVisualizer* HaloVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    auto v = std::make_unique<HaloVisualizer>();
    v->manager = definition.manager;
    script::idstring texture;
    // These values are gathered in locals because the billboard key needs all of them together;
    // without a data element the defaults here go into the key.
    std::int32_t blend = 2;
    std::int32_t type = 0;
    script::idstring render_template("Halo");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "data") {
            v->use_normals = false;
            std::string text;
            if (child->read_string_parameter(text, XMLKey("image"))) {
                // Lower case makes spellings that differ only in case give the same texture id.
                // The lambda takes unsigned char because tolower is undefined for negative values
                // other than EOF.
                std::transform(text.begin(), text.end(), text.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                texture = script::idstring(text);
            }
            if (child->read_string_parameter(text, XMLKey("blend"))) {
                if (text == "add")
                    blend = 2;
                else if (text == "normal")
                    blend = 0;
                else if (text == "premultiplied")
                    blend = 1;
                else if (text == "add_no_alpha")
                    blend = 3;
            }
            if (child->read_string_parameter(text, XMLKey("billboard_type"))) {
                // A locked word selects the same type as its plain form. The two normal types also
                // set use_normals, which makes update copy the particle's normal into the
                // billboard.
                if (text == "normal" || text == "normal_locked") {
                    type = 2;
                    v->use_normals = true;
                } else if (text == "axial_z" || text == "axialz_locked") {
                    type = 1;
                } else if (text == "normal_facing") {
                    type = 3;
                    v->use_normals = true;
                } else if (text == "screen_aligned") {
                    type = 4;
                }
            }
            child->read_idstring_parameter(render_template, XMLKey("render_template"));
            // The order matters: "size" sets both ends and the narrower keys then override one
            // each, so size="10 10" with size_max="20 20" gives a range from 10 to 20. The opacity
            // and rotation speed keys below follow the same pattern.
            if (v->size_min.read(*child, "size"))
                v->size_max = v->size_min;
            v->size_min.read(*child, "size_min");
            v->size_max.read(*child, "size_max");
            if (child->read_string_parameter(text, XMLKey("uniform_size")))
                v->uniform_size = text == "true";
            std::int32_t opacity = 0;
            // Only the low byte is kept, so values wrap instead of saturating: 300 becomes 44 and
            // -1 becomes 255.
            if (child->read_int_parameter(opacity, XMLKey("opacity")))
                v->opacity_min = v->opacity_max = static_cast<std::uint8_t>(opacity & 0xFF);
            if (child->read_int_parameter(opacity, XMLKey("opacity_min")))
                v->opacity_min = static_cast<std::uint8_t>(opacity & 0xFF);
            if (child->read_int_parameter(opacity, XMLKey("opacity_max")))
                v->opacity_max = static_cast<std::uint8_t>(opacity & 0xFF);
            // Turns as written, beyond a float's range too: they only place
            // the billboard's corners, which nothing orders or culls by.
            float speed = 0.0f;
            // Written in turns per second and kept in radians per second: 0.5 becomes about 3.14.
            if (child->read_float_parameter(speed, XMLKey("rotation_speed")))
                v->rotation_speed_min = v->rotation_speed_max = speed * two_pi;
            if (child->read_float_parameter(speed, XMLKey("rotation_speed_min")))
                v->rotation_speed_min = speed * two_pi;
            if (child->read_float_parameter(speed, XMLKey("rotation_speed_max")))
                v->rotation_speed_max = speed * two_pi;
            // Read into a copy so that one bad component cannot leave the pivot half changed.
            Vector2 origo = v->origo;
            if (child->read_parsed_parameter(origo, XMLKey("origo")) && std::isfinite(origo.x) &&
                std::isfinite(origo.y))
                v->origo = origo;
        } else if (name == "opacity_controller") {
            replace(v->opacity_controller, read_float_controller(*child, 1.0f));
        } else if (name == "color_controller") {
            replace(v->color_controller, read_vector3_controller(*child, 1.0f));
        } else if (name == "rotation_speed_controller") {
            replace(v->rotation_speed_controller, read_float_controller(*child, 1.0f));
        } else if (name == "size_controller") {
            replace(v->size_controller, read_vector2_controller(*child, 1.0f));
        } else if (name == "rotation_controller") {
            replace(v->rotation_controller, read_float_controller(*child, 1.0f));
        } else if (name == "uv_animation" || name == "uv_anim" || name == "uv_randomizer") {
            // Frame start, size and count are reset for each such element, so update uses the
            // start and size of the last one.
            v->frame_start = {0.0f, 0.0f};
            child->read_parsed_parameter(v->frame_start, XMLKey("frame_start"));
            v->frame_size = {0.5f, 0.5f};
            child->read_parsed_parameter(v->frame_size, XMLKey("frame_size"));
            const Vector2 primary = step_direction(*child, "primary_step_direction", {0.0f, 1.0f});
            const Vector2 secondary = step_direction(*child, "secondary_step_direction", {1.0f, 0.0f});
            v->num_frames = 1;
            child->read_int_parameter(v->num_frames, XMLKey("num_frames"));
            // The clamp bounds both the walk below and the memory it takes; 0 is allowed and gives
            // an empty walk.
            if (v->num_frames < 0 || v->num_frames > max_frames) {
                definition.manager->note_problem(*child, "num_frames " + std::to_string(v->num_frames) +
                                                             " is outside 0 to " +
                                                             std::to_string(max_frames) + "; clamped");
                v->num_frames = std::clamp(v->num_frames, 0, max_frames);
            }
            std::vector<Vector2> walk;
            Vector2 offset = v->frame_start;
            float row = 0.0f;
            // Walks the texture grid along the primary direction and wraps when a step leaves 0 to
            // 1. With the default steps, start (0, 0), size (0.5, 0.5) and four frames it gives
            // (0, 0), (0, 0.5), (0.5, 0), (0.5, 0.5). row counts the primary steps taken, so
            // stepping back by row returns to the start of the line.
            for (std::int32_t i = 0; i < v->num_frames; ++i) {
                walk.push_back(offset);
                offset = offset + times(primary, v->frame_size);
                row += 1.0f;
                if (offset.x < 0.0f || offset.y < 0.0f || offset.x >= 1.0f || offset.y >= 1.0f) {
                    // Back to the row's start, one secondary step on.
                    offset = offset + times(secondary, v->frame_size) + times(primary, v->frame_size) * -row;
                    row = 0.0f;
                }
            }
            if (name == "uv_randomizer") {
                // Several uv_randomizer elements add to one list, from which each particle draws
                // its frame, until max_frames is reached.
                v->uv_frames.insert(v->uv_frames.end(), walk.begin(), walk.end());
                if (v->uv_frames.size() > static_cast<std::size_t>(max_frames))
                    v->uv_frames.resize(static_cast<std::size_t>(max_frames));
            } else {
                float fps = 1.0f;
                child->read_float_parameter(fps, XMLKey("fps"));
                std::string loop_text;
                // An absent "loop" means looping; a present one must be exactly "true".
                const bool loop =
                    !child->read_string_parameter(loop_text, XMLKey("loop")) || loop_text == "true";
                // Taken as written: at 0 the keys lie at infinity (the
                // first at no number) and below 0 before time 0; the track
                // holds them all the same and answers a frame at every age.
                auto controller = std::make_unique<StepVector2Controller>();
                // Keys are in seconds: at 10 fps, frame 3 starts at 0.3. For this reason update
                // feeds this controller the age and not the fraction of life.
                for (std::size_t i = 0; i < walk.size(); ++i)
                    controller->add_key(static_cast<float>(i) / fps, walk[i]);
                controller->track.cycle = loop;
                v->uv_controller = std::move(controller);
            }
        }
    }
    v->billboard_key = definition.manager->billboard_key(texture, blend, type, render_template);
    return v.release();
}

HaloVisualizer::Instance::Instance(HaloVisualizer& owner_visualizer, ParticleInstance& owner_instance)
    : visualizer(&owner_visualizer), owner(&owner_instance)
{
    // The arrays get their length here and are not resized later, while update runs over the
    // current assigned_particles, so that list must be complete before an instance is made.
    const std::size_t n = owner_visualizer.assigned_particles.size();
    angle.resize(n);
    angle_offset.resize(n);
    sizes.resize(n);
    has_uv_offsets = !owner_visualizer.uv_frames.empty();
    if (has_uv_offsets)
        uv_offsets.resize(n);
    // Random opacities are stored only when no opacity controller would supply the alpha.
    has_opacities = owner_visualizer.opacity_controller == nullptr;
    if (has_opacities)
        opacities.resize(n);
}

void HaloVisualizer::Instance::start(const EffectSpawn&, const EffectParameters& parameters)
{
    const HaloVisualizer& v = *visualizer;
    const Vector2 min = v.size_min.resolve(parameters);
    const Vector2 max = v.size_max.resolve(parameters);
    const Vector2 range{max.x - min.x, max.y - min.y};
    const bool size_varies = range.x != 0.0f || range.y != 0.0f;
    const float speed_range = v.rotation_speed_max - v.rotation_speed_min;
    // The span is the modulus of the draw, so the upper end is left out: 100 to 200 gives 100 to
    // 199. Equal ends use a span of 1, which avoids a modulo by zero and gives exactly that value.
    int span = static_cast<int>(v.opacity_max) - static_cast<int>(v.opacity_min);
    if (span == 0)
        span = 1;
    span = std::abs(span);
    for (std::size_t k = 0; k < angle.size(); ++k) {
        // This value is a speed or a starting angle, depending on the branch update takes.
        // angle_offset keeps the first draw, because the controller branches overwrite angle.
        angle[k] = speed_range != 0.0f ? v.rotation_speed_min + particle_random_fraction() * speed_range
                                       : v.rotation_speed_min;
        angle_offset[k] = angle[k];
        sizes[k] = min;
        if (size_varies) {
            // One draw for both axes keeps them in step: from (10, 20) to (20, 40), a draw of 0.5
            // gives (15, 30). Without uniform_size the axes vary independently, the first draw
            // going to the height and the second to the width.
            if (v.uniform_size) {
                const float r = particle_random_fraction();
                sizes[k] = {min.x + r * range.x, min.y + r * range.y};
            } else {
                const float r1 = particle_random_fraction();
                const float r2 = particle_random_fraction();
                sizes[k] = {min.x + r2 * range.x, min.y + r1 * range.y};
            }
        }
        if (has_opacities)
            opacities[k] = static_cast<std::uint8_t>((v.opacity_min + plat::crt_rand() % span) & 0xFF);
        if (has_uv_offsets && !v.uv_frames.empty())
            uv_offsets[k] = v.uv_frames[static_cast<std::size_t>(plat::crt_rand()) % v.uv_frames.size()];
    }
    billboard_group = v.manager->billboard_group(v.billboard_key);
}

void HaloVisualizer::Instance::update()
{
    const HaloVisualizer& v = *visualizer;
    const std::size_t n = v.assigned_particles.size();
    // Sized for the case that all particles are alive, filled without gaps, and cut to the number
    // written at the end.
    billboards.resize(n);
    const float now = owner->clock.time();
    const float dt = owner->time_step();
    std::size_t written = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t index = v.assigned_particles[k];
        if (index < 0 || index >= owner->particles.count)
            continue;
        const Particle& p = owner->particles.particles[index];
        if (!p.active_at(now))
            continue;
        const float age = now - p.birth;
        // Fraction of life: born at 2, dying at 6, now 3 gives an age of 1 and t of 0.25.
        float t = age / (p.death - p.birth);
        // written falls behind k once a particle is skipped, so the output uses written and the
        // stored random values use k.
        BillboardGroup::Billboard& b = billboards[written++];
        b.position = p.world_position;
        b.pivot[0] = v.origo.x;
        b.pivot[1] = v.origo.y;
        Vector2 offset = v.frame_start;
        // An animation wins over a random frame, which wins over the plain frame_start.
        if (v.uv_controller) {
            float at = age;
            v.uv_controller->value(at, offset);
        } else if (has_uv_offsets) {
            offset = uv_offsets[k];
        }
        b.texture_start[0] = offset.x;
        b.texture_start[1] = offset.y;
        b.texture_end[0] = offset.x + v.frame_size.x;
        b.texture_end[1] = offset.y + v.frame_size.y;
        const GQuat& q = p.rotation;
        // An all-zero quaternion stands for no rotation of its own. Anything else, the identity
        // included, overrides both rotation controllers and the spawn speed.
        if (q.x != 0.0f || q.y != 0.0f || q.z != 0.0f || q.w != 0.0f) {
            b.rotation = q.angle();
        } else if (v.rotation_controller) {
            float degrees = 0.0f;
            // Each controller gets its own copy of the time, so a call cannot change t for the
            // ones after it.
            float at = t;
            v.rotation_controller->value(at, degrees);
            // The controller answers in degrees, added to the angle drawn at start: 90 adds about
            // 1.5708.
            angle[k] = degrees * 3.14159265359f / 180.0f + angle_offset[k];
            b.rotation = angle[k];
        } else if (v.rotation_speed_controller) {
            float turns = 0.0f;
            float at = t;
            v.rotation_speed_controller->value(at, turns);
            // Turns per second are summed over the steps: 0.5 turns with a step of 0.1 adds about
            // 0.314. A second update within the same step would turn the particle twice.
            angle[k] = angle[k] + turns * dt * two_pi;
            b.rotation = angle[k];
        } else {
            // Here angle is a constant speed and stays unchanged: age 2 at speed 3 gives 6
            // radians.
            b.rotation = age * angle[k];
        }
        Vector2 size = sizes[k];
        if (v.size_controller) {
            Vector2 factor{1.0f, 1.0f};
            float at = t;
            v.size_controller->value(at, factor);
            size = times(size, factor);
        }
        b.width = size.x;
        b.height = size.y;
        std::uint32_t rgb = v.color & 0x00FFFFFFu;
        if (v.color_controller) {
            Vector3 c;
            float at = t;
            v.color_controller->value(at, c);
            // Converting a float outside the integer's range is undefined, so such values and
            // non-finite ones give 0. The rest are truncated and wrapped: 255.9 gives 255 and 256
            // gives 0, so the controller works in 0 to 255, not 0 to 1.
            auto byte = [](float f) {
                return std::isfinite(f) && std::fabs(f) < 2147483648.0f
                           ? static_cast<std::uint32_t>(static_cast<std::int32_t>(f)) & 0xFFu
                           : 0u;
            };
            rgb = (byte(c.x) << 16) | (byte(c.y) << 8) | byte(c.z);
        }
        std::uint32_t alpha = 0;
        if (v.opacity_controller) {
            float a = 0.0f;
            float at = t;
            v.opacity_controller->value(at, a);
            alpha = std::isfinite(a) && std::fabs(a) < 2147483648.0f
                        ? static_cast<std::uint32_t>(static_cast<std::int32_t>(a)) & 0xFFu
                        : 0u;
        } else if (has_opacities) {
            alpha = opacities[k];
        }
        // Alpha takes the top byte, which the rgb value leaves clear: alpha 128 over pure red
        // gives 0x80FF0000.
        b.colour = (alpha << 24) | rgb;
        if (v.use_normals)
            b.normal = p.normal;
    }
    billboards.resize(written);
}

void HaloVisualizer::Instance::render(RenderDevice&)
{
    if (billboard_group == nullptr)
        return;
    // Appends instead of replacing, so instances that hold the same group keep each other's
    // billboards; calling render twice adds them twice.
    billboard_group->billboards.insert(billboard_group->billboards.end(), billboards.begin(),
                                       billboards.end());
}

} // namespace EffectClasses

} // namespace tvx
