/*
 * Starts and steers one named sound on whichever OpenAL device currently exists. Operations that
 * need the device fetch it through bound_device(), which refreshes the cached definition when the
 * device or its banks were replaced, and they return early when there is none. Placement comes
 * from an owned scene object or, failing that, a followed output object; velocity moves only the
 * owned one. Control values are stored for later starts, sent to the instances the device finds by
 * id, or both. Echo objects are owned by the object they echo and point back to it, so a chain of
 * echoes can be checked for repeats.
 */
#include "sound/openal_sound_object.h"

#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_value.h"
#include "sound/openal_device.h"

namespace openal {

using tvx::script::idstring;

namespace {

const idstring& sound_object_crossfade_control()
{
    static const idstring name("crossfade");
    return name;
}

const idstring& sound_object_t_name()
{
    static const idstring name("t");
    return name;
}

Device* current_device()
{
    return tvx::Singleton<Device, tvx::EmptySingeltonTagStruct>::exists()
               ? tvx::Singleton<Device, tvx::EmptySingeltonTagStruct>::instance()
               : nullptr;
}

} // namespace

// Both generations are recorded now, so the given definition is used as it is until one of them
// changes.
SoundObject::SoundObject(idstring bank, idstring sound, SoundDefinition* definition)
    : generation_(Device::generation()), bank_name_(bank), sound_name_(sound), definition_(definition)
{
    bank_generation_ = Device::bank_generation();
}

// The device refers to this object by pointer in its ramps, events, instances and ambient list, so
// all four must let go of it first. An owned echo object is destroyed after this body and does the
// same for itself.
SoundObject::~SoundObject()
{
    if (Device* device = bound_device()) {
        device->remove_control_ramps(this);
        device->remove_sound_events(this);
        device->remove_sound_instances(this);
        device->remove_ambient(this);
    }
}

SoundObject* SoundObject::echo_object(idstring name)
{
    Device* device = bound_device();
    if (!device)
        return nullptr;
    if (!echo_) {
        echo_ = std::make_unique<SoundObject>(bank_name_, name, device->find_sound(bank_name_, name));
        // A single echo object is reused and renamed, and a missing definition is looked up again
        // at each request. This back link is what echo_repeats follows.
        echo_->echo_of_ = this;
    } else if (echo_->sound_name_ != name || echo_->definition() == nullptr) {
        echo_->sound_name_ = name;
        echo_->definition_ = device->find_sound(bank_name_, name);
    }
    return echo_.get();
}

// The walk ends at the object that plays no echo, whose own name is not compared. If a echoes as b
// and b as a, the echo b may still play a, but that a finds b in its chain and stops there.
bool SoundObject::echo_repeats(idstring name) const
{
    for (const SoundObject* echo = this; echo != nullptr && echo->echo_of_ != nullptr; echo = echo->echo_of_)
        if (echo->sound_name_ == name)
            return true;
    return false;
}

void SoundObject::register_members(tvx::script::MemberTable& table)
{
    tvx::Sound::register_members(table);
    tvx::script::add_member(table, "loop", &SoundObject::script_loop,
                            tvx::script::ScriptValueVector{tvx::script::ScriptValue(-1.0f)});
}

// Must run before definition_ is used, since the pointer dies with the bank that owned it. A
// changed device generation calls for a full rebind; a changed bank generation only needs a new
// lookup by name.
Device* SoundObject::bound_device()
{
    Device* device = current_device();
    if (!device)
        return nullptr;
    if (generation_ != Device::generation()) {
        generation_ = Device::generation();
        bank_generation_ = Device::bank_generation();
        definition_ = device->find_sound(bank_name_, sound_name_);
        // A new device knows nothing of this object, so the old registration no longer counts.
        ambient_registered = false;
    } else if (bank_generation_ != Device::bank_generation()) {
        bank_generation_ = Device::bank_generation();
        definition_ = device->find_sound(bank_name_, sound_name_);
    }
    return device;
}

SoundDefinition* SoundObject::definition()
{
    return bound_device() ? definition_ : nullptr;
}

tvx::Object3D* SoundObject::position_object() const
{
    if (own_object_)
        return own_object_.get();
    return tvx::script::value_cast_pointer<tvx::Object3D>(output_);
}

// The update count is recorded even at zero velocity, so a velocity set later in the same update
// takes effect from the next one. With velocity (2, 0, 0) and a step of 0.05 s the object moves
// 0.1 along x.
void SoundObject::move(Device& device)
{
    if (moved_frame_ == device.update_count() || !own_object_)
        return;
    moved_frame_ = device.update_count();
    if (velocity_.x == 0.0f && velocity_.y == 0.0f && velocity_.z == 0.0f)
        return;
    own_object_->set_local_position(own_object_->local_position() + velocity_ * device.game_delta_time());
    own_object_->update_world_transform();
}

int SoundObject::start(const std::vector<idstring>* keywords)
{
    Device* device = bound_device();
    if (!device)
        return 0;
    // An ambient object is handed to the device instead of being started here, so there is no
    // handle to return and the keywords are not used.
    if (ambient) {
        device->add_ambient(this);
        return 0;
    }
    if (!definition_)
        return 0;
    // The device gets a copy it may change, because choosing a variation removes the keywords it
    // used; the caller's list stays whole.
    std::vector<idstring> list = keywords ? *keywords : std::vector<idstring>{};
    return device->start(this, definition_, &list);
}

int SoundObject::play(const tvx::script::ScriptValueVector& keywords)
{
    std::vector<idstring> list;
    for (const tvx::script::ScriptValue& value : keywords)
        list.push_back(value.to_idstring());
    return start(&list);
}

// An id of -1 also ends the ambient registration; any other id removes just the instance it names.
void SoundObject::stop(int id)
{
    Device* device = bound_device();
    if (!device)
        return;
    if (id == -1) {
        device->remove_sound_instances(this);
        device->remove_ambient(this);
        ambient_registered = false;
    } else {
        // A handle names its instance, whichever sound object started it.
        for (Instance* instance : device->instances_of(this, id))
            device->remove_instance(instance);
    }
}

// For a specific id this asks only whether the handle is registered, not whether this object
// started it.
bool SoundObject::is_playing(int id)
{
    Device* device = bound_device();
    if (!device)
        return false;
    return id == -1 ? device->has_instances(this) : device->is_registered(id);
}

// The own object must go, as it would take precedence over the output. Passing null leaves the
// sound without any position object.
void SoundObject::set_output(tvx::Object3D* output)
{
    own_object_.reset();
    output_ = output ? tvx::script::ScriptValue(output) : tvx::script::ScriptValue();
}

void SoundObject::set_position(const tvx::Vector3& position)
{
    if (!own_object_)
        own_object_ = std::make_unique<tvx::Object3D>();
    own_object_->set_local_position(position);
    own_object_->update_world_transform();
}

void SoundObject::set_transform(const tvx::Matrix4& transform)
{
    if (!own_object_)
        own_object_ = std::make_unique<tvx::Object3D>();
    own_object_->local = transform;
    own_object_->update_world_transform();
}

// A velocity needs an own object to move. A new one begins at the output's current world position
// and from then on no longer follows the output; an existing one keeps its place.
void SoundObject::set_velocity(const tvx::Vector3& velocity)
{
    if (!own_object_) {
        own_object_ = std::make_unique<tvx::Object3D>();
        if (tvx::Object3D* output = tvx::script::value_cast_pointer<tvx::Object3D>(output_))
            own_object_->set_local_position(output->world.translation());
        own_object_->update_world_transform();
    }
    velocity_ = velocity;
}

// Read by the next start(); instances already playing are not touched.
void SoundObject::set_ambient(bool on)
{
    ambient = on;
}

void SoundObject::set_control(idstring control, float value, int id)
{
    Device* device = bound_device();
    if (!device)
        return;
    // The instances take a linear gain and a pitch ratio, as the defaults
    // are stored.
    float converted = value;
    // A gain of -6 dB becomes about 0.5 and a pitch of 12 semitones becomes 2; other controls pass
    // unchanged.
    if (control == Category::gain_control())
        converted = decibels_to_gain(value);
    else if (control == Category::pitch_control())
        converted = semitones_to_ratio(value);
    // Only the four controls named here have a stored default. Any other name still reaches the
    // playing instances unless id is -2.
    if (id == -1 || id == -2) {
        if (control == Category::gain_control())
            gain_control = converted;
        else if (control == Category::pitch_control())
            pitch_control = converted;
        else if (control == sound_object_crossfade_control())
            crossfade_control = value;
        else if (control == sound_object_t_name())
            t_control = value;
        if (id == -2)
            return;
    }
    for (Instance* instance : device->instances_of(this, id))
        instance->set_control(control, converted);
}

void SoundObject::set_control_ramp(idstring control, float from, float to, float duration, int id)
{
    Device* device = bound_device();
    if (!device)
        return;
    // Without a duration there is nothing to interpolate: the end value is set at once and the
    // start value is ignored.
    if (duration == 0.0f) {
        set_control(control, to, id);
        return;
    }
    device->add_control_ramp(this, control, from, to, duration, id);
}

// The class id check is what makes the cast below valid. Only the other object's definition is
// passed on, not its controls or position.
void SoundObject::switch_sound(tvx::Sound* other, int id)
{
    Device* device = bound_device();
    if (!device || !other || other->class_id() != script_class_id)
        return;
    SoundDefinition* target = static_cast<SoundObject*>(other)->definition();
    for (Instance* instance : device->instances_of(this, id))
        instance->switch_to(target);
}

// With -1 several instances may match, and the first in the device's order answers.
idstring SoundObject::last_queued_wave(int id)
{
    Device* device = bound_device();
    if (!device)
        return {};
    std::vector<Instance*> instances = device->instances_of(this, id);
    return instances.empty() ? idstring() : instances.front()->last_queued_wave();
}

idstring SoundObject::last_queued_cue(int id)
{
    Device* device = bound_device();
    if (!device)
        return {};
    std::vector<Instance*> instances = device->instances_of(this, id);
    return instances.empty() ? idstring() : instances.front()->last_queued_cue();
}

// Nothing is stored, so instances started later are not affected.
void SoundObject::script_loop(bool on, int id)
{
    Device* device = bound_device();
    if (!device)
        return;
    for (Instance* instance : device->instances_of(this, id))
        instance->set_loop(on);
}

} // namespace openal
