/*
 * Reads one `anim` element, binds its file to the bones of an animatable set and samples it; the
 * base class supplies neutral answers. load acquires the file from the owning set's cache, and
 * prepare later parses it and builds a table of channel sets in the order of the set's entries.
 * The evaluate methods look bones up in that table, so before prepare they leave the caller's
 * value alone.
 */
#include "animation/animation.h"

#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "utility/xml_node.h"

namespace tvx::animation {

namespace {

const KeyList& empty_key_list()
{
    // Allocated once and not freed, so references to it stay valid even while other static objects
    // are destroyed at exit.
    static const KeyList* keys = new KeyList();
    return *keys;
}

// The result is the position in the table, so "higher" gives 6. A word outside the table gives 3,
// the same as "low".
std::int32_t anim_priority_of(const std::string& text)
{
    static const char* const names[] = {"on_demand", "lowest", "lower",  "low",
                                        "medium",    "high",   "higher", "highest"};
    for (std::int32_t i = 0; i < 8; ++i)
        if (text == names[i])
            return i;
    return 3;
}

} // namespace

void AnimationBase::evaluate(std::int32_t, std::int32_t, float, GQuat&) {}
void AnimationBase::evaluate_position(std::int32_t, std::int32_t, float, Vector3&) {}
void AnimationBase::evaluate_scalar(std::int32_t, std::int32_t, float, float&) {}
void AnimationBase::evaluate(std::int32_t, std::int32_t, float, Vector3&) {}
float AnimationBase::blend_weight(std::int32_t) const
{
    return 1.0f;
}
float AnimationBase::length() const
{
    return 1.0f;
}
const Matrix4& AnimationBase::root_motion_delta() const
{
    return Matrix4::identity();
}
bool AnimationBase::has_keys() const
{
    return false;
}
const KeyList& AnimationBase::key_list() const
{
    return empty_key_list();
}

// Copies the owner's animatable_set pointer now, so the owner must have it assigned before
// creating an animation.
Animation::Animation(AnimationSet& owner) : owner_(owner), animatable_set_(owner.animatable_set) {}

Animation::~Animation()
{
    release_file();
}

void Animation::release_file()
{
    if (file_ != nullptr)
        owner_.files.release(file_);
    file_ = nullptr;
}

void Animation::load(const XMLNode& element)
{
    element.read_idstring_parameter(name_, "name");
    element.read_float_parameter(scale_, "scale");
    idstring file;
    element.read_idstring_parameter(file, "file");
    file_name_ = file.str();
    element.read_bool_parameter(loop_, "loop");
    element.read_int_parameter(blend_, "blend");
    has_blend_set_name_ = element.read_idstring_parameter(blend_set_name_, "blend_set");
    element.read_bool_parameter(high_quality_, "high_quality");
    const idstring keys_name("keys");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != keys_name)
            continue;
        keys_ = std::make_unique<KeyList>();
        keys_->load(*child, TimeBase{1.0f, true, nullptr});
    }
    // An element without file_priority gets 4, the index of "medium", whereas an unknown word ends
    // up at 3.
    priority_ = 4;
    std::string priority_name;
    if (element.read_string_parameter(priority_name, "file_priority"))
        priority_ = anim_priority_of(priority_name);
    // Gives back a file held from an earlier load before file_ is overwritten; otherwise that
    // acquire would have no matching release.
    release_file();
    file_ = owner_.files.acquire(file, priority_, owner_.animatable_set, loop_, blend_, high_quality_);
}

