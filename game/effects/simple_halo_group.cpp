/*
 * Draws effects made of a fixed list of halos, each with a scripted position, opacity and size
 * over time. Parsing turns keyframes into HaloRamps, sums of up to four clamped linear ramps, so
 * that update can work out any moment directly from the clock without state from earlier frames.
 * Each update rebuilds the instance's billboards and render appends them to the billboard group
 * shared through the key. Instances are owned by the group: live ones sit in slots, released ones
 * wait in the pool for create_instance to use again.
 */
#include "effects/simple_halo_group.h"

#include "effects/effect_manager.h"
#include "render/material_variables.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tvx::EffectClasses {

namespace {

// A number of the text as strtof reads it; false when nothing converts.
bool halo_number(const XMLNode& element, const char* attribute, float& out)
{
    const XMLKey key(attribute);
    if (!element.has_parameter(key))
        return false;
    const std::string text = element.parameter(key);
    char* end = nullptr;
    // Text after a leading number is ignored, so "12px" gives 12. When nothing converts, out is
    // untouched and the caller's fallback value stands.
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str())
        return false;
    out = value;
    return true;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Together these make a near-instant step: a ramp that starts 1/65536 early and rises at 65536 per
// second is complete exactly at the wanted time. For a start of 0, (0 + 1/65536) * 65536 = 1.
constexpr float step_rate = 65536.0f;
constexpr float step_lead = 1.0f / 65536.0f;

// The rate is the inverse of the duration, so two seconds give 0.5. Keys at the same time would
// give infinity, and very close ones a huge rate; both become the step rate.
float ramp_rate(float from, float to)
{
    const float rate = 1.0f / (to - from);
    return std::isfinite(rate) && rate < step_rate ? rate : step_rate;
}

// One accepted keyframe, with its time already in scaled effect seconds. The same keyframe can
// enter the opacity list, the size list or both.
struct HaloKey
{
    float time = 0.0f;
    bool has_opacity = false;
    float opacity = 0.0f;
    bool has_size = false;
    float width = 0.0f;
    float height = 0.0f;
};

} // namespace

// Each ramp adds its step in proportion to how far it has run, from 0 before its start to 1 after
// its end. With a step of 1 completed and a second ramp of step -1, start 2 and rate 0.5, the
// value at t = 3 is 1 - 0.5 = 0.5. After the last ramp the sum stays constant.
float HaloRamps::at(float t) const
{
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i)
        sum += std::clamp((t - start[i]) * rate[i], 0.0f, 1.0f) * step[i];
    return sum;
}

// Makes a frame with n in row 2 and two unit axes perpendicular to it in rows 0 and 1. Row 2 keeps
// the length n came with.
Matrix4 frame_from_normal(const Vector3& n)
{
    Vector3 a;
    Vector3 b;
    // For a unit normal the limit is the cosine of 45 degrees. Crossing with z is fine while n
    // leans away from it; nearer to z the cross product would shrink towards zero, so x is used
    // instead. A normal of (0, 0, 1) takes the second branch and gives the identity axes.
    if (std::fabs(n.z) <= 0.70710677f) {
        a = normalised(n.cross(Vector3{0.0f, 0.0f, 1.0f}));
        b = normalised(n.cross(a));
    } else {
        b = normalised(n.cross(Vector3{1.0f, 0.0f, 0.0f}));
        a = normalised(b.cross(n));
    }
    Matrix4 m;
    m.set_row(0, a);
    m.set_row(1, b);
    m.set_row(2, n);
    m.set_row(3, Vector3());
    return m;
}

