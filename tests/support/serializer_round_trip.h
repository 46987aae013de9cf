// A fixture for tests of the script-value archive format: writes values to
// memory through one serializer and reads bytes back, noting how much a read
// consumed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "script/script_value_serializer.h"
#include "utility/archive.h"
#include "utility/data_store.h"

namespace test_support {

class SerializerRoundTripTest : public ::testing::Test
{
  protected:
    using Bytes = std::vector<std::uint8_t>;

    // Writes a value; answers the write's result and keeps the bytes.
    bool write(const tvx::script::ScriptValue& value)
    {
        store = new tvx::MemoryDataStore();
        tvx::Archive out("out", store, 0, 0, true);
        bool ok = serializer.write(out, value);
        bytes.assign(store->data(), store->data() + store->size());
        return ok;
    }

    tvx::script::ScriptValue read(const Bytes& from)
    {
        tvx::Archive in("in",
                        new tvx::ConstMemoryDataStore(from.data(), static_cast<std::uint32_t>(from.size())),
                        0, static_cast<std::int64_t>(from.size()), false);
        tvx::script::ScriptValue v = serializer.read(in);
        consumed = in.position();
        return v;
    }

    tvx::script::ScriptValue round_trip(const tvx::script::ScriptValue& value)
    {
        EXPECT_TRUE(write(value));
        tvx::script::ScriptValue back = read(bytes);
        EXPECT_EQ(consumed, static_cast<std::int64_t>(bytes.size()));
        return back;
    }

    tvx::script::ScriptValueSerializer serializer;
    tvx::MemoryDataStore* store = nullptr;
    Bytes bytes;
    std::int64_t consumed = 0;
};

} // namespace test_support
