// The unit's script members that reach its scene-model instance: animation
// groups, objects, rendering, collision reports and the model reports.
#include "animation/state_machine_instance.h"
#include "physics/physic.h"
#include "platform/physics/dynamics_world.h"
#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/image/image_producer.h"
#include "render/material.h"
#include "render/model.h"
#include "scene/callback_queue.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "scene/texture.h"
#include "script/class_string.h"
#include "script/script_vector.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_members.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"

#include <algorithm>

namespace tvx::unit_members {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

// An animation-group call: the group's name when the first argument is a
// string (the numbers follow it), else the empty name.
struct UnitModelsGroupCall
{
    // Left empty when the call names no group. Each caller hands it to the model as it stands, so
    // a call without a name still reaches the model.
    script::idstring group;
    // Index in the argument list where the call's numbers begin: 1 after a group name, 0 without
    // one.
    std::size_t first_number = 0;
};

// Only the first argument is tested, so a name must come before the numbers. Arguments ("door", 2)
// give the group "door" and first_number 1, while (2) gives the empty group and first_number 0. An
// empty list counts as a call without a name.
UnitModelsGroupCall unit_models_group_call(const ScriptValueVector& args)
{
    if (!args.empty() && script::ClassString::is(args[0]))
        return {args[0].to_idstring(), 1};
    return {};
}

// The fallback stands in only for an argument beyond the end of the list; one that is present is
// converted, whatever it holds. Callers add to first_number to reach a second number, which may
// lie past the end.
float unit_models_number(const ScriptValueVector& args, std::size_t at, float fallback)
{
    return at < args.size() ? args[at].to_number() : fallback;
}

// A null object becomes a nil entry instead of being skipped, so the result has as many entries as
// the input and positions match. The callers pass an empty vector for a unit without an instance,
// so script gets an empty list then, not nil.
script::ScriptVector* unit_models_objects(const std::vector<Object3D*>& objects)
{
    auto* out = new script::ScriptVector(true);
    for (Object3D* object : objects)
        out->push_back(object != nullptr ? ScriptValue(static_cast<script::LibraryHelper*>(object))
                                         : ScriptValue());
    return out;
}

// The group of the call's arguments asked of the instance; the fallback for
// a unit without one.
template <class Answer, class Ask>
Answer unit_models_group_answer(Unit& unit, const ScriptValueVector& args, Answer fallback, Ask&& ask)
{
    // The model is fetched once and checked before the arguments are read, so a unit without an
    // instance never has them parsed. The type of the fallback also sets the return type: 0.0f
    // makes a float answer, false a bool.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? ask(*model, unit_models_group_call(args).group) : fallback;
}

} // namespace

// ---------------------------------------------------------------- animation

namespace {

// The animations of the units linked below the unit are released too; their
// bodies keep their motion types.
void unit_models_release_children(Unit& unit)
{
    // The walk goes down the whole tree: a child without a model instance is passed over, but its
    // own children are still visited.
    for (Unit* child : unit.children()) {
        if (UnitModel* model = child->model_instance())
            model->release_animation();
        unit_models_release_children(*child);
    }
}

} // namespace

// Hands the unit back from animation to physics and script. Only this unit's own bodies are made
// dynamic and only its own orientation source changes; linked units below it just have their
// animations released. The last two steps run even when the unit has no model instance.
void release_animation(Unit& unit)
{
    if (UnitModel* model = unit.model_instance()) {
        for (Body* body : model->body_list())
            body->set_dynamic();
        model->release_animation();
    }
    unit_models_release_children(unit);
    unit.orientation_source = Unit::orientation_script;
}

// With no number after the optional group the call passes 1, so () and (1) ask the same of the
// model. Without a model instance nothing happens.
void anim_play(Unit& unit, const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (UnitModel* model = unit.model_instance())
        model->anim_play(call.group, unit_models_number(args, call.first_number, 1.0f));
}

// Takes up to two numbers after the optional group, defaulting to 0 and 1. Arguments ("door", 2.5)
// pass 2.5 and 1, and (2.5, 3) pass 2.5 and 3 with the empty group.
void anim_play_to(Unit& unit, const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (UnitModel* model = unit.model_instance())
        model->anim_play_to(call.group, unit_models_number(args, call.first_number, 0.0f),
                            unit_models_number(args, call.first_number + 1, 1.0f));
}

