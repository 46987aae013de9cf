#pragma once
// Play-time sound instances and the voices they drive.
//
// Every start of a sound builds one instance of the chosen variation's kind:
// silence, one wave, a sequence of sounds, a crossfade between two sounds, a
// parametric set of tracks, or a queue of waves played back to back. The
// device registers it under a handle (never reused during a run), updates it
// once per device update and deletes it when it reports that it finished,
// when it is stopped, or when its voice is stolen by a start of higher
// priority. Composite instances (sequence, crossfade, parametric) start
// ordinary registered instances of the same sound object and keep only their
// handles.
//
// A voice is one AL source of the device's pool. The setters send a value to
// OpenAL only when it changed enough (10 units of position, 0.2 of direction,
// 0.01 of pitch, any change of gain).

#include "script/strings/id_string.h"
#include "sound/occlusion.h"
#include "sound/openal_sound_bank.h"
#include "utility/math/vector3.h"

#include <cfloat>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tvx {
struct Matrix4;
class DebugLines;
} // namespace tvx

namespace openal {

class Category;
class Device;
class Instance;
class SoundObject;
class Wave;

class Voice
{
  public:
    explicit Voice(std::uint32_t source) : source(source) {}

    bool is_free() const { return owner == nullptr && second_owner == nullptr; }
    // 0 initial, 1 playing, 2 paused, 3 stopped.
    int state() const;
    // Stops the source, detaches its buffers and frees it and its partner.
    void release();
    void stop();
    void play();
    void set_buffer(std::uint32_t buffer);
    void set_position(const tvx::Vector3& position);
    void set_position_and_direction(const tvx::Vector3& position, const tvx::Vector3& direction);
    void set_relative(bool relative);
    void set_looping(bool looping);
    void set_gain(float gain);
    void set_pitch(float pitch);
    void queue_buffer(std::uint32_t buffer);
    void unqueue_buffer();
    int processed_buffers() const;
    // The cone and gain limits; with reverb (`eax`) also the voice's own
    // send level, direct path and air absorption.
    void apply_parameters(const PositioningParameters& parameters, bool eax);
    // Lowers the direct path by `millibels` (0 .. -10000) through the
    // reverb layer's low-pass filter; sent only when it changed.
    void set_obstruction(std::int32_t millibels);

    std::uint32_t source;
    Instance* owner = nullptr;
    Voice* partner = nullptr;
    Voice* second_owner = nullptr;
    bool directional = false;
    // What was last sent to the source; the first call of each setter sends
    // (a new source is unobstructed).
    tvx::Vector3 sent_position{FLT_MAX, 0.0f, 0.0f};
    tvx::Vector3 sent_direction{FLT_MAX, 0.0f, 0.0f};
    float sent_gain = FLT_MAX;
    float sent_pitch = FLT_MAX;
    std::int32_t sent_obstruction = 0;
    // The direct path's gain the definition gives (0 when it plays only
    // into the reverb); obstruction lowers it further.
    float direct_gain = 1.0f;
};

struct InstanceSetup
{
    Device* device = nullptr;
    SoundObject* sound = nullptr;
    SoundDefinition* requested = nullptr;
    SoundDefinition* variation_owner = nullptr;
    Voice* voice = nullptr;
    std::vector<tvx::script::idstring> keywords;
    float start_time = 0.0f;
};

class Instance
{
  public:
    explicit Instance(const InstanceSetup& setup);
    virtual ~Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // One step; answers whether the instance has finished.
    virtual bool update() = 0;
    virtual void set_loop(bool) {}
    // "gain" takes a linear gain, "pitch" a ratio; the composite kinds take
    // "crossfade" and "t".
    virtual void set_control(tvx::script::idstring, float) {}
    virtual bool is_queue() const { return false; }
    virtual void switch_to(SoundDefinition*) {}
    virtual tvx::script::idstring last_queued_wave() const { return {}; }
    virtual tvx::script::idstring last_queued_cue() const { return {}; }
    virtual bool uses_wave(const Wave*) const { return false; }
    // The voices this instance holds (its own and a partner).
    virtual int voices_held() const { return 0; }
    // Adds the instance's debug figure to the lines (nothing by default).
    virtual void draw_debug(tvx::DebugLines&) const {}

    // The priority that more voices are taken with: that of the sound
    // object's definition (the requested one's without it).
    std::int32_t voice_priority() const;

    std::int32_t handle;
    Device* device;
    SoundObject* sound;
    SoundDefinition* requested;
    SoundDefinition* variation_owner;
    Voice* voice;
    std::vector<tvx::script::idstring> keywords;
    float start_time;
    Category* category;
    // Set once the device registered the instance under its handle; voices of
    // an instance still being built are never stolen.
    bool registered = false;
    // The echo link: the handle of the echo once it started (-1 before),
    // its delay, and whether the instance has an echo at all.
    std::int32_t echo_handle = -1;
    float echo_delay = 0.0f;
    bool has_echo = false;
};

class SilentInstance : public Instance
{
  public:
    using Instance::Instance;
    bool update() override { return true; }
};

// An instance that drives one voice: gain, pitch and position each update.
class PlayingInstance : public Instance
{
  public:
    explicit PlayingInstance(const InstanceSetup& setup);
    // Stops the voice and frees it with its partner.
    ~PlayingInstance() override;

    void set_control(tvx::script::idstring control, float value) override;
    int voices_held() const override { return voice ? (voice->partner ? 2 : 1) : 0; }
    // With a position object: the inner cone (or sphere) at the position and
    // the zero-distance cone (or sphere) along the object's forward axis.
    void draw_debug(tvx::DebugLines& lines) const override;

