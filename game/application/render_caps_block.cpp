#include "application/render_caps_block.h"

#include "world/stats_blocks/stats_block.h"

namespace tvx {

RequirementRecord requirement_record_of(const StatsBlock* block)
{
    RequirementRecord record;
    if (block != nullptr)
        update_requirement_record(*block, record);
    return record;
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
        default:
            break;
        }
    }
}

void copy_requirement_record(const RequirementRecord& record, StatsBlock& block)
{
    for (std::int32_t index = 0; index < block.value_count(); ++index) {
        const std::string name = block.value_name(index).str();
        switch (block.value_type(index)) {
        case StatsBlock::type_boolean:
            if (auto found = record.booleans.find(name); found != record.booleans.end())
                block.set_bool(index, found->second);
            break;
        case StatsBlock::type_number:
            if (auto found = record.numbers.find(name); found != record.numbers.end())
                block.set_number(index, float(found->second));
            break;
        case StatsBlock::type_string:
            if (auto found = record.strings.find(name); found != record.strings.end())
                block.set_string(index, found->second);
            break;
        default:
            break;
        }
    }
}

} // namespace tvx
