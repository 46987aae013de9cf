// Shared pieces of the animation tests: a registry of the scene object types
// (animation files are object databases), anim_def text read into a local
// database, animation files written by AnimationFileWriter and handed to the
// file cache, and a trigger listener that records what fired.
#pragma once

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/trigger_keys.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace animation_test {

using tvx::script::idstring;

inline tvx::Archive archive_of(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    auto* store = new tvx::MemoryDataStore();
    if (!bytes.empty())
        store->write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return tvx::Archive(name, store, 0, static_cast<std::int64_t>(bytes.size()), false);
}

inline tvx::GQuat about_z(float degrees)
{
    tvx::GQuat q;
    q.set_axis_angle(tvx::Vector3{0.0f, 0.0f, 1.0f}, degrees * 3.14159265f / 180.0f);
    return q;
}

class RecordingTrigger : public tvx::animation::Trigger
{
  public:
    void trigger(const tvx::animation::TriggerRecord& record) override { fired.push_back(record.name.str()); }
    std::vector<std::string> fired;
};

class AnimationTest : public ::testing::Test
{
  protected:
    AnimationTest() { tvx::register_scene_object_types(registry); }

    // Reads anim_def text into the test's own database.
    void read_defs(const std::string& text)
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text));
        database.read_anim_def(document.root(), "test.xml");
    }

    // Parses a written file into the cache entry of that name, so that the
    // animations naming it find it loaded.
    void provide_file(const std::string& name, const tvx::AnimationFileWriter& writer)
    {
        auto& cache = database.animation_files();
        tvx::AnimationFile* file = cache.acquire(idstring(name), 4, nullptr, false, 0, false);
        tvx::Archive archive = archive_of(writer.bytes(), name);
        file->load_from(archive);
        cache.release(file);
    }

    tvx::ObjectFactoryRegistry registry;
    tvx::AnimationDefinitionDatabase database;
};

} // namespace animation_test
