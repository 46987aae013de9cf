#pragma once
// Camera shakes: named, data-defined wobbles of the camera.
//
// A CameraShakeDatabase holds the definitions of one file ("shake" children
// of the root: six expressions of the time variable "t", a frequency,
// amplitudes and an envelope of attack, sustain and decay). Each director
// embeds a CameraShakeMixer; scripts play shakes on it by name and get an id
// back (ids start at 1 and are never reused), change their parameters
// directly, softly or by a timed ramp, and stop them. Once per frame the
// director asks the mixer for the sum of the running shakes.
//
// All times are a clock's time taken as a float: the clock the mixer is
// handed (its director's "game" timer); without one time stands at 0.

#include "script/script_bound.h"
#include "utility/math_expression.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvx {

class Timer;
class XMLNode;

class CameraShakeDefinition
{
  public:
    explicit CameraShakeDefinition(MathExpression& context);

    // Reads the attributes of a "shake" element. An expression that does
    // not compile throws the compiler's error, naming the file and line.
    void parse(const XMLNode& element);
    // The six values at time t (cx, cy, cz times move_amplitude; spin, tilt,
    // roll times rotation_amplitude); absent expressions give 0.
    std::array<float, 6> evaluate(float t);

    std::string name;
    float frequency = 1.0f;
    float move_amplitude = 1.0f;
    float rotation_amplitude = 1.0f;
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = -1.0f;
    std::array<std::optional<MathExpression::Program>, 6> expressions;

  private:
    MathExpression* context_;
    int time_variable_;
};

class CameraShakeDatabase
{
  public:
    CameraShakeDatabase();

    // Reads a definitions file; a file that cannot be read leaves the store
    // empty. Definitions held by running shakes stay alive (they are shared).
    void load(const std::string& file_name);
    // Replaces every definition by the "shake" children of root.
    void parse(const XMLNode& root);
    // The first definition of exactly that name; null when none.
    std::shared_ptr<CameraShakeDefinition> find(const std::string& name) const;
    std::size_t size() const { return definitions_.size(); }

  private:
    std::vector<std::shared_ptr<CameraShakeDefinition>> definitions_;
    MathExpression context_;
};

class CameraShakeMixer : public script::ScriptBound<CameraShakeMixer>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xBF56899F;
    static constexpr const char* script_class_name = "CameraShakeMixer";
    static constexpr const char* script_signature_name = "CameraShakeMixer";

    enum Phase : std::uint32_t
    {
        attack_phase = 0,
        sustain_phase = 1,
        decay_phase = 2,
        finished_phase = 3
    };

    struct RunningShake
    {
        std::shared_ptr<CameraShakeDefinition> definition;
        std::int32_t id = 0;
        std::uint32_t phase = attack_phase;
        // sustain, attack, decay, amplitude, frequency, offset: the
        // parameters 0 to 5 of the script members.
        std::array<float, 6> parameters{};
        float start_time = 0.0f;
        float phase_start = 0.0f;
    };

    struct ParameterRamp
    {
        std::int32_t shake_id = 0;
        std::int32_t parameter = 0;
        float from = 0.0f;
        float to = 0.0f;
        float start_time = 0.0f;
        float duration = 0.0f;
    };

    // database: null for the engine's store; clock: null for none yet.
    explicit CameraShakeMixer(CameraShakeDatabase* database = nullptr, Timer* clock = nullptr);
    ~CameraShakeMixer() override;
    CameraShakeMixer(const CameraShakeMixer&) = delete;
    CameraShakeMixer& operator=(const CameraShakeMixer&) = delete;

    static void register_members(script::MemberTable& table);
    void set_clock(Timer* clock) { clock_ = clock; }
    // The store shakes are played from (null: none, so none plays).
    void set_database(CameraShakeDatabase* database) { database_ = database; }
    // The parameter index of a name ("sustain" 0 ... "offset" 5), -1 when none.
    static int parameter_index(const std::string& name);

    // Starts a shake and returns its id; -1 when the store has no definition
    // of that name.
    int play(const std::string& name, float amplitude = 1.0f, float frequency = 1.0f, float offset = 0.0f);
    void stop(int id);
    void stop_immediately(int id);
    void stop_all();
    void set_parameter(int id, const std::string& name, float value);
    void set_parameter_soft(int id, const std::string& name, float value, float factor);
    void set_parameter_ramp(int id, const std::string& name, float from, float to, float duration);
    // 0 when no running shake has that id or the name has no index.
    float get_parameter(int id, const std::string& name);

    // Advances ramps and phases to now and returns the sum of the running
    // shakes (right, forward, up movement; spin, tilt, roll).
    std::array<float, 6> evaluate();

    const std::vector<RunningShake>& running() const { return running_; }
    const std::vector<ParameterRamp>& ramps() const { return ramps_; }

  private:
    float now() const;
    RunningShake* find(int id);
    void remove_ramps(int id, int parameter);

    CameraShakeDatabase* database_;
    Timer* clock_;
    std::uint32_t last_id_ = 0;
    std::vector<RunningShake> running_;
    std::vector<ParameterRamp> ramps_;
};

} // namespace tvx
