/*
 * Reads the elements of a movie that change a live object, and carries those changes out. Each
 * parse records which attributes were present, in `flags`, in `*_given` members or as a non-empty
 * text, and apply touches just those properties of the target. The derived actions call the base
 * parse and apply first, then check that the target still lives and has the expected class before
 * casting it. make_set_action picks the class from the element name. TweenBuilder pairs start and
 * end elements and spreads the interpolated states as ordinary actions over the frames between
 * them.
 */
#include "gui/set_action.h"

#include "gui/bitmap.h"
#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/gui_definitions.h"
#include "gui/line.h"
#include "gui/movie.h"
#include "gui/object.h"
#include "gui/text.h"
#include "gui/unit_view.h"
#include "gui/video.h"
#include "render/material_variables.h"
#include "script/class_string.h"
#include "utility/xml_node.h"

#include <cmath>
#include <sstream>

namespace gui {

using tvx::script::idstring;

namespace {

// 1/255, which takes an alpha of 0..255 to 0..1: 128 becomes about 0.502.
constexpr float set_action_color_scale = 0.003921569f;
// Pi/180: a `rotation` of 90 is stored as about 1.5708 radians.
constexpr float set_action_degrees_to_radians = 0.017453292f;

// Two blank-separated numbers; a missing second keeps the first.
bool set_action_read_pair(const tvx::XMLNode& element, const char* key, tvx::Vector2& out)
{
    return element.read_parsed_parameter(out, key);
}

// The red, green and blue of a colour text (its own alpha is dropped).
bool set_action_read_color(const tvx::XMLNode& element, const char* key, float (&out)[3])
{
    // The answer tells whether the attribute is present, not whether it could be read: a text that
    // is no colour leaves `out` as it was and still counts as given.
    std::string text;
    if (!element.read_string_parameter(text, key))
        return false;
    if (const auto colour = tvx::parse_color_value(text, false)) {
        out[0] = colour->r;
        out[1] = colour->g;
        out[2] = colour->b;
    }
    return true;
}

bool set_action_read_bool(const tvx::XMLNode& element, const char* key, bool& given, bool& value)
{
    // `given` is written either way, so an earlier true does not survive an absent attribute.
    given = element.read_bool_parameter(value, key);
    return given;
}

// Linear blend that gives exactly `from` at t = 0 and exactly `to` at t = 1 for finite values.
float set_action_mix(float from, float to, float t)
{
    return (1.0f - t) * from + t * to;
}

} // namespace

void SetAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    flags = 0;
    // Sets the bit only when the attribute was present; apply relies on these bits to tell a given
    // zero from an absent value.
    auto given = [&](bool present, std::uint32_t bit) {
        if (present)
            flags |= bit;
    };
    given(element.read_vector3_parameter(at, "at"), flag_at);
    std::string axes_text;
    // Bit mask of the components that `at`, `scale` and `size` may change: x is 1, y is 2, z is 4,
    // so "xz" gives 5. Other characters are ignored, and a text without any of the three letters
    // gives 0, which leaves all components of the target as they are. Without the attribute all
    // three bits are set.
    if (element.read_string_parameter(axes_text, "axes")) {
        axes = 0;
        for (char c : axes_text) {
            if (c == 'x')
                axes |= 1;
            else if (c == 'y')
                axes |= 2;
            else if (c == 'z')
                axes |= 4;
        }
    } else {
        axes = 7;
    }
    float degrees = 0.0f;
    if (element.read_float_parameter(degrees, "rotation")) {
        rotation = degrees * set_action_degrees_to_radians;
        flags |= flag_rotation;
    }
    given(set_action_read_pair(element, "scale", scale), flag_scale);
    element.read_idstring_parameter(material, "material");
    given(set_action_read_color(element, "color", color), flag_color);
    float value = 0.0f;
    if (element.read_float_parameter(value, "alpha")) {
        alpha = value * set_action_color_scale;
        flags |= flag_alpha;
    }
    given(set_action_read_color(element, "gradient_color", gradient_color), flag_gradient_color);
    if (element.read_float_parameter(value, "gradient_alpha")) {
        gradient_alpha = value * set_action_color_scale;
        flags |= flag_gradient_alpha;
    }
    given(set_action_read_pair(element, "align", align), flag_align);
    given(set_action_read_pair(element, "size", size), flag_size);
    // Two bits are needed because there are three cases: absent leaves tracking alone, true starts
    // it and false ends it.
    bool track = false;
    if (element.read_bool_parameter(track, "track_mouse")) {
        flags |= flag_track_mouse_given;
        if (track)
            flags |= flag_track_mouse;
    }
    std::vector<std::pair<float, float>> pairs;
    // The pairs are appended in text order; a last number without a partner n becomes (n, n).
    read_float_pair_list(element, pairs, "grid");
    for (const auto& [x, y] : pairs)
        grid.push_back({x, y});
    idstring mode;
    if (element.read_idstring_parameter(mode, "mouse_visibility")) {
        // A word other than "over" or "up" gives 0 and still sets the flag, so apply acts on it.
        mouse_visibility = mode == idstring("over") ? 1 : mode == idstring("up") ? 2 : 0;
        flags |= flag_mouse_visibility;
    }
    given(element.read_float_parameter(volume, "volume"), flag_volume);
}

