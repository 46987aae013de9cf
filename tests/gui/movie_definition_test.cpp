// Reading `movie` elements: name, activate buttons, textures, frames and
// labels, the elements that make nothing, and the record of the definition
// being read.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/bitmap.h"
#include "gui/button.h"
#include "gui/frame_actions.h"
#include "gui/layout.h"
#include "gui/line.h"
#include "gui/model_view.h"
#include "gui/movie_definition.h"
#include "gui/object_definition.h"
#include "gui/polyline.h"
#include "gui/sprite.h"
#include "gui/table.h"
#include "gui/text.h"
#include "gui/trigger.h"
#include "gui/unit_view.h"
#include "gui/video.h"
#include "utility/xml_document.h"

using tvx::script::idstring;

namespace {

// Reads a movie element and hands the definition to the caller. The document ends with this call,
// so the tests look at what the definition itself holds.
std::unique_ptr<gui::MovieDefinition> movie_definition_test_read(const std::string& text)
{
    tvx::XMLDocument document;
    document.parse_memory(text);
    auto definition = std::make_unique<gui::MovieDefinition>();
    definition->parse(document);
    return definition;
}

std::vector<idstring> ids(std::initializer_list<const char*> texts)
{
    std::vector<idstring> out;
    for (const char* text : texts)
        out.emplace_back(text);
    return out;
}

// Each case is read on its own and compared field by field. A missing activate_button gives the
// single name 0, while an empty one gives no names; the two blanks in 'a  start' separate two
// names without an empty one between them. A texture without a path still takes its place in the
// list, so the positions of the later ones hold.
TEST(MovieDefinitionReading, AttributesAndChildrenOfTheMovieElement)
{
    struct Case
    {
        const char* xml;
        const char* name;
        std::vector<idstring> activate_buttons;
        std::vector<idstring> textures;
        // Length of the reel, counting what skip adds: in the last case the plain frame gives 1
        // and the frame with skip='1' gives 2, together 3.
        std::int32_t frames;
    };
    const std::vector<Case> cases = {
        {"<movie/>", "", ids({"0"}), {}, 0},
        {"<movie name='mdt_menu' activate_button='a  start'/>", "mdt_menu", ids({"a", "start"}), {}, 0},
        // An empty list keeps nothing of the default.
        {"<movie name='mdt_empty_buttons' activate_button=''/>", "mdt_empty_buttons", {}, {}, 0},
        {"<movie name='mdt_textures'><texture path='A/b.png'/><texture/><texture path='c.dds'/></movie>",
         "mdt_textures", ids({"0"}), {idstring("A/b.png"), idstring(), idstring("c.dds")}, 0},
        // Unknown elements, the widget elements that no class of the library
        // reads and text between the elements make nothing.
        {"<movie name='mdt_unknown'>text<bogus name='x'/><frame/>more<video name='v'/><frame skip='1'/></movie>",
         "mdt_unknown", ids({"0"}), {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto definition = movie_definition_test_read(c.xml);
        // A case without a name expects the default idstring, which a movie without the attribute
        // keeps.
        EXPECT_EQ(definition->name(), c.name[0] == 0 ? idstring() : idstring(c.name));
        EXPECT_EQ(definition->activate_button_names(), c.activate_buttons);
        EXPECT_EQ(definition->textures(), c.textures);
        EXPECT_EQ(definition->reel().frame_count(), c.frames);
        EXPECT_EQ(gui::MovieDefinition::being_read(), nullptr);
    }
}

// The first frame is read and the second refuses its skip of 100001 with a runtime_error. The
// exception leaves parse in the middle of the element, and both records must be null all the same,
// or later code would find a definition that is no longer being read.
TEST(MovieDefinitionReading, TheDefinitionIsBeingReadOnlyWhileItsElementIs)
{
    tvx::XMLDocument document;
    document.parse_memory("<movie name='mdt_failing'><frame/><frame skip='100001'/></movie>");
    gui::MovieDefinition definition;
    EXPECT_THROW(definition.parse(document), std::runtime_error);
    EXPECT_EQ(gui::MovieDefinition::being_read(), nullptr);
    EXPECT_EQ(gui::current_definition_reader(), nullptr);
}

// The number after the prefix comes from one counter for all definitions, and the name attribute
// of the element is not used. The absolute number depends on what was read before in the same
// process, so the test compares neighbours: if a ends in 4, b must end in 5.
TEST(MovieDefinitionReading, AnonymousTriggerNamesCountAcrossMovies)
{
    tvx::XMLDocument trigger;
    trigger.parse_memory("<trigger name='ignored'/>");
    gui::MovieDefinition first;
    gui::MovieDefinition second;
    const idstring a = first.add_anonymous_trigger(trigger);
    const idstring b = second.add_anonymous_trigger(trigger);
    ASSERT_EQ(a.str().rfind("__anon_", 0), 0u) << a.str();
    ASSERT_EQ(b.str().rfind("__anon_", 0), 0u) << b.str();
    // The prefix __anon_ has 7 characters, so substr(7) is the number alone.
    EXPECT_EQ(std::stoi(b.str().substr(7)), std::stoi(a.str().substr(7)) + 1);
}

// A definition that counts its preloads and makes no object.
class MovieDefinitionTestDefinition : public gui::ObjectDefinition
{
  public:
    void preload() override { ++preloads; }
    // Makes nothing, since the tests look at the stored definition and not at an object.
    gui::Object* create(idstring, gui::NamespaceElement*, idstring) override { return nullptr; }
    int preloads = 0;
};

// add_definition takes ownership, and a second definition under a used name takes the place of the
// first.
TEST(MovieDefinitionReading, LaterDefinitionOfOneNameReplacesTheEarlier)
{
    gui::MovieDefinition definition;
    auto first = std::make_unique<MovieDefinitionTestDefinition>();
    auto second = std::make_unique<MovieDefinitionTestDefinition>();
    // Taken before the move below, which empties second; the pointer stays good while the movie
    // definition holds the object.
    MovieDefinitionTestDefinition* const kept = second.get();
    definition.add_definition(idstring("mdt_box"), std::move(first));
    definition.add_definition(idstring("mdt_box"), std::move(second));
    EXPECT_EQ(definition.definitions().size(), 1u);
    EXPECT_EQ(definition.find_definition(idstring("mdt_box")), kept);
    EXPECT_EQ(definition.find_definition(idstring("mdt_other")), nullptr);
    // An unknown name yields null here too, not an exception.
    EXPECT_EQ(definition.create_object(idstring("mdt_other"), nullptr, idstring("x")), nullptr);

    definition.preload();
    EXPECT_EQ(kept->preloads, 1);
}

// Thirteen elements give twelve definitions, because the two bitmaps named back share one entry. A
// dynamic_cast gives null both for a missing name and for a definition of another class, so one
// check covers both.
TEST(MovieDefinitionReading, WidgetElementsBecomeDefinitionsUnderTheirNames)
{
    const auto definition = movie_definition_test_read(
        "<movie name='mdt_widgets'>"
        "<bitmap name='back' texture='menus/back.png'/>"
        "<rect name='bar'/>"
        "<text name='title'/>"
        "<bitmap name='back' texture='menus/front.png'/>"
        "<rect/>"
        "<line name='l'/><sprite name='s'/><layout name='lay'/><table name='t'/><polyline name='p'/>"
        "<video name='v'/><unit name='u'/><model name='m'/>"
        "</movie>");
    ASSERT_EQ(definition->definitions().size(), 12u);
    EXPECT_NE(dynamic_cast<gui::LineDefinition*>(definition->find_definition(idstring("l"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::SpriteDefinition*>(definition->find_definition(idstring("s"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::LayoutDefinition*>(definition->find_definition(idstring("lay"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::TableDefinition*>(definition->find_definition(idstring("t"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::PolylineDefinition*>(definition->find_definition(idstring("p"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::VideoDefinition*>(definition->find_definition(idstring("v"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::UnitDefinition*>(definition->find_definition(idstring("u"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::ModelDefinition*>(definition->find_definition(idstring("m"))), nullptr);
    const auto* back = dynamic_cast<gui::BitmapDefinition*>(definition->find_definition(idstring("back")));
    ASSERT_NE(back, nullptr);
    // The later of two equal names wins.
    EXPECT_EQ(back->texture, idstring("menus/front.png"));
    EXPECT_NE(dynamic_cast<gui::RectDefinition*>(definition->find_definition(idstring("bar"))), nullptr);
    EXPECT_NE(dynamic_cast<gui::TextDefinition*>(definition->find_definition(idstring("title"))), nullptr);
    // A definition without a name is kept under the empty name.
    EXPECT_NE(definition->find_definition(idstring()), nullptr);
}

// The attribute uses is resolved at the moment the button is read, so the order of the elements
// decides what is found. early comes before base and starts empty; derived copies the pause of
// base and adds its rewind. The last button has no name and ends up under base: it carries the
// copied pause and adds a down action.
TEST(MovieDefinitionReading, ButtonsStartFromTheButtonTheyUse)
{
    const auto definition = movie_definition_test_read(
        "<movie name='mdt_uses'>"
        "<button name='early' uses='base'/>"
        "<button name='base'><up><pause/></up></button>"
        "<button name='derived' uses='base'><up><rewind/></up></button>"
        "<bitmap name='picture'/>"
        "<button name='odd' uses='picture'><up><rewind/></up></button>"
        "<button uses='base'><down><pause/></down></button>"
        "</movie>");
    // Null for a name that is missing or belongs to another kind of definition.
    const auto button = [&](const char* name) {
        return dynamic_cast<gui::ButtonDefinition*>(definition->find_definition(idstring(name)));
    };
    // A definition read later is not seen.
    ASSERT_NE(button("early"), nullptr);
    EXPECT_TRUE(button("early")->up_actions.actions.empty());
    // The copy keeps the used actions first, then its own.
    ASSERT_NE(button("derived"), nullptr);
    ASSERT_EQ(button("derived")->up_actions.actions.size(), 2u);
    EXPECT_NE(dynamic_cast<gui::PauseAction*>(button("derived")->up_actions.actions[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<gui::RewindAction*>(button("derived")->up_actions.actions[1].get()), nullptr);
    // `uses` naming another kind of definition starts from a new button.
    ASSERT_NE(button("odd"), nullptr);
    EXPECT_EQ(button("odd")->up_actions.actions.size(), 1u);
    EXPECT_NE(dynamic_cast<gui::BitmapDefinition*>(definition->find_definition(idstring("picture"))), nullptr);
    // Without a name of its own the copy replaces the used definition.
    ASSERT_NE(button("base"), nullptr);
    EXPECT_EQ(button("base")->up_actions.actions.size(), 1u);
    EXPECT_EQ(button("base")->down_actions.actions.size(), 1u);
    // Six elements, five names: early, base, derived, picture and odd.
    EXPECT_EQ(definition->definitions().size(), 5u);
}

// The first set_slot has child actions and no trigger, so reading it stores them as a
// TriggerDefinition under a generated name and puts that name in the action. The second names its
// trigger, and the name is taken over without making a definition.
TEST(MovieDefinitionReading, SetSlotWithoutTriggerMakesAnAnonymousTrigger)
{
    const auto definition = movie_definition_test_read("<movie name='mdt_anon'><frame>"
                                                       "<set_slot object='x' slot='go'><pause/><rewind/></set_slot>"
                                                       "<set_slot object='x' slot='stop' trigger='named'/>"
                                                       "</frame></movie>");
    ASSERT_EQ(definition->reel().frame_count(), 1);
    const auto& actions = definition->reel().frames[0]->actions;
    ASSERT_EQ(actions.size(), 2u);
    const auto* anonymous = dynamic_cast<const gui::SetSlotAction*>(actions[0].get());
    ASSERT_NE(anonymous, nullptr);
    EXPECT_EQ(anonymous->trigger.str().rfind("__anon_", 0), 0u) << anonymous->trigger.str();
    const auto* trigger = dynamic_cast<gui::TriggerDefinition*>(definition->find_definition(anonymous->trigger));
    ASSERT_NE(trigger, nullptr);
    // The key in the movie and the definition's own name must agree.
    EXPECT_EQ(trigger->name, anonymous->trigger);
    EXPECT_EQ(trigger->actions.actions.size(), 2u);
    EXPECT_EQ(dynamic_cast<const gui::SetSlotAction*>(actions[1].get())->trigger, idstring("named"));
    // Just the generated trigger; named is a reference and adds no entry.
    EXPECT_EQ(definition->definitions().size(), 1u);
}

} // namespace
