#include "physics/script_slot_mask.h"

#include "platform/system/float_to_int.h"
#include "script/script_errors.h"
#include "script/script_vector.h"

namespace tvx {

namespace {

constexpr int kSlotMaskNestingLimit = 64;

void slot_mask_walk(SlotMask& mask, const script::ScriptValue& value, bool adding, int depth)
{
    if (depth > kSlotMaskNestingLimit)
        throw script::TSError("Slot mask nesting too deep");
    if (script::ScriptInterface* part =
            value.type()->cast_to_class_id(value.payload(), script::ScriptVector::script_class_id)) {
        // Elements are copied first: the walk holds its own references.
        const std::vector<script::ScriptValue> elements = static_cast<script::ScriptVector*>(part)->elements;
        for (const script::ScriptValue& element : elements)
            slot_mask_walk(mask, element, adding, depth + 1);
        return;
    }
    if (script::ClassSlotMask::is(value)) {
        const SlotMask other = script::ClassSlotMask::cast(value);
        if (adding)
            mask.add(other);
        else
            mask.remove(other);
        return;
    }
    const std::int32_t slot = plat::float_to_int32(value.type()->to_number(value.payload()));
    if (adding)
        mask.add_slot(slot);
    else
        mask.remove_slot(slot);
}

} // namespace

void SlotMask::add(const script::ScriptValue& value)
{
    slot_mask_walk(*this, value, true, 0);
}

void SlotMask::remove(const script::ScriptValue& value)
{
    slot_mask_walk(*this, value, false, 0);
}

SlotMask SlotMask::from_arguments(const script::ScriptValue* arguments, std::size_t count)
{
    if (count == 0)
        return all();
    SlotMask mask;
    for (std::size_t i = 0; i < count; ++i)
        mask.add(arguments[i]);
    return mask;
}

namespace script {

float ClassSlotMask::to_number(std::uint32_t payload)
{
    return record(payload).any() ? 1.0f : 0.0f;
}

std::string ClassSlotMask::to_string(std::uint32_t payload)
{
    return record(payload).to_string();
}

bool ClassSlotMask::to_boolean(std::uint32_t payload)
{
    return record(payload).any();
}

ScriptValue ClassSlotMask::add(std::uint32_t payload, ScriptValue other)
{
    SlotMask mask = record(payload);
    mask.add(other);
    return make_value(mask);
}

ScriptValue ClassSlotMask::subtract(std::uint32_t payload, ScriptValue other)
{
    SlotMask mask = record(payload);
    mask.remove(other);
    return make_value(mask);
}

} // namespace script

} // namespace tvx
