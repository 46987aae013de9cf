/*
 * Writes the axes and buttons of chosen controllers to a file as time-stamped frames, and plays
 * such a file back in place of live input. A recording is a header, a full first frame, then
 * frames holding the records that changed, and a negative time as end marker. Playback reads the
 * frames that are due into snapshots_, and apply_playback copies these into a controller. Both
 * directions share snapshots_, unit_ and start_time_, so starting one is ignored while either
 * runs. An optional unit's placement travels with each frame and is warped back during playback.
 */
#include "input/input_recorder.h"

#include "script/libraries/timer.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "utility/data_store.h"
#include "utility/virtual_file_system.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tvx {

using tvx::script::ScriptValue;

namespace {

// Created by the first call of instance; existing returns it without creating one, so it may
// answer null.
InputRecorder* g_recorder = nullptr;
// While no maker is set, unit_of refuses every value that is not void.
RecordedUnitMaker g_recorded_unit_maker = nullptr;

// Reads the fields of a recording through its archive. A read past the end
// of the file raises the archive's own read error (std::range_error);
// content that cannot be played raises std::runtime_error naming the file
// and the byte reached.
class RecordingReader
{
  public:
    // Both arguments are held by reference and must outlive the reader. The read position belongs
    // to the archive, so playback_frame can build a new reader each step and go on where the last
    // one stopped.
    RecordingReader(tvx::Archive& archive, const std::string& file) : archive_(archive), file_(file) {}

    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::runtime_error("Input recording \"" + file_ + "\" is damaged: " + what + " at byte " +
                                 std::to_string(archive_.position()));
    }
    std::uint32_t u32() { return archive_.read_u32(); }
    std::int32_t i32() { return archive_.read_i32(); }
    float f32() { return archive_.read_f32(); }
    std::uint8_t u8() { return archive_.read_u8(); }
    // A zero-terminated text; the end of the file inside it is a cut.
    std::string text()
    {
        std::string out;
        for (char c = static_cast<char>(u8()); c != '\0'; c = static_cast<char>(u8()))
            out += c;
        return out;
    }

  private:
    tvx::Archive& archive_;
    const std::string& file_;
};

InputAxis read_axis(RecordingReader& r)
{
    InputAxis a;
    a.current.x = r.f32();
    a.current.y = r.f32();
    a.current.z = r.f32();
    a.previous.x = r.f32();
    a.previous.y = r.f32();
    a.previous.z = r.f32();
    return a;
}

// Mirrors write_button field for field, 20 bytes in all; a change to one side must be made on the
// other. The edges are taken as recorded, not worked out again from value and threshold.
InputButton read_button(RecordingReader& r)
{
    InputButton b;
    b.value = r.f32();
    b.previous_value = r.f32();
    b.tracks_edges = r.u8() != 0;
    // Skips the three filler bytes that write_button puts after the flag; without this the
    // threshold and all that follows would be read from the wrong place.
    r.u8();
    r.u8();
    r.u8();
    b.threshold = r.f32();
    b.down = r.u8() != 0;
    b.previous_down = r.u8() != 0;
    b.pressed = r.u8() != 0;
    b.released = r.u8() != 0;
    return b;
}

// The controller count and types, checked against the played controllers.
void read_header(RecordingReader& r, const std::vector<InputRecorder::ControllerShape>& shapes)
{
    const std::uint32_t count = r.u32();
    if (count != shapes.size())
        r.fail("it holds " + std::to_string(count) + " controllers where " + std::to_string(shapes.size()) +
               " are played");
    // Types are compared position by position, so controllers must be listed in the order they
    // were recorded. The header holds no axis or button counts; read_frame_body checks each index
    // against the shapes instead.
    for (const InputRecorder::ControllerShape& shape : shapes) {
        const std::string type = r.text();
        if (type != shape.type)
            r.fail("a controller of type \"" + type + "\" cannot be played into one of type \"" + shape.type +
                   "\"");
    }
}

