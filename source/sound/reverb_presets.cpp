// The standard reverb environments' names, indexed by their EAX environment
// number; their values come from the reverb layer's preset table.
#include "sound/reverb_environment.h"

#include <iterator>

namespace openal {
namespace {

const char* const preset_names[] = {
    "generic",      "padded_cell", "room",    "bathroom",  "livingroom",       "stone_room", "auditorium",
    "concert_hall", "cave",        "arena",   "hangar",    "carpeted_hallway", "hallway",    "stone_corridor",
    "alley",        "forest",      "city",    "mountains", "quarry",           "plain",      "parking_lot",
    "sewer_pipe",   "under_water", "drugged", "dizzy",     "psychotic",
};
static_assert(std::size(preset_names) == preset_count);
static_assert(preset_count == plat::sound::eax_preset_count);

} // namespace

Environment preset_environment(int index)
{
    Environment env;
    if (index < 0 || index >= preset_count)
        return env;
    env.name = preset_names[index];
    plat::sound::eax_preset(index, env.reverb);
    env.milieu_range = 500.0f;
    return env;
}

} // namespace openal
