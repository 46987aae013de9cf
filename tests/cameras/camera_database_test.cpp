// The camera database and the target cameras it makes: the file grammar,
// errors that name the file and camera, chains run at fixed steps with and
// without smoothing, parameters by name and values that die.
#include "cameras/camera_database.h"
#include "cameras/target_camera.h"

#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "script/script_errors.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tvx;

namespace {

// The three checks are non-fatal and absolute: one component off by more than the tolerance is
// reported, and the other two are still compared.
void expect_db_near(const Vector3& a, const Vector3& b, float tolerance = 1e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// ASSERT_TRUE leaves just this helper, so the calling test runs on after malformed text, with the
// database as it was. The name handed to parse is the one that error messages must quote in the
// bad content test.
void parse_cameras(CameraDatabase& database, const std::string& text)
{
    XMLDocument document;
    ASSERT_TRUE(document.parse_memory(text));
    database.parse(document.root(), "cameras.xml");
}

// The value is built from the LibraryHelper base pointer of the object. The tests go on owning the
// object: some keep it on the stack, and one deletes it while the camera still holds the value.
script::ScriptValue value_of(Object3D& object)
{
    return script::ScriptValue(static_cast<script::LibraryHelper*>(&object));
}

TEST(CameraDatabase, FileGrammar)
{
    Timer game;
    CameraDatabase database{game};
    parse_cameras(
        database,
        "<cameras>"
        "<camera type='target' name='twice'><camera><controller type='height'/></camera></camera>"
        "<camera type='target' name='twice'><camera local_offset='1 2 3'>"
        "<controller type='distance'/><controller type='spiral'/><controller type='behind' name='b'/>"
        "</camera><camera world_offset='0 0 9'><controller type='pop'/></camera>"
        "<target><controller type='up_vector'/></target><junk/>text</camera>"
        "<camera type='free' name='other'/>"
        "<camera name='untyped'/>"
        "<camera type='target' name='plain'/>"
        "</cameras>");
    // Five camera elements leave two entries. The repeated "twice" counts once, "plain" is stored
    // although it is empty, and the free and the untyped camera are passed over without an error.
    EXPECT_EQ(database.size(), 2u);
    EXPECT_EQ(database.find_target(script::idstring("other")), nullptr);
    // A name of another camera type and a name that is nowhere in the file give the same answer,
    // null rather than an exception, so a caller has to test the pointer.
    EXPECT_EQ(database.create_controller(script::idstring("other"), {nullptr, nullptr}), nullptr);
    EXPECT_EQ(database.create_controller(script::idstring("absent"), {nullptr, nullptr}), nullptr);

    const TargetCameraInfo* twice = database.find_target(script::idstring("twice"));
    ASSERT_NE(twice, nullptr);
    const ControllerChain& chain = twice->camera_chain;
    // The second definition wins; both chain elements feed one chain and the
    // unknown controller is left out with its smoothing.
    ASSERT_EQ(chain.controllers.size(), 3u);
    // Controllers and smoothings are parallel lists. If the skipped "spiral" left its smoothing
    // behind, the sizes would differ and "b" would be paired with the wrong one.
    EXPECT_EQ(chain.smoothings.size(), 3u);
    // A controller without a name attribute goes by its type, as "distance" and "pop" do; the
    // "behind" controller answers to the "b" it was given. Parameters are later looked up by these
    // names.
    EXPECT_EQ(chain.controllers[0]->name().str(), "distance");
    EXPECT_EQ(chain.controllers[1]->name().str(), "b");
    EXPECT_EQ(chain.controllers[2]->name().str(), "pop");
    // The two offsets come from different camera elements of the same chain. The second element
    // has no local_offset, and that must not reset the 1 2 3 read from the first.
    expect_db_near(chain.local_offset, {1, 2, 3});
    expect_db_near(chain.world_offset, {0, 0, 9});
    // The unknown junk element and the loose text after the target chain are skipped and add
    // nothing to it.
    EXPECT_EQ(twice->target_chain.controllers.size(), 1u);

    const TargetCameraInfo* plain = database.find_target(script::idstring("plain"));
    ASSERT_NE(plain, nullptr);
    expect_db_near(plain->camera_chain.local_offset, {0, 0, 0});
    expect_db_near(plain->camera_chain.world_offset, {0, 0, 0});
}

// One good camera is loaded first, and the broken files are then parsed into the same database, so
// a failed parse that cleared or replaced the contents would show in the last check of the loop.
TEST(CameraDatabase, BadContentNamesFileAndCameraAndKeepsWhatWasThere)
{
    Timer game;
    CameraDatabase database{game};
    parse_cameras(database, "<c><camera type='target' name='good'/></c>");
    // The first text has a lerp with an unclosed bracket. The other two hold 1e39, past the
    // largest float of about 3.4e38, once as a single number and once as the middle component of a
    // vector.
    const char* bad[] = {
        "<c><camera type='target' name='broken'><camera><controller type='distance' "
        "lerp='nope('/></camera></camera></c>",
        "<c><camera type='target' name='broken'><camera><controller type='distance' "
        "distance='1e39'/></camera></camera></c>",
        "<c><camera type='target' name='broken'><camera local_offset='0 1e39 0'/></camera></c>",
    };
    for (const char* text : bad) {
        XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text));
        try {
            database.parse(document.root(), "cameras.xml");
            // ADD_FAILURE does not end the test, so the remaining texts are still tried when one
            // of them is accepted.
            ADD_FAILURE() << "no error for " << text;
        } catch (const ErrorWithCStack& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("cameras.xml"), std::string::npos) << message;
            // The quotes belong to the search text: the message has to set the camera's name in
            // quotation marks.
            EXPECT_NE(message.find("\"broken\""), std::string::npos) << message;
        }
        EXPECT_NE(database.find_target(script::idstring("good")), nullptr);
    }
}