// Writes only what `flags` marks as given. Where `axes` is partial or just half of a colour was
// given, the rest is taken from the target's present state, so the result then depends on what ran
// before.
void SetAction::apply(const ActionContext& context, Object& target)
{
    if (flags & flag_at) {
        tvx::Vector3 p = at;
        // With a partial mask the target's current position is the base and only the chosen
        // components are replaced: axes 1 and at (5, 6, 7) on a target at (1, 2, 3) give (5, 2,
        // 3).
        if (axes != 7) {
            p = target.decompose().position;
            if (axes & 1)
                p.x = at.x;
            if (axes & 2)
                p.y = at.y;
            if (axes & 4)
                p.z = at.z;
        }
        target.set_position(p);
    }
    if (flags & flag_rotation)
        target.set_rotation_radians(rotation);
    if (flags & flag_scale) {
        tvx::Vector2 s = scale;
        // The z bit has no meaning for the two-number scale; axes 4 writes the current scale back.
        // The size below works the same way.
        if (axes != 7) {
            const Object2D::Parts parts = target.decompose();
            s = {(axes & 1) ? scale.x : parts.scale_x, (axes & 2) ? scale.y : parts.scale_y};
        }
        target.set_scale(s.x, s.y);
    }
    if (flags & flag_align)
        target.set_align(align);
    if (flags & flag_size) {
        tvx::Vector2 s = size;
        if (axes != 7) {
            const tvx::Vector2 current = target.size();
            s = {(axes & 1) ? size.x : current.x, (axes & 2) ? size.y : current.y};
        }
        target.set_size(s);
    }
    // May be null, which the colour code below has to allow for.
    tvx::WorkspaceObject* const drawn = target.workspace_object();
    // Colour and alpha are set by one call, so the half that was not given is filled from the
    // drawn object. Without a drawn object the filler is a default colour. `material` is handed
    // over first, so that it is in effect when set_color runs.
    if (flags & (flag_color | flag_alpha)) {
        target.set_color_target(material);
        const tvx::Color now = drawn != nullptr ? drawn->color : tvx::Color();
        const float a = (flags & flag_alpha) ? alpha : now.a;
        if (flags & flag_color)
            target.set_color(a, color[0], color[1], color[2]);
        else
            target.set_color(a, now.r, now.g, now.b);
    }
    // Unlike the plain colour, the gradient is skipped altogether when there is no drawn object.
    if ((flags & (flag_gradient_color | flag_gradient_alpha)) && drawn != nullptr) {
        const tvx::Color now = drawn->gradient_color;
        const float a = (flags & flag_gradient_alpha) ? gradient_alpha : now.a;
        if (flags & flag_gradient_color)
            target.set_gradient_color(a, gradient_color[0], gradient_color[1], gradient_color[2]);
        else
            target.set_gradient_color(a, now.r, now.g, now.b);
    }
    // The type test is what makes the static_cast valid; on other targets the grid is ignored.
    if (!grid.empty() && target.type_id() == Button::script_class_id)
        static_cast<Button&>(target).set_grid(grid);
    // The list of tracked objects belongs to the movie, so without one in the context the
    // attribute has no effect.
    if ((flags & flag_track_mouse_given) && context.movie != nullptr) {
        if (flags & flag_track_mouse)
            context.movie->add_tracking_object(&target);
        else
            context.movie->remove_tracking_object(&target);
    }
    if (flags & flag_mouse_visibility) {
        target.set_mouse_visibility(std::uint32_t(mouse_visibility));
        // The movie's list has to agree with the object's mode. The mode is read back from the
        // target after it was set, and decides between leaving and joining the list.
        if (context.movie != nullptr) {
            if (target.mouse_visibility() == Object::mouse_visibility_none)
                context.movie->remove_visibility_object(&target);
            else
                context.movie->add_visibility_object(&target);
        }
    }
    if ((flags & flag_volume) && target.type_id() == Video::script_class_id)
        static_cast<Video&>(target).set_volume(volume);
}

