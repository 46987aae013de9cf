// Sampling and blending 100 animated skeletons of 60 bones per frame: each
// skeleton's mixer plays two looping animations (30 position and 30 rotation
// keys per bone), one of them fading in, and blends them into its pose. The
// plain loop beside it interpolates the same keys over flat arrays (binary
// search, lerp, slerp, weighted mean, the mixer's smoothstep fade-in) with no
// mixer, instance or controller in between: the floor the mixer is measured against. Both report the time
// of one frame; the last line printed is the ratio of their times. Before
// the runs both sides play a second of frames and must pose every bone but
// the aligned root alike (the runs fail otherwise).

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/animation_mixer.h"
#include "utility/math/gquat.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times two ways of posing the same procedurally generated skeletons. One key generator feeds both
// sides: the shared scene serialises its keys into in-memory animation files and loads them
// through the definition database, while the plain side keeps them as arrays. Each side advances
// its own clocks and fades by one fixed step per frame call, so the two stay comparable only when
// stepped equally often. A cached comparison steps a fresh pair in lockstep, and both benchmarks
// consult it before timing anything.
constexpr int skeleton_count = 100;
constexpr int bone_count = 60;
// Must be at least 2: key times divide by key_count - 1, and sampling needs a pair of neighbouring
// keys.
constexpr int key_count = 30;
constexpr float length = 1.0f;
constexpr float frame_step = 1.0f / 60.0f;

using tvx::script::idstring;

struct BoneKeys
{
    std::vector<tvx::Vector3Key> positions;
    std::vector<tvx::QuatKey> rotations;
};

// The keys of bone b of animation a, the same for both sides.
BoneKeys bench_keys(int a, int b)
{
    BoneKeys keys;
    for (int k = 0; k < key_count; ++k) {
        // Dividing by key_count - 1 puts the first key at 0 and the last exactly at length: k = 29
        // gives 1.0.
        const float t = length * float(k) / float(key_count - 1);
        // One full turn over the clip, so the first and last keys hold the same pose and looping
        // causes no jump. The bone and animation offsets keep the curves from being identical.
        const float phase = t * 6.2831853f + float(b) * 0.1f + float(a);
        keys.positions.push_back({t, {std::sin(phase), std::cos(phase), 0.1f * float(b)}});
        tvx::GQuat q;
        // The axis is already unit length (0.36 + 0.64 = 1), and the angle stays within -1 to 1
        // radian.
        q.set_axis_angle(tvx::Vector3{0.0f, 0.6f, 0.8f}, std::sin(phase));
        keys.rotations.push_back({t, q});
    }
    return keys;
}

// Builds the rig and both animations without touching disk. The order matters: types are
// registered first, then the definitions are read, then each file is filled, and only then is its
// animation looked up.
struct Scene
{
    Scene()
    {
        tvx::register_scene_object_types(registry);
        std::string defs = "<anim_def><animatable_set name=\"bench_rig\">";
        for (int b = 0; b < bone_count; ++b)
            defs += "<bone name=\"b" + std::to_string(b) + "\"" +
                    (b == 0 ? " root=\"true\" alignment=\"true\"" : "") + "/>";
        // The file names and the names a0 and a1 must match the strings assembled in the loop
        // below, which acquires the files and finds the animations by them.
        defs += "</animatable_set><animation_set name=\"bench\" animatable_set=\"bench_rig\">"
                "<anim name=\"a0\" file=\"bench0.anim\"/><anim name=\"a1\" file=\"bench1.anim\"/>"
                "</animation_set></anim_def>";
        tvx::XMLDocument document;
        document.parse_memory(defs);
        database.read_anim_def(document.root(), "bench");
        set = database.find_animation_set(idstring("bench"));
        for (int a = 0; a < 2; ++a) {
            tvx::AnimationFileWriter writer(length);
            for (int b = 0; b < bone_count; ++b) {
                auto& bone = writer.add_bone("b" + std::to_string(b));
                const BoneKeys keys = bench_keys(a, b);
                bone.positions = keys.positions;
                bone.rotations = keys.rotations;
            }
            const std::vector<std::uint8_t> bytes = writer.bytes();
            auto* store = new tvx::MemoryDataStore();
            store->write(0, bytes.data(), std::uint32_t(bytes.size()));
            tvx::Archive archive("bench.anim", store, 0, std::int64_t(bytes.size()), false);
            const std::string name = "bench" + std::to_string(a) + ".anim";
            tvx::AnimationFile* file =
                database.animation_files().acquire(idstring(name), 4, nullptr, false, 0, false);
            file->load_from(archive);
            database.animation_files().release(file);
            animations[a] = set->find(idstring("a" + std::to_string(a)));
        }
    }

