/*
 * Keeps a widget's children linked under a content object, which itself hangs under the widget's
 * own workspace object. add_object and remove_object change the scene link and the list together;
 * update and render then walk that list, so its order decides which child goes first. The point
 * conversions read the content object's world matrix.
 */
#include "gui/container.h"

#include <algorithm>

#include "gui/object.h"

namespace gui {

Container::Container(tvx::WorkspaceObject& own_object) : own_(own_object)
{
    content_.link(&own_);
}

Container::~Container()
{
    content_.unlink();
}

bool Container::has_child(const Object* child) const
{
    return std::find(children_.begin(), children_.end(), child) != children_.end();
}

void Container::add_object(Object* child)
{
    if (child == nullptr || has_child(child))
        return;
    if (tvx::WorkspaceObject* object = child->workspace_object())
        object->link(&content_);
    // With a and b listed, adding layouts L and then M gives M, L, a, b.
    if (child->is_a(layout_type_id))
        children_.insert(children_.begin(), child);
    else
        children_.push_back(child);
}

void Container::remove_object(Object* child)
{
    const auto found = std::find(children_.begin(), children_.end(), child);
    if (found == children_.end())
        return;
    if (tvx::WorkspaceObject* object = child->workspace_object())
        object->unlink();
    children_.erase(found);
}

void Container::update()
{
    if (!own_.is_visible()) {
        update_hidden();
        return;
    }
    // Parents go before what is linked under them: own object, content object, then the children.
    own_.update();
    content_.update();
    // By index with the length read again: children may come and go while
    // they update.
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->update();
}

void Container::update_hidden()
{
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->update_hidden();
}

void Container::render(tvx::RenderDevice& device)
{
    if (!own_.is_visible())
        return;
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->render(device);
}

tvx::Vector3 Container::content_to_world(const tvx::Vector3& point) const
{
    return content_.world.transform_point(point);
}

tvx::Vector3 Container::world_to_content(const tvx::Vector3& point) const
{
    // Inverted in a copy, so the content object keeps its own matrix.
    tvx::Matrix4 inverse = content_.world;
    inverse.invert();
    return inverse.transform_point(point);
}

} // namespace gui
