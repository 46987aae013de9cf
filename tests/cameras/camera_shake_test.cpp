// Camera shakes: ids, the envelope phases at fixed steps of an injected
// clock, ramps, parameters, and several shakes mixed.
#include "cameras/camera_shake.h"

#include "utility/error_with_c_stack.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

using namespace tvx;

namespace {

// The mixer takes pointers to the database and the clock, so both are declared before it.
struct ShakeFixture : ::testing::Test
{
    void load(const std::string& text)
    {
        XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text));
        database.parse(document.root());
    }
    // The clock takes a time difference, while the tests give absolute times. Rows therefore have
    // to be in rising order.
    void step_to(float t) { clock.update(t - clock.time()); }

    CameraShakeDatabase database;
    Timer clock;
    CameraShakeMixer mixer{&database, &clock};
};

// Ids are not reused, even after stop_all has ended the earlier shakes. An unknown name, or one in
// the wrong case, gives -1.
TEST_F(ShakeFixture, IdsCountUpAndNamesMatchExactly)
{
    load("<shakes><shake name='s' cx='1'/></shakes>");
    EXPECT_EQ(mixer.play("s"), 1);
    EXPECT_EQ(mixer.play("s"), 2);
    mixer.stop_all();
    EXPECT_EQ(mixer.play("s"), 3);
    EXPECT_EQ(mixer.play("S"), -1);
    EXPECT_EQ(mixer.play("missing"), -1);
}

TEST_F(ShakeFixture, DefinitionAttributes)
{
    load("<shakes><shake name='a' amplitude='2' move_amplitude='5'/><shake name='b'/><other "
         "name='c'/></shakes>");
    ASSERT_EQ(database.size(), 2u);
    // The common amplitude sets both parts and wins over the move_amplitude of 5 written beside
    // it.
    EXPECT_EQ(database.find("a")->move_amplitude, 2.0f);
    EXPECT_EQ(database.find("a")->rotation_amplitude, 2.0f);
    const int id = mixer.play("b");
    EXPECT_EQ(mixer.get_parameter(id, "sustain"), -1.0f);
    // An unknown parameter and an unknown id both read as 0, which a caller cannot tell from a
    // parameter that is set to 0.
    EXPECT_EQ(mixer.get_parameter(id, "nothing"), 0.0f);
    EXPECT_EQ(mixer.get_parameter(99, "amplitude"), 0.0f);
    // No expressions: zeros, but the shake runs.
    const auto sum = mixer.evaluate();
    for (float v : sum)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(mixer.running().size(), 1u);
}

TEST_F(ShakeFixture, BadExpressionNamesTheFile)
{
    XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<shakes>\n<shake name='x' cx='nosuchname * 2'/></shakes>"));
    try {
        // The expression is resolved while the file loads, so a bad name fails here and not when
        // the shake is first played. The message must quote that name.
        database.parse(document.root());
        FAIL() << "no error";
    } catch (const ErrorWithCStack& error) {
        EXPECT_NE(std::string(error.what()).find("nosuchname"), std::string::npos) << error.what();
    }
}

TEST_F(ShakeFixture, EnvelopeThroughItsPhasesAtQuarterSeconds)
{
    // cx = 1 all along, so the sum's first value is the envelope.
    load("<shakes><shake name='e' cx='1' attack='0.5' sustain='1' decay='0.5'/></shakes>");
    step_to(10.0f);
    mixer.play("e");
    struct Row
    {
        float time;
        float envelope;
        std::size_t running;
    };
    // Times count from the play at 10, not from the clock's zero. The attack is half done at 10.25
    // and full at 10.5; the sustain lasts until 11.5; the decay is half done at 11.75. At 12 the
    // value is 0 and that same evaluate removes the shake.
    const Row rows[] = {{10.0f, 0.0f, 1}, {10.25f, 0.5f, 1}, {10.5f, 1.0f, 1}, {10.75f, 1.0f, 1},
                        {11.5f, 1.0f, 1}, {11.75f, 0.5f, 1}, {12.0f, 0.0f, 0}};
    for (const Row& row : rows) {
        step_to(row.time);
        const auto sum = mixer.evaluate();
        EXPECT_NEAR(sum[0], row.envelope, 1e-5f) << row.time;
        EXPECT_EQ(mixer.running().size(), row.running) << row.time;
    }
}