    tvx::ObjectFactoryRegistry registry;
    tvx::AnimationDefinitionDatabase database;
    tvx::animation::AnimationSet* set = nullptr;
    tvx::animation::Animation* animations[2] = {};
};

Scene& bench_scene()
{
    // Built on the first call and never destroyed, so the set and animation pointers handed to
    // mixers stay valid until the process exits.
    static Scene* scene = new Scene();
    return *scene;
}

// 100 mixers, each playing both animations (the second fading in).
struct MixerSide
{
    std::vector<std::unique_ptr<tvx::animation::AnimationMixer>> mixers;
    // Two ids per mixer in play order: skeleton s owns entries 2s (full weight from the start) and
    // 2s + 1 (fading in).
    std::vector<std::int32_t> ids;

    MixerSide()
    {
        Scene& scene = bench_scene();
        for (int s = 0; s < skeleton_count; ++s) {
            mixers.push_back(std::make_unique<tvx::animation::AnimationMixer>(*scene.set->animatable_set));
            ids.push_back(mixers.back()->play(0, scene.animations[0], 0.0f, 1.0f));
            ids.push_back(mixers.back()->play(0, scene.animations[1], 100.0f, 1.0f));
        }
    }

    void frame()
    {
        for (int s = 0; s < skeleton_count; ++s) {
            tvx::animation::AnimationMixer& mixer = *mixers[std::size_t(s)];
            mixer.update(frame_step);
            for (int i = 0; i < 2; ++i) {
                tvx::animation::AnimationInstance* instance =
                    mixer.find_instance(ids[std::size_t(2 * s + i)]);
                // Looping is driven from here: after the update, an instance that has reached the
                // end is wrapped by its id.
                if (instance->time >= length)
                    mixer.wrap_instance(instance->id);
            }
        }
    }
};

// Returns the index of the key that starts the interval containing t, so that i + 1 is also valid.
// With 30 keys, t = 0.5 finds key 15 as the first later one and gives 14; t = 1.0 finds none and
// is held to 28, the last interval. Needs at least two keys, or size() - 2 wraps around.
template <class K> std::size_t bench_interval(const std::vector<K>& keys, float t)
{
    const auto after =
        std::upper_bound(keys.begin(), keys.end(), t, [](float v, const K& k) { return v < k.time; });
    const std::size_t i = std::size_t(after - keys.begin());
    return i == 0 ? 0 : std::min(i - 1, keys.size() - 2);
}

// The same keys over flat arrays.
struct PlainSide
{
    struct Pose
    {
        tvx::Vector3 position;
        tvx::GQuat rotation;
    };
    std::vector<BoneKeys> keys[2];
    // One flat array for all skeletons: bone b of skeleton s is at s * bone_count + b.
    std::vector<Pose> poses = std::vector<Pose>(std::size_t(skeleton_count * bone_count));
    std::vector<float> times = std::vector<float>(skeleton_count, 0.0f);
    std::vector<float> fades = std::vector<float>(skeleton_count, 0.0f);

    PlainSide()
    {
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < bone_count; ++b)
                keys[a].push_back(bench_keys(a, b));
    }

    void frame()
    {
        for (int s = 0; s < skeleton_count; ++s) {
            float& t = times[std::size_t(s)];
            t += frame_step;
            // Subtracting length instead of resetting to zero carries the overshoot into the next
            // loop.
            if (t >= length)
                t -= length;
            // The second animation fades in over 100 s along a smoothstep;
            // a weight too small to show is left out, as the mixer does.
            float& elapsed = fades[std::size_t(s)];
            // Advanced before use, so the first frame already has a nonzero elapsed time; the cap
            // holds the fade at 1 afterwards.
            elapsed = std::min(100.0f, elapsed + frame_step);
            const float x = elapsed / 100.0f;
            const float fade = x * x * (3.0f - 2.0f * x);
            // Normalises the weights 1 and fade to sum to one. At 50 s, x = 0.5 and fade = 0.5,
            // giving w1 = 1/3; a finished fade gives 1/2.
            const float w1 = fade > tvx::animation::AnimationMixer::min_weight ? fade / (1.0f + fade) : 0.0f;
            for (int b = 0; b < bone_count; ++b) {
                tvx::Vector3 p[2];
                tvx::GQuat q[2];
                for (int a = 0; a < 2; ++a) {
                    const BoneKeys& k = keys[a][std::size_t(b)];
                    // The interval and fraction found from the position keys also serve the
                    // rotations, because bench_keys gives both lists the same times.
                    const std::size_t i = bench_interval(k.positions, t);
                    // At t = 0.5 the interval starts at key 14 (14/29), so f is 0.5. The clamp
                    // keeps rounding from extrapolating past either key.
                    const float f = std::clamp((t - k.positions[i].time) /
                                                   (k.positions[i + 1].time - k.positions[i].time),
                                               0.0f, 1.0f);
                    p[a] = k.positions[i].value * (1.0f - f) + k.positions[i + 1].value * f;
                    q[a].slerp(k.rotations[i].value, k.rotations[i + 1].value, f);
                }
                Pose& pose = poses[std::size_t(s * bone_count + b)];
                pose.position = p[0] * (1.0f - w1) + p[1] * w1;
                pose.rotation.slerp(q[0], q[1], w1);
            }
        }
    }
};

