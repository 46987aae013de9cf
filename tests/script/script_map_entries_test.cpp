// A map of number keys keeps the values of its small whole-number keys in an
// array beside its tree while it has a number index, and the others in their
// tree nodes. Whatever way an entry is reached (lookups, the interpreter's
// in-place forms, walks of the entries, the scripts' iterator, copies,
// deletions), it must give what a plain ordered map of the same entries
// gives, through index builds, growth and drops, with every reference a
// value holds given back once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "script/script_map.h"
#include "script/script_vector.h"

namespace tvx::script {
namespace {
namespace map_entries {

using Model = std::map<ScriptValue, ScriptValue, ScriptValueLess>;

std::size_t live_vectors()
{
    std::size_t count = 0;
    InstanceList<ScriptVector>::walk([&count](ScriptVector*) { ++count; });
    return count;
}

ScriptValue counted_value(float element)
{
    return ScriptValue(static_cast<LibraryHelper*>(new ScriptVector({ScriptValue(element)}, true)));
}

std::string describe(const ScriptValue& value)
{
    return value.type_name() + " " + value.to_string();
}

// The map's entries, walked by its own iterator and by the scripts' one,
// are the model's, with identical keys and values.
void expect_entries(ScriptMap& map, const Model& model, const std::string& where)
{
    ASSERT_EQ(map.size(), model.size()) << where;
    auto expected = model.begin();
    for (const auto& entry : map.entries) {
        ASSERT_NE(expected, model.end()) << where;
        EXPECT_TRUE(entry.first.same(expected->first)) << where << ": " << describe(entry.first);
        EXPECT_TRUE(entry.second.same(expected->second))
            << where << ": at " << describe(entry.first) << " " << describe(entry.second) << " not "
            << describe(expected->second);
        ++expected;
    }
    const ScriptValue iterator(static_cast<LibraryHelper*>(map.iterator()));
    auto* walk = static_cast<ScriptMapIterator*>(static_cast<LibraryHelper*>(
        iterator.type()->cast_to_class_id(iterator.payload(), ScriptMapIterator::script_class_id)));
    ASSERT_NE(walk, nullptr);
    for (const auto& [key, value] : model) {
        ScriptMapItem* next = walk->next();
        ASSERT_NE(next, nullptr) << where;
        const ScriptValue item(static_cast<LibraryHelper*>(next));
        EXPECT_TRUE(next->key().same(key)) << where;
        EXPECT_TRUE(next->value().same(value)) << where << ": at " << describe(key);
    }
    EXPECT_EQ(walk->next(), nullptr) << where;
}

// Looks the key up every way the map offers and expects the model's answer.
void expect_lookup(ScriptMap& map, const Model& model, const ScriptValue& key, const std::string& where)
{
    const auto found = model.find(key);
    const ScriptValue expected = found == model.end() ? ScriptValue() : found->second;
    EXPECT_TRUE(map.get_value(key).same(expected)) << where << ": get " << describe(key);
    EXPECT_EQ(map.has_key(key), found != model.end()) << where << ": has " << describe(key);
    ScriptValue args[1] = {key};
    EXPECT_TRUE(ScriptMap::direct_get(&map, args).same(expected))
        << where << ": direct get " << describe(key);
    if (key.type() == ClassNumber::instance()) {
        alignas(ScriptValue) unsigned char place[sizeof(ScriptValue)];
        auto* result = reinterpret_cast<ScriptValue*>(place);
        if (map.get_number_in_place(key, result)) {
            EXPECT_TRUE(result->same(expected)) << where << ": in place " << describe(key);
            result->~ScriptValue();
        }
        if (map.has_number_in_place(key, result)) {
            EXPECT_EQ(result->to_boolean(), found != model.end())
                << where << ": has in place " << describe(key);
            result->~ScriptValue();
        }
    }
}

// Small deterministic generator, so that a failure repeats.
struct Steps
{
    std::uint32_t state;
    std::uint32_t next(std::uint32_t below)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    }
};

// A number key's place among the small whole numbers, and the whole-number
// test of a remainder's operand, read the float's bits: each must answer
// what its plain definition does for every kind of number.
TEST(ScriptMapEntries, WholeNumberTestsOfTheBitsAgreeWithThePlainDefinition)
{
    const auto bits_of = [](float x) { return ClassNumber::to_payload(x); };
    const auto whole = [](float x) { return std::isfinite(x) && std::trunc(x) == x; };
    const auto plain_place = [&](float x, std::uint32_t count) {
        if (!whole(x) || x < 0.0f || static_cast<double>(x) >= static_cast<double>(count)) {
            return count;
        }
        return static_cast<std::uint32_t>(x);
    };
    const std::uint32_t counts[] = {0, 1, 2, 1000, 1024, 8388608, 16777216, 16777220, 2147483649u};
    std::vector<std::uint32_t> keys;
    const float values[] = {0.0f,
                            -0.0f,
                            0.5f,
                            -0.5f,
                            1.0f,
                            1.5f,
                            2.0f,
                            3.0f,
                            999.0f,
                            1000.0f,
                            1023.0f,
                            1023.5f,
                            8388607.5f,
                            8388608.0f,
                            8388609.0f,
                            16777215.0f,
                            16777216.0f,
                            16777218.0f,
                            16777220.0f,
                            2147483648.0f,
                            3.0e38f,
                            -1.0f,
                            -16777216.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::min() / 2.0f};
    for (const float x : values) {
        keys.push_back(bits_of(x));
    }
    for (const std::uint32_t count : counts) {
        for (const std::uint32_t near : {count - 1u, count, count + 1u}) {
            keys.push_back(bits_of(static_cast<float>(near)));
        }
    }
    // Every exponent, both signs, with significands of no fraction, of only
    // the lowest bit and of all bits.
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (const std::uint32_t sign : {0u, 0x80000000u}) {
            for (const std::uint32_t significand : {0u, 1u, 0x400000u, 0x7FFFFFu, 0x7FFF00u}) {
                keys.push_back(sign | exponent << 23 | significand);
            }
        }
    }
    for (const std::uint32_t bits : keys) {
        const float x = ClassNumber::from_payload(bits);
        for (const std::uint32_t count : counts) {
            EXPECT_EQ(ClassNumber::whole_below(bits, count), plain_place(x, count))
                << "bits " << std::hex << bits << " (" << x << "), count " << std::dec << count;
        }
        std::uint32_t small = 12345;
        const bool plain_small = whole(x) && !std::signbit(x) && x < 16777216.0f;
        EXPECT_EQ(ClassNumber::small_whole(bits, small), plain_small) << "bits " << std::hex << bits;
        if (plain_small) {
            EXPECT_EQ(small, static_cast<std::uint32_t>(x)) << "bits " << std::hex << bits;
        }
    }
}

// Long runs of changes over keys that come and go in the array's range and
// past it (whole numbers, both zeros, fractions, negative numbers) with now
// and then a key of another kind, values of numbers, void and references,
// replaced in every way, with copies made and changed apart.
TEST(ScriptMapEntries, AgreeWithAnOrderedMapThroughIndexChanges)
{
    const std::size_t before = live_vectors();
    {
        struct Run
        {
            const char* name;
            std::uint32_t seed;
            std::uint32_t key_range; // whole-number keys below it
            int steps;
        };
        // Below the index's threshold, about its edge, and through several
        // growths of the array.
        const Run runs[] = {{"small", 7u, 12u, 600}, {"edge", 11u, 24u, 1500}, {"growing", 13u, 300u, 5000}};
        for (const Run& run : runs) {
            Steps steps{run.seed};
            const ScriptValue map_value(static_cast<LibraryHelper*>(new ScriptMap(true)));
            auto* map = static_cast<ScriptMap*>(static_cast<LibraryHelper*>(
                map_value.type()->cast_to_class_id(map_value.payload(), ScriptMap::script_class_id)));
            Model model;
            ScriptValue copy_value;
            ScriptMap* copy = nullptr;
            Model copy_model;
            const auto key_of = [&](std::uint32_t choice) -> ScriptValue {
                const std::uint32_t whole = steps.next(run.key_range);
                switch (choice % 16) {
                case 0:
                    return ScriptValue(static_cast<float>(whole) + 0.5f);
                case 1:
                    return ScriptValue(-static_cast<float>(whole) - 1.0f);
                case 2:
                    return ScriptValue(whole == 0 ? -0.0f : static_cast<float>(whole + 1000));
                case 3:
                    return choice % 64 == 3 ? ScriptValue("key") : ScriptValue(static_cast<float>(whole));
                default:
                    return ScriptValue(static_cast<float>(whole));
                }
            };
            const auto value_of = [&](std::uint32_t choice) -> ScriptValue {
                switch (choice % 5) {
                case 0:
                    return ScriptValue();
                case 1:
                    return counted_value(static_cast<float>(choice));
                default:
                    return ScriptValue(static_cast<float>(choice % 97));
                }
            };
            for (int step = 0; step < run.steps; ++step) {
                const std::string where = std::string(run.name) + " step " + std::to_string(step);
                const std::uint32_t op = steps.next(100);
                const ScriptValue key = key_of(steps.next(1024));
                if (op < 40) {
                    const ScriptValue value = value_of(steps.next(1000));
                    map->insert(key, value);
                    model[key] = value;
                } else if (op < 50) {
                    // The interpreter's in-place replacement, or the direct
                    // entry where that cannot answer.
                    ScriptValue value = value_of(steps.next(1000));
                    const ScriptValue kept = value;
                    ScriptValue args[2] = {key, value};
                    if (key.type() != ClassNumber::instance() ||
                        !map->insert_number_in_place(args[0], args[1])) {
                        ScriptMap::direct_insert(map, args);
                    }
                    model[key] = kept;
                } else if (op < 58) {
                    // Assigned through the entries' own lookup.
                    const ScriptValue value = value_of(steps.next(1000));
                    map->entries[key] = value;
                    model[key] = value;
                } else if (op < 70) {
                    map->delete_key(key);
                    model.erase(key);
                } else if (op < 72) {
                    // A key of another kind arrives, and goes again.
                    map->insert(ScriptValue("other"), ScriptValue(1.0f));
                    expect_lookup(*map, model, key, where);
                    map->delete_key(ScriptValue("other"));
                } else if (op < 73) {
                    copy_value = ScriptValue(static_cast<LibraryHelper*>(map->copy()));
                    copy = static_cast<ScriptMap*>(
                        static_cast<LibraryHelper*>(copy_value.type()->cast_to_class_id(
                            copy_value.payload(), ScriptMap::script_class_id)));
                    copy_model = model;
                } else if (op < 76 && copy != nullptr) {
                    const ScriptValue value = value_of(steps.next(1000));
                    copy->insert(key, value);
                    copy_model[key] = value;
                    expect_lookup(*copy, copy_model, key, where + " copy");
                } else if (op < 77 && steps.next(8) == 0) {
                    map->clear();
                    model.clear();
                } else {
                    expect_lookup(*map, model, key, where);
                }
                if (step % 50 == 0 || op < 2) {
                    expect_entries(*map, model, where);
                    if (copy != nullptr) {
                        expect_entries(*copy, copy_model, where + " copy");
                    }
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
            expect_entries(*map, model, std::string(run.name) + " end");
        }
    }
    EXPECT_EQ(live_vectors(), before) << "every value's reference given back once";
}

// The scripts' iterator stands before an entry by its key: a value replaced,
// entries deleted and added, and a key of another kind arriving while it
// walks a map whose values are in the array all show in what it hands out.
TEST(ScriptMapEntries, IteratorSeesChangesMadeWhileItWalks)
{
    const std::size_t before = live_vectors();
    {
        const ScriptValue map_value(static_cast<LibraryHelper*>(new ScriptMap(true)));
        auto* map = static_cast<ScriptMap*>(static_cast<LibraryHelper*>(
            map_value.type()->cast_to_class_id(map_value.payload(), ScriptMap::script_class_id)));
        for (int i = 0; i < 20; ++i) {
            map->insert(ScriptValue(i), counted_value(static_cast<float>(i)));
        }
        EXPECT_TRUE(map->has_key(ScriptValue(3))); // builds the index
        const ScriptValue iterator(static_cast<LibraryHelper*>(map->iterator()));
        auto* walk = static_cast<ScriptMapIterator*>(static_cast<LibraryHelper*>(
            iterator.type()->cast_to_class_id(iterator.payload(), ScriptMapIterator::script_class_id)));
        std::string seen;
        const auto take = [&] {
            ScriptMapItem* next = walk->next();
            if (next == nullptr) {
                seen += "end;";
                return;
            }
            const ScriptValue item(static_cast<LibraryHelper*>(next));
            seen += next->key().to_string() + "=" + next->value().to_string() + ";";
        };
        take();                                          // 0
        map->insert(ScriptValue(1), ScriptValue("one")); // replaced where the walk stands
        take();                                          // 1=one
        map->delete_key(ScriptValue(2));
        map->insert(ScriptValue(2.5f), ScriptValue("half"));
        take();                                        // 2.5=half
        map->insert(ScriptValue("k"), ScriptValue(7)); // drops the index
        map->insert(ScriptValue(3), ScriptValue(33));  // in its node now
        take();                                        // 3=33
        map->delete_key(ScriptValue("k"));
        EXPECT_TRUE(map->has_key(ScriptValue(4))); // built again
        map->insert(ScriptValue(4), ScriptValue(44));
        take(); // 4=44
        map->entries[ScriptValue(5)] = ScriptValue(55);
        take(); // 5=55
        for (int i = 6; i < 19; ++i) {
            map->delete_key(ScriptValue(i));
        }
        take(); // 19
        take(); // end
        EXPECT_EQ(seen.substr(0, 2), "0=") << seen;
        EXPECT_NE(seen.find(";1=one;2.5=half;3=33;4=44;5=55;19="), std::string::npos) << seen;
        EXPECT_EQ(seen.substr(seen.size() - 4), "end;") << seen;
        EXPECT_EQ(map->size(), 7u);
    }
    EXPECT_EQ(live_vectors(), before);
}

} // namespace map_entries
} // namespace
} // namespace tvx::script
