#pragma once
// The named tree of a movie's objects and the lookups along it.
//
// Every element has a name within its parent (0 for a root) and owns its
// named children, ordered by the byte order of their names ("B" < "a" <
// "a10" < "a2"). Paths are slash-separated: "" and "." are the start
// element, ".." its parent, a leading '/' or an empty middle component
// restarts at the root, a trailing '/' ends on the element before it. A
// component that names no live child but names one of the owner's object
// definitions creates that object there and then (hidden), so a movie's
// objects come to life the first time something names them.
//
// Failed lookups answer null and change nothing.
//
// What one outermost operation on the tree sets off in turn is bounded as a
// whole: an operation is making an object from a definition, or a button
// changing its visual state, and everything they run (connections, first
// frames, state actions that make, select or enable other objects) belongs
// to the outermost one. Within it creation nests at most
// max_creation_depth deep, no object made from a definition sits more than
// max_tree_depth below the root, at most max_objects_per_creation objects
// are made and at most max_state_changes_per_operation button states
// change: definitions that name each other would otherwise create each
// other without end or double at every level. An element is entered among
// its parent's children before its connections are resolved, so mutual
// references find each other instead of creating each other again. Once
// the budget is spent, every further creation of the operation answers null
// and every further state change is refused, and the outermost operation,
// once done, throws an error naming the owner (the movie and its file) and
// the object it was making or changing. The error is a script error, so a
// script member whose work spends the budget (a lookup, a signal, a button
// change, a table cell, a trigger) stops its script at its line, and the
// tree, with what was made, stays usable. Button state changes nest at most
// max_state_change_nesting deep in all (a button's own changes nest a few
// levels and then stop quietly, gui/button.h); nesting deeper spends the
// budget as well. destroy() takes effect at once but frees the object
// through the graveyard (gui/handle.h). Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/handle.h"
#include "script/library.h"
#include "script/script_vector.h"
#include "script/strings/id_string.h"
#include "utility/collector.h"

namespace gui {

class Movie;
class Namespace;
class Object;

// What a namespace needs of the movie that owns it. gui::Movie implements
// it; tests give their own.
class NamespaceOwner
{
  public:
    virtual ~NamespaceOwner() = default;
    // A new object from the owner's object definition named type, built
    // under parent with the name (not yet entered among the parent's
    // children); null when there is no such definition.
    virtual Object* create_object(tvx::script::idstring type, class NamespaceElement* parent,
                                  tvx::script::idstring name) = 0;
    // Whether the owner has an object definition named type.
    virtual bool has_definition(tvx::script::idstring type) const = 0;
    // Whether the owner's workspace places objects by screen pixels.
    virtual bool places_by_pixels() const { return false; }
    // Pointer tracking and mouse visibility lists of the movie.
    virtual void add_tracking_object(Object* /*object*/) {}
    virtual void add_visibility_object(Object* /*object*/) {}
    // The movie itself, when the owner is one.
    virtual Movie* owner_movie() { return nullptr; }
    // Names the owner in errors (a movie: its name and file).
    virtual std::string describe() const { return "GUI objects"; }
};

class NamespaceElement
{
  public:
    // A child element: stores parent and name and takes the parent's
    // namespace; it is entered among the parent's children by
    // Namespace::create_child, not here. A null parent gives an element
    // outside any tree.
    NamespaceElement(NamespaceElement* parent, tvx::script::idstring name);
    // A root element of a namespace.
    explicit NamespaceElement(Namespace* object_namespace);
    NamespaceElement(const NamespaceElement&) = delete;
    NamespaceElement& operator=(const NamespaceElement&) = delete;
    // Leaves the parent, then deletes every named descendant (without
    // remove_object calls: the widget holding them goes too).
    virtual ~NamespaceElement();

    // The GUI object this element is, or null (a movie's root).
    virtual Object* object() { return nullptr; }
    // A new child object was entered below this element.
    virtual void add_object(Object* /*child*/) {}
    // A child object is being destroyed.
    virtual void remove_object(Object* /*child*/) {}

    tvx::script::idstring name() const { return name_; }
    NamespaceElement* parent() const { return parent_; }
    // The namespace of the tree; null outside a tree, and for an element
    // that outlived its movie (one waiting in the graveyard).
    Namespace* object_namespace() const
    {
        return namespace_token_ == nullptr || *namespace_token_ ? namespace_ : nullptr;
    }
    const std::map<std::string, NamespaceElement*, std::less<>>& children() const { return children_; }

    // The child of that name, or null.
    NamespaceElement* find_child(std::string_view name) const;
    // Renames in place. A sibling that bore the new name leaves the
    // children map but stays owned by the parent (deleted with it, and its
    // destroy still works).
    void set_name(tvx::script::idstring name);
    // Whether neither this element nor any ancestor object is hidden.
    bool tree_visible();

