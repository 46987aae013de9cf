/*
 * Plays effect definitions as live instances, keeps these in render groups, and advances, draws
 * and releases them. The play calls resolve a name or id to a producer and meet in spawn_at_depth,
 * which makes the instance, follows replacements, enforces the instance limit and files a record
 * in the group for the mode and view port. The update step advances the default group and marks
 * the others stale; render advances a stale group when it is first drawn. A record leaves its
 * group before its instance is released. Billboard groups are shared by key within a render group
 * and drawn after its instances.
 */
#include "effects/effect_manager.h"

#include "effects/effect_arrangers.h"
#include "effects/particles/particle_unit_pool.h"
#include "platform/system/float_to_int.h"
#include "render/billboard_group.h"
#include "render/device/render_device.h"
#include "render/render_facets.h"
#include "render/render_settings.h"
#include "render/texture_loader.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/object3d.h"
#include "scene/texture.h"
#include "script/class_number.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "sound/sound_device.h"
#include "utility/string_utils.h"
#include "world/units/unit.h"

#include <algorithm>
#include <cmath>

namespace tvx {

using EffectClasses::EffectInstance;
using EffectClasses::EffectProducer;

namespace {

// Textures are told apart by their creation serial, never by address, so
// the draw order of billboard groups is the same on every run.
std::uint64_t texture_order(const Texture* texture)
{
    return texture != nullptr ? texture->creation_serial() : 0;
}

} // namespace

// Compares texture, blend mode, billboard type and render template in turn; a key without a
// texture counts as serial 0. render_group walks its map of billboard groups in this order, so it
// is also their drawing order.
bool operator<(const BillboardKey& a, const BillboardKey& b)
{
    const std::uint64_t ta = texture_order(a.texture);
    const std::uint64_t tb = texture_order(b.texture);
    if (ta != tb)
        return ta < tb;
    if (a.blend_mode != b.blend_mode)
        return a.blend_mode < b.blend_mode;
    if (a.billboard_type != b.billboard_type)
        return a.billboard_type < b.billboard_type;
    return a.render_template.index() < b.render_template.index();
}

bool operator==(const BillboardKey& a, const BillboardKey& b)
{
    return a.texture == b.texture && a.blend_mode == b.blend_mode && a.billboard_type == b.billboard_type &&
           a.render_template == b.render_template;
}

std::uint64_t view_port_serial(const ViewPort* view_port)
{
    return view_port != nullptr ? view_port->serial() : 0;
}

namespace EffectClasses {

// An object wins over a unit and a unit over the plain value; read_spawn_parameter fills in just
// one of the three.
Vector3 resolve_spawn_position(const EffectParameter& parameter)
{
    if (parameter.object != nullptr)
        return parameter.object->world.translation();
    if (parameter.unit != nullptr)
        return parameter.unit->world_position();
    return parameter.value;
}

void EffectInstance::start_clock(Timer* timer, float position)
{
    clock.timer = timer;
    // Reads through the timer set on the line before, so the two must keep this order.
    clock.last_reading = clock.timer_now();
    clock.stored_time = position;
    clock.speed = 1.0f;
    clock.paused = false;
    clock.has_target = false;
}

void EffectInstance::pause()
{
    // Updated before the flags change, so this update still runs in the old state; resume does the
    // same.
    clock.update();
    clock.paused = true;
    clock.has_target = false;
}

void EffectInstance::resume()
{
    clock.update();
    clock.paused = false;
    clock.has_target = false;
}

void EffectInstance::rewind()
{
    clock.update();
    // Only the time goes back to 0: the paused flag stays, so a paused instance remains paused at
    // the start.
    clock.stored_time = 0.0f;
    clock.has_target = false;
}

} // namespace EffectClasses

EffectManager::EffectManager()
{
    texture_folders.push_back(normalize_path("data//effects//textures", true, false));
    unit_pool = std::make_unique<ParticleUnitPool>();
    // Reads the member at each call, so the pool sees a World set after construction.
    unit_pool->world = [this] { return world; };
}

EffectManager::~EffectManager()
{
    clear();
    delete_definitions();
    billboard_groups_.clear();
}

void EffectManager::delete_definitions()
{
    producers_.clear();
}

std::int32_t EffectManager::effect_id(script::idstring name) const
{
    auto found = names_.find(name);
    return found != names_.end() ? found->second : -1;
}

EffectProducer* EffectManager::definition(std::int32_t id) const
{
    // Takes -1 from effect_id, like any other id out of range, as no definition.
    if (id < 0 || static_cast<std::size_t>(id) >= producers_.size())
        return nullptr;
    return producers_[static_cast<std::size_t>(id)].get();
}

// --- Playing ---------------------------------------------------------------------

std::int32_t EffectManager::play_effect(script::idstring name, const EffectSpawn* spawn,
                                        const EffectParameters* parameters, float start_time,
                                        std::int32_t mode, ViewPort* view_port, Timer* timer)
{
    const std::int32_t id = effect_id(name);
    if (id < 0)
        return -1;
    return play_id_at_depth(id, spawn, parameters, start_time, mode, view_port, timer, 0);
}

std::int32_t EffectManager::play_effect_id(std::int32_t id, const EffectSpawn* spawn,
                                           const EffectParameters* parameters, float start_time,
                                           std::int32_t mode, ViewPort* view_port, Timer* timer)
{
    return play_id_at_depth(id, spawn, parameters, start_time, mode, view_port, timer, 0);
}

std::int32_t EffectManager::play_id_at_depth(std::int32_t id, const EffectSpawn* spawn,
                                             const EffectParameters* parameters, float start_time,
                                             std::int32_t mode, ViewPort* view_port, Timer* timer, int depth)
{
    EffectProducer* producer = definition(id);
    if (producer == nullptr)
        return -1;
    return spawn_at_depth(producer, spawn, parameters, start_time, mode, view_port, timer, depth);
}

std::int32_t EffectManager::spawn(EffectProducer* producer, const EffectSpawn* spawn,
                                  const EffectParameters* parameters, float start_time, std::int32_t mode,
                                  ViewPort* view_port, Timer* timer)
{
    return spawn_at_depth(producer, spawn, parameters, start_time, mode, view_port, timer, 0);
}

EffectRenderGroup* EffectManager::choose_group(std::int32_t mode, ViewPort* view_port)
{
    if (mode == 0)
        return &default_group_;
    // Groups are matched by mode and serial, so modes 1 and 2 of one view port have separate
    // groups. A null view port counts as serial 0.
    const std::uint64_t serial = view_port_serial(view_port);
    for (const auto& group : view_port_groups_)
        if (group->mode == mode && group->view_port == serial)
            return group.get();
    auto made = std::make_unique<EffectRenderGroup>();
    made->mode = mode;
    made->view_port = serial;
    view_port_groups_.push_back(std::move(made));
    return view_port_groups_.back().get();
}

// Common end of all play calls. The instance belongs to this method until its record is filed, so
// every way out that drops it must release it first. Such a play answers -1 or the id of the
// replacement, and uses up no id of its own.
std::int32_t EffectManager::spawn_at_depth(EffectProducer* producer, const EffectSpawn* spawn,
                                           const EffectParameters* parameters, float start_time,
                                           std::int32_t mode, ViewPort* view_port, Timer* timer, int depth)
{
    // The first play has depth 0 and each replacement adds one, so 16 replacements in a row can
    // still play and the 17th answers -1.
    if (producer == nullptr || depth > max_replacement_depth)
        return -1;
    if (timer == nullptr)
        timer = game_timer ? game_timer() : nullptr;
    if (timer == nullptr)
        return -1;
    static const EffectSpawn default_spawn;
    static const EffectParameters no_parameters;
    const EffectSpawn& used_spawn = spawn != nullptr ? *spawn : default_spawn;
    const EffectParameters& used_parameters = parameters != nullptr ? *parameters : no_parameters;

    EffectRenderGroup* group = choose_group(mode, view_port);
    // billboard_group reads current_group_, so the groups a producer asks for while creating its
    // instance land in the render group of this play.
    current_group_ = group;
    EffectInstance* instance =
        producer->create_instance(used_spawn, used_parameters, start_time, timer, view_port);
    current_group_ = &default_group_;
    if (instance == nullptr)
        return -1;
    const script::idstring replacement = instance->replacement_effect();
    if (!replacement.empty()) {
        // The replaced instance goes before the next one is made; it never got an id or a record.
        // The timer passed on is the one already resolved above.
        instance->release();
        const std::int32_t id = effect_id(replacement);
        if (id < 0)
            return -1;
        return play_id_at_depth(id, spawn, parameters, start_time, mode, view_port, timer, depth + 1);
    }
    if (!instance->is_alive()) {
        instance->release();
        return -1;
    }
    const std::int32_t id = ++last_id_;
    if (producer->max_nr_instances > 0) {
        std::set<std::int32_t>& ids = live_ids_[producer];
        // Ids only rise, so the first of the set is the oldest. With a limit of 2 and the set 5,
        // 8, a new id 9 stops 5 and leaves 8, 9. The 5 is erased even when stop_effect finds
        // nothing, because the id of an instance that ended by itself is still in the set.
        if (ids.size() >= static_cast<std::size_t>(producer->max_nr_instances)) {
            const std::int32_t oldest = *ids.begin();
            stop_effect(oldest);
            ids.erase(oldest);
        }
        ids.insert(id);
    }
    // The group may have been replaced while the producer ran (a view port
    // that went); find it again.
    group = choose_group(mode, view_port);
    EffectRenderGroup::Record record;
    record.instance = instance;
    record.owner_flags = used_spawn.owner_flags;
    record.timer = script::ScriptValue(static_cast<script::LibraryHelper*>(timer));
    record.id = id;
    group->records.push_back(std::move(record));
    return id;
}

bool EffectManager::stop_effect(std::int32_t id)
{
    auto stop_in = [id](EffectRenderGroup& group) {
        for (std::size_t i = 0; i < group.records.size(); ++i) {
            if (group.records[i].id != id)
                continue;
            EffectInstance* instance = group.records[i].instance;
            // The last record fills the gap, so nothing is shifted but record order is not kept.
            // The check avoids moving a record onto itself.
            if (i + 1 != group.records.size())
                group.records[i] = std::move(group.records.back());
            group.records.pop_back();
            instance->release();
            return true;
        }
        return false;
    };
    if (stop_in(default_group_))
        return true;
    for (std::size_t g = 0; g < view_port_groups_.size(); ++g)
        if (stop_in(*view_port_groups_[g]))
            return true;
    return false;
}

namespace {

// A null answer makes update_group treat the record as dead and render_group skip it.
Timer* effect_record_timer(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<Timer*>(value.type()->cast_to_class_id(value.payload(), Timer::script_class_id));
}

} // namespace

// Does not move on after a removal, since the last record has then taken the slot. A killed owner
// or a lost timer ends the instance without another update; a disabled owner freezes it, though it
// is still removed once it is no longer alive.
void EffectManager::update_group(EffectRenderGroup& group)
{
    std::size_t i = 0;
    while (i < group.records.size()) {
        bool dead = effect_record_timer(group.records[i].timer) == nullptr;
        if (!dead && group.records[i].owner_flags && group.records[i].owner_flags->killed)
            dead = true;
        const bool active = !group.records[i].owner_flags || group.records[i].owner_flags->enabled;
        EffectInstance* instance = group.records[i].instance;
        if (!dead && active)
            instance->update();
        // The update may have played or stopped effects of this group: find
        // the record again.
        if (i >= group.records.size() || group.records[i].instance != instance) {
            continue;
        }
        if (!dead && instance->is_alive()) {
            ++i;
            continue;
        }
        if (i + 1 != group.records.size())
            group.records[i] = std::move(group.records.back());
        group.records.pop_back();
        instance->release();
    }
}

// View port groups are only marked here. They advance in render, so their effects stand still
// while no matching view port is drawn.
void EffectManager::update()
{
    update_group(default_group_);
    for (const auto& group : view_port_groups_)
        group->updated = false;
}

void EffectManager::render_group(EffectRenderGroup& group, RenderDevice& device)
{
    // Without this, billboards left from the previous pass would be drawn again at the end.
    for (auto& [key, billboards] : group.billboard_groups)
        billboards->billboards.clear();
    sort_list_.clear();
    for (std::size_t i = 0; i < group.records.size(); ++i) {
        EffectInstance* instance = group.records[i].instance;
        if (effect_record_timer(group.records[i].timer) == nullptr)
            continue;
        if (group.records[i].owner_flags && !group.records[i].owner_flags->enabled)
            continue;
        if (!instance->is_alive())
            continue;
        Vector3 position;
        // Unsorted instances draw at once in record order; sorted ones wait in sort_list_ and draw
        // after them.
        if (instance->depth_sorted(position)) {
            group.records[i].depth = view_depth_of(position);
            sort_list_.push_back(i);
        } else if (instance->visible) {
            instance->render(device);
        }
    }
    // Greatest depth first; numbers before NaN; ties keep record order.
    std::stable_sort(sort_list_.begin(), sort_list_.end(), [&group](std::size_t a, std::size_t b) {
        const float da = group.records[a].depth;
        const float db = group.records[b].depth;
        const bool na = std::isnan(da);
        const bool nb = std::isnan(db);
        // A plain comparison with NaN is false both ways, which would make NaN equal to every
        // depth and break the ordering stable_sort requires. Two NaNs count as equal here.
        if (na || nb)
            return !na && nb;
        return da > db;
    });
    // Records are read again by index: a render never changes the list,
    // but the index stays valid only while nothing does.
    for (std::size_t index : sort_list_)
        if (index < group.records.size() && group.records[index].instance->visible)
            group.records[index].instance->render(device);
    for (auto& [key, billboards] : group.billboard_groups)
        billboards->render(device);
}

void EffectManager::render(RenderDevice& device)
{
    if (!visible)
        return;
    render_group(default_group_, device);
    const RenderSettings* settings = device.render_settings();
    // Without settings the serial is 0, which matches mode 1 groups made without a view port and
    // mode 2 groups of any other serial.
    const std::uint64_t drawn = settings != nullptr ? view_port_serial(settings->view_port) : 0;
    for (std::size_t g = 0; g < view_port_groups_.size(); ++g) {
        EffectRenderGroup& group = *view_port_groups_[g];
        const bool matches =
            (group.mode == 1 && group.view_port == drawn) || (group.mode == 2 && group.view_port != drawn);
        if (!matches)
            continue;
        // A mode 2 group can match several view ports in one frame; the flag lets it advance only
        // at the first of them, until update clears it.
        if (!group.updated) {
            group.updated = true;
            update_group(group);
        }
        render_group(group, device);
    }
}

void EffectManager::release_group(EffectRenderGroup& group)
{
    // Checks the list again after each release, so records added meanwhile are released too.
    while (!group.records.empty()) {
        EffectInstance* instance = group.records.back().instance;
        group.records.pop_back();
        instance->release();
    }
}

void EffectManager::clear()
{
    end_live_effects();
    unit_pool->clear();
}

void EffectManager::end_live_effects()
{
    while (!view_port_groups_.empty()) {
        std::unique_ptr<EffectRenderGroup> group = std::move(view_port_groups_.back());
        view_port_groups_.pop_back();
        release_group(*group);
    }
    // The instance limits count from zero again, while last_id_ goes on rising.
    live_ids_.clear();
    release_group(default_group_);
}

void EffectManager::forget_view_port(std::uint64_t serial)
{
    // A mode 1 and a mode 2 group may both carry the serial, so the search goes on after a hit.
    // The index stays then, as the next group has moved into the freed place.
    for (std::size_t g = 0; g < view_port_groups_.size();) {
        if (view_port_groups_[g]->view_port != serial) {
            ++g;
            continue;
        }
        std::unique_ptr<EffectRenderGroup> group = std::move(view_port_groups_[g]);
        view_port_groups_.erase(view_port_groups_.begin() + static_cast<std::ptrdiff_t>(g));
        release_group(*group);
    }
    // A listener may add or drop listeners: call those of the moment from a
    // copy.
    const std::vector<std::weak_ptr<ViewPortListener>> listeners = view_port_listeners_;
    for (const std::weak_ptr<ViewPortListener>& weak : listeners)
        if (const std::shared_ptr<ViewPortListener> listener = weak.lock())
            (*listener)(serial);
}

std::shared_ptr<EffectManager::ViewPortListener>
EffectManager::listen_for_view_ports(ViewPortListener listener)
{
    // Owners come and go with their units: sweep out the dropped listeners
    // whenever the list has doubled since the last sweep.
    if (view_port_listeners_.size() >= listener_sweep_at_) {
        std::erase_if(view_port_listeners_,
                      [](const std::weak_ptr<ViewPortListener>& weak) { return weak.expired(); });
        // Sweeping only at a doubled size keeps the cost per added listener small: if 10 of 16 are
        // left, the next sweep comes at 20; if 5 are left, at 16.
        listener_sweep_at_ = std::max<std::size_t>(16, 2 * view_port_listeners_.size());
    }
    auto kept = std::make_shared<ViewPortListener>(std::move(listener));
    view_port_listeners_.push_back(kept);
    return kept;
}

std::size_t EffectManager::live_count() const
{
    std::size_t n = default_group_.records.size();
    for (const auto& group : view_port_groups_)
        n += group->records.size();
    return n;
}

// Null for a definition that has no limit or has not played since the last clear. The ids may
// include instances that have already ended.
const std::set<std::int32_t>* EffectManager::live_ids(const EffectProducer* producer) const
{
    auto found = live_ids_.find(producer);
    return found != live_ids_.end() ? &found->second : nullptr;
}

EffectInstance* EffectManager::instance(std::int32_t id) const
{
    for (const EffectRenderGroup::Record& record : default_group_.records)
        if (record.id == id)
            return record.instance;
    for (const auto& group : view_port_groups_)
        for (const EffectRenderGroup::Record& record : group->records)
            if (record.id == id)
                return record.instance;
    return nullptr;
}

// --- Billboards -------------------------------------------------------------------

BillboardKey EffectManager::billboard_key(script::idstring texture_name, std::int32_t blend_mode,
                                          std::int32_t billboard_type, script::idstring render_template)
{
    BillboardKey key;
    // A reference into the map, so a loaded texture is cached under its name. A load that gives
    // null is tried again on the next call.
    Texture*& texture = textures_[texture_name];
    if (texture == nullptr && !texture_name.empty()) {
        if (texture_loader) {
            texture = texture_loader(texture_name);
        } else {
            if (!owned_loader_)
                owned_loader_ = std::make_unique<TextureLoader>();
            loader_folders_ = texture_folders;
            owned_loader_->folders = &loader_folders_;
            texture = owned_loader_->load_texture(texture_name, true, TextureLoader::plain, true);
        }
    }
    key.texture = texture;
    key.blend_mode = blend_mode;
    key.billboard_type = billboard_type;
    key.render_template = render_template.empty() ? script::idstring("Halo") : render_template;
    return key;
}

BillboardGroup* EffectManager::billboard_group(const BillboardKey& key)
{
    EffectRenderGroup& group = *current_group_;
    auto found = group.billboard_groups.find(key);
    if (found != group.billboard_groups.end())
        return found->second;
    auto made = std::make_unique<BillboardGroup>(static_cast<std::uint32_t>(key.billboard_type));
    // Fixed when the group is made, so weights registered later do not move it. An order of 100
    // gives a distance of 200.
    made->distance_override = 300.0f - static_cast<float>(billboard_order(key));
    made->set_blend_mode(static_cast<std::uint32_t>(key.blend_mode));
    made->texture = key.texture;
    made->set_render_template(key.render_template);
    BillboardGroup* kept = made.get();
    // This list owns the group and the map of the render group only points to it, so it outlives a
    // render group that is deleted.
    billboard_groups_.push_back(std::move(made));
    group.billboard_groups[key] = kept;
    return kept;
}

// Keeps a count and a sum per key, from which billboard_order takes the mean. With weight 1, the
// first registration of a body adds 150 - 50 = 100 and the second 100.05, so earlier billboards
// get lower orders.
void EffectManager::register_billboard_weight(const BillboardKey& key)
{
    auto& entry = billboard_weights_[key];
    ++entry.first;
    std::int32_t n = 0;
    float w = 0.01f;
    if (!order_weight_stack_.empty()) {
        n = order_weight_stack_.back().first++;
        w = order_weight_stack_.back().second;
    }
    // The cap limits the position term to 100 times the weight.
    if (n > 2000)
        n = 2000;
    // Written negated so that NaN also becomes 0.01. The default weight of 0 ends here too and
    // gives 149.5 for the first registration.
    if (!(w >= 0.01f))
        w = 0.01f;
    entry.second += 150.0f - 50.0f * w + 0.05f * static_cast<float>(n) * w;
}

std::int32_t EffectManager::billboard_order(const BillboardKey& key) const
{
    auto found = billboard_weights_.find(key);
    // An unregistered key gets 0, which billboard_group turns into a distance of 300.
    if (found == billboard_weights_.end() || found->second.first == 0)
        return 0;
    // A sum beyond the int32 range (a weight beyond a float's, or of 1e30)
    // gives INT32_MIN, as the x86 conversion does.
    return plat::float_to_int32(found->second.second / static_cast<float>(found->second.first));
}

// --- Script side -----------------------------------------------------------------------

EffectParameter EffectManager::read_spawn_parameter(const script::ScriptValue& value) const
{
    EffectParameter parameter;
    if (script::ClassNumber::is(value)) {
        const float n = value.to_number();
        parameter.value = Vector3{n, n, n};
        return parameter;
    }
    if (script::ClassVector3::is(value)) {
        parameter.value = script::value_cast<Vector3>(value);
        return parameter;
    }
    if (!value.is_void()) {
        // A unit is looked for first, since the cast below takes whatever is left; a void value
        // goes straight to that cast.
        if (auto* unit =
                static_cast<Unit*>(value.type()->cast_to_class_id(value.payload(), Unit::script_class_id))) {
            parameter.unit = unit;
            return parameter;
        }
    }
    parameter.object = script::value_cast<Object3D*>(value);
    return parameter;
}

} // namespace tvx
