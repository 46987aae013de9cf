// Feeds arbitrary bytes to the script-value reader, as a save game from a
// network peer would: a damaged stream must end in a clean error, never a
// crash, a hang or unbounded memory. The first byte chooses whether a string
// table (index width 2) is attached; what reads back is written again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "script/script_errors.h"
#include "script/script_value_serializer.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"

using tvx::script::ScriptValueSerializer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ScriptValueSerializer* serializer = new ScriptValueSerializer();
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
            tvx::script::ScriptValue value = serializer->read(in);
            tvx::Archive out("out", new tvx::MemoryDataStore(), 0, 0, true);
            serializer->write(out, value);
            serializer->is_serializable(value);
        }
    } catch (const std::range_error&) {
    } catch (const tvx::ErrorWithCStack&) {
    } catch (const tvx::script::TSBaseError&) {
    }
    serializer->set_string_table(nullptr);
    return 0;
}
