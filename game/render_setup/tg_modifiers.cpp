/*
 * Turns the elements of a texture effect file into steps that draw into a render target or read
 * one back. A parameters object reads one element, and its create_modifier() builds a modifier
 * that looks up targets, material and template through the effect instance. On a run, the drawing
 * kinds bind their target, refresh the template of their geometry and let it submit atoms to the
 * device, in that order. The atoms point back into the geometry for textures and custom variables;
 * the square and clipper geometries also build their own vertices and must raise the producer's
 * version when the input changes. Script objects keep a raw pointer to their modifier, which must
 * outlive them.
 */
#include "render_setup/tg_modifiers.h"

#include "render/device/render_device.h"
#include "render/image/pixel_format.h"
#include "render/material.h"
#include "render/model.h"
#include "render/render_system.h"
#include "render_setup/image_manager.h"
#include "render_setup/texture_generator.h"
#include "scene/camera.h"
#include "scene/render_targets.h"
#include "script/member_factory.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "utility/math/matrix4.h"
#include "utility/string_utils.h"
#include "utility/xml_node.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace tg {

using tvx::script::idstring;

// The position is the slot number and the text is the attribute name that
// CombinerModifierParameters::read() looks for. Reordering entries would move textures to other
// slots, and respelling one would stop existing effect files from binding it.
const char* const texture_slot_names[14] = {
    "diffuse_texture",     "diffuse_texture_2",   "self_illumination_texture", "opacity_texture",
    "bump_normal_texture", "distorsion_texture",  "reflection_texture",        "ambient_texture",
    "specular_texture",    "glossiness_texture",  "specular_level_texture",    "filter_color_texture",
    "refraction_texture",  "displacement_texture"};

namespace {

// "true" exactly is true; anything else false.
bool tg_read_flag(const tvx::XMLNode& element, const char* name, bool fallback)
{
    // The fallback counts only when the read yields no text. An attribute written as "1" or "True"
    // is false even where the fallback is true.
    std::string text;
    if (!element.read_string_parameter(text, name))
        return fallback;
    return text == "true";
}

idstring tg_read_name(const tvx::XMLNode& element, const char* name)
{
    // The result of the read is ignored, so callers learn of a missing attribute by testing the
    // name with empty().
    idstring value;
    element.read_idstring_parameter(value, name);
    return value;
}

// Bytes per pixel of a format; 0 for one the engine does not know.
std::uint32_t tg_pixel_bytes(std::uint32_t format)
{
    // An exception becomes 0 so that the image reader ends up with an empty buffer and skips the
    // read-back instead of failing in the middle of a run.
    try {
        return tvx::ImageManager::bytes_per_pixel(format);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

// For example, "a|b=2|c=false|d=low" gives a as boolean true, b as number 2, c as boolean false
// and d as the text "low".
std::vector<RenderSettingTerm> parse_render_settings(const std::string& text)
{
    std::vector<RenderSettingTerm> terms;
    for (const std::string& piece : split_non_empty(text, '|')) {
        // Split at every "=", keeping empty parts: "a=b=c" is three parts.
        std::vector<std::string> parts;
        // The loop pushes at least one part even when the piece has no "=", so parts[0] below
        // always exists.
        std::size_t start = 0;
        for (;;) {
            const std::size_t at = piece.find('=', start);
            parts.push_back(piece.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos)
                break;
            start = at + 1;
        }
        RenderSettingTerm term;
        term.key = idstring(parts[0]);
        // A bare key is a true flag. A piece with two or more "=" lands here as well: "a=b=c"
        // becomes key "a" with flag true, and the rest is dropped.
        if (parts.size() != 2) {
            term.kind = RenderSettingTerm::boolean;
            term.flag = true;
        } else if (const std::string& value = parts[1];
                   !value.empty() && value[0] >= '0' && value[0] <= '9') {
            // Only a leading digit makes a number, so "-1" and ".5" are kept as text.
            term.kind = RenderSettingTerm::number;
            float number = 0.0f;
            // The conversion stops at the first character that does not fit, so "2x" gives 2. A
            // value out of float range leaves the 0 set above.
            std::from_chars(value.data(), value.data() + value.size(), number);
            term.number_value = number;
        } else if (value == "true" || value == "false") {
            term.kind = RenderSettingTerm::boolean;
            term.flag = value == "true";
        } else {
            term.kind = RenderSettingTerm::text;
            term.text_value = idstring(value);
        }
        terms.push_back(term);
    }
    return terms;
}

// ------------------------------------------------------------ parameters

bool ModifierParameters::read(const tvx::XMLNode& element, std::string&)
{
    // None of the common attributes is required, so this base step has nothing to reject; the
    // derived readers call it first and then add their own checks.
    scriptable = tg_read_name(element, "scriptable");
    render_template = tg_read_name(element, "render_template");
    dst = tg_read_name(element, "dst");
    material = tg_read_name(element, "material");
    visible = tg_read_flag(element, "visible", true);
    skip_not_dirty = tg_read_name(element, "skip_not_dirty");
    std::string settings;
    if (element.read_string_parameter(settings, "render_settings"))
        render_settings = parse_render_settings(settings);
    return true;
}

bool TextureFilterModifierParameters::read(const tvx::XMLNode& element, std::string& problem)
{
    if (!ModifierParameters::read(element, problem))
        return false;
    src = tg_read_name(element, "src");
    filter = tg_read_name(element, "filter");
    // Both names are mandatory here because the modifier is built around them. Returning false
    // drops the element, and the text in problem tells why.
    if (src.empty() || filter.empty()) {
        problem = "needs both \"src\" and \"filter\"";
        return false;
    }
    bake_filter_taps = tg_read_flag(element, "bake_filter_taps", true);
    return true;
}

std::unique_ptr<Modifier> TextureFilterModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<TextureFilterModifier>(*this, instance);
}

bool CombinerModifierParameters::read(const tvx::XMLNode& element, std::string& problem)
{
    if (!ModifierParameters::read(element, problem))
        return false;
    element.read_float_parameter(depth, "depth");
    // Emptied first so that reading the same object again does not add to the inputs of the
    // earlier read.
    inputs.clear();
    // Slots are visited in ascending order whatever the order of attributes in the file.
    // CombinerModifier hands out texture-coordinate channels in this order, so inputs for
    // diffuse_texture and bump_normal_texture are stored as slots 0 and 4 and later get channels 0
    // and 1.
    for (std::uint32_t slot = 0; slot < 14; ++slot) {
        idstring name;
        if (element.read_idstring_parameter(name, texture_slot_names[slot]))
            inputs.emplace_back(slot, name);
    }
    return true;
}

std::unique_ptr<Modifier> CombinerModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<CombinerModifier>(*this, instance);
}

bool ClipperModifierParameters::read(const tvx::XMLNode& element, std::string& problem)
{
    if (!ModifierParameters::read(element, problem))
        return false;
    clear = tg_read_flag(element, "clear", true);
    return true;
}

std::unique_ptr<Modifier> ClipperModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<ClipperModifier>(*this, instance);
}

