#pragma once
// The two simplest drawing widgets: gui::Bitmap shows an image (a GUI
// texture of the definition database or a script texture) through four
// texture-coordinate corners, or a plain quad in its colour when it has no
// image; gui::Rect shows a plain coloured rectangle. Everything else comes
// from gui::Object. The `bitmap` and `rect` elements of a movie file are
// read into gui::BitmapDefinition and gui::RectDefinition.
//
// Corner order (tvx::WorkspaceBitmap::set_uv_corners): 0 the smallest u and
// v, 1 the largest u, 2 the largest v, 3 both largest. A bitmap's render
// template follows its image and tile flag: "Diffuse" tiled, "Sprite" not,
// "Gouraud" without an image. Main thread only.

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_bitmap.h"
#include "script/script_value.h"

#include <string>

namespace gui {

class BitmapDefinition : public ObjectDefinition
{
  public:
    // Common keys, then `texture`, `tile`, `uv_rect` (u v w h) and
    // `uv_coordinates` (eight numbers; read last, so it wins). A text with
    // too few numbers leaves the corners it does not reach unchanged.
    void parse(const tvx::XMLNode& element) override;
    // The database makes the texture ahead of use (nothing for no image).
    void preload() override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    tvx::script::idstring texture;
    tvx::Vector2 uv[4] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    bool tile = false;
};

class Bitmap : public tvx::script::ScriptBound<Bitmap, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xC12E5414;
    static constexpr const char* script_class_name = "gui::Bitmap";
    static constexpr const char* script_type_name = "Bitmap";
    static constexpr const char* script_signature_name = "gui::Bitmap";

    Bitmap(tvx::script::idstring type, NamespaceElement* parent, const BitmapDefinition& definition,
           tvx::script::idstring name);
    ~Bitmap() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Draws with the texture the database holds now: an image dropped by
    // the database's clear is made again by name.
    void render(tvx::RenderDevice& device) override;

    // A string value names a GUI texture (the same name again does
    // nothing); a script texture is used itself and kept referenced while
    // the bitmap shows it; any other value is ignored. Database errors pass
    // through.
    void set_texture(const tvx::script::ScriptValue& value);
    void set_tile(bool tile);
    bool tile() const { return image_.diffuse; }
    tvx::script::idstring texture_name() const { return texture_name_; }
    tvx::WorkspaceBitmap& workspace_bitmap() { return image_; }

    // Script members.
    tvx::script::idstring script_texture() { return texture_name_; }
    void script_set_texture(tvx::script::ScriptValue value) { set_texture(value); }
    void script_set_uv_rect(float u, float v, float width, float height);
    void script_set_uv_coordinates(const tvx::Vector3& c0, const tvx::Vector3& c1, const tvx::Vector3& c2,
                                   const tvx::Vector3& c3);
    bool script_tile() { return tile(); }
    void script_set_tile(bool tile) { set_tile(tile); }

  private:
    void show_texture(tvx::Texture* texture);

    // Where named textures come from: the database of the definition.
    GuiDefinitionDatabase& database_;
    tvx::WorkspaceBitmap image_;
    tvx::script::idstring texture_name_;
    // The script texture shown, referenced so that it outlives its use here.
    tvx::script::ScriptValue script_texture_;
    // The database generation a database texture was taken in.
    std::uint32_t texture_generation_ = 0;
};

class RectDefinition : public ObjectDefinition
{
  public:
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;
};

class Rect : public tvx::script::ScriptBound<Rect, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x9EE0C5F4;
    static constexpr const char* script_class_name = "gui::Rect";
    static constexpr const char* script_type_name = "Rect";
    static constexpr const char* script_signature_name = "gui::Rect";

    // Built black (0, 0, 0, 1); the definition's colour then applies.
    Rect(tvx::script::idstring type, NamespaceElement* parent, const RectDefinition& definition,
         tvx::script::idstring name);
    ~Rect() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);
    tvx::WorkspaceRect& workspace_rect() { return rect_; }

  private:
    tvx::WorkspaceRect rect_;
};

// Reads up to `count` blank-separated numbers of an attribute into values;
// answers whether the attribute exists. Numbers it cannot read leave their
// values unchanged.
bool read_gui_numbers(const tvx::XMLNode& element, const char* key, float* values, int count);

// Reads the texture corners of the "uv_rect" attribute (x y width height,
// numbers it cannot read keep those of `rect`) and then of
// "uv_coordinates" (four x y corners) into uv; answers whether either was
// there.
bool read_gui_uv_corners(const tvx::XMLNode& element, float (&rect)[4], tvx::Vector2 (&uv)[4]);

} // namespace gui