// Gives the state at t, where 0 is `from` and 1 is `to`. Numeric fields are mixed even when their
// flag is unset, which does no harm because apply looks at the flags.
PlaceAction SetAction::interpolate(const SetAction& from, const SetAction& to, float t)
{
    PlaceAction step;
    // Copies everything first, so whatever is not mixed below, such as flags, axes, material and
    // grid, stays that of `from` for the whole segment, even at t = 1.
    static_cast<SetAction&>(step) = from;
    step.at = {set_action_mix(from.at.x, to.at.x, t), set_action_mix(from.at.y, to.at.y, t),
               set_action_mix(from.at.z, to.at.z, t)};
    // A plain mix of the angles, not the shorter way round: from 350 to 10 degrees the middle step
    // is at 180.
    step.rotation = set_action_mix(from.rotation, to.rotation, t);
    step.scale = {set_action_mix(from.scale.x, to.scale.x, t), set_action_mix(from.scale.y, to.scale.y, t)};
    for (int i = 0; i < 3; ++i) {
        step.color[i] = set_action_mix(from.color[i], to.color[i], t);
        step.gradient_color[i] = set_action_mix(from.gradient_color[i], to.gradient_color[i], t);
    }
    step.alpha = set_action_mix(from.alpha, to.alpha, t);
    step.gradient_alpha = set_action_mix(from.gradient_alpha, to.gradient_alpha, t);
    step.align = {set_action_mix(from.align.x, to.align.x, t), set_action_mix(from.align.y, to.align.y, t)};
    step.size = {set_action_mix(from.size.x, to.size.x, t), set_action_mix(from.size.y, to.size.y, t)};
    step.volume = set_action_mix(from.volume, to.volume, t);
    return step;
}

void PlaceAction::apply(const ActionContext& context, Object& target)
{
    // The weak reference is taken before the changes because the target may be gone after them;
    // show is called last, once the new values are in.
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (alive)
        target.show();
}

// ---------------------------------------------------------------- set_text

void SetTextAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    // An empty `text` attribute still counts as given, so it can clear the target's text.
    text_given = element.read_string_parameter(text, "text");
    element.read_idstring_parameter(text_id, "text_id");
    set_action_read_bool(element, "wrap", wrap_given, wrap);
    set_action_read_bool(element, "word_wrap", word_wrap_given, word_wrap);
    wrap_width_given = element.read_float_parameter(wrap_width, "wrap_width");
    std::string mono;
    // Accepts true and false as 1 and 0, or a number. The classic locale keeps '.' as the decimal
    // point whatever the program's locale is. Text that is neither keeps the current value but
    // counts as given.
    if (element.read_string_parameter(mono, "monospace")) {
        monospace_given = true;
        if (mono == "true") {
            monospace = 1.0f;
        } else if (mono == "false") {
            monospace = 0.0f;
        } else {
            std::istringstream stream(mono);
            stream.imbue(std::locale::classic());
            float value = 0.0f;
            if (stream >> value)
                monospace = value;
        }
    }
    kern_given = element.read_float_parameter(kern, "kern");
    set_action_read_bool(element, "justified", justified_given, justified);
    set_action_read_bool(element, "edit", edit_given, edit);
    set_action_read_bool(element, "erase_on_input", erase_on_input_given, erase_on_input);
    set_action_read_bool(element, "multi_line", multi_line_given, multi_line);
    element.read_string_parameter(caret, "caret");
    element.read_string_parameter(filter, "filter");
    // The first attribute found wins, in the order `font_size`, `text_size`, `text_size_x`; the
    // mode records which one it was. Mode 2 fills only the x component, and apply supplies the y.
    if (set_action_read_pair(element, "font_size", font_size)) {
        font_size_given = true;
        font_size_mode = 0;
    } else if (set_action_read_pair(element, "text_size", font_size)) {
        font_size_given = true;
        font_size_mode = 1;
    } else if (element.read_float_parameter(font_size.x, "text_size_x")) {
        font_size_given = true;
        font_size_mode = 2;
    }
    set_action_read_bool(element, "password", password_given, password);
    line_height_given = element.read_float_parameter(line_height, "line_height");
    element.read_int_parameter(log_rows, "log_rows");
}

