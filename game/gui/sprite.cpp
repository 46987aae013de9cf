/*
 * Gives a container widget a timeline: the definition reads `frame` elements into a reel, and each
 * sprite drives its own ReelPlayer over that shared reel. On an update the workspace's tick count
 * becomes a number of player steps, whose frame actions change the children before the container
 * updates them. Slots and script members steer the same player. Frame actions and bound triggers
 * may destroy the sprite, so code that runs them holds a weak reference and tests it before
 * touching members again.
 */
#include "gui/sprite.h"

#include "gui/frame_actions.h"
#include "gui/movie.h"
#include "gui/workspace.h"
#include "script/class_number.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

// Lets the three seeking script members share one argument check and one number-or-label choice in
// sprite_seek.
enum class SpriteSeek
{
    go,
    play_to,
    play_back_to,
};

} // namespace

void SpriteDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    static const tvx::script::idstring frame_element("frame");
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name() == frame_element) {
            reel.read_frame(*child);
        }
    }
}

void SpriteDefinition::preload()
{
    preload_reel_actions(reel, resources());
}

Object* SpriteDefinition::create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name)
{
    return new Sprite(type, parent, *this, name);
}

// Keeps pointers to the definition and its reel, so the definition must outlive the sprite.
Sprite::Sprite(tvx::script::idstring type, NamespaceElement* parent, const SpriteDefinition& definition,
               tvx::script::idstring name)
    : ScriptBound(type, parent, &own_object_, name), container_(own_object_), definition_(&definition)
{
    apply_definition(definition);
    // The player is stored before start() runs frame 0, so an action that comes back to this
    // sprite finds player_ set; the definition's own properties are already applied and frame 0
    // can override them.
    player_ = std::make_unique<ReelPlayer>(&definition.reel, ActionContext{movie(), this});
    player_->start();
}

Sprite::~Sprite()
{
    // The player's context points at this sprite, so it goes while the container and own object
    // still exist.
    player_.reset();
}

void Sprite::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object::bind_members(table);
    add_member(table, "play", &Sprite::script_play, {tvx::script::ScriptValue(false)});
    add_member(table, "pause", &Sprite::script_pause);
    add_member(table, "rewind", &Sprite::script_rewind);
    add_member(table, "frame", &Sprite::script_frame);
    add_member(table, "goto_frame", &Sprite::script_goto_frame);
    add_member(table, "play_to_frame", &Sprite::script_play_to_frame);
    add_member(table, "play_back_to_frame", &Sprite::script_play_back_to_frame);
}

void Sprite::update()
{
    Movie* owner = movie();
    Workspace* workspace = owner != nullptr ? owner->workspace() : nullptr;
    advance(workspace != nullptr ? workspace->ticks() : 0);
}

void Sprite::advance(std::int32_t frames)
{
    if (!own_object_.is_visible()) {
        update_hidden();
        return;
    }
    const WeakRef<Object> self(this);
    // Stepped before the children update, so that they work with what the entered frames have set.
    player_->update(frames);
    // A frame action may have destroyed the sprite.
    if (!self) {
        return;
    }
    container_.update();
}

bool Sprite::trigger_slot(tvx::script::idstring slot, Object* sender)
{
    static const tvx::script::idstring play_slot("play");
    static const tvx::script::idstring pause_slot("pause");
    static const tvx::script::idstring rewind_slot("rewind");
    const WeakRef<Object> self(this);
    // The base runs a trigger bound to the slot and handles hide and show, but returns false even
    // then: a trigger bound to "play" runs and the player starts as well.
    if (Object::trigger_slot(slot, sender)) {
        return true;
    }
    // A bound trigger may have destroyed the sprite.
    if (!self) {
        return false;
    }
    if (slot == play_slot) {
        player_->play(false);
    } else if (slot == pause_slot) {
        player_->pause();
    } else if (slot == rewind_slot) {
        player_->rewind();
    } else {
        return false;
    }
    return true;
}

namespace {

void sprite_seek(Sprite& sprite, ReelPlayer& player, const tvx::script::ScriptValueVector& arguments,
                 SpriteSeek kind, const char* member)
{
    if (arguments.empty()) {
        throw tvx::script::TSError("To few arguments to: " + sprite.type_name() + "." + member);
    }
    const tvx::script::ScriptValue& target = arguments.front();
    // A number such as 3.7 seeks frame 3, while any other value is turned into an id and used as a
    // label. Arguments after the first are ignored.
    if (tvx::script::ClassNumber::is(target)) {
        const std::int32_t frame = tvx::script::truncate_to_int(target.to_number());
        switch (kind) {
        case SpriteSeek::go:
            player.goto_frame(frame);
            break;
        case SpriteSeek::play_to:
            player.play_to_frame(frame);
            break;
        case SpriteSeek::play_back_to:
            player.play_back_to_frame(frame);
            break;
        }
        return;
    }
    const tvx::script::idstring label = target.to_idstring();
    switch (kind) {
    case SpriteSeek::go:
        player.goto_label(label);
        break;
    case SpriteSeek::play_to:
        player.play_to_label(label);
        break;
    case SpriteSeek::play_back_to:
        player.play_back_to_label(label);
        break;
    }
}

} // namespace

void Sprite::script_goto_frame(const tvx::script::ScriptValueVector& arguments)
{
    sprite_seek(*this, *player_, arguments, SpriteSeek::go, "goto_frame");
}

void Sprite::script_play_to_frame(const tvx::script::ScriptValueVector& arguments)
{
    sprite_seek(*this, *player_, arguments, SpriteSeek::play_to, "play_to_frame");
}

void Sprite::script_play_back_to_frame(const tvx::script::ScriptValueVector& arguments)
{
    sprite_seek(*this, *player_, arguments, SpriteSeek::play_back_to, "play_back_to_frame");
}

} // namespace gui
