#pragma once
// gui::Gui: the root of the user interface of one scene.
//
// Each scene builds one root (through the factory the application installs),
// updates it once a frame, draws it after its own objects and clears it when
// it unloads. Scripts create workspaces through the root's members; the
// root owns them, updates and draws them in creation order, and deletes the
// ones `destroy_workspace` queued only at the end of its next update, so
// that a script may destroy the workspace it runs in. Every workspace draws
// into the root's one atom batcher, which draws them all in one pass.
//
// Re-entrancy: a workspace created while the root walks its list is updated
// from the next frame on (its callbacks are flushed in the same update) and
// drawn from the next pass on; a `clear` asked for while the root walks its
// list is carried out when the walk ends. Main thread only.

#include "render/workspace_batcher.h"
#include "utility/math/vector3.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "world/scene/scene_services.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {
class Object3D;
class RenderDevice;
class SceneManager;
} // namespace tvx

class GuiDefinitionDatabase;

namespace tvx {
class TimerManager;
}

namespace gui {

class Graveyard;
class Workspace;

// What a root hands its workspaces: the movie definitions they play (null:
// the process's) and the timers their clocks start on (required: a root
// without them throws std::logic_error).
struct GuiServices
{
    GuiDefinitionDatabase* definitions = nullptr;
    tvx::TimerManager* timers = nullptr;
};

class Gui : public tvx::SceneGui, public tvx::script::StaticMemberSet<Gui>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x20BF0877;
    static constexpr const char* script_class_name = "gui::Gui";
    static constexpr const char* script_signature_name = "Gui";

    Gui(tvx::SceneManager* scene, const GuiServices& services);
    // Clears the root.
    ~Gui() override;
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    GuiDefinitionDatabase& definitions() const { return *definitions_; }
    tvx::TimerManager& timers() const { return *timers_; }
    // Where destroyed GUI objects of the root's movies wait.
    Graveyard& graveyard() const { return graveyard_; }

    // Script identity.
    bool is_a(std::uint32_t class_id) override;
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override;
    std::string type_name() override { return "<Gui>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    std::uint32_t type_id() const { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Every workspace updates, then every workspace runs its queued
    // callbacks, then the queued workspaces are deleted (last queued first).
    void update() override;
    // Every workspace draws into the batcher, which then draws on the device.
    void render(tvx::RenderDevice& device) override;
    // Deletes every workspace, last first, and forgets the destruction queue.
    void clear() override;

    // The five placements; the root owns the result.
    Workspace* create_workspace(const tvx::Vector3& position, const tvx::Vector3& x_axis,
                                const tvx::Vector3& y_axis);
    Workspace* create_object_workspace(tvx::Object3D* object, const tvx::Vector3& offset);
    Workspace* create_sub_workspace(Workspace* parent, float x, float y, float width, float height);
    Workspace* create_screen_workspace(float x, float y, float width, float height);
    Workspace* create_pixel_workspace(std::int32_t x, std::int32_t y);
    // Queues the workspace for deletion at the end of the next update; null,
    // a foreign workspace or a second request is dropped then.
    void destroy_workspace(Workspace* workspace);
    // Preloads the named movie's resources; an unknown name does nothing.
    void preload(tvx::script::idstring movie);

    tvx::SceneManager* scene() const { return scene_; }
    const std::vector<Workspace*>& workspaces() const { return workspaces_; }
    tvx::AtomBatcher& batcher() { return batcher_; }
    std::size_t queued_destructions() const { return destruction_queue_.size(); }

  private:
    Workspace* adopt(std::unique_ptr<Workspace> workspace);
    // Empties the batcher now, or at the end of a render pass that runs.
    void clear_batcher();
    void clear_now();
    void finish_walk();

    // Owned, in creation order.
    std::vector<Workspace*> workspaces_;
    // Serial numbers of queued workspaces: a queue entry never matches a
    // workspace made after the one it named was deleted.
    std::vector<std::uint64_t> destruction_queue_;
    tvx::AtomBatcher batcher_;
    tvx::SceneManager* scene_;
    GuiDefinitionDatabase* definitions_;
    tvx::TimerManager* timers_;
    // Where destroyed GUI objects wait until no walk is running.
    Graveyard& graveyard_;
    std::int32_t walking_ = 0;
    bool rendering_ = false;
    bool clear_requested_ = false;
    bool batcher_clear_requested_ = false;
};

} // namespace gui
