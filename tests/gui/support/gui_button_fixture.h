#pragma once
// Helpers of the button, button-group and trigger tests: a controller with
// buttons named by the test, an object that logs the slots its connections
// trigger, and a movie read from a movie element held in a string.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/object.h"
#include "gui/trigger.h"
#include "input/input_controller.h"
#include "render/workspace_object.h"
#include "script/script_bound.h"

namespace gui_button_test {

// A controller whose buttons carry the names given, in that order; the test
// writes their values.
class NamedPad : public tvx::InputController
{
  public:
    explicit NamedPad(const std::vector<std::string>& names);
    std::string type() override { return "test"; }
    std::string name() override { return "gui test pad"; }
    // The index of a named button (-1 when the pad has none).
    std::int32_t index(const std::string& name) const;
    void set(const std::string& name, float value);
};

// An object outside any movie that logs every slot triggered on it.
class SlotLog : public tvx::script::ScriptBound<SlotLog, gui::Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0B01;
    static constexpr const char* script_class_name = "gui_button_test::SlotLog";
    static void register_members(tvx::script::MemberTable& table) { gui::Object::bind_members(table); }

    SlotLog();
    ~SlotLog() override;
    bool trigger_slot(tvx::script::idstring slot, gui::Object* sender) override;
    // Connects each signal of the object to the slot of the same name here.
    void listen(gui::Object& object, const std::vector<std::string>& signals);
    // The slots logged so far, joined by blanks, and the log emptied.
    std::string take();

    std::vector<std::string> log;

  private:
    tvx::EmptyWorkspaceObject own_;
};

// A movie without a workspace, read from the text of a movie element.
class MovieHolder
{
  public:
    MovieHolder() = default;
    ~MovieHolder();
    MovieHolder(const MovieHolder&) = delete;
    MovieHolder& operator=(const MovieHolder&) = delete;

    // Reads and starts the movie; fails the test on a parse failure.
    void load(const std::string& movie_xml);
    // The object of a path from the root, shown; null when none.
    gui::Object* shown(const std::string& path);
    gui::Button* button(const std::string& path);
    gui::Trigger* trigger(const std::string& path);
    gui::ButtonGroup& group();
    // The scene-graph update of every object (world matrices for hit tests).
    void update_objects();
    // Frees what destroyed objects left behind.
    static void empty_graveyard();

    std::unique_ptr<gui::MovieDefinition> definition;
    std::unique_ptr<gui::Movie> movie;
};

} // namespace gui_button_test
