/*
 * Builds and tears down a unit and keeps the state its manager and scripts work with: list links,
 * model instance, statistics blocks, extensions, and the slot, enabled and visible settings.
 * Changes of those settings end in refresh_update_flags, directly or through
 * refresh_extension_update, which works out whether the unit needs frame updates and tells the
 * manager when the answer changes. The manager is called only while one is set and the unit is
 * neither removed nor being destroyed. Extension and statistics-block lists may have empty places,
 * so lookups by index can answer null and loops test each entry.
 */
#include "world/units/unit.h"

#include "animation/state_machine_instance.h"
#include "input/input_controller.h"
#include "scene/callback_queue.h"
#include "scene/debug_options.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/static_member_set.h"
#include "world/units/unit_animation.h"
#include "world/units/unit_controller.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_mover.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <stdexcept>

namespace tvx {

Unit::Unit(std::int32_t id) : Unit(id, UnitServices{nullptr, nullptr, TimerManager::instance()}) {}

// The timers are checked in the initialiser list, so a unit without them throws before the body
// reads the game timers. A missing physics host is accepted and leaves host_ null.
Unit::Unit(std::int32_t id, const UnitServices& services)
    : name("noname"),
      timers_(services.timers != nullptr ? services.timers : throw std::logic_error("a unit needs timers")),
      sounds_(services.sounds), host_(services.physics != nullptr ? services.physics->handle() : nullptr),
      id_(id)
{
    // The units' debug settings are made with the first unit and kept for
    // the run; they hold the units' console command.
    [[maybe_unused]] static const DebugCommand debug_settings{"unit", "Debug options for units."};
    // A unit starts on the game and game_animation timers; scripts read them
    // back through `timer` and `animation_timer`.
    timer_ = &timers_->game();
    animation_timer_ = &timers_->game_animation();
}

// Two nulls are possible: no handle at all, for a unit made without a host, and a handle whose
// pointer has been emptied. A host that is not a World also answers null, through the
// dynamic_cast.
World* Unit::world() const
{
    PhysicsHost* host = host_ != nullptr ? *host_ : nullptr;
    return host != nullptr ? dynamic_cast<World*>(host) : nullptr;
}

SphereCaster* Unit::sphere_caster() const
{
    PhysicsHost* host = host_ != nullptr ? *host_ : nullptr;
    return host != nullptr ? host->sphere_caster() : nullptr;
}

Unit::~Unit()
{
    // Set before anything is taken apart: the steps below may come back into set_slot, set_enabled
    // or refresh_update_flags, which then leave the manager alone.
    destroying_ = true;
    // The state machine goes before the instance's animator.
    state_machine_.reset();
    // The parent link goes first, then the children. The loop after it relies on each unlink
    // removing that child from children_, as it takes the front one until none is left.
    unlink_from_parent();
    while (!children_.empty())
        children_.front()->unlink();
    // Extensions go in the passes of their descriptions, as they were made.
    for (std::uint8_t pass = 0; pass < 8; ++pass)
        for (auto& extension : extensions_)
            if (extension != nullptr && extension->description() != nullptr &&
                extension->description()->destruction_pass() == pass)
                extension.reset();
    // Takes what the passes left: extensions without a description or with a pass above 7. Until
    // here the list keeps its length, so an index still means the same extension and answers null
    // once that one is gone.
    extensions_.clear();
    // The libraries' state of the unit goes while the unit is still whole
    // but for its extensions.
    components_.clear();
    statsblocks_.clear();
}

void Unit::register_members(script::MemberTable& table)
{
    register_builtin_methods(&table);
}

script::MemberTable* Unit::member_set()
{
    if (method_table != nullptr && method_table->script_members != nullptr)
        return method_table->script_members.get();
    return StaticMemberSet<Unit>::member_table();
}

// Assigns into the unit's own block instead of adopting the pointer, so ownership stays with
// statsblocks_. A null block, the unit's own block or an index without a block changes nothing.
void Unit::set_statsblock_property(int index, StatsBlock* block)
{
    StatsBlock* own = statsblock(index);
    if (own != nullptr && block != nullptr && block != own)
        own->assign(*block);
}

script::ScriptValue Unit::extension_property(int index)
{
    UnitExtension* found = index >= 0 ? extension(static_cast<std::size_t>(index)) : nullptr;
    return found != nullptr ? found->property_value() : script::ScriptValue();
}

void Unit::set_extension_property(int index, script::ScriptValue value)
{
    UnitExtension* found = index >= 0 ? extension(static_cast<std::size_t>(index)) : nullptr;
    if (found != nullptr)
        found->set_property_value(value);
}

script::ScriptValue Unit::extension_method(int index, const script::ScriptValueVector& arguments)
{
    UnitExtension* found = index >= 0 ? extension(static_cast<std::size_t>(index)) : nullptr;
    return found != nullptr ? found->script_value(arguments) : script::ScriptValue();
}

Timer& Unit::timer() const
{
    if (timer_ != nullptr)
        return *timer_;
    return timers_->game();
}

// With an accessor, target is ignored. The arguments go to the final method only; the accessor's
// member is called without them.
script::ScriptValue Unit::call_script_method(script::idstring accessor, const script::ScriptValue& target,
                                             script::idstring method,
                                             const script::ScriptValueVector& arguments)
{
    if (method.index() == 0)
        return {};
    script::ScriptValue receiver;
    if (accessor.index() != 0) {
        const script::ScriptValue self = script_value();
        const script::ScriptValue getter = self.member(accessor, false);
        if (!getter.to_boolean())
            return {};
        receiver = call_no_args(getter);
    } else {
        if (!target.to_boolean())
            return {};
        receiver = target;
    }
    const script::ScriptValue function = receiver.member(method, false);
    if (!function.to_boolean())
        return {};
    return function.invoke(arguments);
}

bool Unit::has_link(int link) const
{
    return link >= 0 && static_cast<std::size_t>(link) < links_.size() && links_[link].present;
}

std::intptr_t Unit::link_value(int link, std::intptr_t fallback) const
{
    return has_link(link) ? links_[link].value : fallback;
}

// Growing the list leaves the entries in between absent. On an empty list, set_link(7, v) makes
// eight entries, of which only number 7 is present.
void Unit::set_link(int link, std::intptr_t value)
{
    if (link < 0)
        return;
    if (links_.size() <= static_cast<std::size_t>(link))
        links_.resize(link + 1);
    links_[link].present = true;
    links_[link].value = value;
}

void Unit::clear_link(int link)
{
    if (has_link(link))
        links_[link] = ListLink{};
}

// The fallback is 0 here, not the usual -1, so that an absent link reads as a null unit.
Unit* Unit::link_unit(int link) const
{
    return reinterpret_cast<Unit*>(link_value(link, 0));
}

// A null unit still makes the link present: has_link tells a link set to null from one that was
// cleared, link_unit does not.
void Unit::set_link_unit(int link, Unit* unit)
{
    set_link(link, reinterpret_cast<std::intptr_t>(unit));
}

// The time is kept as the float's bit pattern, not as a converted number: 1.0f is stored as
// 0x3F800000 and comes back exactly. An absent entry gives zero bits, which read as 0.0f.
float Unit::slot_time() const
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(link_value(link_slot_time, 0)));
}

