// The input recorder's unit: its position, rotation and camera target go
// into every frame of a recording and come back on playback; a destroyed
// unit ends the recording or playback; recordings whose unit blocks are no
// placement are refused.
#include "input/input_recorder.h"
#include "input/support/input_fixture.h"
#include "script/member_factory.h"
#include "script/script_bound.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/temp_folder_vfs_test.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"
#include "world/units/unit_extension.h"
#include "world/units/unit_recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

using namespace tvx;

namespace {

using tvx::script::ScriptValue;

// The script side of a camera extension: get_target_pos and set_target_pos.
class RecorderCameraProbe : public script::ScriptBound<RecorderCameraProbe>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0003;
    static constexpr const char* script_class_name = "RecorderCameraProbe";
    static void register_members(script::MemberTable& t)
    {
        // The recorder reads and sets a unit's camera target through these script names, so a
        // renamed member ends in a lookup error; the test with the bare unit searches that error
        // for "target_pos".
        script::add_member(t, "get_target_pos", &RecorderCameraProbe::get_target_pos);
        script::add_member(t, "set_target_pos", &RecorderCameraProbe::set_target_pos);
    }
    Vector3 get_target_pos() { return target; }
    void set_target_pos(Vector3 value)
    {
        target = value;
        ++sets;
    }
    Vector3 target;
    // Counts writes made through set_target_pos. The tests place the camera by assigning target
    // directly, which leaves the count alone, so it measures what playback applied.
    int sets = 0;
};

class RecorderCameraDescription : public UE_Description
{
  public:
    RecorderCameraDescription() { set_valid(true); }
    // Returns null because make_unit builds the extension itself and attaches it; the description
    // supplies just its name and flags.
    std::unique_ptr<UnitExtension> create_extension(Unit*) const override { return nullptr; }
    bool exposes_method() const override { return true; }
    script::idstring name() const override { return script::idstring("camera"); }
};

class RecorderCameraExtension : public UnitExtension
{
  public:
    RecorderCameraExtension(Unit* unit, const UE_Description* description) : UnitExtension(unit, description)
    {}
    // Hands out the probe stored inside the extension, whatever the arguments, so a target set
    // through the script side is the one camera_of reads. The probe's life ends with its
    // extension.
    ScriptValue script_value(const std::vector<ScriptValue>&) override
    {
        return ScriptValue(static_cast<script::LibraryHelper*>(&probe));
    }
    std::uint32_t class_id() const override { return 1; }
    RecorderCameraProbe probe;
};

class RecorderUnitTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base SetUp returns just from that function, so it has to be tested here
        // before the unit maker is installed.
        if (IsSkipped())
            return;
        // The maker is static state of the recorder, which turns a script value into the unit to
        // record. Without it a unit argument is refused with a TSError.
        InputRecorder::set_unit_maker(&recorded_unit_of);
    }
    void TearDown() override
    {
        // The recorder is shared between tests, so a test that stopped early must not leave it
        // running. Both modes end before the maker and the base fixture's folder go away.
        recorder->stop_recording();
        recorder->stop_playback();
        InputRecorder::set_unit_maker(nullptr);
        TempFolderVfsTest::TearDown();
    }
    ScriptValue list(std::initializer_list<InputController*> controllers)
    {
        auto* v = new script::ScriptVector(true);
        // The elements hold pointers to the controllers, not copies, so a controller in the list
        // is the same object the test goes on updating.
        for (InputController* c : controllers)
            v->elements.emplace_back(static_cast<script::LibraryHelper*>(c));
        return ScriptValue(static_cast<script::LibraryHelper*>(v));
    }
    std::string read(const std::string& name)
    {
        // Binary mode keeps the bytes as they are on disk, which the offsets in the tests depend
        // on. A file that cannot be opened gives an empty string.
        std::ifstream in(root / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& bytes)
    {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a playback opens the file. An older file of that name is replaced.
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    void frame(TestController& c)
    {
        // Played input has to be in place before the controller updates, and recording takes the
        // state after the update. The clock moves last, so the first call after a start still runs
        // at the start's own time.
        recorder->playback_frame();
        c.idle_frame();
        recorder->record_frame();
        TimerManager::instance()->game().advance(1.0f / 30.0f);
    }
    // A unit, with a camera extension when asked.
    std::unique_ptr<Unit> make_unit(bool with_camera)
    {
        auto unit = std::make_unique<Unit>(1);
        if (with_camera) {
            // The description belongs to the fixture and so outlives the units, which are locals
            // of the test bodies. The extension goes into slot 0, where camera_of looks.
            auto camera = std::make_unique<RecorderCameraExtension>(unit.get(), &camera_description);
            unit->set_extension(std::move(camera), 0);
        }
        return unit;
    }
    static RecorderCameraProbe* camera_of(Unit& unit)
    {
        // Gives null when slot 0 holds no RecorderCameraExtension. The tests dereference the
        // result unchecked, so pass units made with make_unit(true).
        auto* extension = dynamic_cast<RecorderCameraExtension*>(unit.extension(0));
        return extension != nullptr ? &extension->probe : nullptr;
    }
    static ScriptValue value_of(Unit& unit) { return unit.script_value(); }

    RecorderCameraDescription camera_description;
    InputRecorder* recorder = InputRecorder::instance(tvx::TimerManager::instance()->game());
};

struct Pose
{
    Vector3 position;
    GQuat rotation;
    Vector3 target;
};

// Gives each frame its own placement: frame 3 is position (30, -2, 1.5) and target (1, 2, 6). Odd
// frames are turned and even ones are not, so a rotation left over from the frame before shows.
// The two parts s square to 0.5 each, which makes the rotation unit length.
Pose pose_at(int f)
{
    const float s = std::sqrt(0.5f);
    return {Vector3{10.0f * f, -2.0f, 0.5f * f}, (f % 2) != 0 ? GQuat{0, 0, s, s} : GQuat{},
            Vector3{1.0f, 2.0f, 3.0f + f}};
}

TEST_F(RecorderUnitTest, UnitPlacementIsRecordedAndPlayedBack)
{
    ChildTimer& game = TimerManager::instance()->game();
    {
        TestController live(1, 1);
        auto actor = make_unit(true);
        auto place = [&](int f) {
            const Pose p = pose_at(f);
            actor->warp_to(p.rotation, p.position);
            camera_of(*actor)->target = p.target;
        };
        // Frame f of the file, at f / 30 s, holds pose f.
        place(0);
        // Starting already takes frame 0 from the unit, so the first pose must be set before it;
        // the loop adds frames 1 to 3.
        recorder->start_recording("unit.rec", value_of(*actor), list({&live}));
        for (int f = 1; f < 4; ++f) {
            game.advance(1.0f / 30.0f);
            place(f);
            recorder->record_frame();
        }
        recorder->stop_recording();

        auto double_ = make_unit(true);
        recorder->start_playback("unit.rec", value_of(*double_), list({&live}));
        // Nothing is warped before the first frame is read.
        EXPECT_FLOAT_EQ(double_->position().x, 0.0f);
        // Puts playback half a step behind the recorded times. At f = 2 the clock stands at about
        // 0.083 s, past frame 2 at 0.067 s and short of frame 3 at 0.1 s, so rounding cannot move
        // a frame into a neighbouring step.
        game.advance(1.0f / 60.0f);
        for (int f = 0; f < 4; ++f) {
            recorder->playback_frame();
            const Pose p = pose_at(f);
            EXPECT_FLOAT_EQ(double_->position().x, p.position.x) << f;
            EXPECT_FLOAT_EQ(double_->position().z, p.position.z) << f;
            EXPECT_EQ(double_->rotation, p.rotation) << f;
            EXPECT_FLOAT_EQ(camera_of(*double_)->target.z, p.target.z) << f;
            // One write per step shows that a single frame was applied, neither skipped nor
            // repeated.
            EXPECT_EQ(camera_of(*double_)->sets, f + 1);
            game.advance(1.0f / 30.0f);
        }
        // The four frames are used up, so this fifth call meets the end marker and ends the
        // playback.
        recorder->playback_frame();
        EXPECT_FALSE(recorder->playing());
    }
}

// A unit without a camera extension cannot say where its camera aims: the
// missing member's error reaches the script, and nothing records or plays.
TEST_F(RecorderUnitTest, AUnitWithoutACameraRaisesTheLookupsError)
{
    TestController live(1, 1);
    auto bare = make_unit(false);
    // Another exception type passes through and fails the test. The text "target_pos" matches both
    // the getter that recording needs and the setter that playback needs.
    auto expect_lookup_error = [](const std::function<void()>& act) {
        try {
            act();
            ADD_FAILURE() << "no error";
        } catch (const script::MemberNotFoundError& e) {
            EXPECT_NE(std::string(e.what()).find("target_pos"), std::string::npos) << e.what();
        }
    };
    // The error comes from the start itself, because frame 0 is taken there and needs the camera
    // target.
    expect_lookup_error([&] { recorder->start_recording("bare.rec", value_of(*bare), list({&live})); });
    EXPECT_FALSE(recorder->recording());

    auto actor = make_unit(true);
    recorder->start_recording("camera.rec", value_of(*actor), list({&live}));
    frame(live);
    recorder->stop_recording();
    // Starting accepts the bare unit, since no frame is applied yet; the missing setter is met in
    // the first playback_frame.
    recorder->start_playback("camera.rec", value_of(*bare), list({&live}));
    expect_lookup_error([&] { recorder->playback_frame(); });
    EXPECT_FALSE(recorder->playing());
}

TEST_F(RecorderUnitTest, DestroyedUnitsEndRecordingAndPlayback)
{
    TestController live(1, 1);
    auto actor = make_unit(true);
    recorder->start_recording("short.rec", value_of(*actor), list({&live}));
    frame(live);
    actor.reset();
    // Gives the recorder one more frame after the unit is gone, and the recording must have ended
    // by then.
    frame(live);
    EXPECT_FALSE(recorder->recording());
    // The recording ended with its end marker: it plays.
    auto double_ = make_unit(true);
    EXPECT_NO_THROW(recorder->start_playback("short.rec", value_of(*double_), list({&live})));
    ASSERT_TRUE(recorder->playing());
    frame(live);
    double_.reset();
    EXPECT_NO_THROW(frame(live));
    EXPECT_FALSE(recorder->playing());
}

TEST_F(RecorderUnitTest, UnitArgumentsAndUnitBlocksAreChecked)
{
    TestController live(1, 1);
    auto actor = make_unit(true);
    // Values that are not units, and units while no maker is installed.
    EXPECT_THROW(recorder->start_recording("x.rec", ScriptValue(1.0f), list({&live})), script::TSError);
    InputRecorder::set_unit_maker(nullptr);
    // The same unit is accepted further down, so the refusal here comes from the missing maker. It
    // is put back at once because the recording below needs it.
    EXPECT_THROW(recorder->start_recording("x.rec", value_of(*actor), list({&live})), script::TSError);
    InputRecorder::set_unit_maker(&recorded_unit_of);
    EXPECT_FALSE(recorder->recording());

    recorder->start_recording("good.rec", value_of(*actor), list({&live}));
    frame(live);
    recorder->stop_recording();
    const std::string good = read("good.rec");
    // The first frame's unit block: after the header, the time, axis 0 and
    // button 0 with their end markers.
    const std::size_t block = 4 + 5 + 4 + (4 + 24) + 4 + (4 + 20) + 4;
    auto patch_f32 = [&](std::size_t at, float v) {
        std::string s = good;
        // Copied with memcpy because the offsets are not multiples of four, so the bytes cannot be
        // written through a float pointer.
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    // Offset 24 is the last of the four rotation floats and 36 the last of the three target
    // floats. With the other rotation parts zero, writing 0 gives a rotation of length 0 and
    // writing 3 one of length 3; neither is a unit rotation.
    const struct
    {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"position not a number", patch_f32(block, std::nanf("")), "not a number"},
        {"infinite camera target", patch_f32(block + 36, INFINITY), "not a number"},
        {"zero rotation", patch_f32(block + 24, 0.0f), "not a rotation"},
        {"stretched rotation", patch_f32(block + 24, 3.0f), "not a rotation"},
    };
    // The frame is read when it is due: its step ends the playback with the
    // error, and the unit is not warped.
    auto double_ = make_unit(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("bad.rec", c.bytes);
        recorder->start_playback("bad.rec", value_of(*double_), list({&live}));
        ASSERT_TRUE(recorder->playing());
        try {
            recorder->playback_frame();
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("bad.rec"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(recorder->playing());
        // The double serves all the cases, so a count still at zero means no case so far applied
        // its camera target, not even where just the position or rotation was damaged.
        EXPECT_EQ(camera_of(*double_)->sets, 0);
        EXPECT_FLOAT_EQ(double_->position().x, 0.0f);
    }
}

} // namespace