bool ImageReaderModifierParameters::read(const tvx::XMLNode& element, std::string& problem)
{
    if (!ModifierParameters::read(element, problem))
        return false;
    // A missing src is accepted: the modifier then has no source, its run() returns at once and
    // its size is 0.
    src = tg_read_name(element, "src");
    return true;
}

std::unique_ptr<Modifier> ImageReaderModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<ImageReaderModifier>(*this, instance);
}

// -------------------------------------------------------------- modifier

Modifier::Modifier(ModifierParameters& parameters, EffectInstanceInterface& instance)
    : visible(parameters.visible), parameters(parameters)
{
    // The modifier stores a reference to the parameters, not a copy, so the parameters object must
    // outlive every modifier made from it.
    set_render_template(parameters.render_template);
    // Looked up once and kept. A dst that the effect has no target for ends up null, exactly like
    // an absent dst, and run() then chooses a fallback.
    dst_target = parameters.dst.empty() ? nullptr : instance.render_target(parameters.dst);
    material = parameters.material.empty() ? nullptr : instance.material(parameters.material);
}

const tvx::RenderTemplate* Modifier::render_template()
{
    tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null();
    if (!system)
        return nullptr;
    const std::uint32_t revision = system->database().revision();
    // The cached pointer is reused only while the database revision equals the one it was found
    // at. A failed lookup is cached too, so a missing template is not searched for again until the
    // database changes.
    if (revision != template_revision_) {
        template_ = template_name_.empty() ? nullptr : system->find_template(template_name_);
        template_revision_ = revision;
    }
    return template_;
}

void Modifier::set_render_template(idstring name)
{
    // The name is kept beside the pointer because render_template() needs it to repeat the lookup
    // after the database changes.
    template_name_ = name;
    tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null();
    template_ = system && !name.empty() ? system->find_template(name) : nullptr;
    // Recording the revision along with the result spares the next render_template() a second
    // lookup. Without a render system 0 is stored, and the search is left to a later call that
    // sees another revision.
    template_revision_ = system ? system->database().revision() : 0;
}

void Modifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    // The choice is made in a local variable, so a fallback is never stored in dst_target and a
    // destination changed by the owner takes effect on the next run.
    tvx::Texture* target = dst_target;
    if (!target && instance.script_interface()) {
        // A default destination that is not a simple render target is passed over, and the current
        // target of the render settings is used instead.
        tvx::Texture* fallback = instance.script_interface()->setup.default_destination;
        if (fallback && fallback->is_a(tvx::type_ids::simple_render_target))
            target = fallback;
    }
    if (!target) {
        tvx::RenderSettings* settings = device.render_settings();
        target = settings ? settings->render_target : nullptr;
    }
    // Derived run() methods call this before they clear or draw, since both act on the target
    // bound here.
    device.set_render_target(0, target);
}

// --------------------------------------------------------- script objects

tvx::script::MemberTable* ModifierScriptInterface::member_set()
{
    // Built on the first call, then shared by all objects of the class and never deleted. The
    // other member_set() functions below work the same way.
    static tvx::script::MemberTable* const table = [] {
        auto* made = new tvx::script::MemberTable(0);
        tvx::script::add_member(*made, "material", &ModifierScriptInterface::script_material);
        tvx::script::add_member(*made, "visibility", &ModifierScriptInterface::script_visibility,
                                &ModifierScriptInterface::script_set_visibility);
        return made;
    }();
    return table;
}

tvx::script::ScriptValue ModifierScriptInterface::script_material()
{
    // A default-constructed value is what the script sees as nil.
    if (!modifier->material)
        return {};
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(modifier->material));
}

bool ModifierScriptInterface::script_visibility()
{
    return modifier->visible;
}

void ModifierScriptInterface::script_set_visibility(bool on)
{
    // The run() methods do not test this flag, so it has an effect only if the caller checks it
    // before running the modifier.
    modifier->visible = on;
}

tvx::script::MemberTable* ClipperScriptInterface::member_set()
{
    static tvx::script::MemberTable* const table = [] {
        auto* made = new tvx::script::MemberTable(0);
        tvx::script::add_member(*made, "clear", &ClipperScriptInterface::script_clear);
        tvx::script::add_member(*made, "add_point", &ClipperScriptInterface::script_add_point);
        return made;
    }();
    return table;
}

tvx::script::MemberTable* ImageReaderScriptInterface::member_set()
{
    static tvx::script::MemberTable* const table = [] {
        auto* made = new tvx::script::MemberTable(0);
        tvx::script::add_member(*made, "width", &ImageReaderScriptInterface::script_width);
        tvx::script::add_member(*made, "height", &ImageReaderScriptInterface::script_height);
        tvx::script::add_member(*made, "get_pixel", &ImageReaderScriptInterface::script_get_pixel);
        return made;
    }();
    return table;
}

// ------------------------------------------------------------ geometries

tvx::Texture* GeometryParameters::texture(std::uint32_t slot)
{
    // Asked of the geometry at the time of the call instead of being copied, so a texture bound
    // later is seen without touching the atom.
    return geometry_->texture(slot);
}

tvx::CustomSP* GeometryParameters::custom()
{
    return &geometry_->custom_variables;
}

SquareGeometry::SquareGeometry()
{
    atom_.primitive_kind = 4;
    atom_.primitive_count = 1;
    // The atom holds the addresses of this object's own parameters and producer, so it is valid
    // only while the geometry stays alive at the same address.
    atom_.parameters = &parameters;
    atom_.geometry = {&producer_};
}

tvx::Texture* SquareGeometry::texture(std::uint32_t slot)
{
    // A texture bound to the slot wins over the material's. The slot is checked against slot_count
    // before it indexes the material's array.
    auto found = slots_.find(slot);
    if (found != slots_.end() && found->second.texture)
        return found->second.texture;
    return material && slot < tvx::Material::slot_count ? material->textures[slot] : nullptr;
}

void SquareGeometry::set_texture(std::uint32_t slot, std::uint32_t channel, tvx::Texture* texture)
{
    // Raised on every call, since a new texture or channel changes the coordinates that produce()
    // writes.
    ++producer_.version;
    auto found = slots_.find(slot);
    // When four channels of a slot move to another texture, the first call finds the old texture
    // and clears the list, and the next three find the new one and append, leaving channels 0, 1,
    // 2, 3.
    if (found != slots_.end() && found->second.texture != texture)
        found->second.channels.clear();
    // Null creates no entry, so a slot that was never bound goes on being answered by the
    // material.
    if (!texture)
        return;
    Slot& entry = slots_[slot];
    // Appended without a check for duplicates: binding the same texture to the same channel again
    // lists that channel twice.
    entry.channels.push_back(channel);
    entry.texture = texture;
    // The size is remembered so that render() can notice a later change; a texture without image
    // info counts as 0 by 0.
    const tvx::ImageInfo* info = texture->image_info();
    entry.width = info ? info->width : 0;
    entry.height = info ? info->height : 0;
    entry.size_known = true;
}