void Unit::set_slot_time(float time)
{
    set_link(link_slot_time, static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(time)));
}

void Unit::set_model_instance(std::unique_ptr<UnitModel> instance)
{
    model_ = std::move(instance);
    if (model_ == nullptr)
        return;
    model_->set_owner(this);
    // The unit takes over the instance's placement, and the applied copies are set equal so that
    // no pending movement appears between them.
    position_ = applied_position_ = model_->position();
    rotation = applied_rotation = model_->rotation();
}

// The owner is cleared before the instance leaves, so it keeps no pointer to a unit that may be
// destroyed first. Afterwards model_ is null.
std::unique_ptr<UnitModel> Unit::take_model_instance()
{
    if (model_ != nullptr)
        model_->set_owner(nullptr);
    return std::move(model_);
}

void Unit::set_statsblocks(std::vector<std::unique_ptr<StatsBlock>> blocks)
{
    statsblocks_ = std::move(blocks);
}

// Places skipped by a larger index stay null: index 2 on an empty list leaves 0 and 1 empty.
void Unit::set_extension(std::unique_ptr<UnitExtension> extension, std::size_t index)
{
    if (extensions_.size() <= index)
        extensions_.resize(index + 1);
    // Asked before the move below empties the pointer. This only ever raises the flag;
    // refresh_extension_update is what lowers it.
    if (extension != nullptr && !extensions_need_update_)
        extensions_need_update_ = extension->needs_update();
    extensions_[index] = std::move(extension);
}

void Unit::set_slot(std::int32_t slot)
{
    if (slot == slot_)
        return;
    // Stored before the extensions are asked again, so that one reading the slot in needs_update
    // sees the new value.
    slot_ = slot;
    refresh_extension_update();
    if (manager_ != nullptr && !removed_ && !destroying_)
        manager_->queue_reslot(*this);
}