SimpleHaloGroup* SimpleHaloGroup::parse(const XMLNode& element, EffectManager* manager)
{
    if (!element.has_parameter(XMLKey("image")))
        throw ErrorWithCStack("You must have an image for your simple halo");
    // Lower case makes image names that differ only in case lead to the same billboard key.
    const std::string image = lower_case(element.parameter(XMLKey("image")));
    // Blend mode 2 stays for a missing or unlisted blend text; likewise type 0 below for a missing
    // or unlisted type.
    std::int32_t blend = 2;
    const std::string blend_text = element.parameter(XMLKey("blend"));
    if (blend_text == "normal")
        blend = 0;
    else if (blend_text == "premultiplied")
        blend = 1;
    else if (blend_text == "add_no_alpha")
        blend = 3;
    std::int32_t type = 0;
    const std::string type_text = element.parameter(XMLKey("type"));
    if (type_text == "normal" || type_text == "normal_locked")
        type = 2;
    else if (type_text == "axial_z" || type_text == "axialz_locked")
        type = 1;
    else if (type_text == "normal_facing")
        type = 3;
    script::idstring render_template("Halo");
    element.read_idstring_parameter(render_template, XMLKey("render_template"));
    const BillboardKey key = manager->billboard_key(script::idstring(image), blend, type, render_template);
    // Only the halo visualizers of particle effects weigh in on the draw
    // order of their keys: a halo group draws at the order its key has.
    auto group = std::make_unique<SimpleHaloGroup>(manager, key);

    float time_scale = 1.0f;
    float world_scale = 1.0f;
    float velocity_scale = 1.0f;
    element.read_float_parameter(time_scale, XMLKey("time_scale"));
    element.read_float_parameter(world_scale, XMLKey("world_scale"));
    element.read_float_parameter(velocity_scale, XMLKey("velocity_scale"));
    element.read_vector3_parameter(group->gravity, XMLKey("gravity"));
    group->gravity_align = element.parameter(XMLKey("gravity_align")) == "normal";
    group->align = element.parameter(XMLKey("align")) == "normal";
    // Only these two billboard types get a normal from update; the others skip that work.
    group->needs_normal = type == 2 || type == 3;
    float default_size = 50.0f;
    element.read_float_parameter(default_size, XMLKey("default_size"));
    // default_size feeds both sides first, and default_width and default_height may then replace
    // one each.
    float default_width = default_size;
    float default_height = default_size;
    element.read_float_parameter(default_width, XMLKey("default_width"));
    element.read_float_parameter(default_height, XMLKey("default_height"));
    std::uint32_t default_color = 0xffffff;
    element.read_hex_parameter(default_color, XMLKey("default_color"));

    const script::idstring halo_tag("simple_halo");
    const script::idstring key_tag("sh_keyframe");
    float longest = 0.0f;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != halo_tag || !child->has_parameter(XMLKey("time")))
            continue;
        float start = 0.0f;
        float life = 0.0f;
        child->read_float_parameter(start, XMLKey("start"));
        child->read_float_parameter(life, XMLKey("time"));
        // Scaling comes before the keyframes are read, so their times, which are fractions of
        // life, are scaled along with it.
        start *= time_scale;
        life *= time_scale;
        // A number beyond a float's range would give a group that never
        // ends, or halos at no position at all.
        if (!std::isfinite(start) || !std::isfinite(life)) {
            manager->note_problem(*child, "start and time (times time_scale) must be finite; halo left out");
            continue;
        }
        HaloRecord halo;
        halo.start = start;
        child->read_vector3_parameter(halo.position, XMLKey("position"));
        // Position and sizes follow world_scale, while velocity has a scale of its own and gravity
        // is taken unscaled.
        halo.position = halo.position * world_scale;
        child->read_vector3_parameter(halo.velocity, XMLKey("velocity"));
        halo.velocity = halo.velocity * velocity_scale;
        Vector3 normal{0.0f, 0.0f, 1.0f};
        child->read_vector3_parameter(normal, XMLKey("normal"));
        halo.normal = normalised(normal);
        float size = 0.0f;
        const bool has_size = child->read_float_parameter(size, XMLKey("size"));
        // The size falls back in steps: the group's defaults, then size, then width or height
        // alone, and world_scale comes once at the end. With size 10, width 20 and world_scale 2
        // the halo is 40 by 20.
        float width = has_size ? size : default_width;
        float height = has_size ? size : default_height;
        child->read_float_parameter(width, XMLKey("width"));
        child->read_float_parameter(height, XMLKey("height"));
        width *= world_scale;
        height *= world_scale;
        std::uint32_t color = default_color;
        read_color_parameter(*child, XMLKey("color"), color, true);
        // The top byte is cleared because update puts an alpha there from the opacity of the
        // moment.
        halo.color = color & 0x00ffffffu;

        // The keyframes that count: rising times, at most four opacities
        // and four sizes.
        std::vector<HaloKey> opacities;
        std::vector<HaloKey> sizes;
        // Starting below zero lets a keyframe at time 0 pass the strict test that follows.
        float last_time = -0.1f;
        for (XMLNode* key_node : child->children_of(XMLNode::elements)) {
            if (key_node->name() != key_tag || !key_node->has_parameter(XMLKey("time")))
                continue;
            float fraction = 0.0f;
            key_node->read_float_parameter(fraction, XMLKey("time"));
            // Times must rise strictly, so a repeated or earlier keyframe is dropped. The negated
            // test also drops a time that is not a number.
            if (!(fraction > last_time))
                continue;
            last_time = fraction;
            HaloKey frame;
            // A fraction of the halo's life becomes effect time: start 2, life 4 and fraction 0.25
            // give 3.
            frame.time = start + fraction * life;
            // Four is the number of ramps a HaloRamps holds.
            if (key_node->has_parameter(XMLKey("opacity")) && opacities.size() < 4) {
                key_node->read_float_parameter(frame.opacity, XMLKey("opacity"));
                frame.has_opacity = true;
                opacities.push_back(frame);
            }
            float key_size = 0.0f;
            if (key_node->has_parameter(XMLKey("size"))) {
                // The halo's own width and height, already scaled, stand in when the text holds no
                // number, so only a number read from the keyframe is multiplied by world_scale.
                frame.width = width;
                frame.height = height;
                if (halo_number(*key_node, "size", key_size))
                    frame.width = frame.height = key_size * world_scale;
                frame.has_size = true;
            } else if (key_node->has_parameter(XMLKey("width")) &&
                       key_node->has_parameter(XMLKey("height"))) {
                // Without size, a keyframe counts for the size ramps only if it has both width and
                // height; one of them alone is ignored.
                frame.width = width;
                frame.height = height;
                float w = 0.0f;
                float h = 0.0f;
                if (halo_number(*key_node, "width", w))
                    frame.width = w * world_scale;
                if (halo_number(*key_node, "height", h))
                    frame.height = h * world_scale;
                frame.has_size = true;
            }
            if (frame.has_size && sizes.size() < 4)
                sizes.push_back(frame);
        }

        // Opacity ramps.
        HaloRamps& o = halo.opacity;
        // Fills ramp 0 so that the value jumps from 0 to the given one as the halo starts. For
        // opacity this also keeps the halo hidden before its start.
        auto step_at_start = [start](HaloRamps& ramps, float value) {
            ramps.start[0] = start - step_lead;
            ramps.rate[0] = step_rate;
            ramps.step[0] = value;
        };
        // Without opacity keyframes the halo is fully opaque from its start, and a single one
        // gives a constant opacity.
        if (opacities.empty()) {
            step_at_start(o, 1.0f);
        } else if (opacities.size() == 1) {
            step_at_start(o, opacities[0].opacity);
        } else {
            int next = 0;
            // A first opacity of 0 needs no step, as the sum is 0 anyway, so ramp 0 stays free for
            // the first real change.
            if (opacities[0].opacity != 0.0f) {
                step_at_start(o, opacities[0].opacity);
                next = 1;
            }
            float previous = opacities[0].opacity;
            float previous_time = opacities[0].time;
            for (std::size_t k = 1; k < opacities.size() && next < 4; ++k) {
                const float d = opacities[k].opacity - previous;
                // A key that hardly differs from the last one used adds no ramp and does not move
                // previous or previous_time, so the next ramp runs from the last key that did
                // count.
                if (d > 0.000001f || d < -0.00001f) {
                    o.start[next] = previous_time;
                    o.rate[next] = ramp_rate(previous_time, opacities[k].time);
                    // Steps are differences, since at() adds them up: opacities of 0, 1 and 0.25
                    // become steps of 1 and -0.75.
                    o.step[next] = d;
                    ++next;
                    previous = opacities[k].opacity;
                    previous_time = opacities[k].time;
                }
            }
        }
        // Size ramps.
        const float first_width = sizes.empty() ? width : sizes[0].width;
        const float first_height = sizes.empty() ? height : sizes[0].height;
        step_at_start(halo.width, first_width);
        step_at_start(halo.height, first_height);
        if (!sizes.empty()) {
            // Ramp 0 already holds the first size, so the changes begin at ramp 1 and four sizes
            // fill all four ramps.
            int next = 1;
            float previous_width = first_width;
            float previous_height = first_height;
            float previous_time = sizes[0].time;
            for (std::size_t k = 1; k < sizes.size() && next < 4; ++k) {
                const float dw = sizes[k].width - previous_width;
                const float dh = sizes[k].height - previous_height;
                // Width and height share start and rate, so a change in either one takes a ramp in
                // both; the side that did not change just gets a step near 0.
                if (std::fabs(dw) > 0.000001f || std::fabs(dh) > 0.000001f) {
                    const float rate = ramp_rate(previous_time, sizes[k].time);
                    halo.width.start[next] = halo.height.start[next] = previous_time;
                    halo.width.rate[next] = halo.height.rate[next] = rate;
                    halo.width.step[next] = dw;
                    halo.height.step[next] = dh;
                    ++next;
                    previous_width = sizes[k].width;
                    previous_height = sizes[k].height;
                    previous_time = sizes[k].time;
                }
            }
        }
        group->halos.push_back(halo);
        longest = std::max(longest, start + life);
    }
    // With no usable halo, or none that ends after time 0, the caller gets null and the group is
    // freed here.
    if (!(longest > 0.0f))
        return nullptr;
    group->length = longest;
    return group.release();
}

