// The archive form of statistics blocks: any bytes are read by the
// script-value reader with the statistics-block kind registered, as a save
// game or a network peer's data is read; the first byte chooses whether a
// string table (index width 2, "alpha" and "beta") is attached. A damaged
// stream ends in the reader's clean error, never a crash, a hang or
// unbounded memory. Every block read is copied and compared with its copy,
// its values read and set again; every value is written back, and what was
// written whole must read back without an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "script/script_errors.h"
#include "script/script_value_serializer.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_archive.h"

namespace {

using tvx::script::ScriptValue;
using tvx::script::ScriptValueSerializer;

// Exercises a block read from the stream.
void stats_archive_use(const ScriptValue& value)
{
    auto* block = static_cast<tvx::StatsBlock*>(
        value.type()->cast_to_class_id(value.payload(), tvx::StatsBlock::script_class_id));
    if (block == nullptr)
        return;
    if (!block->script_owned || block->layout() == nullptr || !block->layout()->finalised)
        std::abort(); // a block read back is script-owned with a finalised layout
    tvx::StatsBlock copy(*block);
    copy.compare(*block);
    for (std::int32_t i = 0; i < copy.value_count(); ++i) {
        ScriptValue element = copy.get_value(i);
        copy.set_value(i, element);
        copy.find_value(copy.value_name(i));
        copy.get_string(i);
    }
    copy.assign(*block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ScriptValueSerializer* serializer = [] {
        auto* made = new ScriptValueSerializer();
        tvx::register_stats_block_kind(*made);
        return made;
    }();
    if (size == 0)
        return 0;
    const bool with_table = (data[0] & 1) != 0;
    tvx::ArchiveStringTable table(2);
    table.add("alpha");
    table.add("beta");
    serializer->set_string_table(with_table ? &table : nullptr);
    tvx::Archive in("fuzz", new tvx::ConstMemoryDataStore(data + 1, static_cast<std::uint32_t>(size - 1)), 0,
                    static_cast<std::int64_t>(size - 1), false);
    try {
        while (!in.at_end()) {
            ScriptValue value = serializer->read(in);
            stats_archive_use(value);
            tvx::Archive out("out", new tvx::MemoryDataStore(), 0, 0, true);
            if (!serializer->write(out, value))
                continue;
            out.set_position(0, 0);
            try {
                ScriptValue again = serializer->read(out);
                stats_archive_use(again);
            } catch (const std::exception&) {
                std::abort(); // what was written whole reads back
            }
        }
    } catch (const std::range_error&) {
    } catch (const tvx::ErrorWithCStack&) {
    } catch (const tvx::script::TSBaseError&) {
    }
    serializer->set_string_table(nullptr);
    return 0;
}
