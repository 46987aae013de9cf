#include "input/input_recorder.h"

#include "script/libraries/timer.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "utility/virtual_file_system.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tvx {

using tvx::script::ScriptValue;

namespace {

InputRecorder* g_recorder = nullptr;
RecordedUnitMaker g_recorded_unit_maker = nullptr;

// The largest recording that playback reads (a recording of an hour at 60
// frames with every key changing each frame stays well below it).
constexpr std::int64_t max_recording_size = std::int64_t(512) << 20;

// A read past the end of a recording: the archive's read error.
struct RecordingCut : std::range_error
{
    explicit RecordingCut(const std::string& archive)
        : std::range_error("Archive::checked_read() Attempt to read past end of archive '" + archive + "'")
    {}
};

// Reads the fields of a recording held in memory, never past its end.
class RecordingReader
{
  public:
    RecordingReader(const unsigned char* data, std::size_t size, const std::string& file,
                    const std::string& archive)
        : data_(data), size_(size), file_(file), archive_(archive)
    {}

    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::runtime_error("Input recording \"" + file_ + "\" is damaged: " + what + " at byte " +
                                 std::to_string(at_));
    }
    void need(std::size_t count, const char*)
    {
        if (size_ - at_ < count)
            throw RecordingCut(archive_);
    }
    std::uint32_t u32(const char* what)
    {
        need(4, what);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(data_[at_ + static_cast<std::size_t>(i)]) << (8 * i);
        at_ += 4;
        return v;
    }
    std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
    float f32(const char* what)
    {
        std::uint32_t bits = u32(what);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    std::uint8_t u8(const char* what)
    {
        need(1, what);
        return data_[at_++];
    }
    std::string text()
    {
        std::string out;
        for (;;) {
            if (at_ >= size_)
                throw RecordingCut(archive_);
            char c = static_cast<char>(data_[at_++]);
            if (c == '\0')
                return out;
            out += c;
        }
    }
    std::size_t position() const { return at_; }

  private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    const std::string& file_;
    const std::string& archive_;
};

InputAxis read_axis(RecordingReader& r)
{
    InputAxis a;
    a.current.x = r.f32("an axis");
    a.current.y = r.f32("an axis");
    a.current.z = r.f32("an axis");
    a.previous.x = r.f32("an axis");
    a.previous.y = r.f32("an axis");
    a.previous.z = r.f32("an axis");
    return a;
}

InputButton read_button(RecordingReader& r)
{
    InputButton b;
    b.value = r.f32("a button");
    b.previous_value = r.f32("a button");
    b.tracks_edges = r.u8("a button") != 0;
    r.u8("a button");
    r.u8("a button");
    r.u8("a button");
    b.threshold = r.f32("a button");
    b.down = r.u8("a button") != 0;
    b.previous_down = r.u8("a button") != 0;
    b.pressed = r.u8("a button") != 0;
    b.released = r.u8("a button") != 0;
    return b;
}

} // namespace

InputRecorder* InputRecorder::instance(const tvx::Timer& game_clock)
{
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
    return t < 0.0f ? 0.0f : t;
}

std::vector<InputController*> InputRecorder::controllers_of(const ScriptValue& value)
{
    std::vector<InputController*> out;
    tvx::script::ScriptInterface* part =
        value.type()->cast_to_class_id(value.payload(), tvx::script::ScriptVector::script_class_id);
    if (part == nullptr) {
        if (value.is_void())
            return out;
        throw tvx::script::TSError("Value is not of type <ScriptVector>\tit is of type " + value.type_name());
    }
    auto* vector = static_cast<tvx::script::ScriptVector*>(part);
    for (const ScriptValue& element : vector->elements) {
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
        start_time_ = clock_->time();
        unit_ = std::move(recorded);
        write_frame(true);
    } catch (...) {
        close_recording();
        throw;
    }
}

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
        throw;
    } catch (const std::exception& error) {
        std::string name = write_archive_.name();
        close_recording();
        throw std::runtime_error("Input recording \"" + name + "\" could not be written: " + error.what());
    }
}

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
        write_archive_.write_f32(-1.0f);
    } catch (const std::exception& error) {
        close_recording();
        throw std::runtime_error("Input recording \"" + name + "\" could not be written: " + error.what());
    }
    close_recording();
}

