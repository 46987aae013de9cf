#include "physics/script_slot_mask.h"

#include "platform/system/float_to_int.h"
#include "script/script_errors.h"
#include "script/script_vector.h"

#include <unordered_set>
#include <vector>

namespace tvx {

namespace {

// Tables of slots may nest to any depth: the walk keeps its own list of
// values still to visit (no native recursion). A table that holds itself,
// directly or deeper down, is refused; a table met again elsewhere names the
// same slots and is passed over.
void slot_mask_walk(SlotMask& mask, const script::ScriptValue& value, bool adding)
{
    struct Step
    {
        script::ScriptValue value;             // the list holds its own references
        const script::ScriptVector* leaving;   // set: the walk leaves this table
    };
    std::vector<Step> pending{{value, nullptr}};
    std::unordered_set<const script::ScriptVector*> inside, visited;
    std::vector<script::ScriptValue> held; // the tables visited stay alive
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        if (step.leaving != nullptr) {
            inside.erase(step.leaving);
            continue;
        }
        const script::ScriptValue& current = step.value;
        if (script::ScriptInterface* part = current.type()->cast_to_class_id(
                current.payload(), script::ScriptVector::script_class_id)) {
            const auto* table = static_cast<script::ScriptVector*>(part);
            if (inside.count(table) != 0)
                throw script::TSError("Slot mask table holds itself");
            if (!visited.insert(table).second)
                continue;
            held.push_back(current);
            inside.insert(table);
            pending.push_back({script::ScriptValue(), table});
            // Pushed last to first, so elements are visited in order.
            for (auto element = table->elements.rbegin(); element != table->elements.rend(); ++element)
                pending.push_back({*element, nullptr});
            continue;
        }
        if (script::ClassSlotMask::is(current)) {
            const SlotMask other = script::ClassSlotMask::cast(current);
            if (adding)
                mask.add(other);
            else
                mask.remove(other);
            continue;
        }
        const std::int32_t slot = plat::float_to_int32(current.type()->to_number(current.payload()));
        if (adding)
            mask.add_slot(slot);
        else
            mask.remove_slot(slot);
    }
}

} // namespace

void SlotMask::add(const script::ScriptValue& value)
{
    slot_mask_walk(*this, value, true);
}

void SlotMask::remove(const script::ScriptValue& value)
{
    slot_mask_walk(*this, value, false);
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
