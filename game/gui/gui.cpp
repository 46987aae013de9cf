/*
 * Runs a scene's workspaces through update and render while scripts may create, queue or clear
 * them in the middle of a pass. The list holds raw pointers that the root owns: adopt() takes them
 * in, and the destruction queue or clear_now() deletes them. walking_ counts the passes in
 * progress; while it is above zero clear() only sets a flag, and clear_batcher() does the same
 * while rendering_ is set. finish_walk() carries out such requests once the outermost pass has
 * ended, so update() and render() call it on both the normal and the error path.
 */
#include "gui/gui.h"

#include <stdexcept>

#include "gui/gui_definitions.h"
#include "gui/handle.h"
#include "gui/movie_definition.h"
#include "gui/workspace.h"
#include "render/device/render_device.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"

#include <algorithm>

namespace gui {

namespace {

// Marks the root as walking its workspace list for as long as it lives.
class GuiWalkScope
{
  public:
    // A count rather than a flag, so that a pass nested in another leaves the root marked as
    // walking when it ends.
    explicit GuiWalkScope(std::int32_t& depth) : depth_(depth) { ++depth_; }
    ~GuiWalkScope() { --depth_; }
    GuiWalkScope(const GuiWalkScope&) = delete;
    GuiWalkScope& operator=(const GuiWalkScope&) = delete;

  private:
    std::int32_t& depth_;
};

} // namespace

Gui::Gui(tvx::SceneManager* scene, const GuiServices& services)
    : scene_(scene), definitions_(&GuiDefinitionDatabase::given_or_process(services.definitions)),
      timers_(services.timers != nullptr ? services.timers
                                         : throw std::logic_error("a gui root needs timers")),
      graveyard_(Graveyard::instance())
{}

Gui::~Gui()
{
    walking_ = 0;
    clear_now();
}

bool Gui::is_a(std::uint32_t class_id)
{
    return class_id == script_class_id;
}

tvx::script::ScriptInterface* Gui::cast(std::uint32_t class_id)
{
    if (class_id == script_class_id)
        return this;
    return tvx::SceneGui::cast(class_id);
}

void Gui::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    add_member(table, "create_workspace", &Gui::create_workspace);
    add_member(table, "create_object_workspace", &Gui::create_object_workspace);
    add_member(table, "create_sub_workspace", &Gui::create_sub_workspace);
    add_member(table, "create_screen_workspace", &Gui::create_screen_workspace);
    add_member(table, "create_pixel_workspace", &Gui::create_pixel_workspace);
    add_member(table, "destroy_workspace", &Gui::destroy_workspace);
    add_member(table, "preload", &Gui::preload);
}

void Gui::clear_batcher()
{
    if (rendering_)
        batcher_clear_requested_ = true;
    else
        batcher_.clear();
}

Workspace* Gui::adopt(std::unique_ptr<Workspace> workspace)
{
    // The pointer is released only after push_back succeeds; if that throws, the unique_ptr still
    // deletes the workspace.
    workspaces_.push_back(workspace.get());
    return workspace.release();
}

Workspace* Gui::create_workspace(const tvx::Vector3& position, const tvx::Vector3& x_axis,
                                 const tvx::Vector3& y_axis)
{
    clear_batcher();
    return adopt(std::make_unique<Workspace>(*this, position, x_axis, y_axis));
}

Workspace* Gui::create_object_workspace(tvx::Object3D* object, const tvx::Vector3& offset)
{
    clear_batcher();
    return adopt(std::make_unique<Workspace>(*this, object, offset));
}

Workspace* Gui::create_sub_workspace(Workspace* parent, float x, float y, float width, float height)
{
    clear_batcher();
    return adopt(std::make_unique<Workspace>(*this, parent, x, y, width, height));
}

Workspace* Gui::create_screen_workspace(float x, float y, float width, float height)
{
    clear_batcher();
    return adopt(std::make_unique<Workspace>(*this, x, y, width, height));
}

Workspace* Gui::create_pixel_workspace(std::int32_t x, std::int32_t y)
{
    clear_batcher();
    return adopt(std::make_unique<Workspace>(*this, x, y));
}

void Gui::destroy_workspace(Workspace* workspace)
{
    // A serial of 0 stands for nil and never matches.
    destruction_queue_.push_back(workspace != nullptr ? workspace->serial() : 0);
}

