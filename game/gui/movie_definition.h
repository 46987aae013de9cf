#pragma once
// gui::MovieDefinition: what one `movie` element of a GUI definition file
// becomes.
//
// A definition holds the movie's name, the object definitions of every
// object the movie can show (keyed by name, the later of two equal names
// winning), the movie's reel of frames and labels, the images to load ahead
// of use and the controller buttons that press the focused button. It is
// read once at start-up and never changes afterwards; every movie made from
// it shares it. It creates no object by itself: a path lookup or a frame
// action that names an object asks create_object().
//
// While a `movie` element is read, its definition is the one "being read":
// anonymous triggers met inside other elements are stored there. The record
// is reset on every way out of parse(), errors included.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/frame_action.h"
#include "gui/object_definition.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
} // namespace tvx

namespace gui {

class NamespaceElement;
class Object;

class MovieDefinition : public DefinitionReader
{
  public:
    struct KeyOrder
    {
        bool operator()(tvx::script::idstring a, tvx::script::idstring b) const
        {
            return static_cast<std::int32_t>(a.index()) < static_cast<std::int32_t>(b.index());
        }
    };
    using DefinitionMap = std::map<tvx::script::idstring, std::unique_ptr<ObjectDefinition>, KeyOrder>;

    // database: the one that reads the movie; its object definitions take
    // their textures and fonts from it (null: the process's).
    explicit MovieDefinition(GuiDefinitionDatabase* database = nullptr);
    ~MovieDefinition() override;
    MovieDefinition(const MovieDefinition&) = delete;
    MovieDefinition& operator=(const MovieDefinition&) = delete;

    // Reads the `movie` element: its name, every child element in document
    // order, then its activate buttons. An error of a child's reader passes
    // out; the definition is then no longer the one being read.
    void parse(const tvx::XMLNode& element);
    // One child of the `movie` element; unknown names and text do nothing.
    void read_element(const tvx::XMLNode& node);
    // Preloads every object definition, every action of the reel, then the
    // listed textures (through resources()).
    void preload();
    // The database that read the movie, else the process's.
    GuiDefinitionDatabase& resources() const;
    // The object that the definition of that name makes under parent, or
    // null when the movie has no definition of that name.
    Object* create_object(tvx::script::idstring definition_name, NamespaceElement* parent,
                          tvx::script::idstring object_name);
    // Reads a `trigger` element into a new trigger definition named
    // "__anon_<n>" (one process-wide counter, never reset), stored in this
    // definition; answers the name.
    tvx::script::idstring add_anonymous_trigger(const tvx::XMLNode& element) override;
    // The definition whose `movie` element is being read, or null.
    static MovieDefinition* being_read();

    tvx::script::idstring name() const { return name_; }
    // The file the `movie` element was read from (empty when it came from
    // memory), for errors.
    const std::string& source_path() const { return source_path_; }
    // The definition stored under a name, or null.
    ObjectDefinition* find_definition(tvx::script::idstring name) const;
    const DefinitionMap& definitions() const { return definitions_; }
    // Stores a definition under its name, replacing an earlier one.
    void add_definition(tvx::script::idstring name, std::unique_ptr<ObjectDefinition> definition);
    const std::vector<tvx::script::idstring>& textures() const { return textures_; }
    Reel& reel() { return reel_; }
    const Reel& reel() const { return reel_; }
    // The names of the controller buttons that press the focused button
    // when the button names none ("0" unless the element says otherwise).
    const std::vector<tvx::script::idstring>& activate_button_names() const { return activate_button_names_; }

  private:
    GuiDefinitionDatabase* database_;
    tvx::script::idstring name_;
    std::string source_path_;
    DefinitionMap definitions_;
    std::vector<tvx::script::idstring> textures_;
    Reel reel_;
    std::vector<tvx::script::idstring> activate_button_names_;
};

} // namespace gui