// The time of the next frame; negative for the end marker.
float read_frame_time(RecordingReader& r)
{
    const float time = r.f32();
    // A NaN is not below zero and so passes on to the check below, while minus infinity already
    // counts as the end marker here.
    if (time < 0.0f)
        return time;
    if (std::isnan(time) || std::isinf(time))
        r.fail("a frame time is not a number");
    return time;
}

// One frame after its time: each controller's changes, handed on as they
// are read (so a frame that the file's end cuts has given the records
// before the cut), then the unit block.
template <class OnAxis, class OnButton>
void read_frame_body(RecordingReader& r, const std::vector<InputRecorder::ControllerShape>& shapes,
                     float (&unit)[10], OnAxis on_axis, OnButton on_button)
{
    for (std::size_t c = 0; c < shapes.size(); ++c) {
        // A list runs until the first negative index. A controller with only axis 2 changed takes
        // 36 bytes: the index 2, 24 bytes of axis, -1 for the axes and -1 for the buttons.
        for (std::int32_t i = r.i32(); i >= 0; i = r.i32()) {
            if (i >= shapes[c].axes)
                r.fail("axis index " + std::to_string(i) + " is beyond the controller's " +
                       std::to_string(shapes[c].axes) + " axes");
            // The record is read completely before it is handed on, so one that the file's end
            // cuts in the middle never reaches the callback.
            on_axis(c, i, read_axis(r));
        }
        for (std::int32_t i = r.i32(); i >= 0; i = r.i32()) {
            if (i >= shapes[c].buttons)
                r.fail("button index " + std::to_string(i) + " is beyond the controller's " +
                       std::to_string(shapes[c].buttons) + " buttons");
            on_button(c, i, read_button(r));
        }
    }
    for (float& f : unit)
        f = r.f32();
    for (float f : unit)
        if (!std::isfinite(f))
            r.fail("the unit block holds a value that is not a number");
    // The rotation is a unit quaternion (written as the unit had it).
    const float length = unit[3] * unit[3] + unit[4] * unit[4] + unit[5] * unit[5] + unit[6] * unit[6];
    // This is the squared length, so the limits admit lengths from about 0.95 to 1.05. The
    // identity (0, 0, 0, 1) gives 1 and passes; four zeros give 0 and fail.
    if (length < 0.9f || length > 1.1f)
        r.fail("the unit block's rotation is not a rotation");
}

} // namespace

InputRecorder* InputRecorder::instance(const tvx::Timer& game_clock)
{
    // The clock matters only for the call that creates the recorder; later calls ignore their
    // argument.
    if (g_recorder == nullptr)
        g_recorder = new InputRecorder(game_clock);
    return g_recorder;
}

InputRecorder* InputRecorder::existing()
{
    return g_recorder;
}

float InputRecorder::now() const
{
    float t = clock_->time() - start_time_;
    // A clock that has moved back must not give a negative time, which a reader would take for the
    // end marker: a start at 12.5 and a clock at 12.0 give 0, not -0.5.
    return t < 0.0f ? 0.0f : t;
}

std::vector<InputController*> InputRecorder::controllers_of(const ScriptValue& value)
{
    std::vector<InputController*> out;
    tvx::script::ScriptInterface* part =
        value.type()->cast_to_class_id(value.payload(), tvx::script::ScriptVector::script_class_id);
    if (part == nullptr) {
        // Void stands for no controllers: the frames then hold just the time and the unit block,
        // 44 bytes each.
        if (value.is_void())
            return out;
        throw tvx::script::TSError("Value is not of type <ScriptVector>\tit is of type " + value.type_name());
    }
    auto* vector = static_cast<tvx::script::ScriptVector*>(part);
    for (const ScriptValue& element : vector->elements) {
        // The order is kept, as the header and the frame bodies identify a controller by its
        // position alone.
        InputController* c = tvx::script::value_cast<InputController*>(element);
        if (c == nullptr)
            throw tvx::script::TSError("Value is not of type <InputController> it is of type " +
                                       element.type_name());
        out.push_back(c);
    }
    return out;
}