// Changing the text, the text id or the edit state may end the target's life, so `alive` is tested
// again after each of these before `text_object` is used further.
void SetTextAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Text::script_class_id)
        return;
    Text& text_object = static_cast<Text&>(target);
    if (text_given) {
        text_object.assign_text(text, true);
        if (!alive)
            return;
    }
    // Runs after the plain text, so when both are given the id is assigned last.
    if (!text_id.empty()) {
        text_object.assign_text_id(text_id, true);
        if (!alive)
            return;
    }
    if (wrap_given)
        text_object.set_wrap(wrap);
    if (word_wrap_given)
        text_object.set_word_wrap(word_wrap);
    if (wrap_width_given)
        text_object.set_wrap_width(wrap_width);
    if (monospace_given)
        text_object.set_monospace(monospace);
    if (kern_given)
        text_object.set_kern(kern);
    if (edit_given) {
        text_object.set_edit(edit);
        if (!alive)
            return;
    }
    // An empty caret means not given, so this action cannot set an empty one; the same holds for
    // the filter below.
    if (!caret.empty())
        text_object.set_caret(caret);
    if (erase_on_input_given)
        text_object.set_erase_on_input(erase_on_input);
    if (multi_line_given)
        text_object.set_multi_line(multi_line);
    // In mode 2 the present height is kept: `text_size_x` 0.5 on a text of size (0.8, 0.3) passes
    // (0.5, 0.3).
    if (font_size_given)
        text_object.set_text_size(font_size_mode, font_size_mode == 2
                                                      ? tvx::Vector2{font_size.x, text_object.workspace_text().size.y}
                                                      : font_size);
    if (!filter.empty())
        text_object.set_filter(filter);
    if (justified_given)
        text_object.set_justified(justified);
    if (password_given)
        text_object.set_password(password);
    if (line_height_given)
        set_text_line_height(text_object.workspace_text(), line_height);
    // A negative row count leaves the target's setting alone; zero is passed on.
    if (log_rows >= 0)
        text_object.set_log_rows(log_rows);
}

// ---------------------------------------------------------------- set_bitmap

void SetBitmapAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    element.read_idstring_parameter(texture, "texture");
    tile_given = element.read_bool_parameter(tile, "tile");
    // The whole texture, from (0, 0) to (1, 1), is the starting rectangle handed to the reader,
    // which puts its corners into `uv`.
    float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    if (read_gui_uv_corners(element, rect, uv))
        uv_given = true;
}

void SetBitmapAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Bitmap::script_class_id)
        return;
    Bitmap& bitmap = static_cast<Bitmap&>(target);
    if (!texture.empty())
        bitmap.set_texture(tvx::script::ClassString::make_value(texture));
    if (tile_given)
        bitmap.set_tile(tile);
    if (uv_given)
        bitmap.workspace_bitmap().set_uv_corners(uv[0], uv[1], uv[2], uv[3]);
}

// Asks for the texture ahead of time and drops the result; an action without a texture asks for
// nothing.
void SetBitmapAction::preload(GuiDefinitionDatabase& database)
{
    if (!texture.empty())
        database.get_texture(texture);
}

// ---------------------------------------------------------------- the others

void SetVideoAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    element.read_string_parameter(video, "video");
    video_size_given = set_action_read_pair(element, "video_size", video_size);
    // The base reads the same attribute into its own `volume`; this copy has its own given mark,
    // which lets a tween step set the volume without using the base flags.
    volume_given = element.read_float_parameter(own_volume, "volume");
    loop_given = element.read_bool_parameter(loop, "loop");
}

void SetVideoAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Video::script_class_id)
        return;
    Video& video_object = static_cast<Video&>(target);
    if (!video.empty())
        video_object.set_video(video);
    if (video_size_given) {
        tvx::WorkspaceVideo& picture = video_object.workspace_video();
        // The geometry is marked as changed only when the size really differs, so repeating the
        // action with the same size costs no rebuild.
        if (picture.frame_width != video_size.x || picture.frame_height != video_size.y) {
            picture.frame_width = video_size.x;
            picture.frame_height = video_size.y;
            // The texture coordinates follow the picture size.
            picture.geometry_changed();
        }
    }
    if (volume_given)
        video_object.set_volume(own_volume);
    if (loop_given)
        video_object.set_loop(loop);
}

void SetButtonAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    // Collects whether any of the button attributes is present. The `|=` does not short-circuit,
    // so every attribute is read even after the first hit, and each `*_given` member is assigned
    // before it is merged in.
    bool any = false;
    for (auto [key, field] : {std::pair{"trigger", &trigger}, std::pair{"left", &left}, std::pair{"right", &right},
                              std::pair{"up", &up}, std::pair{"down", &down}, std::pair{"mode", &mode},
                              std::pair{"state", &state}})
        any |= element.read_idstring_parameter(*field, key);
    any |= enabled_given = element.read_bool_parameter(enabled, "enabled");
    any |= button_given = read_name_list(element, button_names, "button");
    any |= repeat_given = element.read_bool_parameter(repeat, "repeat");
    // With none of the attributes above, the element itself is taken as an inline trigger
    // definition and the button gets its generated name. Attributes read by the base do not count
    // here. With no reader in effect the trigger stays as it was.
    if (!any) {
        if (DefinitionReader* const reader = current_definition_reader())
            trigger = reader->add_anonymous_trigger(element);
    }
}

void SetButtonAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Button::script_class_id)
        return;
    Button& button = static_cast<Button&>(target);
    if (!trigger.empty())
        button.set_trigger(trigger);
    const std::pair<idstring, std::int32_t> sides[] = {{left, ButtonGroup::left},
                                                       {right, ButtonGroup::right},
                                                       {up, ButtonGroup::up},
                                                       {down, ButtonGroup::down}};
    // An empty path leaves that side alone. A path that leads to no button, or a context without a
    // movie, passes null as the neighbour, replacing the one set before. Paths are looked up from
    // the scope of the context.
    for (const auto& [path, direction] : sides) {
        if (path.empty())
            continue;
        Button* neighbour = nullptr;
        if (context.movie != nullptr) {
            NamespaceElement* found = context.movie->object_namespace().find(path.str(), context.scope);
            Object* object = found != nullptr ? found->object() : nullptr;
            if (object != nullptr && object->type_id() == Button::script_class_id)
                neighbour = static_cast<Button*>(object);
        }
        button.set_neighbour(direction, neighbour);
    }
    if (!mode.empty())
        button.set_mode(mode);
    // Enabling or disabling may end the button's life, so the remaining settings are applied only
    // if it is still there.
    if (enabled_given) {
        button.set_enabled(enabled);
        if (!alive)
            return;
    }
    if (button_given)
        button.button_names().set_names(button_names);
    if (repeat_given)
        button.set_repeat(repeat);
    // Comes last, so the button already has its new trigger, mode and enabled state when it is
    // pressed or released. Other words do nothing.
    if (state == idstring("down"))
        button.set_down(true);
    else if (state == idstring("up"))
        button.set_down(false);
}

void SetLineAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    element.read_float_parameter(line_width, "line_width");
    to_given = element.read_vector3_parameter(to, "to");
}

void SetUnitAction::parse(const tvx::XMLNode& element)
{
    SetAction::parse(element);
    element.read_idstring_parameter(unit, "unit");
}

void SetLineAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Line::script_class_id)
        return;
    Line& line = static_cast<Line&>(target);
    // The width has no given mark: zero and negative values count as absent.
    if (line_width > 0.0f) {
        line.store_line_width(line_width);
        line.rebuild();
    }
    // The end point is set after the width, and each change is followed by its own rebuild.
    if (to_given) {
        line.set_end_point(to);
        line.rebuild();
    }
}

void SetUnitAction::apply(const ActionContext& context, Object& target)
{
    WeakRef<Object> alive(&target);
    SetAction::apply(context, target);
    if (!alive || target.type_id() != Unit::script_class_id)
        return;
    if (!unit.empty())
        static_cast<Unit&>(target).set_unit(unit);
}

