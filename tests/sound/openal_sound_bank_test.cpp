// Sound definitions read from sound-bank text: attributes and conversions,
// the choice of a variation, crossfade and parametric evaluation, and the
// looping and length estimates.
#include "sound/openal_device.h"

#include "support/loopback_signal.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using openal::SoundDefinition;
using openal::Variation;
using tvx::script::idstring;

class SoundDefinitions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("ALSOFT_DRIVERS", "null", 0);
        device = sound_test::make_loopback_device();
    }

    // Reads the "sound" elements of a bank text in order, as a bank file does.
    void read(const std::string& sounds)
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory("<soundbank name='b'>" + sounds + "</soundbank>"));
        for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
            auto definition = std::make_unique<SoundDefinition>();
            definition->read(*child, bank, *device);
            bank.sounds[definition->name] = std::move(definition);
        }
    }
    SoundDefinition& sound(const char* name) { return *bank.find(idstring(name)); }
    int index_of(SoundDefinition& definition, const Variation* variation)
    {
        for (std::size_t i = 0; i < definition.variations.size(); ++i)
            if (definition.variations[i].get() == variation)
                return static_cast<int>(i);
        return -1;
    }

    std::unique_ptr<openal::Device> device;
    openal::SoundBank bank;
};

TEST_F(SoundDefinitions, AttributesAreConverted)
{
    read("<sound name='a' gain='-6' pitch='12' cone_outer_gain='-20' positioning='2d' attenuation='none' "
         "inverted_occlusion='true' occlusion='false' loop='true'><silent/></sound>"
         "<sound name='mute' gain='-50'><silent/></sound>");
    SoundDefinition& a = sound("a");
    EXPECT_NEAR(a.gain, 0.501187f, 1e-5f);
    EXPECT_FLOAT_EQ(a.pitch, 2.0f);
    EXPECT_NEAR(a.positioning.cone_outer_gain, 0.1f, 1e-6f);
    EXPECT_EQ(a.positioning.positioning, openal::PositioningParameters::positioning_2d);
    EXPECT_EQ(a.positioning.attenuation, openal::PositioningParameters::attenuation_none);
    EXPECT_TRUE(a.positioning.occlusion);
    EXPECT_TRUE(a.is_looping());
    EXPECT_EQ(sound("mute").gain, 0.0f);
}

TEST_F(SoundDefinitions, ChoiceAlternatesAndHonoursMonitorAndKeywords)
{
    read("<sound name='two'><silent weight='5'/><silent weight='1'/></sound>"
         "<sound name='three'><silent/><silent/><silent weight='2'/></sound>"
         "<sound name='mon'><silent/><silent monitor='true'/><silent keyword='k'/></sound>"
         "<sound name='keys'><silent/><silent keyword='wet'/><silent keyword='dry'/></sound>"
         "<sound name='zero'><silent weight='0'/><silent weight='0'/></sound>");
    SoundDefinition& two = sound("two");
    int last = -1;
    for (int i = 0; i < 20; ++i) {
        const int chosen = index_of(two, two.select_variation(nullptr));
        EXPECT_NE(chosen, last);
        last = chosen;
    }
    SoundDefinition& three = sound("three");
    last = -1;
    for (int i = 0; i < 50; ++i) {
        const int chosen = index_of(three, three.select_variation(nullptr));
        EXPECT_NE(chosen, last);
        last = chosen;
    }
    std::vector<idstring> keywords{idstring("k")};
    EXPECT_EQ(index_of(sound("mon"), sound("mon").select_variation(&keywords)), 1);
    EXPECT_EQ(keywords.size(), 1u);

    keywords = {idstring("other"), idstring("dry")};
    EXPECT_EQ(index_of(sound("keys"), sound("keys").select_variation(&keywords)), 2);
    ASSERT_EQ(keywords.size(), 1u);
    EXPECT_EQ(keywords[0], idstring("other"));
    // Without keywords, keyword variations are not chosen by weight.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(index_of(sound("keys"), sound("keys").select_variation(nullptr)), 0);

    // All weights 0: still a choice.
    EXPECT_NE(sound("zero").select_variation(nullptr), nullptr);
}