void InputRecorder::set_unit_maker(RecordedUnitMaker maker)
{
    g_recorded_unit_maker = maker;
}

std::unique_ptr<RecordedUnit> InputRecorder::unit_of(const ScriptValue& unit)
{
    // Null comes back only for void, so the rest of the code can read a null unit_ as "no unit". A
    // value that no maker accepts raises an error instead.
    if (unit.is_void())
        return nullptr;
    std::unique_ptr<RecordedUnit> made =
        g_recorded_unit_maker != nullptr ? g_recorded_unit_maker(unit) : nullptr;
    if (made == nullptr)
        throw tvx::script::TSError("Value is not of type <Unit> it is of type " + unit.type_name());
    return made;
}

void InputRecorder::write_axis(tvx::Archive& a, const InputAxis& axis)
{
    a.write_f32(axis.current.x);
    a.write_f32(axis.current.y);
    a.write_f32(axis.current.z);
    a.write_f32(axis.previous.x);
    a.write_f32(axis.previous.y);
    a.write_f32(axis.previous.z);
}

void InputRecorder::write_button(tvx::Archive& a, const InputButton& b)
{
    a.write_f32(b.value);
    a.write_f32(b.previous_value);
    a.write_u8(b.tracks_edges ? 1 : 0);
    // Filler that keeps the threshold at byte 12 of the record; read_button skips the same three
    // bytes.
    a.write_u8(0);
    a.write_u8(0);
    a.write_u8(0);
    a.write_f32(b.threshold);
    a.write_u8(b.down ? 1 : 0);
    a.write_u8(b.previous_down ? 1 : 0);
    a.write_u8(b.pressed ? 1 : 0);
    a.write_u8(b.released ? 1 : 0);
}

void InputRecorder::start_recording(std::string file, ScriptValue unit, ScriptValue controllers)
{
    if (recording() || playing())
        return;
    // Both arguments are checked before the file is opened for writing, so a wrong one raises its
    // error without touching the file or the recorder's state.
    std::unique_ptr<RecordedUnit> recorded = unit_of(unit);
    std::vector<InputController*> list = controllers_of(controllers);
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(file, "w");
    if (!archive.has_store())
        throw tvx::script::TSError("Could not open input recording for writing: " + file);
    write_archive_ = archive;
    try {
        write_archive_.write_u32(static_cast<std::uint32_t>(list.size()));
        for (InputController* c : list) {
            write_archive_.write_string(c->type());
            snapshots_.push_back({c, c->axes(), c->buttons()});
        }
        // The start time and the unit must be set before the first write_frame, which takes its
        // time from now() and its placement from unit_.
        start_time_ = clock_->time();
        unit_ = std::move(recorded);
        // The first frame holds every record, changed or not, so playback does not depend on the
        // state the controllers happen to have when it starts.
        write_frame(true);
    } catch (...) {
        // Any failure after the archive is taken over drops the snapshots and the unit again, so
        // no half-started recording remains.
        close_recording();
        throw;
    }
}

