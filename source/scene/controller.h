#pragma once
// Keyframe controllers: persistent objects that answer a value (a float, a
// Vector2, a Vector3 or a rotation) as a function of time.
//
// Every controller is a Controller; TController fixes the value type of
// `value` and gives each kind its id (callers test a controller's kind with
// is_a). Keyed controllers embed a KeyTrack: keys ascending by time, an
// optional cyclic range, and the interval found by the last search, which is
// tested first. Evaluation never reports errors: a controller with nothing to
// give leaves the caller's variable unchanged.

#include "utility/math/gquat.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "scene/persistent_fields.h"
#include "scene/persistent_object.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace tvx {

class Object3D;

namespace type_ids {
inline constexpr std::uint32_t controller = 0x7a136af5;
inline constexpr std::uint32_t float_controller = 0x71015166;
inline constexpr std::uint32_t vector2_controller = 0x787d4ceb;
inline constexpr std::uint32_t vector3_controller = 0x1f014604;
inline constexpr std::uint32_t rotation_controller = 0x564e7a11;
inline constexpr std::uint32_t const_float_controller = 0x2060697e;
inline constexpr std::uint32_t linear_float_controller = 0x76bf5b66;
inline constexpr std::uint32_t step_float_controller = 0x6da951b2;
inline constexpr std::uint32_t bezier_float_controller = 0x29743550;
inline constexpr std::uint32_t const_vector2_controller = 0x19f5386a;
inline constexpr std::uint32_t linear_vector2_controller = 0x247c751b;
inline constexpr std::uint32_t step_vector2_controller = 0x49b17efb;
inline constexpr std::uint32_t const_vector3_controller = 0x5b0168d0;
inline constexpr std::uint32_t linear_vector3_controller = 0x26a5128c;
inline constexpr std::uint32_t step_vector3_controller = 0x544e238f;
inline constexpr std::uint32_t bezier_vector3_controller = 0x28db639a;
inline constexpr std::uint32_t xyz_vector3_controller = 0x33da0fc4;
} // namespace type_ids

class Controller : public WithTypeId<type_ids::controller, PersistentObject>
{
  public:
    // The first and last time of the controller's range; 0 by default.
    virtual float start_time() { return 0.0f; }
    virtual float end_time() { return 0.0f; }
    // Appends the scene nodes whose state this controller reads.
    virtual void collect_references(std::vector<Object3D*>&) {}
    // A debug text.
    virtual void print(std::ostream& out) = 0;
    // A hook for the animation loader; checks nothing.
    virtual void diagnose(std::uint32_t, std::uint32_t) {}
    // Smooths the seam of a looping track over n keys at each end; nothing
    // by default.
    virtual void blend_loop_ends(int) {}
    // The bytes the controller accounts for.
    virtual std::uint32_t memory_size() = 0;
};

// A controller kind: V is the value type, KindId the kind's type id.
template <class V, std::uint32_t KindId> class TController : public Controller
{
  public:
    using value_type = V;
    static constexpr std::uint32_t kind_id = KindId;

    bool is_a(std::uint32_t id) const override { return id == KindId || Controller::is_a(id); }
    // Writes the value at `time` into `out`, or leaves it unchanged when the
    // controller has nothing to give.
    virtual void value(float& time, V& out) = 0;
};

using FloatController = TController<float, type_ids::float_controller>;
using Vector2Controller = TController<Vector2, type_ids::vector2_controller>;
using Vector3Controller = TController<Vector3, type_ids::vector3_controller>;

// Key records: all 32-bit floats, the time first.
struct FloatKey
{
    float time = 0.0f;
    float value = 0.0f;
};
struct Vector2Key
{
    float time = 0.0f;
    Vector2 value;
};
struct Vector3Key
{
    float time = 0.0f;
    Vector3 value;
};
struct BezierFloatKey
{
    float time = 0.0f;
    float value = 0.0f;
    float in_tangent = 0.0f;
    float out_tangent = 0.0f;
};
struct BezierVector3Key
{
    float time = 0.0f;
    Vector3 value;
    Vector3 in_tangent;
    Vector3 out_tangent;
};
struct QuatKey
{
    float time = 0.0f;
    GQuat value;
};
struct QuatBezKey
{
    float time = 0.0f;
    GQuat value;
    GQuat in_tangent;
    GQuat out_tangent;
};
struct PackedQuatKey
{
    float time = 0.0f;
    std::uint32_t packed = 0;
};
static_assert(sizeof(FloatKey) == 8 && sizeof(Vector2Key) == 12 && sizeof(Vector3Key) == 16);
static_assert(sizeof(BezierFloatKey) == 16 && sizeof(BezierVector3Key) == 40);
static_assert(sizeof(QuatKey) == 20 && sizeof(QuatBezKey) == 52 && sizeof(PackedQuatKey) == 8);

