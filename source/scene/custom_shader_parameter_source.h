#pragma once
// Named custom shader variables (floats, vectors, matrices) that render
// methods read by name, with the built-in float variable "time" that runs
// with the game timer and can be played, paused and stopped.
//
// A source does not own its variables (their creator does); copies made
// for clones take copies of the variables that can be copied. Names a
// source does not hold answer 0, the zero vector, the identity matrix or
// null, and the kind `absent`.

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/persistent_object.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

class Texture;
class Timer;

namespace script {
class ScriptValue;
}

namespace type_ids {
inline constexpr std::uint32_t custom_sp = 0x65956df7;
inline constexpr std::uint32_t custom_shader_parameter_source = 0x5de610b1;
inline constexpr std::uint32_t custom_shader_variable = 0x63be3013;
} // namespace type_ids

// The custom-variable facet of a shader parameter source.
class CustomSP
{
  public:
    virtual ~CustomSP() = default;
    enum Kind : std::uint32_t
    {
        kind_float = 0,
        kind_vector3 = 1,
        kind_matrix4 = 2,
        kind_texture = 3,
        kind_word = 4,
        kind_vector3_array = 5,
        kind_absent = 8,
    };

    virtual bool is_a(std::uint32_t id) const { return id == type_ids::custom_sp; }
    virtual std::uint32_t type_id() const { return type_ids::custom_sp; }

    virtual const std::vector<Vector3>& vector3_array(script::idstring name) const;
    virtual const std::vector<Matrix4>& matrix4_array(script::idstring name) const;
    virtual const std::vector<float>& float_array(script::idstring name) const;
    virtual float float_value(script::idstring name) const;
    virtual const Vector3& vector3_value(script::idstring name) const;
    virtual const Matrix4& matrix4_value(script::idstring name) const;
    virtual Texture* texture_value(script::idstring name) const;
    virtual std::uint32_t word_value(script::idstring name) const;
    virtual std::uint32_t variable_kind(script::idstring name) const = 0;
};

// One named value of a shader; T is float, Vector3 const& or Matrix4 const&.
template <class T> class CustomShaderVariable : public Clonable
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::custom_shader_variable; }
    std::uint32_t type_id() const override { return type_ids::custom_shader_variable; }
    virtual T value() const = 0;
    virtual void set_value(const script::ScriptValue& value) = 0;
};

class CustomShaderParameterSource : public PersistentObject,
                                    public CustomSP,
                                    public script::ScriptBound<CustomShaderParameterSource>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::custom_shader_parameter_source;
    static constexpr const char* script_class_name = "CustomShaderParameterSource";

    // The time variable: answers its owner's current time; cannot be set
    // and is never cloned.
    class TimeVariable : public CustomShaderVariable<float>
    {
      public:
        explicit TimeVariable(const CustomShaderParameterSource* owner) : owner_(owner) {}
        float value() const override;
        void set_value(const script::ScriptValue&) override {}

      private:
        const CustomShaderParameterSource* owner_;
    };

    template <class T> struct Entry
    {
        script::idstring name;
        CustomShaderVariable<T>* variable = nullptr;
    };
    template <class T> using List = std::unique_ptr<std::vector<Entry<T>>>;

    // Follows the game timer (or `timer` when given).
    explicit CustomShaderParameterSource(Timer* timer = nullptr);
    CustomShaderParameterSource(const CustomShaderParameterSource& other);
    CustomShaderParameterSource& operator=(const CustomShaderParameterSource&) = delete;
    ~CustomShaderParameterSource() override;

    // The script type test stays visible beside the class's own.
    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_ids::custom_shader_parameter_source; }
    std::uint32_t type_id() const override { return type_ids::custom_shader_parameter_source; }

    // Script part: the type test answers as the class's is_a, and so does
    // the cast (a material is cast for the source's id and its own).
    script::ScriptInterface* cast(std::uint32_t id) override;
    static void register_members(script::MemberTable& table);

    // Copies name, time state and variables; `deep` replaces each variable
    // by its clone where it has one.
    void assign(const CustomShaderParameterSource& other, bool deep);

    void add_float_variable(script::idstring name, CustomShaderVariable<float>* variable);
    void add_vector3_variable(script::idstring name, CustomShaderVariable<const Vector3&>* variable);
    void add_matrix4_variable(script::idstring name, CustomShaderVariable<const Matrix4&>* variable);
    // Sets a held variable from a script value; other names do nothing.
    void set_variable(script::idstring name, const script::ScriptValue& value);
    // The value of a held variable: a number, a vector, or a rotation for a
    // matrix; nil for other names.
    script::ScriptValue get_variable(script::idstring name) const;

    float float_value(script::idstring name) const override;
    const Vector3& vector3_value(script::idstring name) const override;
    const Matrix4& matrix4_value(script::idstring name) const override;
    std::uint32_t variable_kind(script::idstring name) const override;

    // Time state.
    float time() const;
    void set_time(float value);
    void play(float speed);
    void pause();
    void stop();
    bool is_playing() const { return !paused_; }
    Timer* timer() const { return timer_; }

    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new CustomShaderParameterSource(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;

    // Adds every variable but the time variable (and what those depend on)
    // to the set.
    void collect_variables(DependentSet& set);

  protected:
    // Points "time" at this source's own time variable (copies and clones
    // would otherwise follow the source they were copied from).
    void readd_time_variable();
    void patch_variables(const CloneMapping& mapping);

  private:
    float timer_now() const;
    void update_time();

    List<const Vector3&> vector3s_;
    List<float> floats_;
    List<const Matrix4&> matrix4s_;
    std::map<script::idstring, std::uint32_t> kinds_;

    Timer* timer_ = nullptr;
    float last_reading_ = 0.0f;
    float time_ = 0.0f;
    float speed_ = 1.0f;
    bool paused_ = false;
    bool has_target_ = false;
    float target_ = 0.0f;

    TimeVariable time_variable_{this};
};

} // namespace tvx
