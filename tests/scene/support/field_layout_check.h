#pragma once
// Pins the stored layout of a persistent class: the bytes its save writes
// after its base's payload must be the ones a test spells out field by
// field, and a fresh object loaded from them must read them all and write
// them back unchanged.

#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace scene_test {

class FieldLayoutCheck
{
  public:
    // Makes the object the target of reference id `id` when saving and
    // loading.
    void target(tvx::PersistentObject* object, std::uint32_t id)
    {
        saving_.assign(object, id);
        targets_.emplace_back(id, object);
    }

    // The payload is `fields` alone.
    template <class T> void expect(const T& object, const Bytes& fields) { check<T>(object, {}, fields); }

    // The payload is Base's, as Base::save writes it for this object, then
    // `fields`.
    template <class Base, class T> void expect_after(const T& object, const Bytes& fields)
    {
        tvx::Archive base = write_archive();
        object.Base::save(base, saving_);
        check<T>(object, bytes_of(base), fields);
    }

  private:
    template <class T> void check(const T& object, std::vector<std::uint8_t> expected, const Bytes& fields)
    {
        expected.insert(expected.end(), fields.data.begin(), fields.data.end());
        tvx::Archive written = write_archive();
        object.save(written, saving_);
        EXPECT_EQ(bytes_of(written), expected) << "saved payload";

        T loaded;
        tvx::Archive in = read_archive(expected);
        tvx::ReferenceMap loading("layout");
        loaded.load(in, loading);
        EXPECT_TRUE(in.at_end()) << "load left " << in.size() - in.position() << " bytes unread";
        for (const auto& [id, target] : targets_)
            loading.register_ref(id, target);
        EXPECT_EQ(loading.unresolved_count(), 0u);
        tvx::Archive again = write_archive();
        loaded.save(again, saving_);
        EXPECT_EQ(bytes_of(again), expected) << "payload saved after a load";
    }

    tvx::ReferenceMap saving_;
    std::vector<std::pair<std::uint32_t, tvx::PersistentObject*>> targets_;
};

} // namespace scene_test
