/*
 * Supports button and trigger tests by giving them a controller they can drive, a log of the slots
 * that signals reach, and a running movie built from XML text. A test loads the movie first, then
 * fetches objects by path and may connect their signals to the log. The lookups go through the
 * loaded movie, so they need a successful load before them.
 */
#include "gui/support/gui_button_fixture.h"

#include <algorithm>

#include "gui/handle.h"
#include "gui/namespace.h"
#include "script/strings/id_string.h"
#include "utility/xml_document.h"

namespace gui_button_test {

using tvx::script::idstring;

NamedPad::NamedPad(const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Records are added in list order, so names[i] labels the i-th button added and index()
        // can find it by that name later.
        const int record = add_button_record();
        set_button_name(record, idstring(names[i]));
    }
}

std::int32_t NamedPad::index(const std::string& name) const
{
    return button_index(idstring(name));
}

void NamedPad::set(const std::string& name, float value)
{
    const std::int32_t i = index(name);
    // A failed assertion returns from set() here, so button() is not called with -1 for an unknown
    // name.
    ASSERT_GE(i, 0) << name;
    button(i).value = value;
}

SlotLog::SlotLog() : ScriptBound(idstring("slot_log"), nullptr, &own_, idstring("slot_log")) {}

SlotLog::~SlotLog() = default;

bool SlotLog::trigger_slot(idstring slot, gui::Object* /*sender*/)
{
    log.push_back(slot.str());
    return true;
}

void SlotLog::listen(gui::Object& object, const std::vector<std::string>& signals)
{
    for (const std::string& signal : signals)
        object.connect(idstring(signal), this, idstring(signal));
}

std::string SlotLog::take()
{
    std::string joined;
    // The blank goes in front of an entry only once joined has text: entries press and release
    // give "press release", and a second take() gives an empty string.
    for (const std::string& entry : log)
        joined += (joined.empty() ? "" : " ") + entry;
    log.clear();
    return joined;
}

MovieHolder::~MovieHolder()
{
    // The movie was built on *definition, so it goes first. The graveyard is emptied next, while
    // the definition still exists, and the definition is freed last.
    movie.reset();
    empty_graveyard();
    definition.reset();
}

void MovieHolder::load(const std::string& movie_xml)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(movie_xml));
    definition = std::make_unique<gui::MovieDefinition>();
    definition->parse(document.root());
    movie = std::make_unique<gui::Movie>(*definition, nullptr, gui::Graveyard::instance());
    movie->start();
}

gui::Object* MovieHolder::shown(const std::string& path)
{
    gui::Object* object = movie->object_namespace().get_object(path, nullptr);
    if (object != nullptr)
        object->show();
    return object;
}

gui::Button* MovieHolder::button(const std::string& path)
{
    gui::Object* object = shown(path);
    // The lookup goes through shown(), so the object is shown even when it turns out not to be a
    // button. The class check guards the static_cast.
    return object != nullptr && object->is_a(gui::Button::script_class_id) ? static_cast<gui::Button*>(object)
                                                                           : nullptr;
}

gui::Trigger* MovieHolder::trigger(const std::string& path)
{
    gui::Object* object = movie->object_namespace().get_object(path, nullptr);
    return object != nullptr && object->is_a(gui::Trigger::script_class_id)
               ? static_cast<gui::Trigger*>(object)
               : nullptr;
}

gui::ButtonGroup& MovieHolder::group()
{
    return *movie->button_group();
}

void MovieHolder::update_objects()
{
    // Walks a copy of the child list, so an update that adds or removes children cannot invalidate
    // the loop.
    for (gui::Object* child : std::vector<gui::Object*>(movie->children()))
        child->update();
}

void MovieHolder::empty_graveyard()
{
    gui::Graveyard::instance().empty();
}

} // namespace gui_button_test
