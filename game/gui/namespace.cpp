/*
 * Builds and walks a movie's tree of named elements, creating objects on demand as paths name
 * them. A path goes through find() to resolve(), which steps to an existing element or falls
 * through to create_child(); clone() calls create_child() directly. Creations and button state
 * changes each hold an Operation, and nested ones share the counters and the spent-budget text in
 * the Namespace, so a limit hit deep down surfaces as an error from the outermost finish().
 * Removal runs the other way: destroy_element() unlinks the subtree and marks it dead, and the
 * element destructor later frees it from the graveyard.
 */
#include "gui/namespace.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "gui/handle.h"
#include "gui/object.h"
#include "script/script_errors.h"
#include "script/script_vector_collector.h"

namespace gui {

namespace {

using tvx::script::idstring;

// Keeps a nesting count for the length of a scope.
class NamespaceDepthScope
{
  public:
    explicit NamespaceDepthScope(int& depth) : depth_(depth) { ++depth_; }
    // Runs on exceptions too, so a throwing constructor or connection cannot leave the creation
    // depth raised for later lookups.
    ~NamespaceDepthScope() { --depth_; }
    NamespaceDepthScope(const NamespaceDepthScope&) = delete;
    NamespaceDepthScope& operator=(const NamespaceDepthScope&) = delete;