void anim_set_time(Unit& unit, const ScriptValueVector& args)
{
    const UnitModelsGroupCall call = unit_models_group_call(args);
    if (UnitModel* model = unit.model_instance())
        model->anim_set_time(call.group, unit_models_number(args, call.first_number, 0.0f));
}

float anim_time(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(
        unit, args, 0.0f, [](UnitModel& model, script::idstring group) { return model.anim_time(group); });
}

// Reads just the group; numbers in the call have no effect here.
void anim_stop(Unit& unit, const ScriptValueVector& args)
{
    if (UnitModel* model = unit.model_instance())
        model->anim_stop(unit_models_group_call(args).group);
}

bool anim_is_playing(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(unit, args, false, [](UnitModel& model, script::idstring group) {
        return model.anim_is_playing(group);
    });
}

bool anim_is_playing_to(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(unit, args, false, [](UnitModel& model, script::idstring group) {
        return model.anim_is_playing_to(group);
    });
}

float anim_playing_to(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(unit, args, 0.0f, [](UnitModel& model, script::idstring group) {
        return model.anim_playing_to(group);
    });
}

float anim_playing_speed(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(unit, args, 0.0f, [](UnitModel& model, script::idstring group) {
        return model.anim_playing_speed(group);
    });
}

float anim_length(Unit& unit, const ScriptValueVector& args)
{
    return unit_models_group_answer(
        unit, args, 0.0f, [](UnitModel& model, script::idstring group) { return model.anim_length(group); });
}

script::ScriptVector* anim_groups(Unit& unit)
{
    // The vector is made before the model is checked, so a unit without an instance answers with
    // an empty list. Names are wrapped as class strings, the form unit_models_group_call tests
    // for, so script can pass an entry back as a group argument.
    auto* out = new script::ScriptVector(true);
    if (UnitModel* model = unit.model_instance())
        for (script::idstring group : model->anim_groups())
            out->push_back(script::ClassString::make_value(group));
    return out;
}

TypedScriptValue<script_class_names::StateMachineInstance> anim_state_machine(Unit& unit)
{
    // The state machine comes from the unit and not from its model instance, so this answer does
    // not depend on one. Without a machine the typed value stays at its default.
    animation::StateMachineInstance* machine = unit.state_machine();
    if (machine == nullptr)
        return {};
    return TypedScriptValue<script_class_names::StateMachineInstance>(
        ScriptValue(static_cast<script::LibraryHelper*>(machine)));
}

// ---------------------------------------------------------------- collision reports

void add_collision_from(Unit& unit, const ScriptValueVector& args)
{
    // A listener the instance does not have gets no record.
    UnitModel* model = unit.model_instance();
    // The order of the tests matters: args[0] is read only once the list is known to have an
    // entry, and the model is used only once it is known to exist.
    if (args.empty() || model == nullptr || model->collision_listener_index(args[0].to_idstring()) < 0)
        return;
    // Fields start at the record's defaults and are replaced just for the arguments given. A call
    // (listener, 2, 0.5, callback, 3, 7) sets the minimum speed to 2 and the quiet time to 0.5,
    // then builds the slot mask from the last two arguments.
    UnitScriptState::CollisionFrom record;
    record.listener = args[0].to_idstring();
    if (args.size() > 1)
        record.minimum_speed = args[1].to_number();
    if (args.size() > 2)
        record.quiet_time = args[2].to_number();
    if (args.size() > 3)
        record.callback = args[3];
    // The slot numbers that follow; none: every slot.
    if (args.size() > 4)
        record.slots = SlotMask::from_arguments(args.data() + 4, args.size() - 4);
    // Records are appended without a search for an earlier one, so adding a listener twice leaves
    // two records, and process_collision_from handles each with its own settings and partners.
    unit.script_state().collision_from.push_back(std::move(record));
}

void reset_collision_from(Unit& unit, script::idstring listener)
{
    UnitScriptState* state = unit.existing_script_state();
    if (state == nullptr)
        return;
    for (auto& record : state->collision_from)
        if (record.listener == listener) {
            // Forgetting the partners ends their quiet time early: the next contact with any of
            // them counts as new and is reported. The record and its settings stay.
            record.body_partners.clear();
            record.unit_partners.clear();
            // The loop stops at the first record of this listener, the same one that
            // remove_collision_from would take out.
            return;
        }
}

