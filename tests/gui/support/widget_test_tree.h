#pragma once
// A small object tree for widget tests: definitions parsed from XML text,
// created by path lookups as in a movie, with the root's objects linked
// under a screen workspace so that they draw through a recording device.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/handle.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "render/workspace_object.h"
#include "scene/camera.h"
#include "utility/xml_document.h"

namespace widget_tree {

// A screen workspace of the given size seen by a camera 10 units out, drawn
// through a recording device.
struct ScreenRig
{
    explicit ScreenRig(float width = 1.0f, float height = 1.0f)
    {
        camera.set_local_position({0, 0, 10});
        camera.update_tree();
        settings.camera = &camera;
        device.set_render_settings(&settings);
        plane.set_screen_rect(0, 0, width, height);
    }

    // Links the widget under the screen, shows it and draws it once: the
    // draws recorded.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw_once(gui::Object& widget)
    {
        widget.workspace_object()->link(&plane);
        widget.show();
        plane.update_tree();
        device.begin_scene();
        widget.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::transparent);
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    tvx::Workspace plane;
};

// The root element: it lists and links the objects made directly under it.
class TreeRoot : public gui::NamespaceElement
{
  public:
    TreeRoot(gui::Namespace* space, tvx::Workspace& plane) : NamespaceElement(space), plane_(plane) {}
    void add_object(gui::Object* child) override
    {
        child->workspace_object()->link(&plane_);
        objects.push_back(child);
    }
    void remove_object(gui::Object* child) override
    {
        child->workspace_object()->unlink();
        std::erase(objects, child);
    }
    std::vector<gui::Object*> objects;

  private:
    tvx::Workspace& plane_;
};

class WidgetTree : public gui::NamespaceOwner, public ScreenRig
{
  public:
    WidgetTree() = default;
    ~WidgetTree() override
    {
        root.reset();
        gui::Graveyard::instance().empty();
    }
    WidgetTree(const WidgetTree&) = delete;
    WidgetTree& operator=(const WidgetTree&) = delete;

    gui::Object* create_object(tvx::script::idstring type, gui::NamespaceElement* parent,
                               tvx::script::idstring name) override
    {
        const auto found = definitions.find(type.str());
        return found != definitions.end() ? found->second->create(type, parent, name) : nullptr;
    }
    bool has_definition(tvx::script::idstring type) const override
    {
        return definitions.count(type.str()) != 0;
    }

    // Parses the element text into a new definition of class D under name.
    template <class D> D& define(const std::string& name, const std::string& text)
    {
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(text)) << text;
        auto definition = std::make_unique<D>();
        definition->parse(document.root());
        D& result = *definition;
        // Lookups find definitions by interned names only.
        (void)tvx::script::idstring(name);
        definitions[name] = std::move(definition);
        return result;
    }

    // The object at path from the root (made from its definition on first
    // use), cast to W; null when there is none.
    template <class W> W* get(const std::string& path, gui::NamespaceElement* start = nullptr)
    {
        gui::Object* object = space.get_object(path, start);
        return object != nullptr ? dynamic_cast<W*>(object) : nullptr;
    }

    // Updates every root object, then draws them: the draws recorded.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& frame()
    {
        for (std::size_t i = 0; i < root->objects.size(); ++i) {
            root->objects[i]->update();
        }
        device.begin_scene();
        for (std::size_t i = 0; i < root->objects.size(); ++i) {
            root->objects[i]->render(device);
        }
        device.end_scene();
        gui::Graveyard::instance().empty();
        return device.last_frame_draws(tvx::render_layer::transparent);
    }

    std::map<std::string, std::unique_ptr<gui::ObjectDefinition>> definitions;
    gui::Namespace space{this, nullptr, gui::Graveyard::instance()};
    std::unique_ptr<TreeRoot> root = make_root();

  private:
    std::unique_ptr<TreeRoot> make_root()
    {
        auto made = std::make_unique<TreeRoot>(&space, plane);
        space = gui::Namespace(this, made.get(), gui::Graveyard::instance());
        return made;
    }
};

} // namespace widget_tree
