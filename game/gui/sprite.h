#pragma once
// gui::Sprite: a movie inside a movie. A container widget (gui::Container)
// with a reel of its own: its player steps through the reel while the
// sprite is visible, one frame per frame its workspace counted, and runs the
// actions of each entered frame in the sprite's own namespace, so the
// actions place, move and show the sprite's children. A hidden sprite's
// timeline stands still and resumes where it stood when shown again.
//
// Frame 0's actions run inside the constructor, before the namespace enters
// and hides the new sprite, so actions of frame 0 that show the sprite
// itself are undone by that hide.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/container.h"
#include "gui/frame_action.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "gui/timeline.h"
#include "render/workspace_object.h"
#include "script/script_value.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
}

namespace gui {

class SpriteDefinition : public ObjectDefinition
{
  public:
    // The common keys, then every `frame` child into the reel.
    void parse(const tvx::XMLNode& element) override;
    void preload() override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    Reel reel;
};

class Sprite : public tvx::script::ScriptBound<Sprite, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xA7121194;
    static constexpr const char* script_class_name = "gui::Sprite";
    static constexpr const char* script_type_name = "Sprite";
    static constexpr const char* script_signature_name = "gui::Sprite";

    Sprite(tvx::script::idstring type, NamespaceElement* parent, const SpriteDefinition& definition,
           tvx::script::idstring name);
    ~Sprite() override;
    Sprite(const Sprite&) = delete;
    Sprite& operator=(const Sprite&) = delete;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    void set_align(const tvx::Vector2& align) override { container_.set_align(align); }
    const tvx::Vector2& align() override { return container_.align(); }
    void set_size(const tvx::Vector2& size) override { container_.set_size(size); }
    const tvx::Vector2& size() override { return container_.size(); }
    // advance() by the frames the workspace of the sprite's movie counted
    // for this update (none without a movie or workspace).
    void update() override;
    // Visible: the player steps `frames` times, then the own and content
    // objects and every child update. Hidden: update_hidden only.
    void advance(std::int32_t frames);
    void update_hidden() override { container_.update_hidden(); }
    void render(tvx::RenderDevice& device) override { container_.render(device); }
    // "play" (forwards), "pause" and "rewind", after the base behaviour.
    bool trigger_slot(tvx::script::idstring slot, Object* sender) override;
    void add_object(Object* child) override { container_.add_object(child); }
    void remove_object(Object* child) override { container_.remove_object(child); }

    tvx::Vector3 content_to_world(const tvx::Vector3& point) const { return container_.content_to_world(point); }
    tvx::Vector3 world_to_content(const tvx::Vector3& point) const { return container_.world_to_content(point); }

    ReelPlayer& player() { return *player_; }
    Container& container() { return container_; }
    const std::vector<Object*>& children() const { return container_.children(); }
    const SpriteDefinition& definition() const { return *definition_; }

    // Script members. The seeking members take a frame number (truncated
    // toward zero) or anything else read as a label; a call without an
    // argument is refused with the adapters' "To few arguments to: "
    // message.
    void script_play(bool backwards) { player_->play(backwards); }
    void script_pause() { player_->pause(); }
    void script_rewind() { player_->rewind(); }
    std::int32_t script_frame() { return player_->current_frame(); }
    void script_goto_frame(const tvx::script::ScriptValueVector& arguments);
    void script_play_to_frame(const tvx::script::ScriptValueVector& arguments);
    void script_play_back_to_frame(const tvx::script::ScriptValueVector& arguments);

  private:
    tvx::EmptyWorkspaceObject own_object_;
    Container container_;
    const SpriteDefinition* definition_;
    std::unique_ptr<ReelPlayer> player_;
};

} // namespace gui