namespace {

// One frame after its time: the changes of each controller and the unit block.
InputRecorder::Frame read_frame(RecordingReader& r, float time,
                                const std::vector<InputRecorder::ControllerShape>& shapes)
{
    InputRecorder::Frame frame;
    frame.time = time;
    frame.controllers.resize(shapes.size());
    for (std::size_t c = 0; c < shapes.size(); ++c) {
        InputRecorder::FrameChanges& changes = frame.controllers[c];
        for (std::int32_t i = r.i32("an axis index"); i >= 0; i = r.i32("an axis index")) {
            if (i >= shapes[c].axes)
                r.fail("axis index " + std::to_string(i) + " is beyond the controller's " +
                       std::to_string(shapes[c].axes) + " axes");
            changes.axes.emplace_back(i, read_axis(r));
        }
        for (std::int32_t i = r.i32("a button index"); i >= 0; i = r.i32("a button index")) {
            if (i >= shapes[c].buttons)
                r.fail("button index " + std::to_string(i) + " is beyond the controller's " +
                       std::to_string(shapes[c].buttons) + " buttons");
            changes.buttons.emplace_back(i, read_button(r));
        }
    }
    for (float& f : frame.unit)
        f = r.f32("the unit block");
    for (float f : frame.unit)
        if (!std::isfinite(f))
            r.fail("the unit block holds a value that is not a number");
    // The rotation is a unit quaternion (written as the unit had it).
    const float length = frame.unit[3] * frame.unit[3] + frame.unit[4] * frame.unit[4] +
                         frame.unit[5] * frame.unit[5] + frame.unit[6] * frame.unit[6];
    if (length < 0.9f || length > 1.1f)
        r.fail("the unit block's rotation is not a rotation");
    return frame;
}

} // namespace

std::vector<InputRecorder::Frame> InputRecorder::parse(const unsigned char* data, std::size_t size,
                                                       const std::string& file,
                                                       const std::vector<ControllerShape>& shapes,
                                                       Ending* ending, const std::string& archive_name)
{
    RecordingReader r(data, size, file, archive_name.empty() ? file : archive_name);
    std::uint32_t count = r.u32("the header");
    if (count != shapes.size())
        r.fail("it holds " + std::to_string(count) + " controllers where " + std::to_string(shapes.size()) +
               " are played");
    for (const ControllerShape& shape : shapes) {
        std::string type = r.text();
        if (type != shape.type)
            r.fail("a controller of type \"" + type + "\" cannot be played into one of type \"" + shape.type +
                   "\"");
    }
    std::vector<Frame> frames;
    // The end of the file inside the frames: the whole frames before it play.
    float due = -1.0f;
    try {
        for (;;) {
            due = -1.0f;
            float time = r.f32("a frame time");
            if (time < 0.0f)
                break;
            if (std::isnan(time) || std::isinf(time))
                r.fail("a frame time is not a number");
            due = time;
            frames.push_back(read_frame(r, time, shapes));
        }
    } catch (const RecordingCut& cut) {
        if (ending == nullptr)
            throw;
        ending->cut = true;
        ending->due = due;
        ending->error = cut.what();
    }
    return frames;
}

void InputRecorder::start_playback(std::string file, ScriptValue unit, ScriptValue controllers)
{
    if (recording() || playing())
        return;
    std::unique_ptr<RecordedUnit> recorded = unit_of(unit);
    std::vector<InputController*> list = controllers_of(controllers);
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(file, "r");
    if (!archive.has_store())
        throw tvx::script::TSError("Could not open input recording: " + file);
    if (archive.size() > max_recording_size)
        throw tvx::script::TSError("Input recording \"" + file + "\" is too large to play");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(archive.size()));
    std::vector<ControllerShape> shapes;
    for (InputController* c : list)
        shapes.push_back({c->type(), c->num_axes(), c->num_buttons()});
    try {
        archive.set_position(0, 0);
        if (!bytes.empty())
            archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        ending_ = Ending();
        frames_ = parse(bytes.data(), bytes.size(), file, shapes, &ending_, archive.name());
        // The first frame time is read here: a file cut before it fails now.
        if (frames_.empty() && ending_.cut && ending_.due < 0.0f)
            throw std::range_error(ending_.error);
    } catch (const std::exception& error) {
        frames_.clear();
        ending_ = Ending();
        throw tvx::script::TSError(error.what());
    }
    for (InputController* c : list)
        snapshots_.push_back({c, c->axes(), c->buttons()});
    play_file_ = file;
    playing_ = true;
    next_frame_ = 0;
    unit_ = std::move(recorded);
    have_unit_block_ = false;
    start_time_ = clock_->time();
}