    // Children that lost their name to a sibling (still owned).
    const std::vector<NamespaceElement*>& displaced() const { return displaced_; }

    // Enters child under name (its parent becomes this element, its name
    // the name given); a sibling displaced from that name stays owned as
    // above.
    void enter_child(const std::string& name, NamespaceElement* child);
    // Takes this element out of its parent (children map or displaced
    // list) and clears the parent; the element is not deleted.
    void leave_parent();

  private:
    // Drops the parent's map entry or displaced record of this element.
    void drop_parent_record();

    tvx::script::idstring name_;
    NamespaceElement* parent_ = nullptr;
    std::map<std::string, NamespaceElement*, std::less<>> children_;
    Namespace* namespace_ = nullptr;
    // The namespace's life, for elements below the root.
    std::shared_ptr<const bool> namespace_token_;
    // Children that lost their name to a sibling: owned, not named.
    std::vector<NamespaceElement*> displaced_;
};

class Namespace
{
  public:
    // Nesting of object creation within one operation.
    static constexpr int max_creation_depth = 64;
    // Levels below the root an object made from a definition may sit at.
    static constexpr int max_tree_depth = 64;
    // Objects one outermost operation may make in all (more than the cells
    // of the largest table).
    static constexpr int max_objects_per_creation = 20000;
    // Button state changes one outermost operation may make in all.
    static constexpr int max_state_changes_per_operation = 4096;
    // Button state changes nested inside each other's actions.
    static constexpr int max_state_change_nesting = 32;

    // Marks one operation on the tree for as long as it lives; the
    // outermost one starts a fresh budget. An operation that leaves by an
    // exception only ends; one whose namespace went away meanwhile (its
    // movie was destroyed by the actions) does nothing more.
    class Operation
    {
      public:
        explicit Operation(Namespace& space);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

        // Counts a button's state change against the budget, nested until
        // the operation ends: false when the budget is spent (the button
        // keeps its state); state changes that already nest
        // max_state_change_nesting deep spend it.
        bool begin_state_change();
        // At the outermost operation, when the budget ran out below it,
        // throws std::runtime_error: the owner, then what (for example
        // "making object 'a' from definition 'a'"), then what ran out.
        void finish(const std::string& what);

      private:
        Namespace& space_;
        std::shared_ptr<bool> alive_;
        bool state_change_ = false;
    };

    // Destroyed objects of the tree wait in the graveyard given.
    Namespace(NamespaceOwner* owner, NamespaceElement* root, Graveyard& graveyard);

    NamespaceOwner* owner() const { return owner_; }
    Graveyard& graveyard() const { return *graveyard_; }
    Lifetime& lifetime() { return lifetime_; }
    NamespaceElement* root() const { return root_; }

    // A null start means the root in every lookup below.
    NamespaceElement* find(std::string_view path, NamespaceElement* start);
    NamespaceElement* resolve(NamespaceElement* element, std::string_view component);
    // Builds an object from the owner's definition named type, enters it
    // under name, hides it, hands it to the parent's add_object and then
    // resolves its connections; null when there is no such definition, or
    // creation nests too deep or the operation's budget is spent. The
    // outermost operation throws std::runtime_error when the budget ran
    // out below it (the objects made stay in the tree).
    NamespaceElement* create_child(NamespaceElement* parent, tvx::script::idstring type, const std::string& name);
    Object* get_object(std::string_view path, NamespaceElement* start);
    // The object under path, created from type when the name is free; a
    // name already taken answers the object that has it. The path splits at
    // its last '/': null when the directory part cannot be found.
    Object* clone(tvx::script::idstring type, std::string_view path, NamespaceElement* start);
    // Removes the object under path with its subtree; nothing for a path
    // that does not resolve or names no object.
    void destroy(std::string_view path, NamespaceElement* start);
    // A new script vector of every descendant of start.
    tvx::script::ScriptVector* children(NamespaceElement* start);
    // Every descendant of start (not start itself), stack order: start's
    // children by name, then the children of the last one pushed, ...
    void collect_descendants(NamespaceElement* start, tvx::Collector<Object*>& collector);

  private:
    NamespaceOwner* owner_;
    NamespaceElement* root_;
    Graveyard* graveyard_;
    // Refuses the rest of the operation, naming what ran out.
    void spend_budget(std::string reason);

    int creation_depth_ = 0;
    int operation_depth_ = 0;
    int state_change_nesting_ = 0;
    // Objects made and button states changed since the outermost operation
    // began, and what ran out (empty while the budget lasts).
    int created_in_operation_ = 0;
    int state_changes_in_operation_ = 0;
    std::string budget_spent_;
    Lifetime lifetime_;
};

// Takes an object out of its tree at once and buries it in the graveyard
// (with its subtree, whose script values and weak references read dead from
// now on); the memory goes when the graveyard is emptied.
void destroy_element(NamespaceElement* element, Graveyard& graveyard);

} // namespace gui
