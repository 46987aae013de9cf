#pragma once
// The frame actions that change properties of gui objects, and the tween
// builder that turns `tween_start` / `tween_middle` / `tween_end` elements
// into one place action per frame.
//
// `place` sets the common properties of its targets (position, rotation,
// scale, colours, alignment, size, mouse behaviour, volume) and shows them.
// `set_text`, `set_bitmap`, `set_video`, `set_button` (or `set_action`),
// `set_line` and `set_unit` set the same common properties without showing,
// then their own ones, only on a target of their widget class. Each
// attribute given sets a bit of `flags`; only those properties are applied.
//
// Tweens are resolved while the reel is read: nothing is interpolated while
// a movie plays. A segment whose start and end fall on the same frame gives
// that frame the end state. Main thread only; actions never change once
// read.

#include "gui/frame_actions.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gui {

class SetAction : public ObjectAction
{
  public:
    enum Flags : std::uint32_t
    {
        flag_at = 0x1,
        flag_scale = 0x2,
        flag_color = 0x4,
        flag_alpha = 0x8,
        flag_gradient_color = 0x10,
        flag_gradient_alpha = 0x20,
        flag_align = 0x40,
        flag_track_mouse_given = 0x80,
        flag_track_mouse = 0x100,
        flag_mouse_visibility = 0x200,
        flag_rotation = 0x400,
        flag_size = 0x800,
        flag_volume = 0x1000,
    };

    // The common attributes (and `object`, `children_of`).
    void parse(const tvx::XMLNode& element) override;
    // Applies the common properties to one target.
    void apply(const ActionContext& context, Object& target) override;
    void reapply(const ActionContext& context) override { run(context); }

    // The start state with every interpolated property at (1 - t) x from +
    // t x to.
    static class PlaceAction interpolate(const SetAction& from, const SetAction& to, float t);

    std::uint32_t flags = 0;
    std::uint8_t axes = 7;
    tvx::Vector3 at{0.0f, 0.0f, 0.0f};
    float rotation = 0.0f; // radians
    tvx::Vector2 scale{0.0f, 0.0f};
    tvx::script::idstring material;
    float color[3] = {0.0f, 0.0f, 0.0f};
    float alpha = 0.0f;
    float gradient_color[3] = {0.0f, 0.0f, 0.0f};
    float gradient_alpha = 0.0f;
    tvx::Vector2 align{0.0f, 0.0f};
    std::vector<tvx::Vector2> grid;
    tvx::Vector2 size{0.0f, 0.0f};
    std::int32_t mouse_visibility = 0;
    float volume = 0.0f;
};

class PlaceAction : public SetAction
{
  public:
    // The common part, then shows the target.
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<PlaceAction>(*this); }
};

class SetTextAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetTextAction>(*this); }

    bool text_given = false;
    std::string text;
    tvx::script::idstring text_id;
    bool wrap_given = false, wrap = false;
    bool word_wrap_given = false, word_wrap = false;
    bool wrap_width_given = false;
    float wrap_width = 0.0f;
    bool monospace_given = false;
    float monospace = 0.0f;
    bool kern_given = false;
    float kern = 0.0f;
    bool font_size_given = false;
    std::int32_t font_size_mode = 0;
    tvx::Vector2 font_size{0.0f, 0.0f};
    bool justified_given = false, justified = false;
    bool edit_given = false, edit = false;
    bool erase_on_input_given = false, erase_on_input = false;
    bool multi_line_given = false, multi_line = false;
    std::string caret;
    std::string filter;
    bool password_given = false, password = false;
    bool line_height_given = false;
    float line_height = 0.0f;
    std::int32_t log_rows = -1;
};

class SetBitmapAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    void preload(GuiDefinitionDatabase& database) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetBitmapAction>(*this); }

    tvx::script::idstring texture;
    bool uv_given = false;
    tvx::Vector2 uv[4] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    bool tile_given = false, tile = false;
};

// `video_size` is the picture's size in the video texture (the workspace
// video's frame size). A tween over `volume` adds actions of this class
// with only their own volume given.
class SetVideoAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetVideoAction>(*this); }

    std::string video;
    bool video_size_given = false;
    tvx::Vector2 video_size{0.0f, 0.0f};
    bool volume_given = false;
    float own_volume = 0.0f;
    bool loop_given = false, loop = false;
};

// `set_button` and `set_action`: a neighbour path that names no button
// sets that neighbour to none.
class SetButtonAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetButtonAction>(*this); }

    tvx::script::idstring trigger, left, right, up, down, mode, state;
    bool enabled_given = false, enabled = false;
    bool button_given = false;
    std::vector<tvx::script::idstring> button_names;
    bool repeat_given = false, repeat = false;
};

// A `line_width` of 0 or less is ignored.
class SetLineAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetLineAction>(*this); }

    float line_width = 0.0f;
    bool to_given = false;
    tvx::Vector3 to{0.0f, 0.0f, 0.0f};
};

class SetUnitAction : public SetAction
{
  public:
    void parse(const tvx::XMLNode& element) override;
    void apply(const ActionContext& context, Object& target) override;
    std::unique_ptr<FrameAction> clone() const override { return std::make_unique<SetUnitAction>(*this); }

    tvx::script::idstring unit;
};

// The set action of an element name ("place", "set_text", "set_bitmap",
// "set_video", "set_button", "set_action", "set_line", "set_unit"), unread;
// null for any other name.
std::unique_ptr<SetAction> make_set_action(tvx::script::idstring element_name);

// One open tween segment.
struct TweenKey
{
    tvx::script::idstring object;
    tvx::script::idstring children_of;
    std::int32_t start_frame = 0;
    std::int32_t end_frame = 0;
    PlaceAction from;
    PlaceAction to;
};

// Owned alongside a reel while it is read; appends the step actions to the
// reel's frames.
class TweenBuilder
{
  public:
    explicit TweenBuilder(Reel& reel) : reel_(reel) {}

    // A `tween_start`, `tween_middle` or `tween_end` element of the reel's
    // last frame; other names and an empty reel do nothing.
    void read_tween_element(const tvx::XMLNode& element);
    // One step action per frame from the key's start to its end frame.
    void expand(const TweenKey& key);
    void add_step_actions(std::int32_t frame, const TweenKey& key, const PlaceAction& step);

    const std::vector<TweenKey>& open_keys() const { return keys_; }

  private:
    Reel& reel_;
    std::vector<TweenKey> keys_;
};

} // namespace gui