bool Unit::in_slot_mask(std::uint64_t mask) const
{
    // The range test comes first because shifting a 64-bit value by 64 or more, or by a negative
    // count, is undefined. With mask 10 (binary 1010), slot 3 gives 1 and is in, slot 2 gives 2,
    // whose lowest bit is 0, and is out.
    return slot_ >= 0 && slot_ < 64 && (mask >> slot_ & 1u) != 0;
}

void Unit::set_enabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    if (model_ != nullptr)
        model_->set_enabled(enabled);
    enabled_ = enabled;
    // Visibility is remembered apart from the enabled state, so a unit hidden earlier is hidden
    // again after its instance is enabled.
    if (enabled && !visible_ && model_ != nullptr)
        model_->set_visible(false);
    if (manager_ != nullptr && !removed_ && !destroying_)
        manager_->on_unit_enabled(*this, enabled);
    refresh_update_flags();
}

void Unit::set_visible(bool visible)
{
    visible_ = visible;
    if (model_ != nullptr)
        model_->set_visible(visible);
}

// A disabled unit never needs updates. An enabled one does for an active or animating instance, an
// updating extension, an active mover, or collision partners still recorded in its script state.
void Unit::refresh_update_flags()
{
    bool needs = false;
    if (enabled_) {
        if (model_ != nullptr && (model_->active() || model_->has_animation_work()))
            needs = true;
        if (extensions_need_update_ || mover_ != nullptr)
            needs = true;
        if (script_state_ != nullptr && !script_state_->collision_from.empty())
            needs = true;
    }
    // The manager hears of changes only. As in_update_list_ starts true, a unit with nothing to
    // update reports a change to false at its first refresh.
    if (needs != in_update_list_) {
        in_update_list_ = needs;
        if (manager_ != nullptr && !removed_ && !destroying_)
            manager_->on_unit_update_changed(*this, needs);
    }
    // Runs even when the flag did not change, because the children's instances refresh their own
    // active state while this one is active.
    if (model_ != nullptr && model_->active())
        for (Unit* child : children_)
            if (child->model_ != nullptr)
                child->model_->update_active_state();
}

void Unit::refresh_extension_update()
{
    bool needs = false;
    for (const auto& extension : extensions_)
        if (extension != nullptr && extension->needs_update()) {
            needs = true;
            break;
        }
    if (needs != extensions_need_update_) {
        extensions_need_update_ = needs;
        refresh_update_flags();
    }
}

void Unit::rumble(int motor, float strength, float duration)
{
    // The class id check is what makes the static_cast valid.
    for (const auto& extension : extensions_)
        if (extension != nullptr && extension->class_id() == UE_UnitController::script_class_id)
            static_cast<UE_UnitController*>(extension.get())->controller()->rumble(motor, strength, duration);
}

std::uint64_t Unit::next_serial()
{
    // The first serial is 1, so 0 names no unit. The atomic counter keeps serials distinct when
    // units are made on several threads.
    static std::atomic<std::uint64_t> made{0};
    return ++made;
}

void Unit::render(RenderDevice& device)
{
    // Only visibility counts here; the enabled state is not consulted.
    if (!visible())
        return;
    if (UnitModel* instance = model_instance())
        instance->render(device);
    for (const std::unique_ptr<UnitExtension>& entry : extensions_)
        if (entry && entry->accepts_value(device))
            entry->receive_value(device);
}

UnitExtension* Unit::extension(std::size_t index) const
{
    return index < extensions_.size() ? extensions_[index].get() : nullptr;
}

script::ScriptValue Unit::extension_value(std::size_t index,
                                          const std::vector<script::ScriptValue>& arguments) const
{
    UnitExtension* found = extension(index);
    return found != nullptr ? found->script_value(arguments) : script::ScriptValue();
}

// The first extension of the name answers, even if its answer is nil.
script::ScriptValue Unit::find_extension(script::idstring name,
                                         const std::vector<script::ScriptValue>& arguments) const
{
    for (const auto& entry : extensions_)
        if (entry != nullptr && entry->description() != nullptr && entry->description()->name() == name)
            return entry->script_value(arguments);
    return {};
}

StatsBlock* Unit::statsblock(std::int32_t index) const
{
    if (index < 0 || index >= num_statsblocks())
        return nullptr;
    return statsblocks_[index].get();
}

// The -1 for an unknown name can go straight into statsblock, which answers null for it.
std::int32_t Unit::find_statsblock(script::idstring name) const
{
    for (std::size_t i = 0; i < statsblocks_.size(); ++i)
        if (statsblocks_[i] != nullptr && statsblocks_[i]->name == name)
            return static_cast<std::int32_t>(i);
    return -1;
}

} // namespace tvx