    // The distance attenuation: 1 up to zero distance × √0.02, 0.02 at the
    // zero distance (metres; positions are centimetres).
    float distance_factor() const;
    // The gain sent to the voice before limiting.
    float unlimited_gain() const;
    const OcclusionState& occlusion_state() const { return occlusion_; }

  protected:
    // Moves the sound object, places the voice and sends gain and pitch.
    void update_binding();

    float definition_gain = 1.0f;
    float object_gain = 1.0f;
    float definition_pitch = 1.0f;
    float object_pitch = 1.0f;
    OcclusionState occlusion_;
};

class WaveInstance : public PlayingInstance
{
  public:
    WaveInstance(const InstanceSetup& setup, Wave* wave);
    bool update() override;
    void set_loop(bool on) override;
    bool uses_wave(const Wave* other) const override { return other == wave_; }

  private:
    Wave* wave_;
    bool started_ = false;
};

class SequenceInstance : public Instance
{
  public:
    SequenceInstance(const InstanceSetup& setup, const std::vector<SequenceStep>& steps);
    ~SequenceInstance() override;
    bool update() override;

  private:
    const std::vector<SequenceStep>& steps_;
    std::size_t index_ = 0;
    float waited_ = 0.0f;
    float target_ = 0.0f;
    float pending_ = 0.0f;
    std::deque<std::int32_t> children_;
};

class CrossfadeInstance : public Instance
{
  public:
    CrossfadeInstance(const InstanceSetup& setup, const Crossfade& fade);
    ~CrossfadeInstance() override;
    bool update() override;
    void set_loop(bool on) override;
    void set_control(tvx::script::idstring control, float value) override;

  private:
    const Crossfade& fade_;
    std::vector<std::int32_t> children_;
};

class ParametricInstance : public Instance
{
  public:
    ParametricInstance(const InstanceSetup& setup, const std::vector<ParametricTrack>& tracks);
    ~ParametricInstance() override;
    bool update() override;
    void set_loop(bool on) override;
    void set_control(tvx::script::idstring control, float value) override;

  private:
    struct TrackState
    {
        bool active = false;
        std::int32_t handle = -1;
        float pitch = 0.0f;
        float gain = -10000.0f;
    };
    const std::vector<ParametricTrack>& tracks_;
    std::vector<TrackState> states_;
    bool dirty_ = false;
    float t_ = 0.0f;
};

// Plays waves one after another on one voice through its buffer queue: a
// queue list of sounds (each chooses a wave variation, or a nested queue) or
// one wave repeated. A plain wave is one item of the queue; a streamed wave
// is one item per chunk of its stream, acquired at most five items ahead of
// the voice and released as soon as the voice has played it. The next plain
// wave is queued when the one on the voice has at most one second left; a
// chunk is queued as soon as it is ready.
class QueueInstance : public PlayingInstance
{
  public:
    QueueInstance(const InstanceSetup& setup, const std::vector<SoundDefinition*>& list);
    QueueInstance(const InstanceSetup& setup, Wave* wave);
    ~QueueInstance() override;
    bool update() override;
    void set_loop(bool on) override { loop_ = on; }
    bool is_queue() const override { return true; }
    void switch_to(SoundDefinition* definition) override;
    tvx::script::idstring last_queued_wave() const override;
    tvx::script::idstring last_queued_cue() const override;
    bool uses_wave(const Wave* wave) const override;

    // Entries a refill may pull from the pending lists before it gives up
    // for this update (a looping entry without a wave would pull for ever).
    static constexpr int pull_budget = 64;
    // Items requested ahead of the one the voice plays.
    static constexpr int look_ahead = 5;

    // Times the voice ran dry while items were still to come and had to be
    // started again.
    int underruns() const { return underruns_; }

  private:
    struct Cue
    {
        tvx::script::idstring name;
        Wave* wave;
    };
    // One requested piece: a whole plain wave (chunk -1) or one chunk of a
    // streamed wave.
    struct Item
    {
        std::int64_t cue;
        std::int32_t chunk;
        Wave* wave;
    };
    bool pull_next();
    void refill();
    void advance_ready();
    void queue_onto_voice();
    void unqueue_one();
    void release_item(const Item& item);
    void drop_finished();
    bool everything_requested() const;
    Cue* cue_at(std::int64_t index);
    const Cue* cue_at(std::int64_t index) const;
    Item* item_at(std::int64_t index);
    const Item* item_at(std::int64_t index) const;

    std::deque<Cue> cues_;
    // Absolute index of cues_.front().
    std::int64_t first_ = 0;
    std::deque<Item> items_;
    // Absolute index of items_.front().
    std::int64_t first_item_ = 0;
    // The cue and chunk the next request takes.
    std::int64_t next_cue_ = 0;
    std::uint32_t next_chunk_ = 0;
    std::vector<std::pair<const std::vector<SoundDefinition*>*, std::size_t>> pending_;
    // Positions as absolute item indices.
    std::int64_t requested_ = 0;
    std::int64_t ready_ = 0;
    std::int64_t queued_ = 0;
    std::int64_t processed_ = 0;
    std::int64_t last_queued_ = -1;
    bool started_ = false;
    bool finished_ = false;
    bool loop_ = false;
    int underruns_ = 0;
    tvx::script::idstring current_cue_;
    Wave* current_wave_ = nullptr;
    const std::vector<SoundDefinition*>* current_list_ = nullptr;
    float wave_start_ = -1.0f;
    float wave_length_ = 0.0f;
};

// Builds the instance of the variation `definition` chooses; null when it
// has nothing to play.
std::unique_ptr<Instance> create_instance(Device& device, SoundObject* sound, SoundDefinition* definition,
                                          Voice* voice, std::vector<tvx::script::idstring> keywords);

} // namespace openal