// Appends one frame: time, changed records per controller, unit block. A change means a different
// current axis value or button value; a difference in the previous values or the edges alone is
// not written, except for the case noted below. A button going 0, 1, 1, 0 is therefore written for
// the second and the fourth frame.
void InputRecorder::write_frame(bool full)
{
    // The unit first: a unit that cannot say where it is writes no part of
    // the frame.
    RecordedUnit::Placement placement;
    if (unit_ != nullptr)
        placement = unit_->placement();
    write_archive_.write_f32(now());
    for (Snapshot& s : snapshots_) {
        InputController& c = *s.controller;
        for (int i = 0; i < c.num_axes(); ++i) {
            const InputAxis& a = c.axis(i);
            std::size_t at = static_cast<std::size_t>(i);
            // A controller may gain records while recording. The new entry starts as a zero
            // record, so the axis is written once its value differs from zero.
            if (at >= s.axes.size())
                s.axes.resize(at + 1);
            InputAxis& last = s.axes[at];
            if (!full && a.current.x == last.current.x && a.current.y == last.current.y &&
                a.current.z == last.current.z)
                continue;
            write_archive_.write_i32(i);
            write_axis(write_archive_, a);
            last = a;
        }
        // Written even when no axis changed, since the reader expects one end mark for the axes
        // and one for the buttons of each controller.
        write_archive_.write_i32(-1);
        for (int i = 0; i < c.num_buttons(); ++i) {
            const InputButton& b = c.button(i);
            std::size_t at = static_cast<std::size_t>(i);
            if (at >= s.buttons.size())
                s.buttons.resize(at + 1);
            InputButton& last = s.buttons[at];
            // A button that does not track edges (the mouse wheel's) is
            // pressed anew each frame its wheel turns without its value
            // changing: such frames are written too, so that playback
            // shows every press.
            bool repressed = !b.tracks_edges && b.pressed;
            if (!full && b.value == last.value && !repressed)
                continue;
            write_archive_.write_i32(i);
            write_button(write_archive_, b);
            last = b;
        }
        write_archive_.write_i32(-1);
    }
    // Without a unit: the origin, the identity rotation, no target.
    const float block[10] = {placement.position.x,     placement.position.y,      placement.position.z,
                             placement.rotation.x,     placement.rotation.y,      placement.rotation.z,
                             placement.rotation.w,     placement.camera_target.x, placement.camera_target.y,
                             placement.camera_target.z};
    // The ten floats are written with or without a unit, so every frame has the same layout:
    // position, rotation as x, y, z, w, then camera target.
    for (float f : block)
        write_archive_.write_f32(f);
}

void InputRecorder::record_frame()
{
    if (!recording())
        return;
    // A recording whose unit is gone ends here, complete.
    if (unit_ != nullptr && !unit_->alive()) {
        stop_recording();
        return;
    }
    try {
        write_frame(false);
    } catch (const tvx::script::TSBaseError&) {
        // The unit could not say where it is (nothing of the frame was
        // written): the recording ends complete, and the script hears why.
        stop_recording();
        // Reached only when the end marker was written; if that fails, the write error from
        // stop_recording leaves in place of the script error.
        throw;
    } catch (const std::exception& error) {
        // The name is fetched first because close_recording replaces the archive. No end marker is
        // tried: part of a frame may already be written, and a reader would take the marker for
        // record data.
        std::string name = write_archive_.name();
        close_recording();
        throw std::runtime_error("Input recording \"" + name + "\" could not be written: " + error.what());
    }
}

// Resets the recording state without writing an end marker. Paths that want a complete file go
// through stop_recording.
void InputRecorder::close_recording()
{
    write_archive_ = tvx::Archive();
    snapshots_.clear();
    unit_.reset();
}

void InputRecorder::stop_recording()
{
    if (!recording())
        return;
    std::string name = write_archive_.name();
    try {
        // now() never gives a negative time, so this value cannot be mistaken for a frame.
        write_archive_.write_f32(-1.0f);
    } catch (const std::exception& error) {
        close_recording();
        throw std::runtime_error("Input recording \"" + name + "\" could not be written: " + error.what());
    }
    close_recording();
}

// Reads a whole recording from memory into a list of frames, with the same header and frame checks
// as playback. Unlike playback it is all or nothing: a cut or damaged file raises and returns no
// frames. Bytes after the end marker are not looked at.
std::vector<InputRecorder::Frame> InputRecorder::parse(const unsigned char* data, std::size_t size,
                                                       const std::string& file,
                                                       const std::vector<ControllerShape>& shapes)
{
    // The memory store takes a 32-bit size, and a larger one would be cut down by the cast below.
    if (size > UINT32_MAX)
        throw std::runtime_error("Input recording \"" + file + "\" is too large to hold in memory");
    tvx::Archive archive(file, new tvx::ConstMemoryDataStore(data, static_cast<std::uint32_t>(size)), 0,
                         static_cast<std::int64_t>(size), false);
    RecordingReader r(archive, file);
    read_header(r, shapes);
    std::vector<Frame> frames;
    for (float time = read_frame_time(r); time >= 0.0f; time = read_frame_time(r)) {
        Frame frame;
        frame.time = time;
        frame.controllers.resize(shapes.size());
        read_frame_body(
            r, shapes, frame.unit,
            [&](std::size_t c, int i, const InputAxis& axis) { frame.controllers[c].axes.emplace_back(i, axis); },
            [&](std::size_t c, int i, const InputButton& button) {
                frame.controllers[c].buttons.emplace_back(i, button);
            });
        frames.push_back(std::move(frame));
    }
    return frames;
}