// A stick's range without bounds, written as numbers past the floats, is a
// working definition: it loads with both controllers.
TEST(CameraDatabase, StickRangesWithoutBoundsLoad)
{
    Timer game;
    CameraDatabase database{game};
    // The same 1e39 that makes a distance attribute fail in the test above is accepted for these
    // four range limits. What is checked is that both controllers load in file order, not the
    // values their limits end up with.
    parse_cameras(database, "<c><camera type='target' name='free'><camera>"
                            "<controller type='stick_rotation' min_angle='-1e39' max_angle='1e39'/>"
                            "<controller type='stick_tilt' min_tilt='-1e39' max_tilt='1e39'/>"
                            "</camera></camera></c>");
    const TargetCameraInfo* free_camera = database.find_target(script::idstring("free"));
    ASSERT_NE(free_camera, nullptr);
    ASSERT_EQ(free_camera->camera_chain.controllers.size(), 2u);
    EXPECT_EQ(free_camera->camera_chain.controllers[0]->name().str(), "stick_rotation");
    EXPECT_EQ(free_camera->camera_chain.controllers[1]->name().str(), "stick_tilt");
}

struct TargetCameraFixture : ::testing::Test
{
    // Wraps the chains in a single target camera "t", parses it and creates a camera from it. The
    // caller owns the result through the unique_ptr. The cast is unchecked and relies on "t" being
    // of type target.
    std::unique_ptr<TargetCamera> make(const std::string& definition)
    {
        parse_cameras(database,
                      "<cameras><camera type='target' name='t'>" + definition + "</camera></cameras>");
        std::unique_ptr<TargetCamera> camera(static_cast<TargetCamera*>(
            database.create_controller(script::idstring("t"), {nullptr, nullptr})));
        // Without this the camera would run on the database's game timer, which step() never
        // advances, and smoothing would see no time pass.
        camera->set_timer(&timer);
        return camera;
    }
    // The timer moves first so that the camera's update already sees the new time. The default
    // step is one frame at 30 frames a second.
    void step(TargetCamera& camera, float dt = 1.0f / 30.0f)
    {
        timer.update(dt);
        camera.update();
    }
    // Members are built in this order, and the database takes a reference to the game timer, so
    // that timer has to be declared before it. The second timer is the clock the tests drive.
    Timer game;
    CameraDatabase database{game};
    Timer timer;
};