void Gui::preload(tvx::script::idstring movie)
{
    if (MovieDefinition* definition = definitions_->find_movie(movie))
        definition->preload();
}

void Gui::update()
{
    // What waited for the walk's end is carried out on errors too.
    try {
        const GuiWalkScope walk(walking_);
        const Graveyard::Busy busy(graveyard_);
        // By index, the length read again each time: workspaces created
        // meanwhile are reached.
        for (std::size_t i = 0; i < workspaces_.size(); ++i)
            if (!clear_requested_)
                workspaces_[i]->update();
        // A second loop, so that no callback runs before the first loop has updated the
        // workspaces.
        for (std::size_t i = 0; i < workspaces_.size(); ++i)
            if (!clear_requested_)
                workspaces_[i]->flush_callbacks();
        // Popped from the back, with the queue read again each time, so a request added during a
        // deletion is served here too. With serial 5 queued twice, the first entry deletes the
        // workspace and the second finds nothing and is dropped.
        while (!destruction_queue_.empty() && !clear_requested_) {
            const std::uint64_t serial = destruction_queue_.back();
            destruction_queue_.pop_back();
            batcher_.clear();
            const auto found = std::find_if(workspaces_.begin(), workspaces_.end(),
                                            [&](const Workspace* w) { return w->serial() == serial; });
            if (found == workspaces_.end())
                continue;
            // Ownership is taken before the erase and the deletion comes at the end of this
            // iteration, so the destructor runs with the workspace already off the list.
            std::unique_ptr<Workspace> doomed(*found);
            workspaces_.erase(found);
        }
    } catch (...) {
        finish_walk();
        throw;
    }
    // Stays outside the try block: the walk scope must have lowered walking_ first, or
    // finish_walk() would return without doing anything.
    finish_walk();
}

void Gui::render(tvx::RenderDevice& device)
{
    try {
        const GuiWalkScope walk(walking_);
        const Graveyard::Busy busy(graveyard_);
        // Saved rather than assumed false, so that a nested render does not end the outer one's
        // rendering state.
        const bool was_rendering = rendering_;
        rendering_ = true;
        batcher_.target = &device;
        // Workspaces are measured against the record the device draws with.
        batcher_.set_render_settings(device.render_settings());
        // Workspaces created by scripts during the pass are drawn from the
        // next pass on; none is deleted while the pass runs.
        const std::size_t count = workspaces_.size();
        try {
            for (std::size_t i = 0; i < count && !clear_requested_; ++i)
                workspaces_[i]->render(batcher_);
        } catch (...) {
            rendering_ = was_rendering;
            // Drops what was gathered before the error, so that the next pass does not draw it.
            batcher_.entries.clear();
            throw;
        }
        rendering_ = was_rendering;
        if (!clear_requested_)
            batcher_.render(device);
        else
            batcher_.entries.clear();
    } catch (...) {
        finish_walk();
        throw;
    }
    finish_walk();
}

void Gui::finish_walk()
{
    // When a nested pass ends, walking_ goes from 2 to 1 and nothing happens here; the outer pass
    // does the work when it reaches 0.
    if (walking_ > 0 || rendering_)
        return;
    // Objects destroyed during the walk are freed now that nothing of the
    // walk can still be running inside them.
    graveyard_.empty();
    if (batcher_clear_requested_) {
        batcher_clear_requested_ = false;
        batcher_.clear();
    }
    if (clear_requested_)
        clear_now();
}

void Gui::clear()
{
    // The loops of update() and render() test the flag before each workspace, so the rest of the
    // pass is skipped.
    if (walking_ > 0) {
        clear_requested_ = true;
        return;
    }
    clear_now();
}

void Gui::clear_now()
{
    // Reset before anything is deleted, so that the request being served is not carried out again
    // by a later walk.
    clear_requested_ = false;
    batcher_clear_requested_ = false;
    batcher_.entries.clear();
    batcher_.clear();
    destruction_queue_.clear();
    while (!workspaces_.empty()) {
        // Off the list before its destructor runs, as in update(); the list is tested again after
        // each deletion.
        std::unique_ptr<Workspace> doomed(workspaces_.back());
        workspaces_.pop_back();
    }
    graveyard_.empty();
}

} // namespace gui
