/*
 * Moves a frame counter over a reel and runs the actions of each frame it lands on. The play,
 * pause and jump requests only set fields; update turns those fields into movement one step at a
 * time, while start enters frame 0 directly. Both go through run_frame, whose actions may call
 * back into the same player or destroy it. State is therefore written before the actions run and
 * read again only once the player is known to be alive.
 */
#include "gui/timeline.h"

#include <limits>

namespace gui {

namespace {

// Frame arithmetic that cannot overflow: frame numbers saturate at the ends
// of the 32-bit range (a player that runs off for 2^31 frames stays there).
std::int32_t reel_player_saturating_add(std::int32_t a, std::int32_t b)
{
    // Summed in 64 bits, since signed 32-bit overflow is undefined: 2147483647 + 1 becomes
    // 2147483648 here and is then clamped back to 2147483647.
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    if (sum > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

} // namespace

ReelPlayer::ReelPlayer(const Reel* reel, const ActionContext& context)
    : reel_(reel), context_(context), alive_(std::make_shared<bool>(true))
{
}

ReelPlayer::~ReelPlayer()
{
    *alive_ = false;
}

bool ReelPlayer::run_frame(std::int32_t frame)
{
    if (reel_ == nullptr)
        return true;
    const Frame* entered = reel_->frame(frame);
    if (entered == nullptr)
        return true;
    // A local share of the flag, because alive_ itself is gone once an action has destroyed the
    // player.
    const std::shared_ptr<bool> alive = alive_;
    // By index: the frame belongs to an immutable definition, but the actions
    // may destroy this player.
    for (std::size_t i = 0; i < entered->actions.size(); ++i) {
        entered->actions[i]->run(context_);
        if (!*alive)
            return false;
    }
    return true;
}

void ReelPlayer::start()
{
    play_to_target_ = false;
    current_frame_ = 0;
    playing_ = true;
    run_frame(0);
}

void ReelPlayer::update(std::int32_t frames)
{
    for (std::int32_t step = 0; step < frames; ++step) {
        if (goto_pending_) {
            current_frame_ = goto_target_;
            // Cleared before the actions run, so a jump that one of them requests stays pending
            // for the next step.
            goto_pending_ = false;
            if (!run_frame(current_frame_))
                return;
        } else if (playing_) {
            current_frame_ = reel_player_saturating_add(current_frame_, backwards_ ? -1 : 1);
            if (!run_frame(current_frame_))
                return;
        }
        // Tested after the actions, so a target they set or drop counts in this same step.
        if (play_to_target_ && current_frame_ == target_frame_) {
            play_to_target_ = false;
            playing_ = false;
        }
    }
}

void ReelPlayer::play(bool backwards)
{
    playing_ = true;
    play_to_target_ = false;
    backwards_ = backwards;
}

void ReelPlayer::pause()
{
    // A pending jump survives a pause: the next step still enters its frame and runs the actions
    // there.
    playing_ = false;
    play_to_target_ = false;
}

void ReelPlayer::rewind()
{
    goto_frame(0);
}

void ReelPlayer::goto_frame(std::int32_t frame)
{
    goto_pending_ = true;
    goto_target_ = frame;
    // playing_ is left alone, so a paused player jumps and stays put, while a playing one goes on
    // from the new frame.
    play_to_target_ = false;
}

void ReelPlayer::play_to_frame(std::int32_t frame)
{
    // A pending jump is kept and comes first: goto_frame(20) followed by play_to_frame(25) enters
    // 20, then needs five more steps to stop at 25.
    playing_ = true;
    target_frame_ = frame;
    play_to_target_ = true;
    backwards_ = false;
}

void ReelPlayer::play_back_to_frame(std::int32_t frame)
{
    playing_ = true;
    target_frame_ = frame;
    play_to_target_ = true;
    backwards_ = true;
}

void ReelPlayer::goto_label(tvx::script::idstring label)
{
    // A missing reel and the label result -1 are treated alike: the request is dropped and the
    // player keeps its state.
    const std::int32_t frame = reel_ != nullptr ? reel_->label_frame(label) : -1;
    if (frame != -1)
        goto_frame(frame);
}

void ReelPlayer::play_to_label(tvx::script::idstring label)
{
    const std::int32_t frame = reel_ != nullptr ? reel_->label_frame(label) : -1;
    if (frame != -1)
        play_to_frame(frame);
}

void ReelPlayer::play_back_to_label(tvx::script::idstring label)
{
    const std::int32_t frame = reel_ != nullptr ? reel_->label_frame(label) : -1;
    if (frame != -1)
        play_back_to_frame(frame);
}

void ReelPlayer::play_frames(std::int32_t count)
{
    // Counted from the current frame: at frame 10, a count of 5 plays forward to 15 and -3 plays
    // back to 7.
    const std::int32_t target = reel_player_saturating_add(current_frame_, count);
    if (count > 0)
        play_to_frame(target);
    else
        play_back_to_frame(target);
}

} // namespace gui
