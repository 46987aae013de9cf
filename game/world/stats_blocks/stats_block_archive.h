#pragma once
// The archive form of statistics blocks in script-value streams (save games,
// script data): a 16-bit count, then each value's name text and kind byte,
// then each value as a script value. A block read back is a new,
// script-owned block with a finalised layout of its own.

namespace tvx::script {
class ScriptValueSerializer;
} // namespace tvx::script

namespace tvx {

// Registers the statistics-block kind on the serializer.
void register_stats_block_kind(script::ScriptValueSerializer& serializer);

} // namespace tvx
