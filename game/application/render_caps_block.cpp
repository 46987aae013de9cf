/*
 * Looks requirement values up in a statistics block by name and kind, and copies a block's values
 * into a requirement record. The view's getters and setters go through find, so a name that is
 * missing or holds another kind gives an empty optional or false, not a converted value. The view
 * reads the block at each call, while the record holds what the block had when it was last
 * updated.
 */
#include "application/render_caps_block.h"

#include "world/stats_blocks/stats_block.h"

namespace tvx {

// Asking for a number under the name of a boolean gives -1, although the name exists.
std::int32_t StatsBlockRequirements::find(const std::string& name, std::int32_t kind) const
{
    const std::int32_t index = block_.find_value(script::idstring(name));
    return index >= 0 && block_.value_type(index) == kind ? index : -1;
}

std::optional<bool> StatsBlockRequirements::boolean(const std::string& name) const
{
    const std::int32_t index = find(name, StatsBlock::type_boolean);
    return index < 0 ? std::nullopt : std::optional<bool>(block_.get_bool(index));
}

std::optional<double> StatsBlockRequirements::number(const std::string& name) const
{
    const std::int32_t index = find(name, StatsBlock::type_number);
    return index < 0 ? std::nullopt : std::optional<double>(block_.get_number(index));
}

std::optional<std::string> StatsBlockRequirements::text(const std::string& name) const
{
    const std::int32_t index = find(name, StatsBlock::type_string);
    return index < 0 ? std::nullopt : std::optional<std::string>(block_.get_string(index));
}

bool StatsBlockRequirements::set_boolean(const std::string& name, bool value)
{
    const std::int32_t index = find(name, StatsBlock::type_boolean);
    if (index >= 0)
        block_.set_bool(index, value);
    return index >= 0;
}

bool StatsBlockRequirements::set_number(const std::string& name, double value)
{
    const std::int32_t index = find(name, StatsBlock::type_number);
    // Narrowed to single precision, so 0.1 does not come back as the same double.
    if (index >= 0)
        block_.set_number(index, float(value));
    return index >= 0;
}

void update_requirement_record(const StatsBlock& block, RequirementRecord& record)
{
    for (std::int32_t index = 0; index < block.value_count(); ++index) {
        const std::string& name = block.value_name(index).str();
        switch (block.value_type(index)) {
        case StatsBlock::type_boolean:
            record.booleans[name] = block.get_bool(index);
            break;
        case StatsBlock::type_number:
            record.numbers[name] = double(block.get_number(index));
            break;
        case StatsBlock::type_string:
            record.strings[name] = block.get_string(index);
            break;
        // Values of other kinds are passed over.
        default:
            break;
        }
    }
}

} // namespace tvx
