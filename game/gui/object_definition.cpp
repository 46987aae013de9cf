/*
 * Reads a widget's settings from an XML element into an ObjectDefinition. Colours, pairs and
 * keywords that are missing leave their fields as they were, so values set before parse serve as
 * defaults. Child elements add slot bindings and connections; a slot that names no trigger passes
 * its element to the current DefinitionReader, which a DefinitionReaderScope must have set around
 * the parse. The reader pointer and the counter for anonymous names are plain globals without a
 * lock, so parsing has to stay on one thread.
 */
#include "gui/object_definition.h"

#include "gui/gui_definitions.h"

#include <cctype>
#include <cstdio>
#include <locale>
#include <sstream>

#include "render/material_variables.h"

namespace gui {

GuiDefinitionDatabase& ObjectDefinition::resources() const
{
    return GuiDefinitionDatabase::given_or_process(database);
}

namespace {

using tvx::script::idstring;

// The same value as Object::color_scale_in, so 255 in a file and 255 from a script are stored as
// the same float.
constexpr float definition_color_scale = 0.003921569f;
constexpr float definition_degrees_to_radians = 0.017453292f;

// Borrowed, and null outside any DefinitionReaderScope.
DefinitionReader* gui_current_definition_reader = nullptr;
// The program-wide number of the next anonymous definition.
std::uint32_t gui_anonymous_definition_counter = 0;

// The red, green and blue of a colour text; the text's alpha is dropped.
void read_definition_rgb(const tvx::XMLNode& element, tvx::XMLKey key, tvx::Color& color)
{
    std::string text;
    if (!element.read_string_parameter(text, key)) {
        return;
    }
    // Text that cannot be parsed leaves all three components unchanged.
    if (const auto parsed = tvx::parse_color_value(text, false)) {
        color.r = parsed->r;
        color.g = parsed->g;
        color.b = parsed->b;
    }
}

void read_definition_alpha(const tvx::XMLNode& element, tvx::XMLKey key, tvx::Color& color)
{
    float alpha = 0.0f;
    if (element.read_float_parameter(alpha, key)) {
        // Alpha is written as 0..255 in files: 128 becomes about 0.502. Nothing clamps it.
        color.a = alpha * definition_color_scale;
    }
}

// One or two numbers: a second that cannot be read takes the first's value,
// and a first that cannot be read keeps its value (a stream would zero it).
bool read_definition_pair(const tvx::XMLNode& element, tvx::XMLKey key, tvx::Vector2& out)
{
    std::string text;
    if (!element.read_string_parameter(text, key)) {
        return false;
    }
    std::istringstream stream(text);
    // The classic locale keeps the decimal point a point, whatever locale the program has set.
    stream.imbue(std::locale::classic());
    float value = 0.0f;
    // "2 5" gives (2, 5) and "2" gives (2, 2). After a failed first read the stream stays failed,
    // so "abc" on (3, 4) keeps x and copies it to y, giving (3, 3).
    if (stream >> value) {
        out.x = value;
    }
    if (stream >> value) {
        out.y = value;
    } else {
        out.y = out.x;
    }
    // True says that the attribute was there, not that a number was read from it.
    return true;
}

} // namespace

DefinitionReader* current_definition_reader()
{
    return gui_current_definition_reader;
}

// Scopes nest like a stack: each one remembers the reader it replaces and puts it back at its end,
// so they must end in reverse order. The reader has to outlive its scope.
DefinitionReaderScope::DefinitionReaderScope(DefinitionReader* reader) : previous_(gui_current_definition_reader)
{
    gui_current_definition_reader = reader;
}

DefinitionReaderScope::~DefinitionReaderScope()
{
    gui_current_definition_reader = previous_;
}

// Without a blend_mode attribute the definition still names a mode, so apply_definition sets
// normal blending explicitly.
ObjectDefinition::ObjectDefinition() : blend_mode("normal") {}

ObjectDefinition::~ObjectDefinition() = default;

void ObjectDefinition::parse(const tvx::XMLNode& element)
{
    static const idstring name_key("name");
    static const idstring render_template_key("render_template");
    static const idstring alpha_key("alpha");
    static const idstring color_key("color");
    static const idstring gradient_alpha_key("gradient_alpha");
    static const idstring gradient_color_key("gradient_color");
    static const idstring gradient_key("gradient");
    static const idstring align_key("align");
    static const idstring at_key("at");
    static const idstring rotation_key("rotation");
    static const idstring scale_key("scale");
    static const idstring size_key("size");
    static const idstring track_mouse_key("track_mouse");
    static const idstring mouse_visibility_key("mouse_visibility");
    static const idstring blend_mode_key("blend_mode");
    static const idstring slot_element("slot");
    static const idstring connect_element("connect");
    static const idstring trigger_key("trigger");
    static const idstring signal_key("signal");
    static const idstring to_key("to");
    static const idstring slot_key("slot");

    element.read_idstring_parameter(name, name_key);
    element.read_idstring_parameter(render_template, render_template_key);
    // Alpha and colour are separate attributes that write different components, so the order of
    // these two reads does not matter.
    read_definition_alpha(element, alpha_key, color);
    read_definition_rgb(element, color_key, color);
    read_definition_alpha(element, gradient_alpha_key, gradient_color);
    read_definition_rgb(element, gradient_color_key, gradient_color);

    std::string word;
    if (element.read_string_parameter(word, gradient_key)) {
        if (word == "top") {
            gradient_edge = gradient_top;
        } else if (word == "bottom") {
            gradient_edge = gradient_bottom;
        } else if (word == "left") {
            gradient_edge = gradient_left;
        } else if (word == "right") {
            gradient_edge = gradient_right;
        }
    }
    read_definition_pair(element, align_key, alignment);
    element.read_vector3_parameter(position, at_key);
    float degrees = 0.0f;
    if (element.read_float_parameter(degrees, rotation_key)) {
        // Files give degrees and the field keeps radians, as set_rotation_radians expects: 90
        // becomes about 1.571.
        rotation = degrees * definition_degrees_to_radians;
    }
    // Starts from the present scales, because the pair reader may leave x as it found it.
    tvx::Vector2 scale{scale_x, scale_y};
    if (read_definition_pair(element, scale_key, scale)) {
        scale_x = scale.x;
        scale_y = scale.y;
    }
    read_definition_pair(element, size_key, size);
    element.read_bool_parameter(track_mouse, track_mouse_key);
    if (element.read_string_parameter(word, mouse_visibility_key)) {
        if (word == "over") {
            // The numbers here and below have to match Object::mouse_visibility_over and
            // mouse_visibility_up, since set_mouse_visibility turns other values into none.
            mouse_visibility = 1;
        } else if (word == "up") {
            mouse_visibility = 2;
        }
    }
    element.read_idstring_parameter(blend_mode, blend_mode_key);

    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name() == slot_element) {
            const idstring slot = child->idstring_parameter(name_key, idstring());
            idstring trigger = child->idstring_parameter(trigger_key, idstring());
            if (trigger.empty()) {
                // An inline trigger: the movie definition being read keeps it.
                DefinitionReader* reader = current_definition_reader();
                if (reader == nullptr) {
                    // With no reader to keep an inline trigger, the slot is left out altogether
                    // and not bound to an empty name.
                    continue;
                }
                trigger = reader->add_anonymous_trigger(*child);
            }
            // When a slot is bound twice, the later element wins.
            slots[slot] = trigger;
        } else if (child->name() == connect_element) {
            // Attributes that are absent go in as empty ids. Document order and duplicates are
            // kept.
            connections.push_back({child->idstring_parameter(signal_key, idstring()),
                                   child->idstring_parameter(to_key, idstring()),
                                   child->idstring_parameter(slot_key, idstring())});
        }
    }
}

