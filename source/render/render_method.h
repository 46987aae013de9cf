#pragma once
// Render methods and the render-template records that the render device
// reads at draw time.
//
// A render template names, for each rendering technique, the methods that
// may draw it in order of preference, each optionally limited to a range of
// viewing distances. A method is either a built-in shader fed by a list of
// parameter providers (DefaultRenderMethod) or a shader of the device's
// shader libraries found by number (CustomRenderMethod). The render-method
// database owns both and rebuilds the template records when documents
// change; the device only reads them.

#include "scene/persistent_object.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <vector>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t render_method = 0x37b3539f;
inline constexpr std::uint32_t default_render_method = 0x6438560f;
inline constexpr std::uint32_t custom_render_method = 0x078b520a;
} // namespace type_ids

class RenderMethod : public RTTI
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::render_method; }
    std::uint32_t type_id() const override { return type_ids::render_method; }

    std::uint32_t reserved = 0;
    // How often the device has given the method a shader number.
    std::uint32_t numbering_count = 0;
};

class DefaultRenderMethod : public WithTypeId<type_ids::default_render_method, RenderMethod>
{
  public:
    // Built-in shader id; -1 for none.
    std::int32_t shader_id = -1;
    // Provider ids in document order, repeats kept.
    std::vector<std::uint32_t> providers;
};

class CustomRenderMethod : public WithTypeId<type_ids::custom_render_method, RenderMethod>
{
  public:
    std::uint32_t reserved_word = 0;
    // The shader's number in the device's libraries; 0xffffffff when none.
    std::uint32_t shader_number = 0xffffffffu;
};

// One method of a technique, with its distance range when it has one.
struct RenderMethodEntry
{
    const RenderMethod* method = nullptr;
    bool has_lod_distance = false;
    float lod_from = 0.0f;
    float lod_to = 0.0f;
};

struct RenderTemplate
{
    // Indexed by technique index; a technique the template does not define
    // has an empty slot.
    std::vector<std::vector<RenderMethodEntry>> techniques;
    std::int32_t sort_value = 0;
    script::idstring name;
};

// The entry that draws at the distance with the technique: the first entry
// without a range or whose range reaches at least that far. Null when the
// template has no such technique, no entries, or none that qualifies.
const RenderMethodEntry* select_render_method(const RenderTemplate& render_template, std::uint32_t technique,
                                              float distance);

class RenderSettings;

// True when the template draws, with the technique of the record, first
// with a custom render method: drawers then write the normal and the
// tangent-space pair with their vertices. No template, no record, a
// technique the template does not define and a technique without methods
// answer false.
bool uses_custom_render_method(const RenderTemplate* render_template, const RenderSettings* settings);

} // namespace tvx
