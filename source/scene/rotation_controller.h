#pragma once
// Rotation controllers: constant, Euler angles from three float controllers,
// keyed quaternions (linear, packed linear, Bezier) and the two look-at
// controllers that turn their owner towards a target node. Each answers its
// rotation as a quaternion (`value`) and as a matrix (`matrix`).

#include "scene/controller.h"
#include "utility/math/matrix4.h"

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t const_rotation_controller = 0x2e540f3c;
inline constexpr std::uint32_t euler_rotation_controller = 0x033606e8;
inline constexpr std::uint32_t quat_linear_rotation_controller = 0x648a206c;
inline constexpr std::uint32_t quat_bez_rotation_controller = 0x197345a5;
inline constexpr std::uint32_t look_at_rotation_controller = 0x22126dc0;
inline constexpr std::uint32_t look_at_constr_rotation_controller = 0x679d695b;
} // namespace type_ids

class RotationController : public TController<GQuat, type_ids::rotation_controller>
{
  public:
    // Writes the rotation at `time` as a matrix, or leaves it unchanged when
    // the controller has nothing to give.
    virtual void matrix(float& time, Matrix4& out) = 0;
};

// The packed rotation word: the index of the dropped (largest) component in
// bits 0-1 and the other three components in 10 bits each. Inputs are
// normalised and quantised values clamped to 0..1023, so a non-unit
// quaternion never spills into a neighbouring field.
std::uint32_t encode_packed_quat(const GQuat& q);
GQuat decode_packed_quat(std::uint32_t word);

class ConstRotationController
    : public ConstantController<RotationController, type_ids::const_rotation_controller,
                                "ConstRotationController">
{
  public:
    using ConstantController::ConstantController;
    ConstRotationController() = default;
    explicit ConstRotationController(const Matrix4& m) { constant.set_from_rotation_matrix(m); }
    void matrix(float&, Matrix4& out) override { constant.to_matrix(out); }
};

// Euler angles from three float controllers; answers nothing unless all
// three are set.
class EulerRotationController
    : public WithTypeId<type_ids::euler_rotation_controller, FloatTripleController<RotationController>>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    float end_time() override;
    void print(std::ostream& out) override { out << "EulerRotationController"; }
};

class QuatLinearRotationController : public WithTypeId<type_ids::quat_linear_rotation_controller,
                                                       KeyedController<RotationController, QuatKey>>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    void print(std::ostream& out) override;
    void blend_loop_ends(int n) override;
};

// Read from and written as the payload of QuatLinearRotationController, under
// the same type id; in memory it keeps only the keys that interpolation does
// not reproduce, each packed into 8 bytes.
class QuatLinearRotationControllerPacked
    : public WithTypeId<type_ids::quat_linear_rotation_controller,
                        KeyedController<RotationController, PackedQuatKey>>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    void print(std::ostream& out) override;
    void blend_loop_ends(int n) override;
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
};

class QuatBezRotationController : public WithTypeId<type_ids::quat_bez_rotation_controller,
                                                    KeyedController<RotationController, QuatBezKey>>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    void print(std::ostream& out) override;
};

class LookAtRotationController : public WithTypeId<type_ids::look_at_rotation_controller, RotationController>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    float start_time() override { return roll ? roll->start_time() : 0.0f; }
    float end_time() override { return roll ? roll->end_time() : 0.0f; }
    void collect_references(std::vector<Object3D*>& out) override { out.push_back(target); }
    void print(std::ostream& out) override;
    std::uint32_t memory_size() override { return 32; }
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new LookAtRotationController(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;

    // The up vector is not stored.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.roll);
        visit(self.target);
        visit(self.owner);
    }

    FloatController* roll = nullptr;
    Object3D* target = nullptr;
    Object3D* owner = nullptr;
    Vector3 up{0.0f, 0.0f, 1.0f};
};

class LookAtConstrRotationController
    : public WithTypeId<type_ids::look_at_constr_rotation_controller, RotationController>
{
  public:
    void value(float& time, GQuat& out) override;
    void matrix(float& time, Matrix4& out) override;
    void collect_references(std::vector<Object3D*>& out) override;
    void print(std::ostream& out) override;
    std::uint32_t memory_size() override { return 24; }
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new LookAtConstrRotationController(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;

    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.flags);
        visit(self.target);
        visit(self.owner);
        visit(self.up_object);
    }

    std::uint32_t flags = 0;
    Object3D* target = nullptr;
    Object3D* owner = nullptr;
    Object3D* up_object = nullptr;
};

// Registers the factories of the loadable rotation controllers (the linear
// quaternion class under its id; the packed class is swapped in by loaders).
void register_rotation_controller_types(ObjectFactoryRegistry& registry);

} // namespace tvx
