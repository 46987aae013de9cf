#pragma once
// A render pass as the render device draws it: the atoms of one render
// layer, drawn into the pass's colour targets (the current target when it
// has none) in the pass's order, after an optional clear, followed by the
// pass's renderables. The device keeps its own queue of atoms per pass;
// this description is what the render-layer set-up exchanges with it.

#include "script/strings/id_string.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Texture;
class Renderable;

// The orders a pass draws its atoms in (the names of the render-layers file).
namespace pass_sort {
inline constexpr std::uint32_t independent = 0;
inline constexpr std::uint32_t front_back = 1;
inline constexpr std::uint32_t back_front = 2;
inline constexpr std::uint32_t shader_front_back = 3;
inline constexpr std::uint32_t shader = 4;
inline constexpr std::uint32_t shader_diffuse_texture = 5;
inline constexpr std::uint32_t diffuse_texture_shader = 6;
inline constexpr std::uint32_t shader_diffuse_texture_front_back = 7;
} // namespace pass_sort

class RenderPass
{
  public:
    // The layer whose atoms the pass takes.
    std::uint32_t layer = 0;
    // The pass id; custom shaders list their passes under it.
    script::idstring name;
    std::uint32_t sort_mode = pass_sort::independent;
    // Bound to colour-target indices 0, 1, ... while the pass draws (not owned).
    std::vector<Texture*> targets;
    // 1 colour, 2 depth, 4 stencil; 0 no clear.
    std::uint32_t clear_flags = 0;
    // Drawn after the pass's atoms (not owned).
    std::vector<Renderable*> renderables;
};

} // namespace tvx