void SquareGeometry::render(tvx::RenderDevice& device)
{
    if (const float* view = device.viewport()) {
        // The viewport comes as origin and size and is stored as two corners: {0.25, 0, 0.5, 1}
        // becomes {0.25, 0, 0.75, 1}. The version rises only if a corner differs, so an unchanged
        // viewport does not cause new vertices.
        const float rectangle[4] = {view[0], view[1], view[0] + view[2], view[1] + view[3]};
        if (std::memcmp(rectangle, viewport_, sizeof rectangle) != 0) {
            std::memcpy(viewport_, rectangle, sizeof rectangle);
            ++producer_.version;
        }
    }
    // A dependent target's size follows its source: texture offsets are
    // taken from the size of the moment.
    for (auto& [slot, entry] : slots_)
        if (entry.texture)
            if (const tvx::ImageInfo* info = entry.texture->image_info();
                info && (info->width != entry.width || info->height != entry.height)) {
                entry.width = info->width;
                entry.height = info->height;
                ++producer_.version;
            }
    // Comes after the viewport and size checks, so the version already reflects any change when
    // the device receives the atom.
    device.submit_atom(atom_);
}

void SquareGeometry::Producer::description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const
{
    // Position and four coordinate pairs make 3 + 4 * 2 = 11 floats per vertex. This must match
    // the array in produce(), where channel c starts at float 3 + 2 * c.
    channels = {{3, tvx::vertex_channel::position},
                {2, tvx::vertex_channel::texcoord0},
                {2, tvx::vertex_channel::texcoord0 + 1},
                {2, tvx::vertex_channel::texcoord0 + 2},
                {2, tvx::vertex_channel::texcoord0 + 3}};
    vertex_count = 3;
}

void SquareGeometry::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    // The edge from (-1, -3) to (3, 1) passes through (1, -1), so the triangle just covers the
    // clip-space square from -1 to 1. The remaining floats start at zero, which leaves a channel
    // without a texture at coordinates (0, 0).
    float vertices[3][11] = {{-1, -3, 0}, {3, 1, 0}, {-1, 1, 0}};
    // The viewport rectangle is relative to the target (0..1); without one
    // the whole target is meant.
    float x0 = owner_->viewport_[0], y0 = owner_->viewport_[1];
    float x1 = owner_->viewport_[2], y1 = owner_->viewport_[3];
    // Also catches an empty or reversed rectangle and the zeros that viewport_ holds before the
    // first viewport is seen.
    if (x1 <= x0 || y1 <= y0) {
        x0 = 0.0f;
        y0 = 0.0f;
        x1 = 1.0f;
        y1 = 1.0f;
    }
    // Slots are walked in ascending order, so if two of them claim the same channel, the higher
    // slot's coordinates remain.
    for (const auto& [slot, entry] : owner_->slots_) {
        // A texture of unknown or zero size gets no half-texel offset.
        const float hu = entry.width ? 0.5f / float(entry.width) : 0.0f;
        const float hv = entry.height ? 0.5f / float(entry.height) : 0.0f;
        for (std::uint32_t c : entry.channels) {
            // The vertex has room for four pairs only. CombinerModifier may number its inputs
            // beyond that, and writing them would run past the row.
            if (c >= 4)
                continue;
            float du = 0.0f, dv = 0.0f;
            const FilterKernel* kernel = owner_->bake_kernel;
            // Sample offsets are in texels and are divided by the texture size: an offset of 1.5
            // on a width of 256 shifts u by about 0.00586. A channel without a matching sample is
            // not shifted, and the weight is not part of the vertices.
            if (kernel && c < kernel->samples.size()) {
                du = entry.width ? kernel->samples[c].x_offset / float(entry.width) : 0.0f;
                dv = entry.height ? kernel->samples[c].y_offset / float(entry.height) : 0.0f;
            }
            // The far corners lie two rectangle sizes from the near one, just as the positions do.
            // For the whole target the corners get (0, 2), (2, 0) and (0, 0) before offsets, so
            // the visible corner (1, -1) interpolates to (1, 1). With x from 0.25 to 0.75 the far
            // u is 1.25 and the right edge of the target gets 0.75.
            const float uv[3][2] = {
                {x0 + hu, 2 * y1 - y0 + hv}, {2 * x1 - x0 + hu, y0 + hv}, {x0 + hu, y0 + hv}};
            for (int v = 0; v < 3; ++v) {
                vertices[v][3 + 2 * c] = uv[v][0] + du;
                vertices[v][4 + 2 * c] = uv[v][1] + dv;
            }
        }
    }
    // Must precede the subtraction below, which would wrap around for a first vertex above 3. A
    // request for 5 vertices from vertex 1 then copies 2.
    if (first >= 3)
        return;
    count = std::min<std::uint32_t>(count, 3 - first);
    std::memcpy(destination, vertices[first], std::size_t(count) * sizeof vertices[0]);
}