void remove_collision_from(Unit& unit, script::idstring listener)
{
    UnitScriptState* state = unit.existing_script_state();
    if (state == nullptr)
        return;
    auto& records = state->collision_from;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& record) { return record.listener == listener; });
    // An unknown listener leaves the list as it is. Erasing drops the record's callback and
    // remembered partners along with it.
    if (found != records.end())
        records.erase(found);
}

// Filters each record's contacts by speed and slot, then by how recently the same partner touched,
// and queues a callback for those that remain. A disabled unit is skipped entirely, so its
// remembered partners neither refresh nor expire meanwhile.
void process_collision_from(Unit& unit)
{
    UnitScriptState* state = unit.existing_script_state();
    UnitModel* model = unit.model_instance();
    if (state == nullptr || model == nullptr || !unit.enabled())
        return;
    World* world = unit.world();
    // Quiet times are measured in the world's game time. Without a world the clock stands at 0.
    const double now = world != nullptr ? world->events().game_time() : 0.0;
    // Callbacks wait here until the loops are done. A script callback may add or remove
    // collision-from records, which would change the vector being walked and invalidate the
    // references into it.
    CallbackQueue calls;
    for (auto& record : state->collision_from) {
        // The listener is looked up by name on every pass, so the record holds no index or pointer
        // into the model. A record whose listener yields no contact list is passed over but kept.
        const std::vector<CollisionListenerContact>* contacts =
            model->collision_listener_contacts(model->collision_listener_index(record.listener));
        if (contacts == nullptr)
            continue;
        for (const CollisionListenerContact& contact : *contacts) {
            // Speed is the length of the contact's velocity, whatever its direction. A contact
            // exactly at the minimum passes: with a minimum of 2, a speed of 2 is kept and 1.9 is
            // dropped.
            if (contact.other == nullptr || contact.velocity.length() < record.minimum_speed)
                continue;
            Unit* other_unit = contact.other->unit();
            // The two 32-bit halves are joined into one 64-bit mask; high 1 and low 2 give
            // 0x100000002. The widening must come before the shift, since shifting a 32-bit value
            // by 32 is undefined. Objects that belong to no unit skip the slot test.
            if (other_unit != nullptr &&
                !other_unit->in_slot_mask((std::uint64_t{record.slots.high} << 32) | record.slots.low))
                continue;
            // The order here is the callback's parameter order, which scripts depend on: unit,
            // listener name, other unit, other object, position, normal, velocity. The other unit
            // is nil when the object has none, so later parameters keep their places.
            const ScriptValueVector arguments{unit.script_value(),
                                              ScriptValue(record.listener.str()),
                                              other_unit != nullptr ? other_unit->script_value()
                                                                    : ScriptValue(),
                                              contact.other->script_value(),
                                              ScriptValue(contact.position),
                                              ScriptValue(contact.normal),
                                              ScriptValue(contact.velocity)};
            // A quiet time of exactly zero reports each contact that passed the filters, and no
            // partners are remembered. Two contacts with one partner in the same frame then give
            // two calls.
            if (record.quiet_time == 0.0f) {
                if (record.callback.to_boolean())
                    calls.push(record.callback, arguments);
                continue;
            }
            // Strictly greater: an entry exactly quiet_time old still keeps its partner quiet.
            const auto stale = [&](const std::pair<std::uint64_t, double>& entry) {
                return now - entry.second > record.quiet_time;
            };
            // Both lists are pruned before the lookup below, so a partner found there is known to
            // be within its quiet time. Pruning happens only when a contact gets this far, so old
            // entries can remain while nothing touches.
            std::erase_if(record.body_partners, stale);
            std::erase_if(record.unit_partners, stale);
            auto& partners = other_unit != nullptr ? record.unit_partners : record.body_partners;
            const plat::physics::RigidBody* rigid =
                contact.other->is_body() ? static_cast<const Body*>(contact.other)->rigid_body() : nullptr;
            // A partner is remembered by serial number, not by pointer, so no reference to the
            // object is kept between frames. All bodies of one unit share that unit's serial and
            // count as one partner. An object with neither a unit nor a rigid body gets 0.
            const std::uint64_t partner = other_unit != nullptr ? other_unit->serial()
                                          : rigid != nullptr    ? rigid->serial()
                                                                : 0;
            const auto known = std::find_if(partners.begin(), partners.end(),
                                            [&](const auto& entry) { return entry.first == partner; });
            if (known != partners.end()) {
                // Each repeated contact restarts the quiet time, so steady touching stays silent.
                // With a quiet time of 0.5, contacts at 1.0, 1.4 and 1.8 give one call at 1.0; the
                // next at 2.4 comes 0.6 after the last and is reported again.
                known->second = now;
                continue;
            }
            if (record.callback.to_boolean())
                calls.push(record.callback, arguments);
            // The partner is noted even when the record has no callback to call, so its quiet time
            // runs all the same.
            partners.emplace_back(partner, now);
        }
    }
    // From here on neither the records nor the contact lists are read, so callbacks are free to
    // change them.
    calls.flush();
}