void InputRecorder::start_playback(std::string file, ScriptValue unit, ScriptValue controllers)
{
    if (recording() || playing())
        return;
    // Everything that can be refused (unit, controllers, file, header, first time) is dealt with
    // before the first member changes, so a failed start leaves the recorder idle.
    std::unique_ptr<RecordedUnit> recorded = unit_of(unit);
    std::vector<InputController*> list = controllers_of(controllers);
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(file, "r");
    if (!archive.has_store())
        throw tvx::script::TSError("Could not open input recording: " + file);
    std::vector<ControllerShape> shapes;
    for (InputController* c : list)
        shapes.push_back({c->type(), c->num_axes(), c->num_buttons()});
    // The header and the first frame time are read now; the frames are read
    // from the file as their times come.
    float first = -1.0f;
    try {
        RecordingReader r(archive, file);
        read_header(r, shapes);
        first = read_frame_time(r);
    } catch (const std::exception& error) {
        // Turns damage and a file that ends too early alike into a script error for the caller.
        throw tvx::script::TSError(error.what());
    }
    // The snapshots start as the controllers' present state, which is what playback shows until
    // the first frame is due.
    for (InputController* c : list)
        snapshots_.push_back({c, c->axes(), c->buttons()});
    read_archive_ = archive;
    shapes_ = std::move(shapes);
    // May be negative for a recording without frames; the first playback_frame then just stops.
    next_frame_time_ = first;
    play_file_ = file;
    playing_ = true;
    ended_ = false;
    unit_ = std::move(recorded);
    have_unit_block_ = false;
    start_time_ = clock_->time();
}

void InputRecorder::stop_playback()
{
    if (!playing())
        return;
    // The controllers' records are not restored here; they keep the last played values until
    // something writes them again.
    playing_ = false;
    read_archive_ = tvx::Archive();
    shapes_.clear();
    next_frame_time_ = -1.0f;
    ended_ = false;
    snapshots_.clear();
    play_file_.clear();
    unit_.reset();
    have_unit_block_ = false;
}