TEST_F(ShakeFixture, StopDuringAttackDecaysFromFull)
{
    load("<shakes><shake name='e' cx='1' attack='0.5' sustain='1' decay='0.5'/></shakes>");
    step_to(10.0f);
    const int id = mixer.play("e");
    step_to(10.25f);
    mixer.stop(id);
    // Halfway through the attack the envelope is 0.5, but a stop goes straight to the decay, which
    // starts from 1. Half of its 0.5 seconds later it is at 0.5.
    EXPECT_NEAR(mixer.evaluate()[0], 1.0f, 1e-5f);
    step_to(10.5f);
    EXPECT_NEAR(mixer.evaluate()[0], 0.5f, 1e-5f);
    step_to(10.75f);
    // Called for its effect: the list of running shakes is read after an evaluate past the end of
    // the decay.
    mixer.evaluate();
    EXPECT_TRUE(mixer.running().empty());
}

TEST_F(ShakeFixture, ShakesMixAndFollowTime)
{
    // t of the definition is (now - start + offset) * play frequency * own
    // frequency.
    load("<shakes><shake name='line' cx='t' spin='2' frequency='2'/>"
         "<shake name='flat' cy='3' roll='t' rotation_amplitude='0.5'/></shakes>");
    // The numbers after the name are amplitude, frequency and time offset.
    mixer.play("line", 1.0f, 1.0f, 0.0f);
    mixer.play("flat", 2.0f, 1.0f, 1.0f);
    struct Row
    {
        float time;
        std::array<float, 6> sum;
    };
    // At 0.5 the first shake has t = 0.5 * 2 = 1, which is its cx. The second gives cy = 3 * 2 = 6
    // throughout. Its roll is t * 0.5 * 2 with t one second ahead through the offset, so 1.5. Spin
    // is the fourth value and roll the sixth.
    const Row rows[] = {
        {0.0f, {0.0f, 6.0f, 0.0f, 2.0f, 0.0f, 1.0f}},
        {0.5f, {1.0f, 6.0f, 0.0f, 2.0f, 0.0f, 1.5f}},
        {2.0f, {4.0f, 6.0f, 0.0f, 2.0f, 0.0f, 3.0f}},
    };
    for (const Row& row : rows) {
        step_to(row.time);
        const auto sum = mixer.evaluate();
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(sum[k], row.sum[k], 1e-5f) << row.time << " value " << k;
    }
}

TEST_F(ShakeFixture, ParametersDirectSoftAndRamped)
{
    load("<shakes><shake name='s' cx='1'/></shakes>");
    const int id = mixer.play("s");
    // The last argument weighs the new value against the current one: 0 keeps the 1, and 1 takes
    // the 5 whole.
    mixer.set_parameter_soft(id, "amplitude", 5.0f, 0.0f);
    EXPECT_EQ(mixer.get_parameter(id, "amplitude"), 1.0f);
    mixer.set_parameter_soft(id, "amplitude", 5.0f, 1.0f);
    EXPECT_EQ(mixer.get_parameter(id, "amplitude"), 5.0f);

    // The ramp starts from its own first value of 1, not from the current 5, and falls to 0 over 2
    // seconds, so it reads 0.75 after half a second.
    mixer.set_parameter_ramp(id, "amplitude", 1.0f, 0.0f, 2.0f);
    struct Row
    {
        float time;
        float value;
    };
    for (const Row row : {Row{0.0f, 1.0f}, Row{0.5f, 0.75f}, Row{1.0f, 0.5f}}) {
        step_to(row.time);
        EXPECT_NEAR(mixer.evaluate()[0], row.value, 1e-5f) << row.time;
    }
    // Setting a parameter directly cancels the ramp on it; otherwise the next evaluate would
    // overwrite the 3.
    mixer.set_parameter(id, "amplitude", 3.0f);
    EXPECT_TRUE(mixer.ramps().empty());
    EXPECT_NEAR(mixer.evaluate()[0], 3.0f, 1e-5f);

    // A ramp without length sets its end value at once, never NaN.
    mixer.set_parameter_ramp(id, "amplitude", 7.0f, 2.0f, 0.0f);
    EXPECT_NEAR(mixer.evaluate()[0], 2.0f, 1e-5f);
    EXPECT_TRUE(mixer.ramps().empty());
}

TEST_F(ShakeFixture, ReloadKeepsPlayedDefinitionsAlive)
{
    load("<shakes><shake name='s' cx='1'/></shakes>");
    mixer.play("s");
    // The reload empties the database, yet the running shake still evaluates to 1. It must keep
    // its definition alive itself rather than point into the database.
    load("<shakes/>");
    EXPECT_EQ(database.size(), 0u);
    EXPECT_NEAR(mixer.evaluate()[0], 1.0f, 1e-5f);
}

} // namespace