TEST_F(SoundDefinitions, ReferencesResolveOnlyBackwardsAndNamelessSoundsChooseNothing)
{
    read("<sound name='early'><silent/></sound>"
         "<sound name='refs'><sound name='early'/></sound>"
         "<sound name='forward'><sound name='late'/></sound>"
         "<sound name='late'><silent/></sound>"
         "<sound/>");
    EXPECT_EQ(sound("refs").select_variation(nullptr)->owner, &sound("early"));
    // A forward reference is empty: the reference variation itself.
    EXPECT_EQ(sound("forward").select_variation(nullptr)->owner, &sound("forward"));
    EXPECT_EQ(bank.find(idstring())->select_variation(nullptr), nullptr);
}

TEST_F(SoundDefinitions, CrossfadeParametricAndWaitsEvaluate)
{
    read("<sound name='a'><silent/></sound><sound name='b'><silent/></sound><sound name='c'><silent/></sound>"
         "<sound name='fade'><crossfade><sound name='a'/><sound name='b'/><sound name='c'/>"
         "<control_point at='0.5' blend_1='0.3'/></crossfade></sound>"
         "<sound name='par'><parametric><sound name='a'><key t='0' blend='0'/><key t='1' blend='1' "
         "pitch='12'/>"
         "<key t='1' blend='0.5' pitch='12'/></sound></parametric></sound>"
         "<sound name='seq'><sequence><sound name='a'/><wait min='2'/><wait "
         "time='1'/><wait/></sequence></sound>"
         "<sound name='seq2'><sequence><wait time='2.5'/><sound name='a'/><wait/></sequence></sound>");
    const openal::Crossfade& fade = *sound("fade").variations[0]->crossfade;
    // A third sound is left out; one control point gives the default fade.
    EXPECT_EQ(fade.count, 2);
    openal::ControlPoint mid = fade.evaluate(0.25f);
    EXPECT_FLOAT_EQ(mid.blend_1, 0.75f);
    EXPECT_FLOAT_EQ(mid.blend_2, 0.25f);
    EXPECT_FLOAT_EQ(fade.evaluate(2.0f).blend_2, 1.0f);

    const openal::ParametricTrack& track = (*sound("par").variations[0]->parametric)[0];
    ASSERT_EQ(track.keys.size(), 2u);
    float gain = 0, pitch = 0;
    track.evaluate(0.5f, gain, pitch);
    EXPECT_FLOAT_EQ(gain, 0.25f);
    EXPECT_NEAR(pitch, std::sqrt(2.0f), 1e-5f);

    const std::vector<openal::SequenceStep>& steps = *sound("seq").variations[0]->sequence;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1].kind, openal::SequenceStep::timed_wait);
    for (int i = 0; i < 20; ++i) {
        const float wait = steps[1].wait_length();
        EXPECT_TRUE(wait >= 0.0f && wait <= 2.0f);
    }
    EXPECT_FLOAT_EQ(steps[2].wait_length(), 1.0f);
    EXPECT_EQ(steps[3].kind, openal::SequenceStep::wait_for_started);
    // A wait counts its maximum; a sound still pending at a wait for the
    // started sounds adds its length estimate (at least one second).
    EXPECT_FLOAT_EQ(sound("seq").duration(), 1.0f);
    EXPECT_FLOAT_EQ(sound("seq2").duration(), 3.5f);
}

// A sound's loop and length come from the sounds it refers to however long
// the chain of references is, and a sound that many others refer to is
// walked once: 40 levels that each play the level below twice answer at
// once, with a length of 2^40 seconds.
TEST_F(SoundDefinitions, LoopsAndLengthsFollowReferenceChainsOfAnyLength)
{
    std::string xml = "<sound name='c0' loop='true'><sequence><wait time='2.5'/></sequence></sound>"
                      "<sound name='d0'><silent/></sound>";
    for (int i = 1; i <= 40; ++i) {
        const std::string c = "c" + std::to_string(i), below_c = "c" + std::to_string(i - 1);
        const std::string d = "d" + std::to_string(i), below_d = "d" + std::to_string(i - 1);
        xml += "<sound name='" + c + "'><sound name='" + below_c + "'/></sound>";
        xml += "<sound name='" + d + "'><sequence><sound name='" + below_d + "'/><wait/><sound name='" +
               below_d + "'/><wait/></sequence></sound>";
    }
    read(xml);
    EXPECT_TRUE(sound("c40").is_looping());
    EXPECT_FLOAT_EQ(sound("c40").duration(), 2.5f);
    EXPECT_FALSE(sound("d40").is_looping());
    EXPECT_FLOAT_EQ(sound("d1").duration(), 2.0f);
    EXPECT_FLOAT_EQ(sound("d40").duration(), 1099511627776.0f);
}

} // namespace
