#pragma once
// The view-port flag words of scene configurations and scene models, and the
// kind of view port a class id stands for. Scene content appears in view
// ports by kind: the World's and a scene's view ports are of the first kind
// (flag bit 1, the word "default"), every other view port of the second
// (flag bit 2, "stelvane").

#include <cstdint>
#include <string>

namespace tvx {

// The script class ids of the World's and of a scene's view port.
inline constexpr std::uint32_t world_view_port_class_id = 0x6F61008F;
inline constexpr std::uint32_t scene_view_port_class_id = 0x48E02E13;

// The mask of a "|"-separated text of view-port flag words: "default" sets
// bit 1, "stelvane" bit 2; other words are ignored; "" gives 0.
std::uint32_t parse_viewport_flags(const std::string& text);

// 1 for the world and scene view-port ids, 2 for any other id.
constexpr std::uint32_t viewport_kind(std::uint32_t class_id)
{
    return class_id == world_view_port_class_id || class_id == scene_view_port_class_id ? 1u : 2u;
}

} // namespace tvx