// Deletes the instances still in use; released ones are owned by the pool. An instance is in one
// place or the other, and deleting the null of a free slot does nothing.
SimpleHaloGroup::~SimpleHaloGroup()
{
    for (Instance* live : slots)
        delete live;
}

EffectInstance* SimpleHaloGroup::create_instance(const EffectSpawn& spawn, const EffectParameters&,
                                                 float start_time, Timer* timer, ViewPort*)
{
    std::unique_ptr<Instance> instance;
    if (!pool.empty()) {
        instance = std::move(pool.back());
        pool.pop_back();
    } else {
        instance = std::make_unique<Instance>(*this, timer);
    }
    // Only the two align options need the spawn normal. Otherwise the frame is a default matrix
    // that carries just the spawn position.
    instance->frame = align || gravity_align ? frame_from_normal(spawn.normal) : Matrix4();
    instance->frame.set_translation(spawn.position);
    instance->end = length - start_time;
    instance->start_clock(timer, start_time);
    instance->visible = true;
    // A reused instance still has the state of its last play, so the replacement and the old
    // billboards are cleared.
    instance->replacement = script::idstring();
    instance->billboards.clear();
    // Freed slot numbers are used first, so slots grows only as far as the largest number of
    // instances alive at once.
    if (!free_slots.empty()) {
        instance->slot = free_slots.back();
        free_slots.pop_back();
    } else {
        instance->slot = static_cast<std::int32_t>(slots.size());
        slots.push_back(nullptr);
    }
    slots[static_cast<std::size_t>(instance->slot)] = instance.get();
    instance->billboard_group = manager->billboard_group(key);
    return instance.release();
}