void Animation::prepare()
{
    // Marked first: a file that fails to load is not read again.
    prepared_ = true;
    if (file_ == nullptr)
        return;
    file_->load_file();
    channels_.assign(animatable_set_ != nullptr ? animatable_set_->entries.size() : 0, nullptr);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const std::int32_t found = file_->find_channel_set(animatable_set_->entries[i].name);
        // Points into the file's own channel_sets, so the binding holds while this animation keeps
        // the file and that container is not rebuilt. Bones without a match keep null.
        if (found >= 0)
            channels_[i] = &file_->channel_sets[std::size_t(found)];
    }
    blend_set_ = nullptr;
    // An unknown name leaves null, and blend_weight then answers 1, as it does without a blend_set
    // attribute.
    if (has_blend_set_name_ && animatable_set_ != nullptr)
        blend_set_ = animatable_set_->find_blend_set(blend_set_name_);

    root_motion_delta_ = Matrix4();
    const std::int32_t a = animatable_set_ != nullptr ? animatable_set_->alignment_index : -1;
    if (a >= 0) {
        Vector3 p0, p1;
        GQuat q0, q1;
        // Needs the channels bound above and the parsed file's length. Position is channel 0 and
        // rotation channel 1, each sampled at both ends of the pass.
        evaluate_position(a, 0, 0.0f, p0);
        evaluate_position(a, 0, length(), p1);
        evaluate(a, 1, 0.0f, q0);
        evaluate(a, 1, length(), q1);
        Matrix4 m0, m1;
        m0.set_rotation_translation(q0, p0);
        m1.set_rotation_translation(q1, p1);
        m0.invert();
        // The inverse of the start pose times the end pose leaves the motion relative to the
        // start.
        root_motion_delta_ = m0 * m1;
        // Sets these four elements to exactly 0, 0, 0, 1, so rounding in the inversion and product
        // leaves no residue in them.
        root_motion_delta_(0, 3) = 0.0f;
        root_motion_delta_(1, 3) = 0.0f;
        root_motion_delta_(2, 3) = 0.0f;
        root_motion_delta_(3, 3) = 1.0f;
    }
}

void Animation::evaluate(std::int32_t entry, std::int32_t channel, float time, GQuat& out)
{
    const AnimationChannelSet* set = channel_set(entry);
    if (set == nullptr)
        return;
    if (channel == 1) {
        if (set->rotation != nullptr)
            set->rotation->value(time, out);
        return;
    }
    // dynamic_cast yields null for a controller of another kind, so asking a scalar channel for a
    // rotation writes nothing.
    if (channel >= 0 && std::size_t(channel) < set->controllers.size())
        if (auto* rotation = dynamic_cast<RotationController*>(set->controllers[std::size_t(channel)]))
            rotation->value(time, out);
}

void Animation::evaluate(std::int32_t entry, std::int32_t channel, float time, Vector3& out)
{
    const AnimationChannelSet* set = channel_set(entry);
    if (set == nullptr)
        return;
    if (channel == 0) {
        if (set->position != nullptr)
            set->position->value(time, out);
        return;
    }
    if (channel >= 0 && std::size_t(channel) < set->controllers.size())
        if (auto* vector = dynamic_cast<Vector3Controller*>(set->controllers[std::size_t(channel)]))
            vector->value(time, out);
}

void Animation::evaluate_position(std::int32_t entry, std::int32_t channel, float time, Vector3& out)
{
    const AnimationChannelSet* set = channel_set(entry);
    if (set == nullptr)
        return;
    Vector3 value = out;
    evaluate(entry, channel, time, value);
    // The two scales multiply: a set scale of 0.5 and an animation scale of 4 double the position.
    out = value * (owner_.scale * scale_);
}

void Animation::evaluate_scalar(std::int32_t entry, std::int32_t channel, float time, float& out)
{
    const AnimationChannelSet* set = channel_set(entry);
    if (set == nullptr || channel < 0 || std::size_t(channel) >= set->controllers.size())
        return;
    if (auto* scalar = dynamic_cast<FloatController*>(set->controllers[std::size_t(channel)])) {
        float value = out;
        scalar->value(time, value);
        out = value * (owner_.scale * scale_);
    }
}

float Animation::blend_weight(std::int32_t entry) const
{
    return blend_set_ != nullptr ? blend_set_->weight(entry) : 1.0f;
}

float Animation::length() const
{
    return file_ != nullptr ? file_->length : 0.0f;
}

const KeyList& Animation::key_list() const
{
    return keys_ ? *keys_ : empty_key_list();
}

} // namespace tvx::animation
