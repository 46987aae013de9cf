// Animation files: any byte string is parsed as an animation file over a
// small animatable set with loop-seam smoothing, once with plain and once
// with packed rotation keys. A file that parses must answer every channel at
// any time without reading past a track; everything else must fail with the
// animation load error, never crash.
#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "fuzz/support/input_archive.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "utility/error_with_c_stack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

tvx::ObjectFactoryRegistry& registry()
{
    static tvx::ObjectFactoryRegistry* made = [] {
        auto* r = new tvx::ObjectFactoryRegistry();
        tvx::register_scene_object_types(*r);
        return r;
    }();
    return *made;
}

const tvx::animation::AnimatableSet& rig()
{
    static tvx::animation::AnimatableSet* set = [] {
        auto* s = new tvx::animation::AnimatableSet(tvx::script::idstring("fuzz_rig"));
        s->add_bone(tvx::script::idstring("hip"), true, {}, true);
        s->add_bone(tvx::script::idstring("arm"), false, {}, false);
        return s;
    }();
    return *set;
}

void parse_and_sample(const std::uint8_t* data, std::size_t size, bool compress)
{
    tvx::AnimationFile file(tvx::script::idstring("fuzz.anim"), 4, &rig(), true, 2, false);
    file.compress = compress;
    tvx::Archive archive = fuzz_input_archive(data, size, "fuzz.anim");
    try {
        file.load_from(archive);
    } catch (const tvx::ErrorWithCStack& error) {
        if (std::strncmp(error.what(), "Animation load error fuzz.anim", 30) != 0)
            std::abort();
        return;
    }
    const float times[] = {-1.0f,
                           0.0f,
                           0.5f * file.length,
                           file.length,
                           file.length + 1.0f,
                           1e30f,
                           std::numeric_limits<float>::quiet_NaN()};
    for (const tvx::AnimationChannelSet& channels : file.channel_sets) {
        for (float t : times) {
            tvx::Vector3 p;
            tvx::GQuat q;
            if (channels.position)
                channels.position->value(t, p);
            if (channels.rotation)
                channels.rotation->value(t, q);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    registry();
    parse_and_sample(data, size, false);
    parse_and_sample(data, size, true);
    return 0;
}