// The key list of a keyed controller. The cached interval is kept as key
// indices, so adding keys never leaves it pointing at moved records; add_key
// clears it. A track with no keys yields nothing, whatever its `empty` flag.
template <class K> class KeyTrack
{
  public:
    // Finds the interval of time t: a and b receive its two keys; fraction
    // and span (optional) the position within it and its length. Answers
    // false, writing nothing, when the track yields nothing.
    bool find(float t, const K*& a, const K*& b, float* fraction, float* span);
    // Inserts a key, or replaces the value of a key at exactly that time,
    // and widens the range to cover it.
    void add_key(float time, const K& key);
    void clear_cache() { cached_from = cached_to = -1; }

    // Reads / writes the keyed payload after the name: flags, range, count
    // and the records. A count that does not fit in the payload is refused
    // before anything is allocated.
    void load(Archive& archive);
    void save(Archive& archive) const;

    std::uint32_t memory_size() const { return std::uint32_t(keys.size() * sizeof(K) + 12); }

    float start_time = 0.0f;
    float end_time = 0.0f;
    bool cycle = false;
    bool empty = true;
    std::int32_t cached_from = -1;
    std::int32_t cached_to = -1;
    std::vector<K> keys;
};

extern template class KeyTrack<FloatKey>;
extern template class KeyTrack<Vector2Key>;
extern template class KeyTrack<Vector3Key>;
extern template class KeyTrack<BezierFloatKey>;
extern template class KeyTrack<BezierVector3Key>;
extern template class KeyTrack<QuatKey>;
extern template class KeyTrack<QuatBezKey>;
extern template class KeyTrack<PackedQuatKey>;

// The common part of keyed controllers: Kind is the controller kind, K the
// key record.
template <class Kind, class K> class KeyedController : public Kind
{
  public:
    using key_type = K;
    float start_time() override { return track.start_time; }
    float end_time() override { return track.end_time; }
    std::uint32_t memory_size() override { return track.memory_size(); }
    void load(Archive& archive, ReferenceMap& references) override
    {
        PersistentObject::load(archive, references);
        track.load(archive);
    }
    void save(Archive& archive, ReferenceMap& references) const override
    {
        PersistentObject::save(archive, references);
        track.save(archive);
    }

    KeyTrack<K> track;
};

// A class name given as a template argument: ConstantController<..., "ConstFloatController">.
template <std::size_t N> struct ControllerName
{
    constexpr ControllerName(const char (&name)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }
    char text[N];
};

// Constants: one stored value, answered at every time. Kind is the
// controller kind, Id the class's type id and Name what print shows before
// the value.
template <class Kind, std::uint32_t Id, ControllerName Name>
class ConstantController : public WithTypeId<Id, Kind>
{
  public:
    using value_type = typename Kind::value_type;

    ConstantController() = default;
    explicit ConstantController(const value_type& v) : constant(v) {}
    void value(float&, value_type& out) override { out = constant; }
    void print(std::ostream& out) override
    {
        out << Name.text << ' ';
        print_fields(*this, out);
    }
    std::uint32_t memory_size() override { return std::uint32_t(8 + sizeof(value_type)); }
    void load(Archive& archive, ReferenceMap& references) override
    {
        read_name_and_fields(*this, archive, references);
    }
    void save(Archive& archive, ReferenceMap& references) const override
    {
        write_name_and_fields(*this, archive, references);
    }

    template <class Self, class Visit> static void fields(Self& self, Visit& visit) { visit(self.constant); }

    value_type constant{};
};

using ConstFloatController =
    ConstantController<FloatController, type_ids::const_float_controller, "ConstFloatController">;
using ConstVector2Controller =
    ConstantController<Vector2Controller, type_ids::const_vector2_controller, "ConstVector2Controller">;