// With no controllers the camera stands at the origin, looks at a point one unit along x and has z
// as up. Three steps show that the pose does not drift from one update to the next.
TEST_F(TargetCameraFixture, EmptyDefinitionKeepsTheDefaultPose)
{
    auto camera = make("");
    for (int i = 0; i < 3; ++i) {
        step(*camera);
        expect_db_near(camera->position, {0, 0, 0});
        expect_db_near(camera->target_position, {1, 0, 0});
        expect_db_near(camera->up, {0, 0, 1});
    }
    EXPECT_EQ(camera->type(), "target");
}

TEST_F(TargetCameraFixture, FollowsATargetWithSmoothingAfterTheFirstUpdate)
{
    auto camera = make("<target><controller type='distance' distance='0'/></target>"
                       "<camera><controller type='distance' distance='100' lerp='0.5'/></camera>");
    Object3D figure;
    figure.set_local_position({1000, 0, 0});
    figure.update();
    camera->set_target_value(value_of(figure));

    // Snap: the proposals are taken whole.
    step(*camera);
    expect_db_near(camera->target_position, {1000, 0, 0});
    // The camera starts at the origin, on the negative x side of the figure, and keeps that side:
    // 1000 - 100 = 900. The lerp of 0.5 has no say in the first update.
    expect_db_near(camera->position, {900, 0, 0});

    struct Row
    {
        float target_x;
        Vector3 position;
    };
    // Each smoothed step goes (about) half way to 100 behind the target.
    const Row rows[] = {{1200, {1000.0f, 0, 0}}, {1200, {1050.0f, 0, 0}}, {1200, {1075.0f, 0, 0}}};
    // The wanted place is 1200 - 100 = 1100 in all rows. From 900 the gap of 200 shrinks to 100,
    // 50 and 25, which gives 1000, 1050 and 1075. The target point has no lerp, so it jumps to
    // 1200 at once.
    for (const Row& row : rows) {
        figure.set_local_position({row.target_x, 0, 0});
        figure.update();
        step(*camera);
        expect_db_near(camera->target_position, {row.target_x, 0, 0});
        expect_db_near(camera->position, row.position, 0.05f);
    }
    // A cut makes the next update snap like the first one. Another smoothed step from 1075 would
    // end near 1087.5 instead of 1100.
    camera->cut();
    step(*camera);
    expect_db_near(camera->position, {1100, 0, 0}, 1e-2f);
}

TEST_F(TargetCameraFixture, OffsetsReferenceObjectsAndADeletedTarget)
{
    auto camera = make("<target local_offset='0 0 10'><controller type='distance' distance='0' "
                       "track_target='false'/></target>"
                       "<camera><controller type='distance' distance='0' ref_object='1'/></camera>");
    auto figure = std::make_unique<Object3D>();
    figure->set_local_position({5, 5, 5});
    figure->update();
    camera->set_target_value(value_of(*figure));
    // Setting index 1 on a new camera grows the list to two and leaves entry 0 without an object.
    // A plain position works as a reference just as an object does.
    camera->set_ref_object(1.0f, script::ScriptValue(Vector3{7, 8, 9}));
    EXPECT_EQ(camera->reference_objects().size(), 2u);
    step(*camera);
    // The figure's 5 5 5 plus the local offset of 0 0 10. The figure is not rotated, so the offset
    // adds up directly.
    expect_db_near(camera->target_position, {5, 5, 15});
    expect_db_near(camera->position, {7, 8, 9});

    // A reference index past the list tracks the chain's own frame.
    camera->set_ref_object(0.0f, script::ScriptValue());
    // The camera still holds a value for the figure when it is deleted. That value must then read
    // as no target, which leaves the chain at the origin plus its offset, 0 0 10.
    figure.reset();
    camera->cut();
    step(*camera);
    expect_db_near(camera->target_position, {0, 0, 10});

    EXPECT_THROW(camera->set_ref_object(-1.0f, script::ScriptValue()), script::TSError);
    EXPECT_THROW(camera->set_ref_object(5000.0f, script::ScriptValue()), script::TSError);
    camera->set_ref_object(3.0f, script::ScriptValue());
    // Index 3 makes four entries, so the refused index of 5000 has not stretched the list on its
    // way to the error.
    EXPECT_EQ(camera->reference_objects().size(), 4u);
    // Indices run from 0 to 1023; 1023.5 already lies past the end.
    camera->set_ref_object(1023.0f, script::ScriptValue());
    EXPECT_EQ(camera->reference_objects().size(), 1024u);
    // The range test has to come before the index is cut down to a whole number; afterwards 1023.5
    // would pass as 1023.
    EXPECT_THROW(camera->set_ref_object(1023.5f, script::ScriptValue()), script::TSError);
    EXPECT_THROW(camera->set_ref_object(1024.0f, script::ScriptValue()), script::TSError);
    EXPECT_EQ(camera->reference_objects().size(), 1024u);
}

