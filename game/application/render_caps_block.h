#pragma once
// The render-capability block of the running game: the script global
// "RenderCaps", a copy of the content's "render_caps" statistics-block
// template, and the record the render device probes (the one render
// methods' requirements are tested against), which starts from the same
// template and which the block follows after every probe.

#include "render/render_settings.h"

namespace tvx {

class StatsBlock;

// The boolean, number and string values of a block, by name; an empty
// record without a block (the template manager's default template).
RequirementRecord requirement_record_of(const StatsBlock* block);

// The same into a record kept from an earlier call: entries are added or
// updated, never removed, so addresses of its values handed out stay valid
// (a block's values are never removed or change their kind).
void update_requirement_record(const StatsBlock& block, RequirementRecord& record);

// Copies the record's values into the block's values of the same name and
// kind (booleans, numbers, strings); the block's other values stay.
void copy_requirement_record(const RequirementRecord& record, StatsBlock& block);

} // namespace tvx