  private:
    int& depth_;
};

} // namespace

// ---------------------------------------------------------------- elements

NamespaceElement::NamespaceElement(NamespaceElement* parent, idstring name) : name_(name), parent_(parent)
{
    // The token is taken with the pointer because an element can outlive its namespace;
    // object_namespace() tests it before handing the pointer out.
    if (parent != nullptr && parent->object_namespace() != nullptr) {
        namespace_ = parent->object_namespace();
        namespace_token_ = namespace_->lifetime().token();
    }
}

// A root holds no token, so object_namespace() answers its pointer without a check.
NamespaceElement::NamespaceElement(Namespace* object_namespace) : namespace_(object_namespace) {}

NamespaceElement::~NamespaceElement()
{
    leave_parent();
    // Both containers are emptied into locals first, so nothing reached from a child's destructor
    // can alter what is being iterated here.
    std::map<std::string, NamespaceElement*, std::less<>> children = std::move(children_);
    children_.clear();
    std::vector<NamespaceElement*> displaced = std::move(displaced_);
    displaced_.clear();
    // With parent_ null, leave_parent() in each child's destructor returns at once instead of
    // searching this half-destroyed element.
    for (auto& [name, child] : children) {
        child->parent_ = nullptr;
    }
    for (NamespaceElement* child : displaced) {
        child->parent_ = nullptr;
    }
    for (auto& [name, child] : children) {
        delete child;
    }
    for (NamespaceElement* child : displaced) {
        delete child;
    }
}

NamespaceElement* NamespaceElement::find_child(std::string_view name) const
{
    const auto it = children_.find(name);
    return it != children_.end() ? it->second : nullptr;
}

// Leaves parent_ set, so callers must clear or replace it. It searches under the current name and
// therefore has to run before name_ changes.
void NamespaceElement::drop_parent_record()
{
    if (parent_ == nullptr) {
        return;
    }
    // An entered element is always filed under its own name.
    auto& siblings = parent_->children_;
    const auto it = siblings.find(name_.str());
    // The entry may belong to someone else: when a second "a" displaced this one, the map holds
    // the newcomer, and erasing by name alone would unlink the wrong element.
    if (it != siblings.end() && it->second == this) {
        siblings.erase(it);
    }
    auto& displaced = parent_->displaced_;
    displaced.erase(std::remove(displaced.begin(), displaced.end(), this), displaced.end());
}

void NamespaceElement::leave_parent()
{
    drop_parent_record();
    parent_ = nullptr;
}

void NamespaceElement::enter_child(const std::string& name, NamespaceElement* child)
{
    if (child == nullptr) {
        return;
    }
    // Moves the child out of its old place first, while it still has the name it was filed under;
    // otherwise the old parent would keep a second owning pointer and delete it twice.
    if (child->parent_ != nullptr) {
        child->drop_parent_record();
    }
    if (child->name_.str() != name) {
        child->name_ = idstring(name);
    }
    auto it = children_.find(name);
    if (it != children_.end()) {
        if (it->second != child) {
            // The sibling loses its name but not its owner.
            displaced_.push_back(it->second);
        }
        it->second = child;
    } else {
        children_.emplace(name, child);
    }
    child->parent_ = this;
}

// The order matters: the old record is found by the old name, then the name changes, then
// enter_child() files it again and displaces a sibling that already has the new name.
void NamespaceElement::set_name(idstring name)
{
    NamespaceElement* const parent = parent_;
    if (parent != nullptr) {
        drop_parent_record();
    }
    name_ = name;
    if (parent != nullptr) {
        parent->enter_child(name.str(), this);
    }
}

bool NamespaceElement::tree_visible()
{
    for (NamespaceElement* element = this; element != nullptr; element = element->parent_) {
        Object* object = element->object();
        // Elements without an object, such as a movie's root, count as visible.
        if (object != nullptr && !object->is_visible()) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- lookups

Namespace::Namespace(NamespaceOwner* owner, NamespaceElement* root, Graveyard& graveyard)
    : owner_(owner), root_(root), graveyard_(&graveyard)
{}

NamespaceElement* Namespace::find(std::string_view path, NamespaceElement* start)
{
    if (start == nullptr) {
        start = root_;
    }
    if (start == nullptr) {
        return nullptr;
    }
    // A path without a slash is one component, so an empty path resolves to the start element
    // itself.
    if (path.find('/') == std::string_view::npos) {
        return resolve(start, path);
    }
    NamespaceElement* current = start;
    std::string_view rest = path;
    for (;;) {
        // A slash is certain to be found here, by the test above or the one ending the previous
        // round, so slash + 1 cannot wrap. For "a/b/c" the rounds take "a" and "b", and "c" goes
        // to the final resolve().
        const std::size_t slash = rest.find('/');
        const std::string_view head = rest.substr(0, slash);
        // An empty head means a leading or doubled slash: "/a" looks for "a" under the root, and
        // so does "x//a" once "x" has resolved. Middle components use resolve() as well, so they
        // can create objects too.
        current = head.empty() ? root_ : resolve(current, head);
        if (current == nullptr) {
            return nullptr;
        }
        rest = rest.substr(slash + 1);
        if (rest.find('/') == std::string_view::npos) {
            return resolve(current, rest);
        }
    }
}

NamespaceElement* Namespace::resolve(NamespaceElement* element, std::string_view component)
{
    if (element == nullptr) {
        return nullptr;
    }
    if (component.empty() || component == ".") {
        return element;
    }
    // At the root this is null, which ends the lookup as a failure.
    if (component == "..") {
        return element->parent();
    }
    // Existing children win over definitions, so naming an object again returns the same one
    // rather than making another.
    if (NamespaceElement* child = element->find_child(component)) {
        return child;
    }
    // Definitions are kept under interned names: a text never interned
    // names none, and looking it up must not fill the string table.
    const std::int32_t index = tvx::script::IdStringTable::instance().find(component);
    if (index < 0) {
        return nullptr;
    }
    return create_child(element, idstring::from_index(static_cast<std::uint32_t>(index)), std::string(component));
}

Namespace::Operation::Operation(Namespace& space) : space_(space), alive_(space.lifetime().token())
{
    // Only the step from zero resets the counters. A creation started by another creation's
    // connections adds to the running totals, so a chain cannot renew its own budget.
    if (space_.operation_depth_++ == 0) {
        space_.created_in_operation_ = 0;
        space_.state_changes_in_operation_ = 0;
        space_.budget_spent_.clear();
    }
}

Namespace::Operation::~Operation()
{
    // The namespace may have been destroyed while the operation ran, and then space_ no longer
    // refers to a live object. The shared flag outlives it and is tested before any access.
    if (!*alive_)
        return;
    if (state_change_)
        --space_.state_change_nesting_;
    if (--space_.operation_depth_ == 0)
        space_.budget_spent_.clear();
}

bool Namespace::Operation::begin_state_change()
{
    // One operation counts at most one state change, which lets the destructor undo the nesting
    // with a single flag.
    if (!*alive_ || state_change_ || !space_.budget_spent_.empty())
        return false;
    // With 32 changes already open, the next one is refused and spends the whole budget, so later
    // creations in the same operation fail as well.
    if (space_.state_change_nesting_ >= max_state_change_nesting) {
        space_.spend_budget(
            "nested button state changes more than " + std::to_string(max_state_change_nesting) +
            " deep (state actions that select, enable, press or make buttons set each other off "
            "without end)");
        return false;
    }
    // Unlike nesting, this total never falls within an operation: change 4096 passes and the next
    // is refused, even if all earlier ones have ended.
    if (space_.state_changes_in_operation_ >= max_state_changes_per_operation) {
        space_.spend_budget("changed button states more than " +
                            std::to_string(max_state_changes_per_operation) +
                            " times (state actions that select, enable or press buttons set each other off "
                            "without end)");
        return false;
    }
    ++space_.state_changes_in_operation_;
    ++space_.state_change_nesting_;
    state_change_ = true;
    return true;
}

void Namespace::Operation::finish(const std::string& what)
{
    // Inner operations return silently and leave the reason in place, so the error is thrown once,
    // with the outermost operation's description.
    if (!*alive_ || space_.operation_depth_ != 1 || space_.budget_spent_.empty())
        return;
    // The text is moved out before throwing, so the spent state does not linger past this error.
    std::string reason = std::move(space_.budget_spent_);
    space_.budget_spent_.clear();
    const std::string owner =
        space_.owner_ != nullptr ? space_.owner_->describe() : std::string("GUI objects");
    throw tvx::script::TSError(owner + ": " + what + " " + reason);
}

void Namespace::spend_budget(std::string reason)
{
    // The first thing that ran out is the one reported.
    if (budget_spent_.empty())
        budget_spent_ = std::move(reason);
}

namespace {

// Levels between element and the root, counted no further than limit.
int namespace_tree_depth(const NamespaceElement* element, int limit)
{
    // The root counts 0 and its children 1. Stopping at the limit keeps the walk short however
    // deep the tree is.
    int depth = 0;
    for (; element != nullptr && element->parent() != nullptr && depth < limit; element = element->parent())
        ++depth;
    return depth;
}

} // namespace

NamespaceElement* Namespace::create_child(NamespaceElement* parent, idstring type, const std::string& name)
{
    if (parent == nullptr || owner_ == nullptr) {
        return nullptr;
    }
    Operation operation(*this);
    // Only a nested call can find the budget spent here, since an outermost Operation has just
    // cleared it. The outermost one reports it.
    if (!budget_spent_.empty()) {
        return nullptr;
    }
    // The parent's depth is tested: under a parent at level 63 the object lands on 64 and is
    // allowed, under one at 64 it is refused.
    if (creation_depth_ >= max_creation_depth ||
        namespace_tree_depth(parent, max_tree_depth) >= max_tree_depth) {
        // Only a definition refuses: a name that has none must stay a plain
        // failed lookup.
        if (owner_->has_definition(type)) {
            spend_budget("nested objects more than " + std::to_string(max_tree_depth) +
                         " deep (definitions whose connections or frames name their own kind create each "
                         "other without end)");
        }
        // Needed on this early return because the call may itself be the outermost, for example
        // when a lookup starts from a parent already at the depth limit.
        operation.finish("making object '" + name + "' from definition '" + type.str() + "'");
        return nullptr;
    }
    if (created_in_operation_ >= max_objects_per_creation) {
        spend_budget("made more than " + std::to_string(max_objects_per_creation) +
                     " objects (definitions whose connections or frames name each other create each other "
                     "without end)");
        // An outermost call starts its count at zero, so this limit is met only in nested calls,
        // and the outermost operation raises the error.
        return nullptr;
    }
    NamespaceDepthScope depth(creation_depth_);
    // Counted before it is made: what its constructor makes (a sprite's
    // first frame) comes out of the same budget.
    ++created_in_operation_;
    Object* object = owner_->create_object(type, parent, idstring(name));
    if (object == nullptr) {
        // A name without a definition gives its count back, so failed lookups use up none of the
        // budget.
        --created_in_operation_;
        operation.finish("making object '" + name + "' from definition '" + type.str() + "'");
        return nullptr;
    }
    // Entering, hiding and add_object() run before the connections, and the object may be
    // destroyed during them; the weak reference then reads null and its connections are skipped.
    WeakRef<Object> made(object);
    parent->enter_child(name, object);
    object->hide();
    parent->add_object(object);
    // Connection targets are looked up only now, so that definitions that
    // name each other (or this object through its parent) find it.
    if (made) {
        object->resolve_definition_connections();
    }
    operation.finish("making object '" + name + "' from definition '" + type.str() + "'");
    return object;
}

Object* Namespace::get_object(std::string_view path, NamespaceElement* start)
{
    NamespaceElement* element = find(path, start);
    return element != nullptr ? element->object() : nullptr;
}

Object* Namespace::clone(idstring type, std::string_view path, NamespaceElement* start)
{
    std::string_view directory;
    std::string_view base = path;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        directory = path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    NamespaceElement* parent = start != nullptr ? start : root_;
    if (!directory.empty()) {
        parent = find(directory, start);
    }
    if (parent == nullptr) {
        return nullptr;
    }
    // Uses find_child() rather than resolve(), which would create an object from a definition
    // named like the base instead of from the requested type.
    if (parent->find_child(base) == nullptr) {
        create_child(parent, type, std::string(base));
    }
    // Looked up again so that a new and an existing object take the same way out, and a failed
    // creation gives null.
    NamespaceElement* child = parent->find_child(base);
    return child != nullptr ? child->object() : nullptr;
}

void Namespace::destroy(std::string_view path, NamespaceElement* start)
{
    NamespaceElement* element = find(path, start);
    if (element == nullptr || element->object() == nullptr) {
        return;
    }
    destroy_element(element, *graveyard_);
}

tvx::script::ScriptVector* Namespace::children(NamespaceElement* start)
{
    auto* vector = new tvx::script::ScriptVector(true);
    tvx::ScriptVectorCollector<Object*> collector(*vector);
    collect_descendants(start, collector);
    return vector;
}

void Namespace::collect_descendants(NamespaceElement* start, tvx::Collector<Object*>& collector)
{
    if (start == nullptr) {
        start = root_;
    }
    if (start == nullptr) {
        return;
    }
    // An explicit stack avoids recursion. If start has "a" and "b", with "a1" and "b1" below them,
    // the order is a, b, b1, a1. Displaced children are not visited, as they have no name in the
    // tree.
    std::vector<NamespaceElement*> stack{start};
    while (!stack.empty()) {
        NamespaceElement* element = stack.back();
        stack.pop_back();
        for (const auto& [name, child] : element->children()) {
            collector.take(child->object());
            stack.push_back(child);
        }
    }
}

void destroy_element(NamespaceElement* element, Graveyard& graveyard)
{
    Object* object = element != nullptr ? element->object() : nullptr;
    // Makes a repeated destroy harmless: without this test the same element could be buried twice
    // and later freed twice.
    if (object == nullptr || !object->lifetime().alive()) {
        return; // not an object, or already on its way to the graveyard
    }
    // The parent is told while the object is still linked and alive, before its name disappears
    // from the tree.
    if (NamespaceElement* parent = element->parent()) {
        parent->remove_object(object);
    }
    // After this, lookups no longer find the element, and its later destructor has no parent to
    // reach, even if that parent has been freed by then.
    element->leave_parent();
    // Everything below reads dead from now on; the memory waits for the
    // graveyard, since a slot or update of one of them may be running.
    std::vector<NamespaceElement*> stack{element};
    while (!stack.empty()) {
        NamespaceElement* current = stack.back();
        stack.pop_back();
        if (Object* dead = current->object()) {
            dead->lifetime().end();
            tvx::script::release_handle(*dead);
        }
        for (const auto& [name, child] : current->children()) {
            stack.push_back(child);
        }
        // Displaced children are owned too and are deleted with this element, so they must be
        // marked dead like the named ones.
        for (NamespaceElement* child : current->displaced()) {
            stack.push_back(child);
        }
    }
    // Only the top element is buried: its destructor deletes everything below it, so burying
    // descendants as well would free them twice.
    graveyard.bury(element);
}

} // namespace gui
