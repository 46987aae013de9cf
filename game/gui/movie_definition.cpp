/*
 * Reads a movie element into named object definitions, a reel of frames and a list of texture
 * paths, and later makes objects from them. parse() hands the child elements to read_element() in
 * turn, which picks a maker by element name, lets the new definition parse itself and files it
 * under its name. Order matters, because a button can only copy a definition that was read before
 * it. preload() fetches the resources afterwards, and create_object() looks a definition up by
 * name and lets it build the object.
 */
#include "gui/movie_definition.h"


#include "gui/bitmap.h"
#include "gui/button.h"
#include "gui/frame_actions.h"
#include "gui/gui_definitions.h"
#include "gui/layout.h"
#include "gui/line.h"
#include "gui/model_view.h"
#include "gui/object_definition.h"
#include "gui/polyline.h"
#include "gui/sprite.h"
#include "gui/table.h"
#include "gui/text.h"
#include "gui/trigger.h"
#include "gui/unit_view.h"
#include "gui/video.h"
#include "utility/xml_node.h"

using tvx::script::idstring;

namespace gui {
namespace {

using MovieDefinitionMaker = std::unique_ptr<ObjectDefinition> (*)(MovieDefinition& movie, const tvx::XMLNode& node);

// Pairs an element name with the function that makes an empty or copied definition for it; parsing
// happens later, in read_element().
struct MovieDefinitionElement
{
    const char* element;
    MovieDefinitionMaker make;
};

template <class D> std::unique_ptr<ObjectDefinition> make_movie_object_definition(MovieDefinition&, const tvx::XMLNode&)
{
    return std::make_unique<D>();
}

// A `button` element that uses an earlier button definition of the movie
// starts as a copy of it; a `uses` naming nothing, or a definition of
// another kind, gives a new button definition.
std::unique_ptr<ObjectDefinition> make_movie_button_definition(MovieDefinition& movie, const tvx::XMLNode& node)
{
    const idstring uses = node.idstring_parameter("uses", idstring());
    if (!uses.empty()) {
        // dynamic_cast gives null both for a name that was not found and for a definition of
        // another kind, so one test covers the two cases.
        if (const auto* used = dynamic_cast<const ButtonDefinition*>(movie.find_definition(uses)))
            return std::make_unique<ButtonDefinition>(*used);
    }
    return std::make_unique<ButtonDefinition>();
}

// The widget definitions that a `movie` element's children make, by element
// name.
const MovieDefinitionElement movie_definition_elements[] = {
    {"bitmap", make_movie_object_definition<BitmapDefinition>},
    {"rect", make_movie_object_definition<RectDefinition>},
    {"text", make_movie_object_definition<TextDefinition>},
    {"button", make_movie_button_definition},
    {"trigger", make_movie_object_definition<TriggerDefinition>},
    {"line", make_movie_object_definition<LineDefinition>},
    {"sprite", make_movie_object_definition<SpriteDefinition>},
    {"layout", make_movie_object_definition<LayoutDefinition>},
    {"table", make_movie_object_definition<TableDefinition>},
    {"polyline", make_movie_object_definition<PolylineDefinition>},
    {"video", make_movie_object_definition<VideoDefinition>},
    {"model", make_movie_object_definition<ModelDefinition>},
    {"unit", make_movie_object_definition<UnitDefinition>},
};

// Null for an element name outside the table, which read_element() takes as a sign to skip the
// element.
MovieDefinitionMaker movie_definition_maker(idstring name)
{
    for (const MovieDefinitionElement& entry : movie_definition_elements) {
        if (name == idstring(entry.element))
            return entry.make;
    }
    return nullptr;
}

} // namespace

// The button name "0" applies until parse() reads an activate_button list.
MovieDefinition::MovieDefinition(GuiDefinitionDatabase* database)
    : database_(database), activate_button_names_{idstring("0")}
{}

GuiDefinitionDatabase& MovieDefinition::resources() const
{
    return GuiDefinitionDatabase::given_or_process(database_);
}

MovieDefinition::~MovieDefinition() = default;

MovieDefinition* MovieDefinition::being_read()
{
    // Null when the current reader is not a movie definition.
    return dynamic_cast<MovieDefinition*>(current_definition_reader());
}

void MovieDefinition::parse(const tvx::XMLNode& element)
{
    // Must stay alive while the children are parsed, so that being_read() can find this movie from
    // within their parsing.
    const DefinitionReaderScope scope(this);
    source_path_ = element.source_path();
    element.read_idstring_parameter(name_, "name");
    for (tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements))
        read_element(*child);
    std::vector<idstring> buttons;
    // Read into a local list first, so an element without activate_button keeps the names already
    // set.
    if (read_name_list(element, buttons, "activate_button"))
        activate_button_names_ = std::move(buttons);
}

void MovieDefinition::read_element(const tvx::XMLNode& node)
{
    if (node.node_type() != tvx::XMLNode::element)
        return;
    const idstring name = node.name();
    if (name == idstring("frame")) {
        reel_.read_frame(node);
        return;
    }
    if (name == idstring("texture")) {
        textures_.push_back(node.idstring_parameter("path", idstring()));
        return;
    }
    const MovieDefinitionMaker make = movie_definition_maker(name);
    if (make == nullptr)
        return;
    std::unique_ptr<ObjectDefinition> definition = make(*this, node);
    if (definition == nullptr)
        return;
    // Set before parse(), so the definition already has its database while it reads its element.
    definition->database = database_;
    definition->parse(node);
    // Copied before the pointer is handed over: with both in one call, the move could happen
    // before the name is read, leaving a null pointer to read it from.
    const idstring key = definition->name;
    add_definition(key, std::move(definition));
}

void MovieDefinition::add_definition(idstring name, std::unique_ptr<ObjectDefinition> definition)
{
    // A later definition of the same name replaces and destroys the earlier one, so pointers
    // obtained from find_definition() do not survive that.
    definitions_[name] = std::move(definition);
}

ObjectDefinition* MovieDefinition::find_definition(idstring name) const
{
    const auto found = definitions_.find(name);
    return found == definitions_.end() ? nullptr : found->second.get();
}

void MovieDefinition::preload()
{
    for (auto& entry : definitions_) {
        if (entry.second != nullptr)
            entry.second->preload();
    }
    GuiDefinitionDatabase& database = resources();
    preload_reel_actions(reel_, database);
    // The returned textures are dropped here; the calls are made for their effect on the database.
    for (idstring path : textures_)
        database.get_texture(path);
}

Object* MovieDefinition::create_object(idstring definition_name, NamespaceElement* parent, idstring object_name)
{
    ObjectDefinition* const definition = find_definition(definition_name);
    if (definition == nullptr)
        return nullptr;
    // The definition's name is passed on as the type of the new object.
    return definition->create(definition_name, parent, object_name);
}

idstring MovieDefinition::add_anonymous_trigger(const tvx::XMLNode& element)
{
    auto trigger = std::make_unique<TriggerDefinition>();
    trigger->parse(element);
    const idstring name = next_anonymous_name();
    // Assigned after parse(), so the generated name wins over one the element may have given, and
    // it matches the key used below.
    trigger->name = name;
    add_definition(name, std::move(trigger));
    return name;
}

} // namespace gui
