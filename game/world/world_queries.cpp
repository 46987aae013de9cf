#include "world/world_queries.h"

#include "world/unit.h"

namespace tvx {

bool world_unit_in_slot_mask(const Unit* unit, const SlotMask& mask)
{
    if (unit == nullptr)
        return true;
    const std::int32_t slot = unit->slot();
    return slot >= 0 && slot < 64 && mask.has(slot);
}

} // namespace tvx