// ---------------------------------------------------------------- objects and rendering

script::ScriptVector* get_objects(Unit& unit, script::idstring pattern)
{
    UnitModel* model = unit.model_instance();
    return unit_models_objects(model != nullptr ? model->get_objects(pattern) : std::vector<Object3D*>{});
}

script::ScriptVector* get_objects_by_type(Unit& unit, script::idstring kind)
{
    UnitModel* model = unit.model_instance();
    // Effect surfaces are no scene objects: the instance answers their
    // script values, nil for a described surface that was not made.
    if (kind == script::idstring("effect_surface")) {
        auto* out = new script::ScriptVector(true);
        if (model != nullptr)
            for (const ScriptValue& value : model->effect_surface_values())
                out->push_back(value);
        return out;
    }
    // Nor are materials.
    if (kind == script::idstring("material")) {
        auto* out = new script::ScriptVector(true);
        if (model != nullptr)
            for (const ScriptValue& value : model->material_values())
                out->push_back(value);
        return out;
    }
    // Other kinds are looked up as scene objects. The two kinds above must be tested first,
    // because their answers are script values and not Object3D pointers.
    return unit_models_objects(model != nullptr ? model->get_objects_by_type(kind)
                                                : std::vector<Object3D*>{});
}

void disable_rendering_permanent(Unit& unit)
{
    // Sounds played at the instance's objects leave them before they go.
    if (UnitScriptState* state = unit.existing_script_state())
        for (auto& entry : state->sounds_by_key)
            detach_unit_sound(entry.second);
    // The detached sounds stay in the unit's maps, so stop and the control calls still reach them.
    // A later play_cue_on sets an output again if it finds the object.
    unit.set_visible(false);
    if (UnitModel* model = unit.model_instance())
        model->delete_all_render_objects();
}

// ---------------------------------------------------------------- model reports

namespace {

// The list is fetched anew for each report, so a model index is a position in the current list and
// may point elsewhere after the instance's objects change.
std::vector<Object3D*> unit_models_models(UnitModel* model)
{
    return model != nullptr ? model->get_objects_by_type(script::idstring("model"))
                            : std::vector<Object3D*>{};
}

Object3D* unit_models_model_at(UnitModel* model, int index)
{
    const std::vector<Object3D*> models = unit_models_models(model);
    // The negative test must come first, as the cast would turn -1 into a huge unsigned number.
    // With three models the valid indices are 0 to 2, and others give null, which the reports turn
    // into 0, false or an empty answer.
    if (index < 0 || static_cast<std::size_t>(index) >= models.size())
        return nullptr;
    return models[static_cast<std::size_t>(index)];
}

// The model at the index, when the object there is a model.
Model* unit_models_model(UnitModel* model, int index)
{
    Object3D* found = unit_models_model_at(model, index);
    // The lookup by kind may return objects that are not of the Model class, so the type is
    // checked before the cast. Such objects still take up an index: they have a name and may be
    // visible, but report no atoms.
    return found != nullptr && found->is_a(type_ids::model) ? static_cast<Model*>(found) : nullptr;
}

// The pointer leads into the model's own atom list and holds only while that list is unchanged, so
// callers use it at once. Vertex count, triangle count and index list all describe this first atom
// alone, not the whole model.
const RenderAtom* unit_models_first_atom(UnitModel* model, int index)
{
    Model* found = unit_models_model(model, index);
    return found != nullptr && !found->atoms.empty() ? &found->atoms.front() : nullptr;
}

// The index count of the atom's index list; 0 without one.
std::uint32_t unit_models_index_count(const RenderAtom& atom)
{
    if (atom.index_producer == nullptr)
        return 0;
    // The description call fills both values by reference; the kind is needed only to make the
    // call.
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    atom.index_producer->description(kind, count);
    return count;
}

} // namespace