ClipperGeometry::ClipperGeometry()
{
    atom_.primitive_kind = 4;
    // Stays 0 until a second point arrives, and render() submits nothing until then.
    atom_.primitive_count = 0;
    atom_.parameters = &parameters;
    atom_.geometry = {&producer_};
}

void ClipperGeometry::clear()
{
    points_.clear();
    atom_.primitive_count = 0;
    ++producer_.version;
}

void ClipperGeometry::add_point(const tvx::Vector3& point)
{
    points_.push_back(point);
    // Each point yields two vertices, and a strip of 2n vertices has 2n - 2 triangles: one point
    // gives 0, two give 2, three give 4. The point was just added, so the subtraction cannot go
    // below zero.
    atom_.primitive_count = std::uint32_t(points_.size() * 2 - 2);
    ++producer_.version;
}

void ClipperGeometry::render(tvx::RenderDevice& device)
{
    if (atom_.primitive_count != 0)
        device.submit_atom(atom_);
}

void ClipperGeometry::Producer::description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = {{3, tvx::vertex_channel::position}};
    // Must stay in step with the primitive count set in add_point(), which assumes two vertices
    // per point.
    vertex_count = std::uint32_t(owner_->points_.size() * 2);
}

void ClipperGeometry::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::uint32_t total = std::uint32_t(owner_->points_.size() * 2);
    // Even vertices are the points themselves, and odd ones repeat x and z with y at -1, the
    // bottom edge. Points (-1, 0, 0) and (1, 0.5, 0) give (-1, 0), (-1, -1), (1, 0.5), (1, -1) in
    // x and y. The destination is indexed from first, not from the start of the strip.
    for (std::uint32_t k = first; k < total && k < first + count; ++k) {
        const tvx::Vector3& p = owner_->points_[k / 2];
        const float vertex[3] = {p.x, (k % 2) ? -1.0f : p.y, p.z};
        std::memcpy(destination + std::size_t(k - first) * sizeof vertex, vertex, sizeof vertex);
    }
}

// ---------------------------------------------------------------- filter

TextureFilterModifier::TextureFilterModifier(TextureFilterModifierParameters& parameters,
                                             EffectInstanceInterface& instance)
    : Modifier(parameters, instance)
{
    kernel = instance.filter(parameters.filter);
    src_target = instance.render_target(parameters.src);
    // The element's own template takes precedence. The kernel's is used if none was named and also
    // if the named one was not found.
    if (!render_template() && kernel && !kernel->render_template.empty())
        set_render_template(kernel->render_template);
    custom_variables_setup(instance);
    source = src_target ? src_target : instance.script_interface()->setup.source_override;
    bind_source(source);
    // With baking off, the four channels carry the same coordinates, and a shader can get the
    // offsets only from the custom variables.
    geometry.bake_kernel = parameters.bake_filter_taps ? kernel : nullptr;
}

void TextureFilterModifier::custom_variables_setup(EffectInstanceInterface& instance)
{
    geometry.custom_variables.add(&filter_sp_);
    geometry.custom_variables.add(instance.script_interface()->setup.setup_sp);
    geometry.custom_variables.add(material);
    geometry.material = material;
}

void TextureFilterModifier::bind_source(tvx::Texture* texture)
{
    // The one source goes on all four channels so that each can carry the offset of a different
    // kernel sample.
    for (std::uint32_t channel = 0; channel < 4; ++channel)
        geometry.set_texture(0, channel, texture);
}

void TextureFilterModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    Modifier::run(instance, device);
    tvx::Texture* override_source = instance.script_interface()->setup.source_override;
    // A non-null override replaces whatever source is bound, while null keeps the last one.
    // Without the comparison, every run would append the four channels again and force new
    // vertices.
    if (override_source && override_source != source) {
        source = override_source;
        bind_source(source);
    }
    // Fetched again on each run because the template record may have changed with the database.
    geometry.set_render_template(render_template());
    geometry.render(device);
}