using ConstVector3Controller =
    ConstantController<Vector3Controller, type_ids::const_vector3_controller, "ConstVector3Controller">;

// Linear and step tracks over one key record; Step selects the step rule.
template <class Kind, class K, std::uint32_t Id, bool Step>
class SimpleTrackController : public WithTypeId<Id, KeyedController<Kind, K>>
{
  public:
    void value(float& time, typename Kind::value_type& out) override;
    void print(std::ostream& out) override;
    void add_key(float time, const typename Kind::value_type& v)
    {
        K key;
        key.time = time;
        key.value = v;
        this->track.add_key(time, key);
    }
};

using LinearFloatController =
    SimpleTrackController<FloatController, FloatKey, type_ids::linear_float_controller, false>;
using StepFloatController =
    SimpleTrackController<FloatController, FloatKey, type_ids::step_float_controller, true>;
using LinearVector2Controller =
    SimpleTrackController<Vector2Controller, Vector2Key, type_ids::linear_vector2_controller, false>;
using StepVector2Controller =
    SimpleTrackController<Vector2Controller, Vector2Key, type_ids::step_vector2_controller, true>;
using StepVector3Controller =
    SimpleTrackController<Vector3Controller, Vector3Key, type_ids::step_vector3_controller, true>;

class LinearVector3Controller
    : public SimpleTrackController<Vector3Controller, Vector3Key, type_ids::linear_vector3_controller, false>
{
  public:
    void blend_loop_ends(int n) override;
};

extern template class SimpleTrackController<FloatController, FloatKey, type_ids::linear_float_controller,
                                            false>;
extern template class SimpleTrackController<FloatController, FloatKey, type_ids::step_float_controller, true>;
extern template class SimpleTrackController<Vector2Controller, Vector2Key,
                                            type_ids::linear_vector2_controller, false>;
extern template class SimpleTrackController<Vector2Controller, Vector2Key, type_ids::step_vector2_controller,
                                            true>;
extern template class SimpleTrackController<Vector3Controller, Vector3Key, type_ids::step_vector3_controller,
                                            true>;
extern template class SimpleTrackController<Vector3Controller, Vector3Key,
                                            type_ids::linear_vector3_controller, false>;

class BezierFloatController
    : public WithTypeId<type_ids::bezier_float_controller, KeyedController<FloatController, BezierFloatKey>>
{
  public:
    void value(float& time, float& out) override;
    void print(std::ostream& out) override;
};

class BezierVector3Controller : public WithTypeId<type_ids::bezier_vector3_controller,
                                                  KeyedController<Vector3Controller, BezierVector3Key>>
{
  public:
    void value(float& time, Vector3& out) override;
    void print(std::ostream& out) override;
};

// The smallest start and largest end of the set controllers, from the given
// starting values; 0 when none is set.
float children_start_time(Controller* const* children, int count);
float children_end_time(Controller* const* children, int count, float floor);

// The common part of controllers built from three float controllers x, y, z
// (not owned); the payload is the name and their three reference ids.
template <class Kind> class FloatTripleController : public Kind
{
  public:
    float start_time() override
    {
        Controller* children[3] = {x, y, z};
        return children_start_time(children, 3);
    }
    std::uint32_t memory_size() override { return 20; }
    void load(Archive& archive, ReferenceMap& references) override
    {
        read_name_and_fields(*this, archive, references);
    }
    void save(Archive& archive, ReferenceMap& references) const override
    {
        write_name_and_fields(*this, archive, references);
    }

    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.x);
        visit(self.y);
        visit(self.z);
    }

    FloatController* x = nullptr;
    FloatController* y = nullptr;
    FloatController* z = nullptr;
};

// A Vector3 from three float controllers; a null one leaves its component
// unchanged.
class XYZVector3Controller
    : public WithTypeId<type_ids::xyz_vector3_controller, FloatTripleController<Vector3Controller>>
{
  public:
    void value(float& time, Vector3& out) override;
    float end_time() override;
    void print(std::ostream& out) override { out << "XYZVector3Controller"; }
};

// Registers the factories of the loadable float and Vector3 controllers.
class ObjectFactoryRegistry;
void register_controller_types(ObjectFactoryRegistry& registry);

} // namespace tvx