int nr_models(Unit& unit)
{
    return static_cast<int>(unit_models_models(unit.model_instance()).size());
}

bool is_visible(Unit& unit, int model)
{
    Object3D* found = unit_models_model_at(unit.model_instance(), model);
    // Visibility is asked of any renderable object, a wider test than the Model check used for
    // atoms. A bad index or an object that is not renderable answers false.
    auto* renderable = found != nullptr && found->is_a(type_ids::renderable_object3d)
                           ? static_cast<RenderableObject3D*>(found)
                           : nullptr;
    return renderable != nullptr && renderable->is_visible();
}

std::string model_name(Unit& unit, int model)
{
    Object3D* found = unit_models_model_at(unit.model_instance(), model);
    return found != nullptr ? found->name.str() : std::string();
}

int vertex_count(Unit& unit, int model)
{
    const RenderAtom* atom = unit_models_first_atom(unit.model_instance(), model);
    return atom != nullptr ? static_cast<int>(atom->vertex_count) : 0;
}

int triangle_count(Unit& unit, int model)
{
    const RenderAtom* atom = unit_models_first_atom(unit.model_instance(), model);
    // Three indices make one triangle, so 36 indices give 12. The division drops a remainder: 37
    // also give 12.
    return atom != nullptr ? static_cast<int>(unit_models_index_count(*atom) / 3) : 0;
}

int atom_count(Unit& unit, int model)
{
    Model* found = unit_models_model(unit.model_instance(), model);
    return found != nullptr ? static_cast<int>(found->atoms.size()) : 0;
}

script::ScriptVector* index_list(Unit& unit, int model)
{
    auto* out = new script::ScriptVector(true);
    const RenderAtom* atom = unit_models_first_atom(unit.model_instance(), model);
    // The producer belongs to a loaded model whose indices are already in
    // memory: whatever count it reports is held, so the copy is paid for.
    const std::uint32_t count = atom != nullptr ? unit_models_index_count(*atom) : 0;
    // A count of 0 covers a missing atom, a missing producer and an empty list alike. Past this
    // point both the atom and its producer are known to exist, which the produce call relies on.
    if (count == 0)
        return out;
    // The buffer has exactly as many entries as are asked of the producer, starting at 0, so the
    // two uses of count must stay equal. Each 16-bit index fits a float exactly.
    std::vector<std::uint16_t> indices(count);
    atom->index_producer->produce(indices.data(), 0, count);
    for (std::uint16_t index : indices)
        out->push_back(ScriptValue(static_cast<float>(index)));
    return out;
}

UnitModelRecords records(Unit& unit)
{
    UnitModel* model = unit.model_instance();
    return model != nullptr ? model->records() : UnitModelRecords();
}

bool is_model_instance(Unit& unit, int model)
{
    // The atom batcher's model instances (atombatcher::ModelInstance).
    constexpr std::uint32_t batched_model_instance = 0x62811e00;
    Object3D* found = unit_models_model_at(unit.model_instance(), model);
    return found != nullptr && found->is_a(batched_model_instance);
}

