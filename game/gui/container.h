#pragma once
// gui::Container: the part that buttons, sprites and tables share. A
// container widget draws nothing itself: its own workspace object carries
// the widget's transform, colour and visibility, and a content object (an
// align node) linked as that object's only own child carries the widget's
// size and alignment. The workspace objects of the widget's children are
// linked under the content object, so children are placed in the content
// rectangle, with its origin at the aligned corner.
//
// The children list holds the objects attached under the widget in update
// and render order. Layouts go to the front (the most recently added one
// first) so that they place their siblings before those update. The list
// does not own the children: the widget's namespace element does.
//
// Child updates walk the list by index and read its length again before
// every step, so a child added during the pass is updated in the same pass
// and a removal never reads past the end.

#include <cstdint>
#include <vector>

#include "render/workspace_object.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

namespace tvx {
class RenderDevice;
}

namespace gui {

class Object;

class Container
{
  public:
    // The type id of gui::Layout, whose objects go to the front of the list.
    static constexpr std::uint32_t layout_type_id = 0xC6130FEC;

    // Links the content object under the widget's own workspace object.
    explicit Container(tvx::WorkspaceObject& own_object);
    // Unlinks the content object; the children are left alone.
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    tvx::WorkspaceObject& own_object() const { return own_; }
    tvx::AlignWorkspaceObject& content_object() { return content_; }
    const tvx::AlignWorkspaceObject& content_object() const { return content_; }
    const std::vector<Object*>& children() const { return children_; }
    bool has_child(const Object* child) const;

    // Nothing when the child is already listed; else links its workspace
    // object under the content object and lists it, a layout at the front,
    // every other object at the end.
    void add_object(Object* child);
    // When the child is listed: unlinks its workspace object from its
    // parent and erases the first occurrence.
    void remove_object(Object* child);

    // Visible own object: the scene-graph update of the own object, then of
    // the content object, then update of every child. Hidden: update_hidden
    // of every child.
    void update();
    void update_hidden();
    // Visible own object: render of every child with the same device.
    void render(tvx::RenderDevice& device);

    void set_size(const tvx::Vector2& size) { content_.set_size(size); }
    const tvx::Vector2& size() const { return content_.size; }
    void set_align(const tvx::Vector2& align) { content_.set_align(align); }
    const tvx::Vector2& align() const { return content_.align; }

    // The point times the content object's world matrix (row vector,
    // translation added).
    tvx::Vector3 content_to_world(const tvx::Vector3& point) const;
    // The point times the inverse of that matrix, inverted on every call.
    tvx::Vector3 world_to_content(const tvx::Vector3& point) const;

  private:
    tvx::WorkspaceObject& own_;
    tvx::AlignWorkspaceObject content_;
    std::vector<Object*> children_;
};

} // namespace gui