std::uint32_t TextureFilterModifier::FilterCustomSP::variable_kind(idstring name) const
{
    // Built once and shared by all filter modifiers. The tap names reach the first four samples; a
    // shader that needs the whole kernel asks for "samples".
    static const std::map<idstring, std::uint32_t> kinds = {{idstring("tap0"), kind_vector3},
                                                            {idstring("tap1"), kind_vector3},
                                                            {idstring("tap2"), kind_vector3},
                                                            {idstring("tap3"), kind_vector3},
                                                            {idstring("weight0"), kind_float},
                                                            {idstring("weight1"), kind_float},
                                                            {idstring("weight2"), kind_float},
                                                            {idstring("weight3"), kind_float},
                                                            {idstring("src_texture"), kind_texture},
                                                            {idstring("samples"), kind_vector3_array},
                                                            {idstring("inv_source_resolution"), kind_vector3},
                                                            {idstring("inv_dest_resolution"), kind_vector3}};
    auto found = kinds.find(name);
    return found == kinds.end() ? kind_absent : found->second;
}

const tvx::Vector3& TextureFilterModifier::FilterCustomSP::vector3_value(idstring name) const
{
    // The result is a reference to this one member, so the next call overwrites it and a caller
    // must copy the vector to keep it.
    answer_ = tvx::Vector3{0.0f, 0.0f, 0.0f};
    const std::string& text = name.str();
    // Accepts exactly "tap0" to "tap3"; the last character minus '0' is the sample index. Offsets
    // are given in texels, without the division by size that baking applies.
    if (text.size() == 4 && text.compare(0, 3, "tap") == 0 && text[3] >= '0' && text[3] <= '3') {
        const std::size_t n = std::size_t(text[3] - '0');
        // A tap beyond the kernel's samples is the zero vector.
        if (modifier_->kernel && n < modifier_->kernel->samples.size()) {
            const FilterSample& s = modifier_->kernel->samples[n];
            answer_ = tvx::Vector3{s.x_offset, s.y_offset, s.weight};
        }
    } else if (text == "inv_source_resolution" || text == "inv_dest_resolution") {
        // The source is the one bound at the moment, so the value follows an override taken in
        // run(). A width of 256 gives 0.00390625.
        tvx::Texture* of = text == "inv_source_resolution" ? modifier_->source : modifier_->dst_target;
        const tvx::ImageInfo* info = of ? of->image_info() : nullptr;
        // A zero size gives a zero component.
        if (info)
            answer_ = tvx::Vector3{info->width ? 1.0f / float(info->width) : 0.0f,
                                   info->height ? 1.0f / float(info->height) : 0.0f, 0.0f};
    }
    return answer_;
}

const std::vector<tvx::Vector3>& TextureFilterModifier::FilterCustomSP::vector3_array(idstring name) const
{
    static const idstring samples_name("samples");
    if (name != samples_name)
        return CustomSP::vector3_array(name);
    // Taken afresh: a later file may add samples to a kernel of the same
    // name.
    samples_.clear();
    // Without a kernel the array stays empty. It is a member returned by reference, so it holds
    // only until the next request.
    if (modifier_->kernel)
        for (const FilterSample& s : modifier_->kernel->samples)
            samples_.push_back(tvx::Vector3{s.x_offset, s.y_offset, s.weight});
    return samples_;
}

tvx::Texture* TextureFilterModifier::FilterCustomSP::texture_value(idstring) const
{
    // The name can be ignored because src_texture is the only texture that variable_kind()
    // announces.
    return modifier_->source;
}

// -------------------------------------------------------------- combiner

CombinerModifier::CombinerModifier(CombinerModifierParameters& parameters, EffectInstanceInterface& instance)
    : Modifier(parameters, instance), depth(parameters.depth)
{
    geometry.custom_variables.add(&depth_sp_);
    geometry.custom_variables.add(instance.script_interface()->setup.setup_sp);
    geometry.custom_variables.add(material);
    geometry.material = material;
    // Input k goes on channel k. The square has coordinates for the first
    // four channels only: a later input is bound to its slot all the same
    // and has no coordinates of its own (its shader samples it with those
    // of another channel).
    std::uint32_t channel = 0;
    // The channel number advances even when neither the target nor the override gives a texture,
    // so a missing input does not shift the channels of those after it.
    for (const auto& [slot, name] : parameters.inputs) {
        tvx::Texture* texture = instance.render_target(name);
        if (!texture)
            texture = instance.script_interface()->setup.source_override;
        geometry.set_texture(slot, channel++, texture);
    }
}

void CombinerModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    // Set before the draw because clip_space_depth() takes the camera from it when the shader
    // variables are queried.
    drawn_with_ = device.render_settings();
    Modifier::run(instance, device);
    geometry.set_render_template(render_template());
    geometry.render(device);
}

std::uint32_t CombinerModifier::DepthSP::variable_kind(idstring name) const
{
    const std::string& text = name.str();
    if (text == "depth" || text == "depth_clip_space")
        return kind_float;
    if (text == "depth_clip_space_state")
        return kind_word;
    return kind_absent;
}