idstring ObjectDefinition::parse_anonymous(const tvx::XMLNode& element)
{
    parse(element);
    // Must follow parse, which would otherwise replace the generated name with the element's name
    // attribute.
    name = next_anonymous_name();
    return name;
}

idstring next_anonymous_name()
{
    char text[32];
    // The longest result is 7 characters, 10 digits and the closing zero, 18 in all, so the buffer
    // suffices. The first name is __anon_0; names would repeat only after the 32-bit counter
    // wraps.
    std::snprintf(text, sizeof text, "__anon_%u", gui_anonymous_definition_counter);
    ++gui_anonymous_definition_counter;
    return idstring(text);
}

bool read_name_list(const tvx::XMLNode& element, std::vector<idstring>& names, tvx::XMLKey key)
{
    std::string text;
    if (!element.read_string_parameter(text, key)) {
        return false;
    }
    // Words are gathered apart and replace the caller's list at the end, so a missing attribute
    // leaves that list untouched while a blank one empties it.
    std::vector<idstring> words;
    std::size_t at = 0;
    // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (at < text.size()) {
        while (at < text.size() && blank(text[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && !blank(text[at])) {
            ++at;
        }
        // Blanks at the end of the text leave a word of length zero, which is skipped: " ok
        // cancel " gives just two names.
        if (at > start) {
            words.emplace_back(std::string_view(text).substr(start, at - start));
        }
    }
    names = std::move(words);
    return true;
}

bool read_float_pair_list(const tvx::XMLNode& element, std::vector<std::pair<float, float>>& pairs,
                          tvx::XMLKey key)
{
    std::string text;
    if (!element.read_string_parameter(text, key)) {
        return false;
    }
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    float first = 0.0f;
    while (stream >> first) {
        float second = 0.0f;
        if (stream >> second) {
            // Pairs are added to what the caller's list already holds; unlike read_name_list,
            // nothing is cleared.
            pairs.emplace_back(first, second);
        } else {
            // A number without a readable partner is paired with itself and ends the list: "1 2 3"
            // gives (1, 2) and (3, 3), and "1 x 5" gives only (1, 1).
            pairs.emplace_back(first, first);
            break;
        }
    }
    return true;
}

} // namespace gui