// Empty when, over a second of frames, both sides posed every bone but the
// root (which the mixer aligns) alike; else where they first differed.
const std::string& animation_bench_difference()
{
    // Runs once, on the first call; later callers get the stored result. An empty string means the
    // sides agreed.
    static const std::string difference = []() -> std::string {
        MixerSide mixer;
        PlainSide plain;
        float largest = 0.0f;
        for (int f = 0; f < 60; ++f) {
            mixer.frame();
            plain.frame();
            for (int s = 0; s < skeleton_count; ++s) {
                const std::vector<tvx::animation::BonePose>& pose = mixer.mixers[std::size_t(s)]->pose();
                // Starts at 1 because bone 0 is the alignment root, whose pose the plain side does
                // not reproduce.
                for (int b = 1; b < bone_count; ++b) {
                    const tvx::animation::BonePose& m = pose[std::size_t(b)];
                    const PlainSide::Pose& p = plain.poses[std::size_t(s * bone_count + b)];
                    // A quaternion and its negation are the same rotation, so a dot product near
                    // either 1 or -1 counts as a match: a dot of -1 gives min(2, 0) = 0.
                    const float dq = std::min(std::fabs(m.rotation.dot(p.rotation) - 1.0f),
                                              std::fabs(m.rotation.dot(p.rotation) + 1.0f));
                    // The larger of position distance and rotation error is held to a single
                    // tolerance.
                    const float d = std::max((m.position - p.position).length(), dq);
                    largest = std::max(largest, d);
                    if (d > 1e-3f)
                        return "frame " + std::to_string(f) + ", skeleton " + std::to_string(s) + ", bone " +
                               std::to_string(b) + ": the poses differ by " + std::to_string(d);
                }
            }
        }
        std::printf("both sides posed every bone alike (largest difference %.2g)\n", largest);
        return {};
    }();
    return difference;
}

void BM_AnimationMixers(benchmark::State& state)
{
    if (!animation_bench_difference().empty()) {
        state.SkipWithError(animation_bench_difference().c_str());
        return;
    }
    // Built outside the timed loop, so setup is not measured. Playback and fade carry on from one
    // iteration to the next.
    MixerSide side;
    for (auto _ : state) {
        side.frame();
        // Makes the pose count as used, so the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(side.mixers.front()->pose().data());
    }
    state.counters["bones/frame"] = skeleton_count * bone_count;
}
BENCHMARK(BM_AnimationMixers)->Unit(benchmark::kMicrosecond);

void BM_PlainKeyLoop(benchmark::State& state)
{
    if (!animation_bench_difference().empty()) {
        state.SkipWithError(animation_bench_difference().c_str());
        return;
    }
    // Starts from zeroed clocks and fades, as the mixer benchmark does, not from where the
    // comparison left off.
    PlainSide side;
    for (auto _ : state) {
        side.frame();
        benchmark::DoNotOptimize(side.poses.data());
    }
    state.counters["bones/frame"] = skeleton_count * bone_count;
}
BENCHMARK(BM_PlainKeyLoop)->Unit(benchmark::kMicrosecond);

class AnimationRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("one frame = %d skeletons x %d bones: the Time column is the time per frame\n",
                    skeleton_count, bone_count);
        // The names must match the registered benchmark functions exactly, as they are passed as
        // plain strings.
        print_ratio("mixer frame / plain key loop", "BM_AnimationMixers", "BM_PlainKeyLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Called for its caching: the comparison runs and prints before any benchmark starts. The
    // result is ignored here because each benchmark checks it and skips with the error.
    animation_bench_difference();
    AnimationRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