float CombinerModifier::DepthSP::clip_space_depth() const
{
    const float d = modifier_->depth;
    // Depth 0 has no clip-space depth of its own: it answers 0.
    if (d == 0.0f)
        return 0.0f;
    const tvx::RenderSettings* settings = modifier_->drawn_with_;
    if (!settings || !settings->camera)
        return 0.0f;
    const tvx::Matrix4& p = settings->camera->projection;
    // Projects a view-space depth and divides by w, which equals d for a perspective projection;
    // the result is p(2, 2) + p(3, 2) / d. With p(2, 2) = 1.01 and p(3, 2) = -1.01, depth 2 gives
    // (2.02 - 1.01) / 2 = 0.505.
    return (d * p(2, 2) + p(3, 2)) / d;
}

float CombinerModifier::DepthSP::float_value(idstring name) const
{
    const std::string& text = name.str();
    if (text == "depth")
        return modifier_->depth;
    if (text == "depth_clip_space")
        return clip_space_depth();
    return 0.0f;
}

std::uint32_t CombinerModifier::DepthSP::word_value(idstring name) const
{
    if (name.str() == "depth_clip_space_state")
        return std::bit_cast<std::uint32_t>(clip_space_depth());
    return 0;
}

// ----------------------------------------------------------------- model

std::unique_ptr<Modifier> ModelModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<ModelModifier>(*this, instance);
}

ModelModifier::ModelModifier(ModelModifierParameters& parameters, EffectInstanceInterface& instance)
    : Modifier(parameters, instance)
{
    geometry.custom_variables.add(instance.script_interface()->setup.setup_sp);
    geometry.custom_variables.add(material);
    // Inputs are stored by slot alone. No channels are assigned, since the vertices come from the
    // model's own producers.
    for (const auto& [slot, name] : parameters.inputs) {
        tvx::Texture* texture = instance.render_target(name);
        geometry.textures[slot] = texture ? texture : instance.script_interface()->setup.source_override;
    }
    // Set already here so that a model given by script before the first run copies this template
    // into its atoms.
    geometry.set_render_template(render_template());
}

void ModelModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    Modifier::run(instance, device);
    geometry.set_render_template(render_template());
    geometry.render(device);
}

