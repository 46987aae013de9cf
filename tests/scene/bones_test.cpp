#include "scene/bones.h"
#include "scene/object3d.h"
#include "scene/support/geometry_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace scene_test;
using tvx::ChannelList;
using tvx::Matrix4;
using tvx::Vector3;

namespace {

Matrix4 translation(float x, float y, float z)
{
    Matrix4 m;
    m.set_translation({x, y, z});
    return m;
}

Matrix4 scale(float s)
{
    Matrix4 m;
    m(0, 0) = m(1, 1) = m(2, 2) = s;
    return m;
}

// A palette of `count` bones whose skin matrices are set directly.
struct Palette
{
    explicit Palette(std::uint32_t count) : nodes(count)
    {
        std::vector<tvx::Object3D*> pointers;
        for (auto& n : nodes)
            pointers.push_back(&n);
        bones.set_bones(nullptr, pointers, std::vector<Matrix4>(count));
    }
    std::vector<tvx::Object3D> nodes;
    tvx::SkinBones bones;
};

// One triangle skinned with the given blend channels.
struct Skinned
{
    Skinned(Palette& palette, ChannelList blend_channels, const std::vector<std::uint8_t>& indices,
            const std::vector<float>& weights)
    {
        ChannelList channels{{3, 1}};
        channels.insert(channels.end(), blend_channels.begin(), blend_channels.end());
        geometry.reformat(3, channels);
        set_channel(geometry, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        for (std::size_t c = 1; c < channels.size(); ++c) {
            if (channels[c].channel == 15)
                set_channel_bytes(geometry, c, indices);
            else
                set_channel(geometry, c, weights);
        }
        topology.indices = {0, 1, 2};
        topology.index_count = 3;
        topology.weld_markers = {0, 1, 2};
        producer.geometry = &geometry;
        producer.topology = &topology;
        producer.bones = &palette.bones;
    }
    // The skinned position of vertex v (output layout {3,1},{3,2}).
    Vector3 position(std::uint32_t v)
    {
        out.assign(3 * 24, 0);
        producer.produce(out.data(), 0, 3);
        return vector_at(out.data(), 24, 0, v);
    }
    tvx::Geometry geometry;
    tvx::Topology topology;
    tvx::BoneBlendingGP producer;
    std::vector<std::uint8_t> out;
};

} // namespace

TEST(BoneBlending, PositionsAreWeightedSumsOfSkinMatrices)
{
    Palette palette(6);
    for (std::uint32_t i = 0; i < 6; ++i)
        *palette.bones.skin_matrix(i) = translation(float(i), 0, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        ChannelList blend;
        std::vector<std::uint8_t> indices;
        std::vector<float> weights;
        Vector3 vertex0;
    };
    const Case cases[] = {
        // 0.25 on bone 3 and 0.75 on bone 5.
        {{{5, 15}, {2, 17}},
         {3, 5, 0, 0, 3, 5, 0, 0, 3, 5, 0, 0},
         {0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f},
         {5.5f, 0, 0}},
        // A weight of exactly 0 never reads its bone.
        {{{5, 15}, {3, 17}}, {5, 4, 0, 0, 5, 4, 0, 0, 5, 4, 0, 0}, {1, 0, 0, 1, 0, 0, 1, 0, 0}, {6, 0, 0}},
        // Without weights only byte 0 counts, with weight 1.
        {{{5, 15}}, {2, 5, 5, 5, 2, 5, 5, 5, 2, 5, 5, 5}, {}, {3, 0, 0}},
        // A one-float weight channel weighs byte 0's bone.
        {{{5, 15}, {1, 17}}, {4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}, {0.5f, 0.5f, 0.5f}, {2.5f, 0, 0}},
        // A bone past the palette skins with bone 0.
        {{{5, 15}}, {200, 0, 0, 0, 200, 0, 0, 0, 200, 0, 0, 0}, {}, {1, 0, 0}},
    };
    *palette.bones.skin_matrix(4) = translation(4, 0, 0);
    for (const Case& c : cases) {
        if (c.weights.size() == 9) // bone 4 has weight 0 and must not be read
            palette.bones.skin_matrix(4)->m[12] = nan;
        Skinned s(palette, c.blend, c.indices, c.weights);
        EXPECT_EQ(s.position(0), c.vertex0);
        *palette.bones.skin_matrix(4) = translation(4, 0, 0);
    }
}

TEST(BoneBlending, OutputChannelsAndCopies)
{
    tvx::Geometry g;
    g.reformat(2, {{3, 1}, {5, 15}, {2, 17}, {2, 7}, {4, 5}});
    set_channel(g, 3, {0.5f, 0.25f, 0.75f, 1.0f});
    set_channel(g, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    tvx::BoneBlendingGP gp;
    tvx::BoneBlendingTSGP ts;
    gp.geometry = ts.geometry = &g;
    ChannelList out;
    std::uint32_t count = 0;
    gp.description(out, count);
    EXPECT_EQ(out, (ChannelList{{3, 1}, {3, 2}, {2, 7}, {4, 5}}));
    ts.description(out, count);
    EXPECT_EQ(out, (ChannelList{{3, 1}, {3, 2}, {2, 7}, {4, 5}, {3, 20}, {3, 21}}));
    EXPECT_EQ(tvx::vertex_size(out), 72u);

    std::vector<std::uint8_t> bytes(2 * 48);
    gp.produce(bytes.data(), 0, 2);
    float f[4];
    std::memcpy(f, bytes.data() + 48 + 24, 8);
    EXPECT_EQ(f[0], 0.75f);
    // The float4 channel steps 16 bytes in source and output.
    std::memcpy(f, bytes.data() + 48 + 32, 16);
    EXPECT_EQ(f[3], 8.0f);
}

TEST(BoneBlending, NormalsOfWeldRunsAndDegenerateRuns)
{
    Palette palette(1);
    Skinned s(palette, {{5, 15}}, std::vector<std::uint8_t>(12, 0), {});
    s.position(0);
    for (std::uint32_t v = 0; v < 3; ++v) {
        const Vector3 n = vector_at(s.out.data(), 24, 12, v);
        EXPECT_NEAR(n.x, 0.57735f, 1e-3f);
        EXPECT_NEAR(n.z, 0.57735f, 1e-3f);
    }
    // A triangle that collapses to a point after skinning: zero normals,
    // never non-finite ones.
    *palette.bones.skin_matrix(0) = scale(0);
    s.position(0);
    for (std::uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(vector_at(s.out.data(), 24, 12, v), Vector3());
    // Markers missing for some vertices: each of those is its own run.
    *palette.bones.skin_matrix(0) = Matrix4();
    s.topology.weld_markers.clear();
    s.position(0);
    EXPECT_NEAR(vector_at(s.out.data(), 24, 12, 2).y, 0.57735f, 1e-3f);
}

TEST(BonePalettes, UpdateFollowsMovedBonesAndTheRoot)
{
    tvx::Object3D root;
    tvx::Object3D bone;
    bone.link(&root);
    root.set_local_position({0, 0, 5});
    bone.set_local_position({1, 0, 0});
    root.update_tree();

    tvx::SkinBones skin;
    tvx::PhysiqueBones physique;
    skin.set_bones(&root, {&bone}, {translation(-1, 0, -5)});
    physique.set_bones(&root, {&bone}, {translation(-1, 0, -5)});
    skin.palette_groups = {{0}};
    physique.palette_groups = {{0}};
    skin.after_load();
    physique.after_load();
    // The root's inverse is in the skin matrix from the start: bind x world
    // x root inverse moves a bind-pose point back to the root's space.
    EXPECT_NEAR(skin.skin_matrix(0)->translation().z, -5.0f, 1e-4f);
    EXPECT_NEAR(physique.skin_matrix(0)->translation().z, -5.0f, 1e-4f);
    EXPECT_EQ(skin.palette(0).at(0), skin.skin_matrix(0));

    skin.update();
    physique.update();
    EXPECT_EQ(skin.version, 0u);
    EXPECT_EQ(physique.version, 0u);

    // Moving only the root recomputes the skin palette, not the physique.
    root.set_local_position({0, 0, 7});
    root.update_tree();
    const std::uint32_t bone_version = bone.world_version;
    bone.world_version = skin.bone_versions[0];
    skin.update();
    physique.update();
    EXPECT_EQ(skin.version, 1u);
    EXPECT_EQ(physique.version, 0u);
    bone.world_version = bone_version;
    physique.update();
    EXPECT_EQ(physique.version, 1u);
}

TEST(BonePalettes, GroupsAreCheckedAndPhysiqueRoundTrips)
{
    Palette palette(2);
    palette.bones.palette_groups = {{0, 1}, {2}};
    EXPECT_THROW(palette.bones.build_palettes(), tvx::ErrorWithCStack);

    tvx::Object3D a;
    tvx::Object3D b;
    tvx::PhysiqueBones physique;
    physique.set_bones(nullptr, {&a, &b}, {translation(1, 2, 3), scale(2)});
    physique.palette_groups = {{1, 0}};
    const auto bytes = save_payload(physique, {&a, &b});
    tvx::PhysiqueBones loaded;
    tvx::Archive archive = read_archive(bytes);
    tvx::ReferenceMap references;
    loaded.load(archive, references);
    references.register_ref(1, &a);
    references.register_ref(2, &b);
    EXPECT_EQ(references.unresolved_count(), 0u);
    EXPECT_EQ(loaded.bind_matrices, physique.bind_matrices);
    EXPECT_EQ(loaded.bone_objects, (std::vector<tvx::Object3D*>{&a, &b}));
    EXPECT_EQ(loaded.palette_groups, physique.palette_groups);

    // A bone count larger than the record is refused before allocating.
    Payload huge;
    huge.u32(0).u32(0).u32(0x10000000);
    tvx::SkinBones bad;
    EXPECT_THROW(load_payload(bad, huge.data), tvx::ErrorWithCStack);
}

// The skinning producer follows its palette: after the palette changed it
// carries a new version, so the device produces it again.
TEST(BoneBlending, VersionFollowsThePalette)
{
    Palette palette(1);
    Skinned s(palette, {{5, 15}}, std::vector<std::uint8_t>(12, 0), {});
    s.producer.after_load();
    s.producer.sync_version();
    EXPECT_EQ(s.producer.version, 0u);
    palette.nodes[0].set_local_position({0, 1, 0});
    palette.nodes[0].update_tree();
    palette.bones.update();
    s.producer.sync_version();
    EXPECT_EQ(s.producer.version, 1u);
    s.producer.sync_version();
    EXPECT_EQ(s.producer.version, 1u);
}

// The layout loop on the common layout (position, four byte indices, four
// float weights) gives the very bytes of the general path, with zero
// weights, bones past the palette, a bone that must not be read, weld runs,
// vertices without markers and a partial count among the vertices.
TEST(BoneBlending, CommonLayoutLoopMatchesTheGeneralPath)
{
    constexpr std::uint32_t kSide = 6;
    constexpr std::uint32_t kVertices = kSide * kSide;
    Palette palette(5);
    for (std::uint32_t i = 0; i < 5; ++i) {
        Matrix4 m = translation(0.5f * float(i), -0.25f * float(i), 0.125f);
        m(0, 1) = 0.1f * float(i);
        m(2, 0) = -0.3f;
        *palette.bones.skin_matrix(i) = m;
    }
    palette.bones.skin_matrix(4)->m[13] = std::numeric_limits<float>::quiet_NaN(); // weight 0 only
    tvx::Geometry geometry;
    geometry.reformat(kVertices, {{3, 1}, {5, 15}, {4, 17}});
    std::vector<float> positions, weights;
    std::vector<std::uint8_t> indices;
    for (std::uint32_t v = 0; v < kVertices; ++v) {
        positions.insert(positions.end(), {float(v % kSide), float(v / kSide), 0.2f * float(v % 3)});
        indices.insert(indices.end(), {std::uint8_t(v % 4), std::uint8_t((v + 1) % 4), 4,
                                       std::uint8_t(v % 5 == 0 ? 200 : 2)});
        weights.insert(weights.end(), {0.5f, v % 2 == 0 ? 0.0f : 0.25f, 0.0f, v % 2 == 0 ? 0.5f : 0.25f});
    }
    set_channel(geometry, 0, positions);
    set_channel_bytes(geometry, 1, indices);
    set_channel(geometry, 2, weights);
    tvx::Topology topology;
    for (std::uint32_t y = 0; y + 1 < kSide; ++y)
        for (std::uint32_t x = 0; x + 1 < kSide; ++x) {
            const auto a = std::uint16_t(y * kSide + x);
            topology.indices.insert(topology.indices.end(),
                                    {a, std::uint16_t(a + 1), std::uint16_t(a + kSide), std::uint16_t(a + 1),
                                     std::uint16_t(a + kSide + 1), std::uint16_t(a + kSide)});
        }
    topology.index_count = std::uint32_t(topology.indices.size());
    for (std::uint32_t v = 0; v + 4 < kVertices; ++v) // the last vertices have no marker
        topology.weld_markers.push_back(std::uint8_t(v / 3));

    tvx::BoneBlendingGP producer;
    producer.geometry = &geometry;
    producer.topology = &topology;
    producer.bones = &palette.bones;
    for (std::uint32_t count : {kVertices, kVertices - 7}) {
        std::vector<std::uint8_t> common(kVertices * 24, 0xAB), general(kVertices * 24, 0xAB);
        producer.set_general_path_only(false);
        producer.produce(common.data(), 0, count);
        producer.set_general_path_only(true);
        producer.produce(general.data(), 0, count);
        EXPECT_EQ(common, general) << count;
        EXPECT_NE(vector_at(common.data(), 24, 0, 7), Vector3()) << count;
    }
}

namespace {

// A geometry of kSide x kSide vertices with the given channels, filled with
// data that exercises the skinning rules: bone bytes past the palette (5
// bones here plus bone 5, named only with zero weights), zero, negative,
// -0 and unnormalised weights, and arbitrary bytes in every other channel.
// Channels of the same id differ.
constexpr std::uint32_t kLayoutSide = 7;
constexpr std::uint32_t kLayoutVertices = kLayoutSide * kLayoutSide;

void fill_layout_geometry(tvx::Geometry& geometry, const ChannelList& channels)
{
    geometry.reformat(kLayoutVertices, channels);
    const float weight_rows[][4] = {
        {0.5f, 0.25f, 0.0f, 0.5f},   {0.7f, 0.6f, -0.0f, -0.2f}, {0.0f, 0.0f, 0.0f, 0.0f},
        {-0.0f, 1.0f, 0.0f, 0.125f}, {1.0f, 0.0f, 0.0f, 0.0f},   {0.3f, 0.3f, 0.0f, 0.3f},
    };
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::uint32_t size = tvx::element_size(channels[c].type);
        std::vector<std::uint8_t> bytes(std::size_t(size) * kLayoutVertices);
        for (std::uint32_t v = 0; v < kLayoutVertices; ++v) {
            std::uint8_t* element = bytes.data() + std::size_t(v) * size;
            if (channels[c].channel == 1 && size >= 12) {
                const float p[4] = {float(v % kLayoutSide), float(v / kLayoutSide) * 1.5f,
                                    0.3f * float(v % 4), 1};
                std::memcpy(element, p, size);
            } else if (channels[c].channel == 15 && size >= 4) {
                const std::uint8_t j[4] = {std::uint8_t(v % 5), std::uint8_t((v + c) % 7), 5,
                                           std::uint8_t(v % 3 == 0 ? 255 : 200)};
                std::memcpy(element, j, 4);
            } else if (channels[c].channel == 17 && channels[c].type >= 1 && channels[c].type <= 4) {
                std::memcpy(element, weight_rows[(v + c) % 6], size);
            } else {
                for (std::uint32_t b = 0; b < size; ++b)
                    element[b] = std::uint8_t(v * 31 + b * 7 + c);
            }
        }
        if (size != 0)
            set_channel_bytes(geometry, c, bytes);
    }
}

} // namespace

// The layout loop (one float3 position channel, no tangent frames) against
// the general path: the very same bytes for every layout either takes, with
// fewer weights or none, blend channels in any order or twice, copied
// channels around the position, weld runs, vertices without markers,
// triangles past the vertices, a degenerate triangle and partial counts.
TEST(BoneBlending, LayoutLoopMatchesTheGeneralPath)
{
    Palette palette(6);
    for (std::uint32_t i = 0; i < 6; ++i) {
        Matrix4 m = translation(0.5f * float(i), -0.25f * float(i), 0.125f);
        m(0, 1) = 0.1f * float(i);
        m(1, 2) = 0.3f - 0.05f * float(i);
        m(2, 0) = -0.3f;
        *palette.bones.skin_matrix(i) = m;
    }
    palette.bones.skin_matrix(5)->m[13] = std::numeric_limits<float>::quiet_NaN(); // weight 0 only
    // Bones past the palette go to bone 0 whatever the palette's size.
    tvx::SkinBones one_bone;
    one_bone.set_bones(nullptr, {&palette.nodes[0]}, {Matrix4()});
    *one_bone.skin_matrix(0) = *palette.bones.skin_matrix(3);

    tvx::Topology topology;
    for (std::uint32_t y = 0; y + 1 < kLayoutSide; ++y)
        for (std::uint32_t x = 0; x + 1 < kLayoutSide; ++x) {
            const auto a = std::uint16_t(y * kLayoutSide + x);
            topology.indices.insert(topology.indices.end(),
                                    {a, std::uint16_t(a + 1), std::uint16_t(a + kLayoutSide),
                                     std::uint16_t(a + 1), std::uint16_t(a + kLayoutSide + 1),
                                     std::uint16_t(a + kLayoutSide)});
        }
    topology.indices.insert(topology.indices.end(),
                            {3, 3, 9, 4, kLayoutVertices, 5, 8, 1}); // the last two: no triangle
    topology.index_count = std::uint32_t(topology.indices.size());
    for (std::uint32_t v = 0; v + 4 < kLayoutVertices; ++v) // the last vertices have no marker
        topology.weld_markers.push_back(std::uint8_t((v * v) / 7));

    struct Case
    {
        const char* layout;
        ChannelList channels;
        bool layout_loop;
    };
    const Case cases[] = {
        {"four weights", {{3, 1}, {5, 15}, {4, 17}}, true},
        {"three weights", {{3, 1}, {5, 15}, {3, 17}}, true},
        {"two weights", {{3, 1}, {5, 15}, {2, 17}}, true},
        {"one weight", {{3, 1}, {5, 15}, {1, 17}}, true},
        {"no weights", {{3, 1}, {5, 15}}, true},
        {"colour weights weigh nothing", {{3, 1}, {5, 15}, {5, 17}}, true},
        {"no bone bytes", {{3, 1}, {4, 17}}, true},
        {"empty bone channel", {{3, 1}, {0, 15}, {4, 17}}, true},
        {"weights before bytes", {{4, 17}, {3, 1}, {5, 15}}, true},
        {"second blend channels", {{3, 1}, {2, 17}, {6, 15}, {4, 17}, {5, 15}}, true},
        {"source normal and copies", {{3, 1}, {3, 2}, {5, 15}, {4, 17}, {2, 7}, {5, 5}, {8, 6}}, true},
        {"normal before the position", {{3, 2}, {2, 7}, {3, 1}, {5, 15}, {4, 17}}, true},
        {"float4 position", {{4, 1}, {5, 15}, {4, 17}}, false},
        {"two positions", {{3, 1}, {5, 15}, {4, 17}, {3, 1}}, false},
        {"no position", {{5, 15}, {4, 17}, {2, 7}}, false},
    };
    for (const Case& c : cases) {
        tvx::Geometry geometry;
        fill_layout_geometry(geometry, c.channels);
        for (tvx::Bones* bones :
             {static_cast<tvx::Bones*>(&palette.bones), static_cast<tvx::Bones*>(&one_bone)}) {
            tvx::BoneBlendingGP producer;
            producer.geometry = &geometry;
            producer.topology = &topology;
            producer.bones = bones;
            EXPECT_EQ(producer.takes_layout_loop(), c.layout_loop) << c.layout;
            ChannelList described;
            std::uint32_t vertex_count = 0;
            producer.description(described, vertex_count);
            const std::size_t size = std::size_t(tvx::vertex_size(described)) * kLayoutVertices;
            for (std::uint32_t count : {kLayoutVertices, kLayoutVertices - 9, 0u}) {
                std::vector<std::uint8_t> loop(size, 0xAB), general(size, 0xAB);
                producer.set_general_path_only(false);
                producer.produce(loop.data(), 0, count);
                producer.set_general_path_only(true);
                producer.produce(general.data(), 0, count);
                EXPECT_EQ(loop, general)
                    << c.layout << ", " << bones->bone_count() << " bones, count " << count;
            }
        }
    }

    // Without a palette, a topology or with tangent frames the general path
    // skins.
    tvx::Geometry geometry;
    fill_layout_geometry(geometry, {{3, 1}, {5, 15}, {4, 17}});
    tvx::BoneBlendingGP producer;
    producer.geometry = &geometry;
    producer.topology = &topology;
    EXPECT_FALSE(producer.takes_layout_loop());
    producer.bones = &palette.bones;
    producer.topology = nullptr;
    EXPECT_FALSE(producer.takes_layout_loop());
    tvx::BoneBlendingTSGP frames;
    frames.geometry = &geometry;
    frames.topology = &topology;
    frames.bones = &palette.bones;
    EXPECT_FALSE(frames.takes_layout_loop());
}

// A normal channel of the geometry copied ahead of the position keeps its
// bytes and its place; the position and the computed normal follow it as
// the output channels say, on either path.
TEST(BoneBlending, CopiedNormalAheadOfThePositionKeepsItsPlace)
{
    Palette palette(1);
    tvx::Geometry geometry;
    geometry.reformat(3, {{3, 2}, {3, 1}, {5, 15}});
    set_channel(geometry, 0, {7, 8, 9, 7, 8, 9, 7, 8, 9});
    set_channel(geometry, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    set_channel_bytes(geometry, 2, std::vector<std::uint8_t>(12, 0));
    tvx::Topology topology;
    topology.indices = {0, 1, 2};
    topology.index_count = 3;
    topology.weld_markers = {0, 1, 2};
    tvx::BoneBlendingGP producer;
    producer.geometry = &geometry;
    producer.topology = &topology;
    producer.bones = &palette.bones;
    ChannelList described;
    std::uint32_t count = 0;
    producer.description(described, count);
    ASSERT_EQ(described, (ChannelList{{3, 2}, {3, 1}, {3, 2}}));
    for (bool general : {false, true}) {
        producer.set_general_path_only(general);
        std::vector<std::uint8_t> out(3 * 36, 0xAB);
        producer.produce(out.data(), 0, 3);
        EXPECT_EQ(vector_at(out.data(), 36, 0, 1), (Vector3{7, 8, 9})) << general;
        EXPECT_EQ(vector_at(out.data(), 36, 12, 1), (Vector3{0, 1, 0})) << general;
        const Vector3 n = vector_at(out.data(), 36, 24, 1);
        EXPECT_NEAR(n.x, 0.57735f, 1e-3f) << general;
        EXPECT_NEAR(n.z, 0.57735f, 1e-3f) << general;
    }
}

// Texture coordinates of three or four floats (or the second three-float
// type) give the tangent frame of their first two floats, as float pairs do.
TEST(BoneBlending, TangentFramesReadTheFirstTwoFloatsOfWiderCoordinates)
{
    Palette palette(1);
    const auto frame = [&](std::uint32_t uv_type) {
        const std::uint32_t floats = tvx::element_size(uv_type) / 4;
        tvx::Geometry g;
        g.reformat(4, {{3, 1}, {5, 15}, {uv_type, 7}});
        set_channel(g, 0, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
        set_channel_bytes(g, 1, std::vector<std::uint8_t>(16, 0));
        const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        std::vector<float> coordinates;
        for (const auto& c : uv)
            for (std::uint32_t k = 0; k < floats; ++k)
                coordinates.push_back(k < 2 ? c[k] : 9.0f);
        set_channel(g, 2, coordinates);
        tvx::Topology t;
        t.indices = {0, 1, 2, 0, 2, 3};
        t.index_count = 6;
        t.weld_markers = {0, 0, 0, 0};
        tvx::BoneBlendingTSGP ts;
        ts.texcoord_set = 0;
        ts.geometry = &g;
        ts.topology = &t;
        ts.bones = &palette.bones;
        ChannelList out;
        std::uint32_t count = 0;
        ts.description(out, count);
        const std::uint32_t stride = tvx::vertex_size(out);
        std::vector<std::uint8_t> bytes(4 * stride);
        ts.produce(bytes.data(), 0, 4);
        const std::uint32_t binormal = 24 + 4 * floats;
        std::vector<Vector3> result;
        for (std::uint32_t v = 0; v < 4; ++v) {
            result.push_back(vector_at(bytes.data(), stride, 12, v));
            result.push_back(vector_at(bytes.data(), stride, binormal, v));
            result.push_back(vector_at(bytes.data(), stride, binormal + 12, v));
            // An element of the second three-float type keeps its room
            // but is not copied.
            if (uv_type == 8)
                continue;
            float copied[2];
            std::memcpy(copied, bytes.data() + v * stride + 24, 8);
            EXPECT_EQ(copied[0], uv[v][0]) << "type " << uv_type << ", vertex " << v;
            EXPECT_EQ(copied[1], uv[v][1]) << "type " << uv_type << ", vertex " << v;
        }
        return result;
    };
    const std::vector<Vector3> pairs = frame(2);
    // The flat quad's frame: a unit normal along z.
    EXPECT_NEAR(std::fabs(pairs[0].z), 1.0f, 1e-5f);
    for (std::uint32_t uv_type : {3u, 4u, 8u})
        EXPECT_EQ(frame(uv_type), pairs) << "type " << uv_type;
}
