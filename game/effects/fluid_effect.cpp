/*
 * Turns one `fluid` definition into shared simulation state and a list of billboards that its
 * playing instances copy out. The constructor reads the drawing settings and controllers. The
 * first create_instance makes the world, and later ones only add emitters to it. In each frame the
 * first instance to update rebuilds the billboard list through refresh_billboards, and render then
 * appends that list to the instance's own group, so update has to run before render. A released
 * instance goes into a pool for reuse, and the release of the last live one drops the world.
 */
#include "effects/fluid_effect.h"

#include "effects/effect_manager.h"
#include "effects/simple_halo_group.h"
#include "scene/controller_xml.h"

#include <cctype>
#include <cmath>
#include <string>

namespace tvx::EffectClasses {

namespace {

std::string fluid_lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::uint32_t fluid_byte(float value)
{
    // Truncated to an integer whose low eight bits are used; values out of
    // the integer range count as 0.
    if (!(value > -2147483648.0f && value < 2147483648.0f))
        return 0;
    // The value wraps and is not clamped: 300.0 becomes 300 & 0xff = 44, and -1.0 becomes 255. A
    // controller should therefore stay within 0 to 255.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) & 0xffu;
}

} // namespace

// Turns one property of a particle into the position at which a controller is sampled. The result
// is not clamped, so a reading outside min and max gives a value below 0 or above 1. With density
// 3, min 1 and max 5 it is (3 - 1) / 4 = 0.5.
float FluidEffect::Source::value(const FluidParticle& particle, float lifetime) const
{
    // Time is already a fraction of the lifetime, so min and max play no part here. With a
    // lifetime of 4 and 1 left to live the result is 0.75.
    if (kind == source_time) {
        if (lifetime == 0.0f)
            return 0.0f;
        return (lifetime - particle.life) / lifetime;
    }
    const float span = max - min;
    if (span == 0.0f)
        return 0.0f;
    float x = 0.0f;
    // Density and velocity are compared with the bounds in the world's own units. Height is scaled
    // by 100 first, so its bounds are written in engine units.
    if (kind == source_density)
        x = particle.density;
    else if (kind == source_velocity)
        x = particle.velocity.length();
    else
        x = particle.position.z * 100.0f;
    return (x - min) / span;
}

FluidEffect::FluidEffect(const XMLNode& element, EffectManager* manager)
    : description(FluidDescription::read(element,
                                         [manager](const XMLNode& where, const std::string& text) {
                                             if (manager != nullptr)
                                                 manager->note_problem(where, text);
                                         })),
      manager(manager)
{
    // As written: an instance lives while its clock is at or before the
    // end, so a negative time (or no number) ends it at its first update.
    element.read_float_parameter(time, XMLKey("time"));
    const script::idstring visualizer_tag("visualizer");
    for (XMLNode* visualizer : element.children_of(XMLNode::elements)) {
        if (visualizer->name() != visualizer_tag)
            continue;
        // The children are applied in document order, so a later one of the same kind replaces the
        // controller or the attributes set by an earlier one.
        for (XMLNode* child : visualizer->children_of(XMLNode::elements)) {
            const std::string& kind = child->name_text();
            int source = -1;
            if (kind == "data") {
                if (child->has_parameter(XMLKey("image")))
                    image = script::idstring(fluid_lower(child->parameter(XMLKey("image"))));
                const std::string blend_text = child->parameter(XMLKey("blend"));
                if (blend_text == "add")
                    blend = 2;
                else if (blend_text == "normal")
                    blend = 0;
                else if (blend_text == "premultiplied")
                    blend = 1;
                else if (blend_text == "add_no_alpha")
                    blend = 3;
                if (child->has_parameter(XMLKey("billboard_type"))) {
                    const std::string type = child->parameter(XMLKey("billboard_type"));
                    if (type == "normal" || type == "normal_locked") {
                        billboard_type = BillboardGroup::normal_locked;
                        normal_follows_velocity = true;
                    } else if (type == "axial_z" || type == "axialz_locked") {
                        billboard_type = BillboardGroup::axial_z_locked;
                    } else if (type == "normal_facing") {
                        billboard_type = BillboardGroup::normal_facing;
                        normal_follows_velocity = true;
                    } else if (type == "screen_aligned") {
                        billboard_type = BillboardGroup::screen_aligned;
                    } else {
                        // An unknown type keeps the billboard type already set, and the flag is
                        // worked out again from that type so that the two agree.
                        normal_follows_velocity = billboard_type == BillboardGroup::normal_locked ||
                                                  billboard_type == BillboardGroup::normal_facing;
                    }
                }
                child->read_idstring_parameter(render_template, XMLKey("render_template"));
                child->read_parsed_parameter(size, XMLKey("size"));
                child->read_int_parameter(opacity, XMLKey("opacity"));
                float degrees = 0.0f;
                if (child->read_float_parameter(degrees, XMLKey("rotation_speed")))
                    rotation_speed = degrees * 0.017453292f;
                child->read_parsed_parameter(origo, XMLKey("origo"));
            } else if (kind == "rotation_controller") {
                rotation_controller.reset(read_float_controller(*child, 1.0f));
                // This number is the slot in `sources`, and refresh_billboards reads the same
                // slots: 0 rotation, 1 opacity, 2 colour, 3 size. Both places must change
                // together.
                source = 0;
            } else if (kind == "opacity_controller") {
                opacity_controller.reset(read_float_controller(*child, 1.0f));
                source = 1;
            } else if (kind == "color_controller") {
                colour_controller.reset(read_vector3_controller(*child, 1.0f));
                source = 2;
            } else if (kind == "size_controller") {
                size_controller.reset(read_vector2_controller(*child, 1.0f));
                source = 3;
            }
            if (source >= 0) {
                Source& s = sources[source];
                // A missing or unknown source name leaves the slot's kind as it was, which is time
                // by default.
                const std::string text = child->parameter(XMLKey("source"));
                if (text == "time")
                    s.kind = source_time;
                else if (text == "density")
                    s.kind = source_density;
                else if (text == "velocity")
                    s.kind = source_velocity;
                else if (text == "height")
                    s.kind = source_height;
                child->read_float_parameter(s.min, XMLKey("min"));
                child->read_float_parameter(s.max, XMLKey("max"));
            }
        }
    }
}

FluidEffect::~FluidEffect()
{
    // Iterates over a copy, because release() erases the instance from `live` and would invalidate
    // the iterator. Each release also moves the instance into the pool, which then deletes it.
    const std::set<Instance*> still_live = live;
    for (Instance* instance : still_live)
        instance->release();
    pool.clear();
}

// Returns null when no world can be made. Otherwise the caller holds a raw pointer that it gives
// back with release() and must not delete, since the pool takes ownership again.
EffectInstance* FluidEffect::create_instance(const EffectSpawn& spawn, const EffectParameters&,
                                             float start_time, Timer* timer, ViewPort*)
{
    // Only the first live instance makes the world, around its own spawn position. Later instances
    // join that world wherever they spawn.
    if (live_count == 0) {
        world = manager != nullptr && manager->fluid_worlds
                    ? manager->fluid_worlds(description, spawn.position)
                    : nullptr;
        if (!world)
            return nullptr;
    }
    std::unique_ptr<Instance> instance;
    // A pooled instance still carries the state of its last run, so the group, end, clock,
    // visibility and replacement are set again below for new and reused instances alike.
    if (!pool.empty()) {
        instance = std::move(pool.back());
        pool.pop_back();
    } else {
        instance = std::make_unique<Instance>(*this, timer);
    }
    // The manager's current render group is the one being played into.
    if (manager != nullptr) {
        // The key is the same for the whole definition and is made once. The group is looked up at
        // each start, because the current render group can differ between plays.
        if (!billboard_key)
            billboard_key = manager->billboard_key(image, blend, billboard_type, render_template);
        instance->billboard_group = manager->billboard_group(*billboard_key);
    }
    // Starting partway in shortens the run: a time of 3 with a start_time of 1 gives an end of 2.
    instance->end = time - start_time;
    instance->start_clock(timer, start_time);
    instance->visible = true;
    instance->replacement = script::idstring();
    live.insert(instance.get());
    ++live_count;
    Matrix4 frame = frame_from_normal(spawn.normal);
    frame.set_translation(spawn.position);
    // FluidWorld has no call to remove an emitter, so this one stays until the world itself is
    // dropped.
    world->add_emitter(frame);
    return instance.release();
}

void FluidEffect::refresh_billboards()
{
    const std::size_t n = world ? world->particle_count() : 0;
    // The list follows the particle count exactly, so an empty or missing world also clears what
    // was drawn before.
    billboards.resize(n);
    if (n == 0)
        return;
    const FluidParticle* particles = world->particles();
    const float lifetime = world->particle_lifetime();
    for (std::size_t i = 0; i < n; ++i) {
        const FluidParticle& p = particles[i];
        BillboardGroup::Billboard& b = billboards[i];
        const float age = lifetime - p.life;
        b.position = p.position * 100.0f;
        b.pivot[0] = origo.x;
        b.pivot[1] = origo.y;
        b.texture_start[0] = b.texture_start[1] = 0.0f;
        b.texture_end[0] = b.texture_end[1] = 1.0f;
        b.width = size.x;
        b.height = size.y;
        if (size_controller) {
            // The size controller gives factors on the base size: 100 with a factor of 0.5 is 50.
            // The rotation, colour and opacity controllers below replace the base value instead.
            float at = sources[3].value(p, lifetime);
            Vector2 factor;
            size_controller->value(at, factor);
            b.width = size.x * factor.x;
            b.height = size.y * factor.y;
        }
        // The speed was converted to radians when read, so 90 degrees a second at age 2 gives
        // about 3.14. A rotation controller yields an angle in degrees, not a speed.
        b.rotation = age * rotation_speed;
        if (rotation_controller) {
            float at = sources[0].value(p, lifetime);
            float degrees = 0.0f;
            rotation_controller->value(at, degrees);
            b.rotation = degrees * 0.017453292f;
        }
        // Alpha sits in the top byte, then red, green and blue. An opacity of 128 over the default
        // colour packs to 0x80ffffff.
        std::uint32_t c = (colour & 0x00ffffffu) | (static_cast<std::uint32_t>(opacity) & 0xffu) << 24;
        if (colour_controller) {
            float at = sources[2].value(p, lifetime);
            Vector3 rgb;
            colour_controller->value(at, rgb);
            c = (c & 0xff000000u) | fluid_byte(rgb.x) << 16 | fluid_byte(rgb.y) << 8 | fluid_byte(rgb.z);
        }
        // Replaces only the top byte and so keeps the colour chosen above. The controller works on
        // a scale of 0 to 255: a value of 0.5 is truncated to 0.
        if (opacity_controller) {
            float at = sources[1].value(p, lifetime);
            float alpha = 0.0f;
            opacity_controller->value(at, alpha);
            c = (c & 0x00ffffffu) | fluid_byte(alpha) << 24;
        }
        b.colour = c;
        if (normal_follows_velocity)
            b.normal = p.velocity.normalized();
    }
}

FluidEffect::Instance::~Instance() = default;

void FluidEffect::Instance::update()
{
    clock.update();
    const std::uint32_t frame =
        owner->manager != nullptr && owner->manager->frame_counter ? owner->manager->frame_counter() : 0;
    // The flag forces the first refresh even when the frame counter equals the initial last_frame
    // of 0. After that, further instances updating in the same frame reuse the list.
    if (!owner->refreshed_once || frame != owner->last_frame) {
        owner->refresh_billboards();
        owner->last_frame = frame;
        owner->refreshed_once = true;
    }
}

void FluidEffect::Instance::render(RenderDevice&)
{
    if (billboard_group == nullptr)
        return;
    // Appends, so billboards already in the group are kept. An instance made without a manager has
    // no group and draws nothing.
    std::vector<BillboardGroup::Billboard>& list = billboard_group->billboards;
    list.insert(list.end(), owner->billboards.begin(), owner->billboards.end());
}

bool FluidEffect::Instance::is_alive()
{
    return clock.time() <= end;
}

void FluidEffect::Instance::release()
{
    FluidEffect& effect = *owner;
    // A second release of the same instance finds nothing to erase and stops here. Without this
    // test the pool would own the pointer twice and delete it twice.
    if (effect.live.erase(this) == 0)
        return;
    --effect.live_count;
    // Dropping the world ends its particles and emitters, and the next create_instance builds a
    // fresh one around its own position.
    if (effect.live_count == 0) {
        effect.world.reset();
        effect.billboards.clear();
    }
    effect.pool.emplace_back(this);
}

} // namespace tvx::EffectClasses
