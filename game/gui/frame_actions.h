#pragma once
// The frame actions of GUI timelines and event handlers.
//
// A reel's frames, and the action lists of buttons, triggers and videos, are
// filled from XML elements by parse_frame_action(): each element name makes
// one action class (unknown names, text and the tween elements make
// nothing). Actions are read once and never change; running one keeps no
// state in it. No action reports an error: a path that names nothing gives
// no target, a target of the wrong class is left alone, and a player action
// whose target has no player does nothing.
//
// Object actions find their targets by path: `object` (one object), then
// `children_of` (every object at any depth below the named one, gathered
// before any is acted on), and without either the object of the element
// that runs the frame. A run stops early when the context's scope or movie
// is destroyed by one of the actions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/frame_action.h"
#include "gui/handle.h"
#include "utility/math/vector2.h"
#include "script/strings/id_string.h"
#include "utility/collector.h"

namespace tvx {
class XMLNode;
} // namespace tvx

namespace gui {

class AbstractPlayer;
class Object;

// Empty frames that one `skip` may add, and frames that one reel may hold;
// a `frame` element going beyond either is refused with an error.
constexpr std::int32_t max_frame_skip = 100000;
constexpr std::int32_t max_reel_frames = 1000000;

// Actions on gui objects found by path.
class ObjectAction : public FrameAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    // Acts on one target.
    virtual void apply(const ActionContext& context, Object& target) = 0;
    // Calls act for every target of the action in a context.
    void for_each_target(const ActionContext& context, const std::function<void(Object&)>& act) const;

    tvx::script::idstring object;
    tvx::script::idstring children_of;
};

class RemoveAction : public ObjectAction
{
  public:
    void apply(const ActionContext& context, Object& target) override;
    void reapply(const ActionContext& context) override { run(context); }
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<RemoveAction>(*this); }
};

class SetSizeAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    void reapply(const ActionContext& context) override { run(context); }
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetSizeAction>(*this); }

    tvx::Vector2 size{0.0f, 0.0f};
};

class SelectButtonAction : public ObjectAction
{
  public:
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SelectButtonAction>(*this); }
};

class ScrollTableAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<ScrollTableAction>(*this); }

    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

class ConnectAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<ConnectAction>(*this); }

    tvx::script::idstring to;
    tvx::script::idstring signal;
    tvx::script::idstring slot;
};

class DisconnectAction : public ConnectAction
{
  public:
    void run(const ActionContext& context) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<DisconnectAction>(*this); }
};

class SetSlotAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetSlotAction>(*this); }

    tvx::script::idstring slot;
    tvx::script::idstring trigger;
};

class TriggerSlotAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<TriggerSlotAction>(*this); }

    tvx::script::idstring slot;
};

class EmitAction : public ObjectAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<EmitAction>(*this); }

    tvx::script::idstring signal;
};

// Gathers the objects below an element for an object action, held weakly:
// the action runs on them once all are known, and skips those that an
// earlier run destroyed.
class ObjectActionCollector : public tvx::Collector<Object*>
{
  public:
    void take(Object* const& object) override;

    std::vector<WeakRef<Object>> targets;
};

// The player actions drive the player of their target (the movie's own, a
// sprite's or a video's) instead of applying to objects.
class PlayerAction : public ObjectAction
{
  public:
    void run(const ActionContext& context) override;
    void apply(const ActionContext&, Object&) override {}
    // Calls the player operation of the action.
    virtual void drive(AbstractPlayer& player) const = 0;
};

// The player that a player action with this `object` path drives in a
// context: null when the target has none.
AbstractPlayer* find_action_player(const ActionContext& context, tvx::script::idstring object);

class PlayAction : public PlayerAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void drive(AbstractPlayer& player) const override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<PlayAction>(*this); }

    bool backwards = false;
    bool to_given = false;
    std::int32_t to_frame = 0;
    tvx::script::idstring to_label;
    bool delta_given = false;
    std::int32_t delta = 0;
};

class PauseAction : public PlayerAction
{
  public:
    void drive(AbstractPlayer& player) const override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<PauseAction>(*this); }
};

class RewindAction : public PlayerAction
{
  public:
    void drive(AbstractPlayer& player) const override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<RewindAction>(*this); }
};

// `goto_frame`: the label when `name` is given, else frame `number` (0 when
// neither is given).
class GotoFrameAction : public PlayerAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void drive(AbstractPlayer& player) const override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<GotoFrameAction>(*this); }

    std::int32_t number = 0;
    tvx::script::idstring name;
};

class PlayToFrameAction : public GotoFrameAction
{
  public:
    void drive(AbstractPlayer& player) const override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<PlayToFrameAction>(*this); }
};

class SoundAction : public FrameAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SoundAction>(*this); }

    tvx::script::idstring cue;
    tvx::script::idstring bank;
    tvx::script::idstring id;
    bool world = true;
};

class StopSoundAction : public FrameAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<StopSoundAction>(*this); }

    tvx::script::idstring id;
};

class CloneAction : public FrameAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<CloneAction>(*this); }

    tvx::script::idstring object;
    tvx::script::idstring name;
};

class CallbackAction : public FrameAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<CallbackAction>(*this); }

    tvx::script::idstring function;
    std::vector<tvx::script::idstring> parameters;
    std::vector<tvx::script::idstring> objects;
};

class PlayMovieAction : public CallbackAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void run(const ActionContext& context) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<PlayMovieAction>(*this); }

    tvx::script::idstring name;
};

// Makes the action that the element names, reads it and appends it to the
// frame; other names make nothing.
void parse_frame_action(Frame& frame, const tvx::XMLNode& element);
// parse_frame_action for every child element, in document order.
void parse_frame_actions(Frame& frame, const tvx::XMLNode& parent);
// Runs every action of the frame in order; stops when an action destroys the
// context's scope or movie.
void run_frame_actions(const Frame& frame, const ActionContext& context);
void preload_frame_actions(const Frame& frame, GuiDefinitionDatabase& database);
void preload_reel_actions(const Reel& reel, GuiDefinitionDatabase& database);
// Appends a copy of every action of source to target.
void clone_frame_actions(Frame& target, const Frame& source);

} // namespace gui