namespace {

// The model a script value holds; null for any other value and for a
// destroyed object.
tvx::Model* tg_model_of(const tvx::script::ScriptValue& value)
{
    try {
        // The script cast fails by exception for a value of the wrong type, while the dynamic cast
        // gives null for a scene object that is not a model. Both cases end as null for the
        // caller.
        return dynamic_cast<tvx::Model*>(tvx::script::value_cast_pointer<tvx::Object3D>(value));
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

void ModelGeometry::set_model(const tvx::script::ScriptValue& value)
{
    // The value is kept besides the copied atoms so that render() can check whether the model
    // still exists.
    model_ = value;
    atoms_.clear();
    tvx::Model* model = tg_model_of(value);
    if (!model)
        return;
    atoms_.reserve(model->atoms.size());
    for (const tvx::RenderAtom& atom : model->atoms) {
        // Working on copies leaves the model's own parameters and template untouched. It also
        // means that atoms the model gains later are not drawn until set_model() is called again.
        atoms_.push_back(atom);
        atoms_.back().parameters = &parameters;
        atoms_.back().render_template = template_;
    }
}

void ModelGeometry::render(tvx::RenderDevice& device)
{
    if (atoms_.empty())
        return;
    // The model may have been destroyed since: its atoms' producers with it.
    if (!tg_model_of(model_)) {
        // Dropped for good, so later runs return at the first check until a new model is set.
        atoms_.clear();
        return;
    }
    for (const tvx::RenderAtom& atom : atoms_)
        device.submit_atom_indexed(atom);
}

void ModelGeometry::set_render_template(const tvx::RenderTemplate* record)
{
    // Remembered as well as applied, because set_model() needs it for atoms copied later.
    template_ = record;
    for (tvx::RenderAtom& atom : atoms_)
        atom.render_template = record;
}

tvx::Texture* ModelGeometry::texture(std::uint32_t slot)
{
    // Unlike the square, this geometry does not fall back on a material's textures: a slot without
    // an input answers null.
    auto found = textures.find(slot);
    return found == textures.end() ? nullptr : found->second;
}

tvx::script::MemberTable* ModelScriptInterface::member_set()
{
    static tvx::script::MemberTable* const table = [] {
        auto* made = new tvx::script::MemberTable(0);
        tvx::script::add_member(*made, "set_model", &ModelScriptInterface::script_set_model);
        return made;
    }();
    return table;
}

void ModelScriptInterface::script_set_model(const tvx::script::ScriptValueVector& args)
{
    // Calling it without an argument, or with nil, removes the current model, since set_model()
    // clears the atoms first.
    geometry->set_model(args.empty() ? tvx::script::ScriptValue() : args[0]);
}

// --------------------------------------------------------------- clipper

ClipperModifier::ClipperModifier(ClipperModifierParameters& parameters, EffectInstanceInterface& instance)
    : Modifier(parameters, instance), clear(parameters.clear)
{
    geometry.custom_variables.add(instance.script_interface()->setup.setup_sp);
    geometry.custom_variables.add(material);
}

void ClipperModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    // The target has to be bound before the clear, which would otherwise hit whatever target was
    // bound earlier. The clear happens even when the strip has too few points to draw.
    Modifier::run(instance, device);
    if (clear)
        device.clear(1);
    geometry.set_render_template(render_template());
    geometry.render(device);
}

// ---------------------------------------------------------- image reader

ImageReaderModifier::ImageReaderModifier(ImageReaderModifierParameters& parameters,
                                         EffectInstanceInterface& instance)
    : Modifier(parameters, instance)
{
    // The owner's source override is not consulted here, so without a target of its own the reader
    // has nothing to read.
    src_target = parameters.src.empty() ? nullptr : instance.render_target(parameters.src);
}

std::unique_ptr<ModifierScriptInterface> ImageReaderModifier::create_script_interface()
{
    return std::make_unique<ImageReaderScriptInterface>(this);
}

void ImageReaderModifier::run(EffectInstanceInterface&, tvx::RenderDevice& device)
{
    // The base run() is deliberately not part of this path: nothing is drawn, and the bound render
    // target stays as it was.
    if (!src_target)
        return;
    const tvx::ImageInfo* info = src_target->image_info();
    if (!info)
        return;
    // The buffer follows the source's size (a dependent target changes with
    // its source).
    const std::uint32_t bytes = tg_pixel_bytes(info->format);
    if (info->format != format_ || info->width != width_ || info->height != height_) {
        format_ = info->format;
        width_ = info->width;
        height_ = info->height;
        // Rows are packed without padding: 64 by 32 pixels of 4 bytes take 8192 bytes. Widening to
        // size_t first keeps the product from overflowing 32 bits, and a format with 0 bytes per
        // pixel leaves the buffer empty.
        pixels_.assign(std::size_t(width_) * height_ * bytes, 0);
    }
    if (!pixels_.empty())
        device.read_target_pixels(pixels_.data(), src_target);
}

std::int32_t ImageReaderModifier::width() const
{
    // Asks the source directly, so the size is available before the first run. It can differ from
    // the size of the stored pixels until run() has followed a change.
    const tvx::ImageInfo* info = src_target ? src_target->image_info() : nullptr;
    return info ? std::int32_t(info->width) : 0;
}

std::int32_t ImageReaderModifier::height() const
{
    const tvx::ImageInfo* info = src_target ? src_target->image_info() : nullptr;
    return info ? std::int32_t(info->height) : 0;
}

tvx::Vector3 ImageReaderModifier::get_pixel(std::int32_t x, std::int32_t y) const
{
    // Checked against the size of the last read-back, not the current source, because that is what
    // the buffer holds. Before the first run that size is 0, so every position is outside.
    // Negative values are rejected before the casts, which would turn them into large numbers.
    if (!src_target || x < 0 || y < 0 || std::uint32_t(x) >= width_ || std::uint32_t(y) >= height_)
        return tvx::Vector3{0.0f, 0.0f, 0.0f};
    const std::uint32_t bytes = tg_pixel_bytes(format_);
    // In an image 4 pixels wide with 4 bytes each, pixel (2, 1) starts at (1 * 4 + 2) * 4 = 24.
    const std::size_t at = (std::size_t(y) * width_ + std::size_t(x)) * bytes;
    if (at + bytes > pixels_.size())
        return tvx::Vector3{0.0f, 0.0f, 0.0f};
    if (format_ == tvx::pixel_formats::r32f) {
        float f;
        // Copied bytewise because the buffer is an array of bytes and must not be read through a
        // float pointer.
        std::memcpy(&f, &pixels_[at], 4);
        return tvx::Vector3{f, f, f};
    }
    // The bytes lie in memory as blue, green, red, alpha, hence red at offset 2; alpha is left
    // out. The factor is 1/255, so 255 gives 1 and 128 about 0.502.
    if (format_ == tvx::pixel_formats::a8r8g8b8)
        return tvx::Vector3{pixels_[at + 2] * 0.003921569f, pixels_[at + 1] * 0.003921569f,
                            pixels_[at] * 0.003921569f};
    return tvx::Vector3{0.0f, 0.0f, 0.0f};
}

} // namespace tg