void InputRecorder::stop_playback()
{
    if (!playing())
        return;
    playing_ = false;
    frames_.clear();
    ending_ = Ending();
    ended_ = false;
    next_frame_ = 0;
    snapshots_.clear();
    play_file_.clear();
    unit_.reset();
    have_unit_block_ = false;
}

void InputRecorder::playback_frame()
{
    if (!playing())
        return;
    // After the end marker, or the step whose read ran past the end of a
    // cut file, the controllers go back to live input.
    if (ended_ || (next_frame_ >= frames_.size() && !ending_.cut)) {
        stop_playback();
        return;
    }
    // Recorded edges hold for the frame that read them only.
    for (Snapshot& s : snapshots_) {
        for (InputButton& b : s.buttons) {
            b.pressed = false;
            b.released = false;
        }
    }
    float t = now();
    const std::size_t first = next_frame_;
    while (next_frame_ < frames_.size() && t >= frames_[next_frame_].time) {
        const Frame& frame = frames_[next_frame_];
        for (std::size_t c = 0; c < snapshots_.size() && c < frame.controllers.size(); ++c) {
            Snapshot& s = snapshots_[c];
            for (const auto& [i, axis] : frame.controllers[c].axes) {
                if (static_cast<std::size_t>(i) < s.axes.size())
                    s.axes[static_cast<std::size_t>(i)] = axis;
            }
            for (const auto& [i, button] : frame.controllers[c].buttons) {
                if (static_cast<std::size_t>(i) < s.buttons.size())
                    s.buttons[static_cast<std::size_t>(i)] = button;
            }
        }
        const float* u = frame.unit;
        unit_block_.position = Vector3{u[0], u[1], u[2]};
        unit_block_.rotation = GQuat{u[3], u[4], u[5], u[6]};
        unit_block_.camera_target = Vector3{u[7], u[8], u[9]};
        have_unit_block_ = true;
        ++next_frame_;
    }
    // A file cut before its end marker: the read that runs past its end
    // fails in the step that reads it (the next frame time after the last
    // whole frame, or the frame the end cuts, once it is due). The frames
    // read stay shown for this step, nothing is warped, and the playback
    // ends with the next step.
    if (ending_.cut && next_frame_ >= frames_.size() &&
        (ending_.due < 0.0f ? next_frame_ != first : t >= ending_.due)) {
        ended_ = true;
        throw std::range_error(ending_.error);
    }
    if (unit_ == nullptr || !have_unit_block_)
        return;
    if (!unit_->alive()) {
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

void InputRecorder::apply_playback(InputController* controller)
{
    if (!playing())
        return;
    for (const Snapshot& s : snapshots_) {
        if (s.controller != controller)
            continue;
        InputFrameBracket bracket(*controller);
        std::vector<InputAxis>& axes = controller->axes();
        std::vector<InputButton>& buttons = controller->buttons();
        for (std::size_t i = 0; i < axes.size() && i < s.axes.size(); ++i)
            axes[i] = s.axes[i];
        for (std::size_t i = 0; i < buttons.size() && i < s.buttons.size(); ++i)
            buttons[i] = s.buttons[i];
        return;
    }
}

void InputRecorder::forget_controller(InputController* controller)
{
    for (const Snapshot& s : snapshots_) {
        if (s.controller == controller) {
            if (recording()) {
                try {
                    stop_recording();
                } catch (...) {
                    close_recording();
                }
            }
            stop_playback();
            return;
        }
    }
}

void InputRecorder::register_members(tvx::script::MemberTable& t)
{
    using tvx::script::add_member;
    add_member(t, "start_recording", &InputRecorder::start_recording);
    add_member(t, "stop_recording", &InputRecorder::stop_recording);
    add_member(t, "start_playback", &InputRecorder::start_playback);
    add_member(t, "stop_playback", &InputRecorder::stop_playback);
}

} // namespace tvx
