/*
 * Reads image and rectangle settings from XML into definitions, and builds the widgets that draw
 * them. A definition's corners and tile flag reach the widget in its constructor; scripts change
 * them later through the registered members. The image is held in one of two ways: by name, so
 * that drawing can fetch it again once the database's generation has moved, or as a script value,
 * which drawing leaves alone. A new image or tile flag is followed by a rebuild of the render
 * template, which depends on both.
 */
#include "gui/bitmap.h"

#include "gui/gui_definitions.h"
#include "scene/texture.h"
#include "scene/texture_wrapper.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"

#include <sstream>

namespace gui {

using tvx::script::idstring;

bool read_gui_numbers(const tvx::XMLNode& element, const char* key, float* values, int count)
{
    std::string text;
    if (!element.read_string_parameter(text, key))
        return false;
    std::istringstream stream(text);
    // The classic locale keeps the point as decimal sign, whatever the global locale is.
    stream.imbue(std::locale::classic());
    for (int i = 0; i < count; ++i) {
        float value = 0.0f;
        // The first unreadable number ends the reading: "1 2 x 4" sets values[0] and values[1]
        // only, and the answer is still true.
        if (!(stream >> value))
            break;
        values[i] = value;
    }
    return true;
}

bool read_gui_uv_corners(const tvx::XMLNode& element, float (&rect)[4], tvx::Vector2 (&uv)[4])
{
    bool given = false;
    if (read_gui_numbers(element, "uv_rect", rect, 4)) {
        given = true;
        // For example "0.25 0.5 0.5 0.25" gives the corners (0.25, 0.5), (0.75, 0.5), (0.25, 0.75)
        // and (0.75, 0.75).
        uv[0] = {rect[0], rect[1]};
        uv[1] = {rect[0] + rect[2], rect[1]};
        uv[2] = {rect[0], rect[1] + rect[3]};
        uv[3] = {rect[0] + rect[2], rect[1] + rect[3]};
    }
    // Seeded after uv_rect has been applied, so a short uv_coordinates list replaces the leading
    // corners and keeps the rectangle's for the rest.
    float corners[8] = {uv[0].x, uv[0].y, uv[1].x, uv[1].y, uv[2].x, uv[2].y, uv[3].x, uv[3].y};
    if (read_gui_numbers(element, "uv_coordinates", corners, 8)) {
        given = true;
        for (int i = 0; i < 4; ++i)
            uv[i] = {corners[2 * i], corners[2 * i + 1]};
    }
    return given;
}

void BitmapDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_idstring_parameter(texture, "texture");
    element.read_bool_parameter(tile, "tile");
    // Turns corners 0 and 3 back into origin and size, so a short uv_rect has values to fall back
    // on. With the default corners this is 0 0 1 1, and "0.5" alone makes u run from 0.5 to 1.5.
    float rect[4] = {uv[0].x, uv[0].y, uv[3].x - uv[0].x, uv[3].y - uv[0].y};
    read_gui_uv_corners(element, rect, uv);
}

void BitmapDefinition::preload()
{
    if (!texture.empty())
        resources().get_texture(texture);
}

Object* BitmapDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    return new Bitmap(type, parent, *this, name);
}

// The base gets the address of image_ before that member is constructed, so it can only store it
// at that point. The database is kept by reference and must outlive the bitmap.
Bitmap::Bitmap(idstring type, NamespaceElement* parent, const BitmapDefinition& definition, idstring name)
    : ScriptBound(type, parent, &image_, name), database_(definition.resources()),
      image_(tvx::Vector2{1.0f, 1.0f})
{
    set_texture(tvx::script::ClassString::make_value(definition.texture));
    image_.set_uv_corners(definition.uv[0], definition.uv[1], definition.uv[2], definition.uv[3]);
    if (definition.tile != image_.diffuse) {
        image_.diffuse = definition.tile;
        image_.update_render_template();
    }
    apply_definition(definition);
}

Bitmap::~Bitmap() = default;

void Bitmap::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object::bind_members(table);
    add_member(table, "texture", &Bitmap::script_texture);
    add_member(table, "set_texture", &Bitmap::script_set_texture);
    add_member(table, "set_uv_rect", &Bitmap::script_set_uv_rect);
    add_member(table, "set_uv_coordinates", &Bitmap::script_set_uv_coordinates);
    add_member(table, "tile", &Bitmap::script_tile);
    add_member(table, "set_tile", &Bitmap::script_set_tile);
}

void Bitmap::set_texture(const tvx::script::ScriptValue& value)
{
    if (tvx::script::ClassString::is(value)) {
        const idstring name = value.to_idstring();
        if (name == texture_name_)
            return;
        // Fetched before any member changes, so an error thrown here leaves the bitmap showing
        // what it did.
        tvx::Texture* texture = name.empty() ? nullptr : database_.get_texture(name);
        texture_generation_ = database_.generation();
        texture_name_ = name;
        script_texture_ = tvx::script::ScriptValue();
        show_texture(texture);
        return;
    }
    tvx::script::ScriptInterface* part =
        value.type()->cast_to_class_id(value.payload(), tvx::TextureWrapper::script_class_id);
    // Null means the value is no texture wrapper; the current image stays.
    if (part == nullptr)
        return;
    auto* wrapper = static_cast<tvx::TextureWrapper*>(part);
    tvx::Texture* texture = wrapper->texture();
    texture_name_ = texture != nullptr ? texture->name : idstring();
    script_texture_ = value;
    show_texture(texture);
}

void Bitmap::render(tvx::RenderDevice& device)
{
    GuiDefinitionDatabase& database = database_;
    // A script texture is skipped because the database cannot remake it, and an empty name because
    // there is nothing to fetch. Storing the new generation limits the fetch to once per
    // generation.
    if (texture_generation_ != database.generation() && script_texture_.is_void() && !texture_name_.empty()) {
        texture_generation_ = database.generation();
        show_texture(database.get_texture(texture_name_));
    }
    Object::render(device);
}

void Bitmap::show_texture(tvx::Texture* texture)
{
    // An unchanged pointer needs no template rebuild.
    if (texture == image_.texture(0))
        return;
    image_.set_texture(texture);
    image_.update_render_template();
}

void Bitmap::set_tile(bool tile)
{
    if (tile == image_.diffuse)
        return;
    image_.diffuse = tile;
    image_.update_render_template();
}

void Bitmap::script_set_uv_rect(float u, float v, float width, float height)
{
    image_.set_uv_rect(u, v, width, height);
}

void Bitmap::script_set_uv_coordinates(const tvx::Vector3& c0, const tvx::Vector3& c1, const tvx::Vector3& c2,
                                       const tvx::Vector3& c3)
{
    // Only x and y of each script vector count; z is ignored.
    image_.set_uv_corners({c0.x, c0.y}, {c1.x, c1.y}, {c2.x, c2.y}, {c3.x, c3.y});
}

Object* RectDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    return new Rect(type, parent, *this, name);
}

Rect::Rect(idstring type, NamespaceElement* parent, const RectDefinition& definition, idstring name)
    : ScriptBound(type, parent, &rect_, name), rect_(tvx::Vector2{1.0f, 1.0f}, tvx::Color{0.0f, 0.0f, 0.0f, 1.0f})
{
    // Must run after rect_ is built, as the definition's colour replaces the black set there.
    apply_definition(definition);
}

Rect::~Rect() = default;

void Rect::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
}

} // namespace gui
