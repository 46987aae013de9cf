#pragma once
// gui::ObjectDefinition: what one object element of a movie (`bitmap`,
// `rect`, `text`, `button`, ...) is read into once at load time. The base
// reads the attributes and the `slot` and `connect` children every widget
// shares; each widget's definition reads its own after calling the base
// parse, and its `create` builds the live widget. Definitions are shared by
// every object made from them and never change after loading.
//
// Attribute texts: absent attributes keep the defaults; colours are 0..255
// (`alpha`, `gradient_alpha`) or colour texts without colour names (their
// own alpha is dropped); `rotation` is in degrees; two-number attributes
// take the first number for a missing second; `at` reads up to three
// numbers and keeps the components it cannot read. Unknown attributes,
// children and words are skipped without a message. Main thread only.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render/workspace_object.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"
#include "utility/xml_node.h"

class GuiDefinitionDatabase;

namespace gui {

class NamespaceElement;
class Object;

// A `connect` child: signal, target path from the object, slot.
struct DefinitionConnection
{
    tvx::script::idstring signal;
    tvx::script::idstring target;
    tvx::script::idstring slot;
};

// What parsing needs of the movie definition being read: a `slot` child
// without a `trigger` attribute is an inline trigger definition, which the
// movie definition keeps under a generated name.
class DefinitionReader
{
  public:
    virtual ~DefinitionReader() = default;
    // Reads the element as a trigger definition, keeps it and answers its
    // "__anon_%d" name.
    virtual tvx::script::idstring add_anonymous_trigger(const tvx::XMLNode& element) = 0;
};

// The reader in effect while a movie definition reads its objects; null
// outside (an inline slot trigger then binds nothing).
DefinitionReader* current_definition_reader();

// Makes a reader current for its scope; the previous one comes back on
// every way out.
class DefinitionReaderScope
{
  public:
    explicit DefinitionReaderScope(DefinitionReader* reader);
    ~DefinitionReaderScope();
    DefinitionReaderScope(const DefinitionReaderScope&) = delete;
    DefinitionReaderScope& operator=(const DefinitionReaderScope&) = delete;

  private:
    DefinitionReader* previous_;
};

class ObjectDefinition
{
  public:
    // Gradient edges.
    static constexpr std::uint32_t gradient_none = 0;
    static constexpr std::uint32_t gradient_bottom = 1;
    static constexpr std::uint32_t gradient_top = 2;
    static constexpr std::uint32_t gradient_right = 3;
    static constexpr std::uint32_t gradient_left = 4;

    // Opaque white at the origin, scale and size (1, 1), alignment (0, 0),
    // blend mode "normal", no gradient, no render template.
    ObjectDefinition();
    // Every field, name, slots and connections included (a definition
    // based on another).
    ObjectDefinition(const ObjectDefinition& other) = default;
    ObjectDefinition& operator=(const ObjectDefinition& other) = default;
    virtual ~ObjectDefinition();

    // Reads the common attributes and the `slot` and `connect` children.
    virtual void parse(const tvx::XMLNode& element);
    // Loads what objects of the definition need (textures, fonts) into
    // resources(); nothing for the base.
    virtual void preload() {}
    // A new widget built from this definition under parent (not entered in
    // its children, not hidden: the namespace does that).
    virtual Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) = 0;

    // parse, then names the definition "__anon_%d" with the next number of
    // a counter shared by the whole program; answers the name.
    tvx::script::idstring parse_anonymous(const tvx::XMLNode& element);

    tvx::Color color;          // red, green, blue, alpha 0..1
    tvx::Color gradient_color; // red, green, blue, alpha 0..1
    std::uint32_t gradient_edge = gradient_none;
    tvx::Vector2 alignment{0.0f, 0.0f};
    tvx::script::idstring blend_mode;
    tvx::Vector3 position{0.0f, 0.0f, 0.0f};
    float rotation = 0.0f; // radians
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    tvx::Vector2 size{1.0f, 1.0f};
    tvx::script::idstring name;
    bool track_mouse = false;
    std::uint32_t mouse_visibility = 0;
    tvx::script::idstring render_template;
    std::map<tvx::script::idstring, tvx::script::idstring> slots;
    std::vector<DefinitionConnection> connections;
    // The database that read the definition (set by its movie definition);
    // null for a definition read on its own.
    GuiDefinitionDatabase* database = nullptr;
    // Where the definition's widgets take their textures and fonts: the
    // database that read it, else the process's.
    GuiDefinitionDatabase& resources() const;
};

// The next "__anon_%d" name of the program-wide counter (never reset).
tvx::script::idstring next_anonymous_name();

// When the element has the attribute: its words (split at white space) as
// idstrings in order into names, true. Otherwise names stay, false.
bool read_name_list(const tvx::XMLNode& element, std::vector<tvx::script::idstring>& names,
                    tvx::XMLKey key);

// When the element has the attribute: numbers read two at a time appended
// as pairs (a last number alone gives (n, n); reading stops at the first
// text that is no number), true. Otherwise nothing appended, false.
bool read_float_pair_list(const tvx::XMLNode& element, std::vector<std::pair<float, float>>& pairs,
                          tvx::XMLKey key);

} // namespace gui
