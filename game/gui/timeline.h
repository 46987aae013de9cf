#pragma once
// Timeline players. AbstractPlayer is what scripts and frame actions drive
// (play, pause, rewind, go to or play to a frame or label, play a number of
// frames); ReelPlayer plays a reel, stepping one frame per frame its
// workspace counted (30 a second of the workspace's timer) and running the
// actions of every frame it enters.
//
// Requests take effect at the next step; only start and the steps run
// actions. There is no end-of-reel rule: a player that passes the last frame
// (or frame 0 backwards) keeps counting and runs nothing until a frame
// action or a script stops or moves it. Frames outside the reel are legal
// frame numbers.

#include "gui/frame_action.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>

namespace gui {

class AbstractPlayer
{
  public:
    AbstractPlayer() = default;
    virtual ~AbstractPlayer() = default;
    AbstractPlayer(const AbstractPlayer&) = default;
    AbstractPlayer& operator=(const AbstractPlayer&) = default;

    virtual void play(bool backwards) { (void)backwards; }
    virtual void pause() {}
    virtual void rewind() {}
    virtual void goto_label(tvx::script::idstring label) { (void)label; }
    virtual void goto_frame(std::int32_t frame) { (void)frame; }
    virtual void play_to_label(tvx::script::idstring label) { (void)label; }
    virtual void play_to_frame(std::int32_t frame) { (void)frame; }
    virtual void play_back_to_label(tvx::script::idstring label) { (void)label; }
    virtual void play_back_to_frame(std::int32_t frame) { (void)frame; }
    virtual void play_frames(std::int32_t count) { (void)count; }
};

class ReelPlayer : public AbstractPlayer
{
  public:
    // The reel is borrowed (a definition's, kept for the whole run); the
    // context is copied.
    ReelPlayer(const Reel* reel, const ActionContext& context);
    ~ReelPlayer() override;
    ReelPlayer(const ReelPlayer&) = delete;
    ReelPlayer& operator=(const ReelPlayer&) = delete;

    // Frame 0 becomes current and the player plays (direction and a pending
    // jump are kept); frame 0's actions run at once when the reel has one.
    void start();

    // Steps `frames` times (nothing for 0 or less): a pending jump first,
    // else one frame in the player's direction; an entered frame inside the
    // reel runs its actions; reaching the target of a play-to pauses. When
    // an action destroys the player, the steps stop there.
    void update(std::int32_t frames);

    void play(bool backwards) override;
    void pause() override;
    void rewind() override;
    void goto_label(tvx::script::idstring label) override;
    void goto_frame(std::int32_t frame) override;
    void play_to_label(tvx::script::idstring label) override;
    void play_to_frame(std::int32_t frame) override;
    void play_back_to_label(tvx::script::idstring label) override;
    void play_back_to_frame(std::int32_t frame) override;
    void play_frames(std::int32_t count) override;

    std::int32_t current_frame() const { return current_frame_; }
    bool playing() const { return playing_; }
    bool backwards() const { return backwards_; }
    bool play_to_target() const { return play_to_target_; }
    std::int32_t target_frame() const { return target_frame_; }
    bool goto_pending() const { return goto_pending_; }
    std::int32_t goto_target() const { return goto_target_; }
    const Reel* reel() const { return reel_; }
    const ActionContext& context() const { return context_; }

  private:
    // Runs the actions of a frame inside the reel; false when the player was
    // destroyed by one of them.
    bool run_frame(std::int32_t frame);

    const Reel* reel_;
    ActionContext context_;
    std::int32_t current_frame_ = 0;
    bool goto_pending_ = false;
    std::int32_t goto_target_ = 0;
    std::int32_t target_frame_ = 0;
    bool play_to_target_ = false;
    bool playing_ = false;
    bool backwards_ = false;
    // Cleared by the destructor, so that a frame that destroys its own
    // player stops the walk.
    std::shared_ptr<bool> alive_;
};

} // namespace gui
