/*
 * Records the world positions of two edge points over time and draws them as a fading strip. Each
 * update refreshes the node, samples the edges, drops old samples and sets the primitive count;
 * render submits the atom if there is something to draw. Vertices are made from the stored samples
 * when the producer is asked for them, using the time of the last update, so update has to run
 * before render in a frame.
 */
#include "render/motion_sweep.h"

#include "render/device/render_device.h"
#include "render/render_system.h"

#include <cmath>
#include <cstring>

namespace tvx {

namespace {

struct SweepVertex
{
    float x, y, z;
    std::uint32_t colour;
    float u, v;
};
// The struct is copied byte for byte into the vertex buffer, so it must have no padding and must
// match the channel order in describe_vertices.
static_assert(sizeof(SweepVertex) == 24);

} // namespace

ExponentialFogSP* MotionSweep::ShaderParameters::exponential_fog()
{
    return fog_switched_on() ? static_cast<ExponentialFogSP*>(this) : nullptr;
}

Texture* MotionSweep::ShaderParameters::texture(std::uint32_t slot)
{
    // Read from the owner at each request, so a new texture needs no change to the atom's
    // parameters.
    return slot == 0 ? owner_->texture : nullptr;
}

MotionSweep::MotionSweep()
{
    atom.layer = render_layer::transparent;
    atom.primitive_kind = 4;
    atom.render_template = find_render_template("Gouraud");
    atom.parameters = &parameters_;
    atom.geometry = {&producer_};
    atom.first_vertex = 0;
    atom.primitive_count = 0;
    atom.name = script::idstring("MotionSweep");
}

void MotionSweep::set_texture(Texture* new_texture)
{
    texture = new_texture;
    atom.render_template = find_render_template(new_texture != nullptr ? "Diffuse" : "Gouraud");
}

void MotionSweep::set_render_template(script::idstring name)
{
    // A later set_texture replaces this choice, so call it after setting the texture.
    RenderSystem* system = RenderSystem::instance_or_null();
    atom.render_template = system != nullptr ? system->find_template(name) : nullptr;
}

float MotionSweep::current_time() const
{
    return clock ? clock() : 0.0f;
}

void MotionSweep::add_sample()
{
    const Vector3 a = world.transform_point(edge_a);
    const Vector3 b = world.transform_point(edge_b);
    if (!samples_.empty()) {
        const Sample& newest = samples_.back();
        // Adds the mean distance of the two edges: if a moved 2 and b moved 4, the length grows by
        // 3. Dropping samples never reduces the total, so the u of the remaining ones does not
        // slide.
        total_length += 0.5f * ((a - newest.a).length() + (b - newest.b).length());
    }
    // With emitting on for two updates and then off, the three samples get weights 0, 1 and 0.
    const float weight = emitting && was_emitting ? 1.0f : 0.0f;
    samples_.push_back(Sample{a, b, now, total_length, weight});
    while (samples_.size() > max_samples)
        samples_.pop_front();
}

void MotionSweep::update()
{
    // Comes first because add_sample places the edges with the world matrix.
    RenderableObject3D::update();
    now = current_time();
    if (emitting || was_emitting)
        add_sample();
    while (samples_.size() > 1 && samples_.front().time + lifetime < now)
        samples_.pop_front();
    if (samples_.size() == 1 && samples_.front().time + lifetime < now) {
        samples_.clear();
        atom.primitive_count = 0;
        was_emitting = emitting;
        return;
    }
    // n samples give 2n vertices and 2n - 2 triangles: 5 samples make 8, a single one makes none.
    // Empty is handled apart because the unsigned subtraction would wrap.
    atom.primitive_count = samples_.empty() ? 0 : static_cast<std::uint32_t>(2 * samples_.size() - 2);
    was_emitting = emitting;
}

void MotionSweep::render(RenderDevice& device)
{
    if (!visible || atom.primitive_count == 0)
        return;
    atom.sort_depth = view_depth_of(world.translation());
    device.submit_atom(atom);
}

void MotionSweep::describe_vertices(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = {{3, 1}, {5, 5}, {2, 7}};
    vertex_count = static_cast<std::uint32_t>(2 * samples_.size());
}

void MotionSweep::fill_vertices(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::uint64_t available = 2 * std::uint64_t(samples_.size());
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(first) + count, available);
    const float full_alpha = static_cast<float>(colour >> 24);
    for (std::uint64_t vertex = first; vertex < end; ++vertex) {
        // Vertices come in pairs, edge a on even numbers and edge b on odd ones: vertex 5 is edge
        // b of sample 2.
        const Sample& s = samples_[std::size_t(vertex / 2)];
        // Clamped to [0, 1]: a lifetime of 0 or less, or a clock that went
        // back, gives no inf, NaN or alpha above the colour's own.
        float fade = lifetime > 0.0f ? (1.0f - (now - s.time) / lifetime) * s.weight : 0.0f;
        // Written as a negation so that NaN, which fails every comparison, also becomes 0.
        if (!(fade > 0.0f))
            fade = 0.0f;
        if (fade > 1.0f)
            fade = 1.0f;
        // With a colour alpha of 200, a lifetime of 2 and a full-weight sample 0.5 old, fade is
        // 0.75 and alpha 150.
        const auto alpha = static_cast<std::uint32_t>(std::lround(full_alpha * fade));
        // The newest sample's length equals total_length, so when reversed u starts at 0 at the
        // mover and grows towards the tail.
        const float u = (reverse_texture ? total_length - s.length : s.length) * texture_scale;
        const bool second = (vertex & 1) != 0;
        const Vector3& p = second ? s.b : s.a;
        const SweepVertex out{p.x, p.y, p.z, (alpha << 24) | (colour & 0x00ffffffu), u, second ? 1.0f : 0.0f};
        std::memcpy(destination + std::size_t(vertex - first) * sizeof out, &out, sizeof out);
    }
}

} // namespace tvx
