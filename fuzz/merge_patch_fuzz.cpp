// Merge patches over geometries of any shape: the input gives a vertex
// count, a channel list, a length for the vertex data (possibly short of
// what the channels need), the data itself and a model position. A
// raycaster lays the vertices onto a ground box; a geometry whose data is
// complete is also hooked as a model and produced through the hook. Never a
// crash, a read outside the data or a position that is not a number where
// the source had numbers. The ground's physics world is made once per
// process and put back after each input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "effects/merge_patch.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "render/model.h"

namespace {

struct MergePatchFuzzInput
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    float number()
    {
        // Small integers in engine units: positions stay finite.
        return float(std::int8_t(byte())) * 10.0f;
    }
};

// The ground box the vertices are laid onto, in a physics world made once:
// a world per input would spend most of the run building physics.
struct MergePatchFuzzGround
{
    MergePatchFuzzGround()
    {
        caster.set_world(&world);
        plat::physics::Shape* shape = plat::physics::make_box({10, 10, 1}, 0.0f);
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        ground = std::make_unique<tvx::Body>(shape, 1.0f, plat::physics::Vec3{}, inertia, t, nullptr);
        shape->release();
        reset();
        world.add(*ground->rigid_body());
    }

    // The ground where every input finds it, whatever the last one did.
    void reset()
    {
        ground->rigid_body()->set_motion_type(plat::physics::MOTION_FIXED);
        ground->rigid_body()->set_position_and_rotation({0, 0, -1}, plat::physics::Quat{});
        caster.set_world(&world);
    }

    tvx::BodyTemplateDatabase database;
    plat::physics::DynamicsWorld world{plat::physics::WorldInfo{}};
    tvx::SphereCaster caster;
    std::unique_ptr<tvx::Body> ground;
};

MergePatchFuzzGround& merge_patch_fuzz_ground()
{
    static MergePatchFuzzGround* const made = new MergePatchFuzzGround();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MergePatchFuzzInput in{data, size};
    const std::uint32_t vertices = in.byte() % 40;
    const std::uint32_t channel_count = in.byte() % 6;
    tvx::ChannelList channels;
    for (std::uint32_t i = 0; i < channel_count; ++i) {
        const std::uint32_t type = in.byte() % 9;
        const std::uint32_t id = in.byte() % 8;
        channels.push_back({type == 0 ? 1u : type, id});
    }
    tvx::Geometry source;
    source.reformat(vertices, channels);
    const std::size_t full = source.data.size();
    const std::size_t kept = full == 0 ? 0 : in.byte() % (full + 1);
    for (std::size_t i = 0; i < full; ++i)
        source.data[i] = in.byte();
    // Float channels hold small numbers.
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (channels[c].type == 0 || channels[c].type > 4)
            continue;
        float* f = reinterpret_cast<float*>(source.data.data() + source.channel_offsets[c]);
        for (std::size_t k = 0; k < std::size_t(vertices) * channels[c].type; ++k)
            f[k] = float(std::int8_t(source.data[source.channel_offsets[c] + k * 4])) * 10.0f;
    }
    const bool complete = (in.byte() & 1) != 0;
    if (!complete)
        source.data.resize(kept);

    MergePatchFuzzGround& ground = merge_patch_fuzz_ground();
    tvx::SphereCaster& caster = ground.caster;

    tvx::Model model;
    model.world.set_translation({in.number(), in.number(), in.number()});
    tvx::MergePatchParameters parameters;
    parameters.traceback_distance = float(in.byte()) * 10.0f;
    parameters.traceforward_distance = float(in.byte()) * 10.0f;
    parameters.floating_height = in.number();

    tvx::GeometryRaycaster raycaster(&model, &source, &parameters, {0, 0, -1});
    raycaster.caster = &caster;
    raycaster.update();
    const tvx::Geometry& out = raycaster.output();
    if (out.vertex_count != vertices || out.channels.size() != 1)
        std::abort();
    for (std::size_t i = 0; i < std::size_t(vertices) * 3; ++i) {
        float v;
        std::memcpy(&v, out.data.data() + i * 4, 4);
        if (!std::isfinite(v))
            std::abort();
    }

    if (complete) {
        tvx::Topology topology(3, 0);
        const std::uint32_t triangles = in.byte() % 8;
        for (std::uint32_t i = 0; i < triangles * 3; ++i)
            topology.indices.push_back(std::uint16_t(in.byte() % (vertices + 2)));
        topology.index_count = std::uint32_t(topology.indices.size());
        tvx::NormalManagingGP producer;
        producer.geometry = &source;
        producer.topology = &topology;
        model.atoms.emplace_back();
        model.atoms.back().geometry.push_back(&producer);
        {
            std::unique_ptr<tvx::MergePatch> patch = tvx::MergePatch::create(model, {0, 0, -1}, parameters);
            if (patch == nullptr)
                std::abort();
            patch->raycaster()->caster = &caster;
            tvx::ChannelList produced;
            std::uint32_t count = 0;
            patch->hook()->description(produced, count);
            std::vector<std::uint8_t> buffer(std::size_t(tvx::vertex_size(produced)) * count + 1);
            patch->hook()->produce(buffer.data(), 0, count);
        }
        if (model.atoms.back().geometry.size() != 1 || model.atoms.back().geometry[0] != &producer)
            std::abort();
        model.atoms.clear();
    }
    ground.reset();
    return 0;
}