namespace {

// The distinct materials of the unit's models, in model order.
std::vector<Material*> unit_models_materials(UnitModel* model)
{
    std::vector<Material*> materials;
    // Materials are compared by pointer and null ones dropped. Since the first sighting fixes the
    // position, the order is stable for an unchanged unit, and the texture reports inherit it.
    const auto add = [&materials](Material* material) {
        if (material != nullptr && std::find(materials.begin(), materials.end(), material) == materials.end())
            materials.push_back(material);
    };
    for (Object3D* object : unit_models_models(model)) {
        if (!object->is_a(type_ids::model))
            continue;
        const Model& found = *static_cast<Model*>(object);
        // Group materials come before the atom materials of the same model. A group with A and B
        // and atom materials B and C give A, B, C.
        if (found.material_group != nullptr)
            for (Material* material : found.material_group->materials)
                add(material);
        for (Material* material : found.atom_materials)
            add(material);
    }
    return materials;
}

// The distinct textures in the slots of those materials, in slot order.
std::vector<Texture*> unit_models_used_textures(Unit& unit)
{
    // A texture shared by several slots or materials is listed once, where it is first met. Two
    // different texture objects with the same name both stay, as pointers are compared.
    std::vector<Texture*> textures;
    for (Material* material : unit_models_materials(unit.model_instance()))
        for (Texture* texture : material->textures)
            if (texture != nullptr && std::find(textures.begin(), textures.end(), texture) == textures.end())
                textures.push_back(texture);
    return textures;
}

// Adds exactly one value for each used texture, even when the report has nothing to tell. This
// keeps entry i of one report about the same texture as entry i of another while the unit's
// materials stay the same.
template <class Report> script::ScriptVector* unit_models_texture_report(Unit& unit, Report report)
{
    auto* out = new script::ScriptVector(true);
    for (Texture* texture : unit_models_used_textures(unit))
        out->push_back(report(*texture));
    return out;
}

Texture* unit_models_atlas_of(Texture& texture)
{
    // The result can be null for a sub-texture as well, if its parent is not set, so callers test
    // it and not the texture's type.
    return texture.is_a(type_ids::atlas_sub_texture) ? static_cast<AtlasSubTexture&>(texture).parent
                                                     : nullptr;
}

} // namespace

script::ScriptVector* used_texture_names(Unit& unit)
{
    return unit_models_texture_report(unit,
                                      [](Texture& t) { return ScriptValue(std::string(t.name.str())); });
}

script::ScriptVector* used_texture_categories(Unit& unit)
{
    return unit_models_texture_report(unit,
                                      [](Texture& t) { return ScriptValue(std::string(t.group.str())); });
}

script::ScriptVector* used_texture_checker(Unit& unit)
{
    return unit_models_texture_report(unit, [](Texture& t) {
        // The tests run left to right and each guards the next: the type before the cast, then the
        // producer before it is asked for its own type. Any failure gives false.
        const bool checker =
            t.is_a(type_ids::simple_texture) && static_cast<SimpleTexture&>(t).producer != nullptr &&
            static_cast<SimpleTexture&>(t).producer->is_a(type_ids::checker_texture_producer);
        return ScriptValue(checker);
    });
}

script::ScriptVector* used_texture_memory_sizes(Unit& unit)
{
    return unit_models_texture_report(unit, [](Texture& t) {
        RenderDeviceHolder* holder = RenderDeviceHolder::instance();
        RenderDevice* device = holder != nullptr ? holder->device() : nullptr;
        Texture* atlas = unit_models_atlas_of(t);
        // A sub-texture is measured by its whole atlas. Two sub-textures of an atlas of size 1000
        // each report 1000, so adding up the list counts that atlas twice. Without a render device
        // each entry is 0.
        Texture& measured = atlas != nullptr ? *atlas : t;
        return ScriptValue(static_cast<float>(device != nullptr ? device->texture_memory_size(measured) : 0));
    });
}

script::ScriptVector* used_texture_atlases(Unit& unit)
{
    return unit_models_texture_report(unit, [](Texture& t) {
        Texture* atlas = unit_models_atlas_of(t);
        return ScriptValue(atlas != nullptr ? std::string(atlas->name.str()) : std::string());
    });
}

} // namespace tvx::unit_members

namespace tvx {

// Searches the same distinct list as the texture reports and returns the first material of that
// name in model order. It is defined here because the list's helper is local to these sources. The
// pointer is null when no name matches or the unit has no instance.
Material* Unit::material(script::idstring name) const
{
    for (Material* material : unit_members::unit_models_materials(model_instance()))
        if (material->name == name)
            return material;
    return nullptr;
}

} // namespace tvx