bool SimpleHaloGroup::Instance::is_alive()
{
    return clock.time() <= end;
}

// Returns the instance to the pool, which takes ownership, so the caller must not delete it.
void SimpleHaloGroup::Instance::release()
{
    // A second release finds slot at -1 and does nothing; without this test the pool would own the
    // same instance twice.
    if (slot < 0)
        return;
    producer->slots[static_cast<std::size_t>(slot)] = nullptr;
    producer->free_slots.push_back(slot);
    slot = -1;
    producer->pool.emplace_back(this);
}

void SimpleHaloGroup::Instance::update()
{
    clock.update();
    if (!visible || !is_alive())
        return;
    const float t = clock.time();
    const SimpleHaloGroup& group = *producer;
    // Half the gravity, for the constant-acceleration term of half g times t squared: a component
    // of -980 gives -490, and after two seconds -490 * 4 = -1960.
    Vector3 g = group.gravity * 0.5f;
    // Gravity is turned into the spawn frame by its own option, independent of align, which turns
    // positions and normals.
    if (group.gravity_align)
        g = frame.row(0) * g.x + frame.row(1) * g.y + frame.row(2) * g.z;
    const std::int32_t blend = group.key.blend_mode;
    billboards.clear();
    for (const HaloRecord& halo : group.halos) {
        const float a = halo.opacity.at(t);
        // Opacity is 0 before a halo's start, so this skips halos that have not begun as well as
        // those faded out.
        if (!(a > 0.0f))
            continue;
        // Motion counts from the halo's own start, and position is worked out afresh from this
        // age, so frame rate has no effect on the path.
        const float dt = t - halo.start;
        Vector3 p = halo.position + halo.velocity * dt;
        Vector3 normal;
        if (group.align) {
            // Velocity is already part of p here, so align turns the whole path and not just the
            // starting point.
            p = frame.row(0) * p.x + frame.row(1) * p.y + frame.row(2) * p.z;
            if (group.needs_normal) {
                const Vector3& n = halo.normal;
                normal = frame.row(0) * n.x + frame.row(1) * n.y + frame.row(2) * n.z;
            }
        } else if (group.needs_normal) {
            normal = halo.normal;
        }
        // Gravity and the spawn position are added after the turn; added earlier, align would
        // rotate them too.
        p = p + g * (dt * dt) + frame.translation();
        std::uint32_t colour;
        if (a >= 1.0f) {
            colour = halo.color | 0xff000000u;
        } else if (blend == 1 || blend == 3) {
            // These two blend modes need the colour itself dimmed by the opacity. At 0.5, k is
            // 128, and colour ff8000 becomes 7f4000 with alpha 7f.
            const auto k = static_cast<std::uint32_t>(std::lrintf(a * 256.0f));
            const std::uint32_t r = (((halo.color >> 16) & 0xffu) * k) / 256u;
            const std::uint32_t gr = (((halo.color >> 8) & 0xffu) * k) / 256u;
            const std::uint32_t b = ((halo.color & 0xffu) * k) / 256u;
            const std::uint32_t alpha = (255u * k) / 256u;
            colour = alpha << 24 | r << 16 | gr << 8 | b;
        } else {
            // Here the colour stays whole and only the alpha carries the opacity: 0.5 rounds to
            // 128, so ff8000 gets alpha 80. Opacities of 1 or more were handled above, so the
            // value fits in eight bits.
            const auto alpha = static_cast<std::uint32_t>(std::lrintf(a * 255.0f));
            colour = (alpha << 24) | halo.color;
        }
        BillboardGroup::Billboard billboard;
        billboard.position = p;
        billboard.pivot[0] = billboard.pivot[1] = 0.5f;
        billboard.texture_start[0] = billboard.texture_start[1] = 0.0f;
        billboard.texture_end[0] = billboard.texture_end[1] = 1.0f;
        billboard.width = halo.width.at(t);
        billboard.height = halo.height.at(t);
        billboard.rotation = 0.0f;
        billboard.colour = colour;
        billboard.normal = normal;
        billboard.spare = 0;
        billboards.push_back(billboard);
    }
}

void SimpleHaloGroup::Instance::render(RenderDevice&)
{
    if (billboard_group == nullptr)
        return;
    // Appends and never clears, because other instances may have put billboards into the same
    // group; nothing is drawn by this call itself.
    billboard_group->billboards.insert(billboard_group->billboards.end(), billboards.begin(),
                                       billboards.end());
}

} // namespace tvx::EffectClasses