// Answers null for a name that is none of these, the tween elements included, so the caller has to
// test the result. The caller also owns the new action, which is not parsed yet.
std::unique_ptr<SetAction> make_set_action(idstring element_name)
{
    const std::string& name = element_name.str();
    if (name == "place")
        return std::make_unique<PlaceAction>();
    if (name == "set_text")
        return std::make_unique<SetTextAction>();
    if (name == "set_bitmap")
        return std::make_unique<SetBitmapAction>();
    if (name == "set_video")
        return std::make_unique<SetVideoAction>();
    if (name == "set_button" || name == "set_action")
        return std::make_unique<SetButtonAction>();
    if (name == "set_line")
        return std::make_unique<SetLineAction>();
    if (name == "set_unit")
        return std::make_unique<SetUnitAction>();
    return nullptr;
}

// ---------------------------------------------------------------- tweens

void TweenBuilder::read_tween_element(const tvx::XMLNode& element)
{
    const std::string& kind = element.name().str();
    const bool start = kind == "tween_start", middle = kind == "tween_middle", end = kind == "tween_end";
    // A tween element belongs to the latest frame of the reel, so before the first frame there is
    // nothing to attach it to and it is skipped.
    if ((!start && !middle && !end) || reel_.frame_count() == 0)
        return;
    PlaceAction action;
    action.parse(element);
    const std::int32_t current = reel_.frame_count() - 1;
    // An end matches the oldest open key with the same object, `children_of`, material and exactly
    // the same flags. A start with `at` and an end with `at` and `alpha` do not match, and an end
    // without a match adds nothing.
    if (end || middle) {
        for (auto key = keys_.begin(); key != keys_.end(); ++key) {
            if (key->object == action.object && key->children_of == action.children_of &&
                key->from.flags == action.flags && key->from.material == action.material) {
                // The key is moved out before the erase, which invalidates the iterator; the break
                // then leaves the loop before it is used again.
                TweenKey closed = std::move(*key);
                keys_.erase(key);
                closed.end_frame = current;
                closed.to = action;
                expand(closed);
                break;
            }
        }
    }
    // A middle element closes one segment and opens the next from the same state, even if it
    // closed none. Start at frame 0, middle at 4 and end at 10 give the segments 0..4 and 4..10,
    // and frame 4 receives a step from both.
    if (start || middle) {
        TweenKey key;
        key.object = action.object;
        key.children_of = action.children_of;
        key.start_frame = current;
        key.from = action;
        keys_.push_back(std::move(key));
    }
}

// Both end frames are included. From frame 2 to frame 6, frame 3 has t = 0.25, so an x going from
// 0 to 100 is 25 there.
void TweenBuilder::expand(const TweenKey& key)
{
    const std::int32_t span = key.end_frame - key.start_frame;
    for (std::int32_t f = key.start_frame; f <= key.end_frame; ++f) {
        // A segment within one frame gives that frame the end state.
        const float t = span > 0 ? float(f - key.start_frame) / float(span) : 1.0f;
        add_step_actions(f, key, SetAction::interpolate(key.from, key.to, t));
    }
}

// Adds one interpolated state to a frame as ordinary actions, which the frame owns; frames outside
// the reel are ignored.
void TweenBuilder::add_step_actions(std::int32_t frame, const TweenKey& key, const PlaceAction& step)
{
    if (frame < 0 || frame >= reel_.frame_count())
        return;
    Frame& target = *reel_.frames[std::size_t(frame)];
    constexpr std::uint32_t placed = 0x7F | SetAction::flag_rotation | SetAction::flag_size;
    // One of these flags is enough to add the step whole, with all its flags.
    if (step.flags & placed)
        target.actions.push_back(std::make_unique<PlaceAction>(step));
    // The volume goes into an action of its own, which copies the object and `children_of` of the
    // key so that it reaches the same target.
    if (step.flags & SetAction::flag_volume) {
        auto volume = std::make_unique<SetVideoAction>();
        volume->object = key.object;
        volume->children_of = key.children_of;
        volume->volume_given = true;
        volume->own_volume = step.volume;
        target.actions.push_back(std::move(volume));
    }
}

} // namespace gui