// Advances playback by one step: clears old edges, reads every frame that is due, then warps the
// unit. It fills only the snapshots; apply_playback hands them to the controllers.
void InputRecorder::playback_frame()
{
    if (!playing())
        return;
    // After the end marker, or the step whose read ran past the end of a
    // cut file, the controllers go back to live input.
    if (ended_ || next_frame_time_ < 0.0f) {
        // Stopping one step late lets the last frame be shown: the step that reads it also reads
        // the end marker but stays playing, and only the following step ends here.
        stop_playback();
        return;
    }
    // Recorded edges hold for the frame that read them only.
    for (Snapshot& s : snapshots_) {
        for (InputButton& b : s.buttons) {
            // The recorder writes nothing when a held button keeps its value, so the file has no
            // record that would end a press. Only the edges are cleared; down stays as it was.
            b.pressed = false;
            b.released = false;
        }
    }
    const float t = now();
    if (t >= next_frame_time_) {
        RecordingReader r(read_archive_, play_file_);
        try {
            // Catches up when several frames are due. With frames at 0.10, 0.12 and 0.15 and t at
            // 0.13, the first two are read, later records replacing earlier ones, and 0.15 waits.
            do {
                float unit[10];
                read_frame_body(
                    r, shapes_, unit,
                    [&](std::size_t c, int i, const InputAxis& axis) {
                        if (static_cast<std::size_t>(i) < snapshots_[c].axes.size())
                            snapshots_[c].axes[static_cast<std::size_t>(i)] = axis;
                    },
                    [&](std::size_t c, int i, const InputButton& button) {
                        if (static_cast<std::size_t>(i) < snapshots_[c].buttons.size())
                            snapshots_[c].buttons[static_cast<std::size_t>(i)] = button;
                    });
                unit_block_.position = Vector3{unit[0], unit[1], unit[2]};
                unit_block_.rotation = GQuat{unit[3], unit[4], unit[5], unit[6]};
                unit_block_.camera_target = Vector3{unit[7], unit[8], unit[9]};
                have_unit_block_ = true;
                // Reading the next time right after the body leaves the archive at the start of a
                // body, which is where the next step's reader begins.
                next_frame_time_ = read_frame_time(r);
            } while (next_frame_time_ >= 0.0f && t >= next_frame_time_);
        } catch (const std::range_error&) {
            // A file cut before its end marker: the read that runs past its
            // end fails in the step that makes it. The records read stay
            // shown for this step, nothing is warped, and the playback ends
            // with the next step.
            ended_ = true;
            throw;
        } catch (...) {
            // Content that cannot be played: the playback ends here.
            stop_playback();
            // Damage found by the reader arrives here, because fail raises a plain runtime_error
            // and not a range_error.
            throw;
        }
    }
    // The unit is warped on every step, also when no new frame was due, which holds it at the last
    // recorded placement. Before the first frame there is no placement to use.
    if (unit_ == nullptr || !have_unit_block_)
        return;
    if (!unit_->alive()) {
        // Ending here clears the snapshots, so records read in this same step are no longer
        // applied to the controllers.
        stop_playback();
        return;
    }
    try {
        unit_->warp(unit_block_);
    } catch (...) {
        stop_playback();
        throw;
    }
}

// Overwrites the records of one controller with its snapshot. A controller that is not part of the
// playback keeps its live input.
void InputRecorder::apply_playback(InputController* controller)
{
    if (!playing())
        return;
    for (const Snapshot& s : snapshots_) {
        if (s.controller != controller)
            continue;
        // The bracket closes on the return below, after the copies, so the button lists are built
        // from the played records and not from the live ones.
        InputFrameBracket bracket(*controller);
        std::vector<InputAxis>& axes = controller->axes();
        std::vector<InputButton>& buttons = controller->buttons();
        // Stops at the shorter of the two arrays; records the controller gained since the start
        // keep their live values.
        for (std::size_t i = 0; i < axes.size() && i < s.axes.size(); ++i)
            axes[i] = s.axes[i];
        for (std::size_t i = 0; i < buttons.size() && i < s.buttons.size(); ++i)
            buttons[i] = s.buttons[i];
        // Only the first match is applied, so a controller listed twice shows its first snapshot.
        return;
    }
}

// Must be called before a controller goes away, because the snapshots hold a plain pointer that
// write_frame follows. Losing one controller ends the whole recording or playback, not just its
// share.
void InputRecorder::forget_controller(InputController* controller)
{
    for (const Snapshot& s : snapshots_) {
        if (s.controller == controller) {
            if (recording()) {
                try {
                    stop_recording();
                } catch (...) {
                    // A failure to write the end marker is dropped here, so the caller gets no
                    // exception and the pointer is still released.
                    close_recording();
                }
            }
            stop_playback();
            // The loop must not go on: stopping has cleared the very list it walks.
            return;
        }
    }
}

// Scripts can only start and stop. The per-frame calls record_frame, playback_frame and
// apply_playback are not registered here.
void InputRecorder::register_members(tvx::script::MemberTable& t)
{
    using tvx::script::add_member;
    add_member(t, "start_recording", &InputRecorder::start_recording);
    add_member(t, "stop_recording", &InputRecorder::stop_recording);
    add_member(t, "start_playback", &InputRecorder::start_playback);
    add_member(t, "stop_playback", &InputRecorder::stop_playback);
}

} // namespace tvx
