#pragma once
// InputRecorder: writes the state of chosen controllers to a file frame by
// frame and plays such a file back into controllers of the same kinds. The
// script global "InputRecorder"; created on first use, never deleted.
//
// The file, little-endian throughout:
//   u32 controller count, then each controller's type text, zero-terminated;
//   frames: f32 time since the start (game time), then per controller its
//     changed axes {i32 index, 24-byte image} ended by i32 -1, its changed
//     buttons {i32 index, 20-byte image} ended by -1, then the unit block
//     (position, rotation quaternion, camera target: ten f32);
//   f32 -1.0 as the end marker.
// The first frame holds every record; later frames the axes whose current
// value and the buttons whose value changed, and the buttons that do not
// track edges (the mouse wheel's) in every frame they are pressed.
//
// Playback starts by reading the header (counts and types, checked against
// the played controllers) and the first frame time; a file that does not
// match raises one script error naming the file and leaves the recorder
// idle. The frames are read from the file as their times come, so a
// recording of any length plays. A frame that cannot be played (an index
// beyond the played controller's records, a unit block that is not a finite
// placement with a unit rotation) ends the playback and raises one error
// naming the file; a file that ends before its end marker shows what was
// read for that step, raises the file's read error once and ends with the
// next step. Played buttons carry their recorded edges for the frame that
// read them only.
//
// The unit of a recording or playback is reached through the maker that the
// world layer installs (set_unit_maker); without one only nil is a unit. A
// recording whose unit is destroyed ends (with its end marker), and so does
// a playback; playback warps the unit to the last unit block read, from the
// first frame read on.

#include "input/input_controller.h"
#include "input/recorded_unit.h"
#include "script/script_bound.h"
#include "utility/archive.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Timer;

class InputRecorder : public tvx::script::ScriptBound<InputRecorder>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xBA5379A7;
    static constexpr const char* script_class_name = "InputRecorder";

    // The one recorder, created on first use on the game clock given (a
    // later call's clock is not taken: the recorder outlives the run that
    // made it).
    static InputRecorder* instance(const tvx::Timer& game_clock);
    // The recorder when it has been created, else null.
    static InputRecorder* existing();

    static void register_members(tvx::script::MemberTable& table);

    // What makes a recorded unit of a script value; null: units are refused.
    static void set_unit_maker(RecordedUnitMaker maker);

    // Script members; each start is ignored unless idle, each stop unless
    // in its state. `unit` is a unit or nil.
    void start_recording(std::string file, tvx::script::ScriptValue unit,
                         tvx::script::ScriptValue controllers);
    void stop_recording();
    void start_playback(std::string file, tvx::script::ScriptValue unit,
                        tvx::script::ScriptValue controllers);
    void stop_playback();

    // Hooks of the input manager and of the controllers' update.
    void playback_frame();
    void record_frame();
    void apply_playback(InputController* controller);
    // A controller being destroyed: a recording or playback that uses it ends.
    void forget_controller(InputController* controller);

    bool recording() const { return write_archive_.has_store(); }
    bool playing() const { return playing_; }

    // What a recording is checked against: per controller its type and
    // record counts.
    struct ControllerShape
    {
        std::string type;
        int axes = 0;
        int buttons = 0;
    };
    struct FrameChanges
    {
        std::vector<std::pair<int, InputAxis>> axes;
        std::vector<std::pair<int, InputButton>> buttons;
    };
    struct Frame
    {
        float time = 0.0f;
        std::vector<FrameChanges> controllers;
        float unit[10] = {};
    };
    // Reads a whole recording held in memory; throws std::runtime_error
    // naming `file` and what was wrong, and the archive's read error
    // (std::range_error) for a recording that ends before its end marker.
    static std::vector<Frame> parse(const unsigned char* data, std::size_t size, const std::string& file,
                                    const std::vector<ControllerShape>& shapes);

    // Images of the records as the file holds them.
    static void write_axis(tvx::Archive& archive, const InputAxis& axis);
    static void write_button(tvx::Archive& archive, const InputButton& button);

  private:
    // Recording and playback times are read from `clock`.
    explicit InputRecorder(const tvx::Timer& clock) : clock_(&clock) {}

    struct Snapshot
    {
        InputController* controller = nullptr;
        std::vector<InputAxis> axes;
        std::vector<InputButton> buttons;
    };

    std::vector<InputController*> controllers_of(const tvx::script::ScriptValue& value);
    // The recorded unit of the value, null for nil; throws TSError for a
    // value that is not a unit.
    static std::unique_ptr<RecordedUnit> unit_of(const tvx::script::ScriptValue& unit);
    void write_frame(bool full);
    float now() const;
    void close_recording();

    tvx::Archive write_archive_;
    std::string play_file_;
    bool playing_ = false;
    const tvx::Timer* clock_;
    float start_time_ = 0.0f;
    // While playing: the file, the shape it was checked against and the
    // time of the next frame not yet read (negative: the end marker).
    tvx::Archive read_archive_;
    std::vector<ControllerShape> shapes_;
    float next_frame_time_ = -1.0f;
    // The read past the end of a cut file has failed: the next step stops.
    bool ended_ = false;
    std::vector<Snapshot> snapshots_;
    std::unique_ptr<RecordedUnit> unit_;
    // The unit block of the last frame played; none before the first.
    bool have_unit_block_ = false;
    RecordedUnit::Placement unit_block_;
};

} // namespace tvx