// A file's reference index past any list a script could make still loads:
// the controller tracks the chain's own frame, while one without an index
// follows the target.
TEST_F(TargetCameraFixture, AFileReferenceIndexPastTheListTracksTheOwnFrame)
{
    Object3D figure;
    figure.set_local_position({1000, 0, 0});
    figure.update();
    struct Row
    {
        const char* ref_object;
        Vector3 position;
    };
    // No row sets a reference object. The first has no index and lands on the figure. The others
    // stay at the origin plus the world offset of 0 0 5. They cover the last index a script can
    // set, the first one past it, and the largest 32-bit int, to which one cannot be added without
    // overflow.
    const Row rows[] = {{"", {1000, 0, 0}},
                        {" ref_object='1023'", {0, 0, 5}},
                        {" ref_object='1024'", {0, 0, 5}},
                        {" ref_object='100000'", {0, 0, 5}},
                        {" ref_object='2147483647'", {0, 0, 5}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ref_object);
        // Drops the "t" of the row before, so that a definition that fails to load cannot be
        // hidden by the previous one.
        database.clear();
        auto camera =
            make(std::string("<camera world_offset='0 0 5'><controller type='distance' distance='0'") +
                 row.ref_object + "/></camera>");
        ASSERT_NE(camera, nullptr);
        camera->set_target_value(value_of(figure));
        step(*camera);
        expect_db_near(camera->position, row.position);
    }
}

TEST_F(TargetCameraFixture, ParametersByNameAcrossBothChains)
{
    auto camera = make("<target><controller type='distance' name='d' distance='1'/></target>"
                       "<camera><controller type='distance' name='d' distance='2'/>"
                       "<controller type='non_penetration' name='np'/></camera>");
    camera->set_parameter("d", "distance", script::ScriptValue(40.0f));
    auto& target_distance =
        static_cast<target_camera::DistanceController&>(*camera->definition().target_chain.controllers[0]);
    auto& camera_distance =
        static_cast<target_camera::DistanceController&>(*camera->definition().camera_chain.controllers[0]);
    // Both chains have a controller named "d", and one call reaches both: the file's distances of
    // 1 and 2 are each replaced by 40.
    EXPECT_EQ(target_distance.distance, 40.0f);
    EXPECT_EQ(camera_distance.distance, 40.0f);
    // Setting a lerp by name raises no error, but a smoothing cannot be read back: the answer is
    // void. An unknown controller name gives void as well, so void alone does not tell the two
    // cases apart.
    camera->set_parameter("d", "lerp", script::ScriptValue(0.5f));
    EXPECT_TRUE(camera->get_parameter("d", "lerp").is_void());
    EXPECT_FALSE(camera->get_parameter("np", "normal_offset").is_void());
    EXPECT_TRUE(camera->get_parameter("nobody", "distance").is_void());
    // The database's definition is untouched.
    const auto* info = database.find_target(script::idstring("t"));
    // The camera's own controller is at 40 while the database still has the 1 from the file. Each
    // camera therefore works on its own copy, and the next one made from "t" starts from the
    // file's values.
    EXPECT_EQ(static_cast<target_camera::DistanceController&>(*info->target_chain.controllers[0]).distance,
              1.0f);
}

TEST_F(TargetCameraFixture, ADeletedTimerFallsBackToTheGameTimer)
{
    auto camera = make("");
    {
        Timer own;
        camera->set_timer(&own);
        EXPECT_EQ(camera->timer(), &own);
    }
    // The fallback is the timer the database was built with, not the fixture's timer that make()
    // had set before.
    EXPECT_EQ(camera->timer(), &game);
    // This step advances the fixture's timer while the camera reads the game timer, so the update
    // runs with no time passed and must not touch the deleted timer.
    step(*camera);
}

} // namespace
