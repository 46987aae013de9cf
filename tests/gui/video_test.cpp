// Video widgets over a scripted fake stream: definitions, track choice by
// language, open failures, the end counter, pause/resume/rewind, textures
// and the script members.
#include "gui/video.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/support/widget_owner.h"
#include "gui/support/widget_scripts.h"
#include "gui/support/widget_test_tree.h"
#include "scene/video_texture.h"
#include "utility/xml_document.h"

namespace {

using tvx::script::idstring;

// What the widget asked of its stream.
struct FakeVideoLog
{
    // One call to open with its arguments as the widget passed them: the path shows how the widget
    // rewrote the file name, preferred and fallback show its track choice, and length shows the
    // play length it looked up.
    struct Open
    {
        std::string path;
        std::int32_t preferred;
        std::int32_t fallback;
        float rate;
        float length;
    };
    // Calls are kept in order and failed opens are kept too, so the size counts attempts. Tests
    // that make several videos or calls either clear this list or look at its last entry.
    std::vector<Open> opens;
    int closes = 0;
    int pauses = 0;
    int resumes = 0;
    int rewinds = 0;
    std::vector<float> volumes;
    std::vector<bool> loopings;
};

// A stream without a file behind it. It holds references to the log and to the switches in
// VideoFakes, so a test can change the outcome of an open, the end counter or the width after the
// widget has made its stream. Those objects must therefore outlive every stream.
class FakeVideoStream : public gui::VideoStream
{
  public:
    FakeVideoStream(FakeVideoLog& log, bool& opens_succeed, std::uint32_t& end_counter, std::uint32_t& width)
        : log_(log), opens_succeed_(opens_succeed), end_counter_(end_counter), width_(width)
    {}
    // The attempt is logged before its outcome is known, which lets tests count retries of a
    // failing file. The shared end counter goes back to 0 here, even on failure, so a test has to
    // set its counter after the open it wants to observe; a value set earlier is lost.
    bool open(const std::string& path, std::int32_t preferred, std::int32_t fallback, float rate,
              float length) override
    {
        log_.opens.push_back({path, preferred, fallback, rate, length});
        // The switch is read at the moment of the call: changing opens_succeed later affects the
        // next open and leaves an open stream open.
        open_ = opens_succeed_;
        end_counter_ = 0;
        return open_;
    }
    void close() override
    {
        ++log_.closes;
        open_ = false;
    }
    void rewind() override { ++log_.rewinds; }
    void set_volume(float db) override { log_.volumes.push_back(db); }
    void set_looping(bool looping) override { log_.loopings.push_back(looping); }
    std::uint32_t end_count() const override { return end_counter_; }
    // The size is 0 until an open succeeds, and again after close. Width follows the shared value
    // while open; height is fixed at 60, so the default picture is 100 x 60.
    std::uint32_t width() const override { return open_ ? width_ : 0; }
    std::uint32_t height() const override { return open_ ? 60 : 0; }
    bool is_open() const override { return open_; }
    void pause() override { ++log_.pauses; }
    void resume() override { ++log_.resumes; }
    // No frame is ever delivered, so the tests can judge a texture by its existence, size and
    // owner but not by its pixels.
    bool advance() override { return false; }
    bool copy_frame(std::uint8_t*, std::int32_t, std::uint32_t) override { return false; }

  private:
    FakeVideoLog& log_;
    bool& opens_succeed_;
    std::uint32_t& end_counter_;
    std::uint32_t& width_;
    bool open_ = false;
};

// Installs the fake stream and a language for the test's lifetime, with a
// video-texture registry.
class VideoFakes
{
  public:
    // Both services are lambdas that capture this and read the members when called. That is why
    // the object can't be copied, and why a test may change language or opens_succeed between two
    // opens and have the next one use the new value.
    VideoFakes()
    {
        gui::video_services().make_stream = [this] {
            return std::make_unique<FakeVideoStream>(log, opens_succeed, end_counter, width);
        };
        gui::video_services().language = [this] { return language; };
    }
    // Putting back empty services drops the lambdas, which would otherwise point to a destroyed
    // object when the next test makes a video.
    ~VideoFakes() { gui::video_services() = {}; }
    VideoFakes(const VideoFakes&) = delete;
    VideoFakes& operator=(const VideoFakes&) = delete;

    FakeVideoLog log;
    bool opens_succeed = true;
    // One counter shared by every stream made here: an open by any of them sets it to 0. Tests
    // raise it to pretend that the film reached its end.
    std::uint32_t end_counter = 0;
    std::uint32_t width = 100; // of every stream that opens
    idstring language{"english"};
    tvx::VideoTextureRegistry registry;
};

class VideoTest : public testing::Test
{
  protected:
    // Defines the element under the fixed name "v" and returns the widget made from it. Nothing is
    // opened yet; that takes an update or a call that needs the stream. Callers check the result
    // for null before using it.
    gui::Video* make(const std::string& element)
    {
        tree.define<gui::VideoDefinition>("v", element);
        return tree.get<gui::Video>("v");
    }

    // Must stay declared before tree. Members are destroyed in reverse order, so the widgets and
    // the streams they hold go first, while the log, the switches and the texture registry they
    // refer to still exist.
    VideoFakes fakes;
    widget_tree::WidgetTree tree;
};

// ------------------------------------------------------------ definitions

TEST(VideoDefinitions, ReadTheirKeysWithDefaults)
{
    // An element without attributes shows the defaults. Looping is on by default, which matters
    // for the loop='True' case below: an unrecognised text turns it off instead of leaving the
    // default.
    tvx::XMLDocument bare;
    ASSERT_TRUE(bare.parse_memory("<video/>"));
    gui::VideoDefinition defaults;
    defaults.parse(bare.root());
    EXPECT_EQ(defaults.video, "");
    EXPECT_EQ(defaults.track_id, 0);
    EXPECT_EQ(defaults.size.x, 1.0f);
    EXPECT_EQ(defaults.size.y, 1.0f);
    EXPECT_EQ(defaults.video_size.x, 128.0f);
    EXPECT_EQ(defaults.video_size.y, 128.0f);
    EXPECT_EQ(defaults.volume, 0.0f);
    EXPECT_TRUE(defaults.loop);
    EXPECT_TRUE(defaults.end_actions.actions.empty());

    tvx::XMLDocument given;
    // Every value here differs from its default, so a key that was not read would show. Of the
    // three children, emit and remove become end actions and the unknown bogus is dropped without
    // failing the parse, giving two.
    ASSERT_TRUE(given.parse_memory("<video video='Movies/Intro.bik' track_id='4' size='0.5' video_size='320 240' "
                                   "volume='-6' loop='True'><emit signal='x'/><bogus/><remove/></video>"));
    gui::VideoDefinition video;
    video.parse(given.root());
    EXPECT_EQ(video.video, "Movies/Intro.bik");
    EXPECT_EQ(video.track_id, 4);
    EXPECT_EQ(video.size.x, 0.5f);
    EXPECT_EQ(video.size.y, 0.5f) << "one number gives both";
    EXPECT_EQ(video.video_size.x, 320.0f);
    EXPECT_EQ(video.video_size.y, 240.0f);
    EXPECT_EQ(video.volume, -6.0f);
    EXPECT_FALSE(video.loop) << "only the exact text \"true\" is true";
    EXPECT_EQ(video.end_actions.actions.size(), 2u) << "the frame actions among the children, in order";
}

TEST(VideoDefinitions, TrackLengthsPerLanguageWithTheFirstOneKept)
{
    tvx::XMLDocument document;
    // The order of the elements matters. German's 3 is stored first, so 'all' fills in 12.5 for
    // the other six languages and leaves german alone; french's later 7 comes too late. The next
    // three elements each lack a language, a track or a length and add nothing. Klingon is not one
    // of the languages 'all' stands for, but can have an entry of its own.
    ASSERT_TRUE(document.parse_memory("<video>"
                                      "<track_length language='german' track_id='1' length='3'/>"
                                      "<track_length language='all' track_id='1' length='12.5'/>"
                                      "<track_length language='french' track_id='1' length='7'/>"
                                      "<track_length track_id='2' length='9'/>"
                                      "<track_length language='english' length='9'/>"
                                      "<track_length language='english' track_id='2'/>"
                                      "<track_length language='klingon' track_id='5' length='1.5'/>"
                                      "</video>"));
    gui::VideoDefinition video;
    video.parse(document.root());
    struct Case
    {
        const char* language;
        std::int32_t track;
        float length;
    };
    // A pair without an entry answers -1. English track 2 does so because its element had no
    // length, and klingon track 1 because 'all' did not reach it.
    const Case cases[] = {
        {"german", 1, 3.0f},    {"english", 1, 12.5f}, {"french", 1, 12.5f},  {"italian", 1, 12.5f},
        {"spanish", 1, 12.5f},  {"japanese", 1, 12.5f}, {"russian", 1, 12.5f}, {"english", 2, -1.0f},
        {"klingon", 5, 1.5f},   {"klingon", 1, -1.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video.track_length(idstring(c.language), c.track), c.length) << c.language << " " << c.track;
    EXPECT_EQ(video.track_lengths.size(), 8u) << "seven from 'all' (german's stays) and klingon's";
}

TEST(VideoDefinitions, MovieFilesMakeVideos)
{
    // The fakes come before the tree here too, so that they outlive the widget.
    VideoFakes fakes;
    widget_tree::WidgetTree tree;
    tree.define<gui::VideoDefinition>("v", "<video/>");
    gui::Video* video = tree.get<gui::Video>("v");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->type_name(), "<Video>");
    EXPECT_EQ(video->type_id(), 0x725CB9A0u);
    EXPECT_TRUE(video->is_a(0x725CB9A0u));
    EXPECT_TRUE(video->is_a(0xC953D8EBu));
    EXPECT_TRUE(video->is_a(0xFABD111Eu));
    EXPECT_FALSE(video->is_a(0xC12E5414u));
    EXPECT_TRUE(fakes.log.opens.empty()) << "nothing opens before the first update";
}

// ------------------------------------------------------------ track choice

struct TrackCase
{
    const char* language;
    std::int32_t track;
    std::int32_t preferred;
    std::int32_t fallback;
};

// Languages add a fixed step to a positive track: french 10, japanese 20, german 30, italian 40,
// spanish 50, russian 60, and english or an unknown language 0. The fallback is the track modulo
// ten, so german 12 asks for 42 and falls back to 2, and russian 20 asks for 80 and falls back to
// 0. Tracks 0 and -3 are passed on unchanged with fallback -1, even for german.
const TrackCase video_track_cases[] = {
    {"german", 3, 33, 3},  {"german", 12, 42, 2},  {"german", 0, 0, -1},    {"english", 7, 7, 7},
    {"french", 1, 11, 1},  {"japanese", 2, 22, 2}, {"italian", 9, 49, 9},   {"spanish", 5, 55, 5},
    {"russian", 20, 80, 0}, {"klingon", 5, 5, 5},  {"english", -3, -3, -1},
};

TEST_F(VideoTest, PreferredTrackByLanguageAndFallbackModuloTen)
{
    for (const TrackCase& c : video_track_cases) {
        // The language has to be set before the update below, since that update opens the stream
        // and chooses the track.
        fakes.language = idstring(c.language);
        fakes.log.opens.clear();
        // Each case gets a name of its own, such as german12, so the tree makes a new widget that
        // has not opened anything. With the log cleared as well, exactly one open belongs to the
        // case.
        const std::string name = std::string(c.language) + std::to_string(c.track);
        tree.define<gui::VideoDefinition>(name, "<video video='/Movies//Intro.BIK' track_id='" +
                                                    std::to_string(c.track) + "'/>");
        gui::Video* video = tree.get<gui::Video>(name);
        ASSERT_NE(video, nullptr);
        video->update();
        ASSERT_EQ(fakes.log.opens.size(), 1u) << c.language << c.track;
        const FakeVideoLog::Open& open = fakes.log.opens[0];
        EXPECT_EQ(open.preferred, c.preferred) << c.language << " " << c.track;
        EXPECT_EQ(open.fallback, c.fallback) << c.language << " " << c.track;
        // The path is changed before it reaches the stream: the leading slash goes, the double
        // slash becomes one separator, slashes turn into backslashes and letters become lower
        // case.
        EXPECT_EQ(open.path, "movies\\intro.bik");
        EXPECT_EQ(open.rate, 1.0f);
        // Without any track_length element the length passed on is -1, the same answer the
        // definition gives for an unknown pair.
        EXPECT_EQ(open.length, -1.0f);
    }
}

TEST_F(VideoTest, PlayLengthOfTheRunsLanguage)
{
    fakes.language = idstring("german");
    // Track 1 has its length from 'all' and track 2 from german itself, while track 3 has none.
    // Each new track id reopens the file at once, without an update in between, so the three opens
    // carry 12.5, 4 and -1.
    gui::Video* video =
        make("<video video='a.bik' track_id='1'><track_length language='all' track_id='1' length='12.5'/>"
             "<track_length language='german' track_id='2' length='4'/></video>");
    ASSERT_NE(video, nullptr);
    video->update();
    video->set_track_id(2);
    video->set_track_id(3);
    ASSERT_EQ(fakes.log.opens.size(), 3u);
    EXPECT_EQ(fakes.log.opens[0].length, 12.5f);
    EXPECT_EQ(fakes.log.opens[1].length, 4.0f);
    EXPECT_EQ(fakes.log.opens[2].length, -1.0f);
}

// ----------------------------------------------------------- open failures

TEST_F(VideoTest, MissingFileHoldsNoTextureAndIsTriedAgainEveryUpdate)
{
    fakes.opens_succeed = false;
    gui::Video* video = make("<video video='missing.bik' volume='-3' loop='true'/>");
    ASSERT_NE(video, nullptr);
    video->show();
    // Each frame makes exactly one new attempt, so the count of opens equals the frame number.
    // Meanwhile the widget draws with the Gouraud template, which it uses while it has no texture.
    for (int i = 1; i <= 3; ++i) {
        tree.frame();
        EXPECT_EQ(fakes.log.opens.size(), std::size_t(i));
        EXPECT_EQ(video->texture(), nullptr);
        EXPECT_EQ(video->workspace_video().atom.render_template, tree.system.find_template(idstring("Gouraud")));
    }
    EXPECT_TRUE(fakes.registry.all_textures().empty()) << "no texture made for a closed stream";
    // The volume and the looping flag reach the stream also when it failed.
    EXPECT_EQ(fakes.log.volumes.back(), -3.0f);
    EXPECT_TRUE(fakes.log.loopings.back());

    // The fourth attempt succeeds without any call on the widget: the retry in the frame is
    // enough. The same frame also makes the texture and changes the template to Sprite.
    fakes.opens_succeed = true;
    tree.frame();
    EXPECT_EQ(fakes.log.opens.size(), 4u);
    ASSERT_NE(video->texture(), nullptr);
    EXPECT_FALSE(video->shared_texture());
    EXPECT_EQ(video->texture()->info.width, 128u) << "powers of two that hold 100 x 60";
    EXPECT_EQ(video->texture()->info.height, 64u);
    EXPECT_EQ(video->workspace_video().atom.render_template, tree.system.find_template(idstring("Sprite")));
    tree.frame();
    EXPECT_EQ(fakes.log.opens.size(), 4u) << "an open stream is not opened again";
}

TEST_F(VideoTest, OwnTextureIsDeletedWithTheVideoAndOnReopen)
{
    gui::Video* video = make("<video video='a.bik'/>");
    ASSERT_NE(video, nullptr);
    video->update();
    ASSERT_EQ(fakes.registry.all_textures().size(), 1u);
    tvx::VideoTexture* first = video->texture();
    // The new name reopens at once and replaces the texture. A count of 1 shows both that the old
    // one went and that a new one was made; the next check ties the new one to the widget's
    // stream.
    video->set_video("b.bik");
    EXPECT_EQ(fakes.registry.all_textures().size(), 1u) << "the first texture was deleted";
    EXPECT_EQ(video->texture()->video, &video->stream());
    (void)first;
    tree.space.destroy("v", nullptr);
    tree.frame();
    EXPECT_TRUE(fakes.registry.all_textures().empty());
}

// A stream whose header claims a picture wider than any video texture (the
// size comes from the file): the video opens but shows no texture instead of
// ending the game, and a later video of a sound size gets one.
TEST_F(VideoTest, StreamLargerThanAnyTextureShowsNoTexture)
{
    // One more than the largest side allowed. It is set before the update because the texture is
    // sized when the stream opens.
    fakes.width = tvx::VideoTexture::max_side + 1;
    gui::Video* video = make("<video video='huge.bik'/>");
    ASSERT_NE(video, nullptr);
    EXPECT_NO_THROW(video->update());
    EXPECT_EQ(fakes.log.opens.size(), 1u);
    // The refusal concerns the texture alone: the stream stays open, so the widget doesn't fall
    // into the retry made for missing files.
    EXPECT_TRUE(video->stream().is_open());
    EXPECT_EQ(video->texture(), nullptr);
    EXPECT_TRUE(fakes.registry.all_textures().empty());
    EXPECT_EQ(video->workspace_video().atom.render_template, tree.system.find_template(idstring("Gouraud")));

    fakes.width = 100;
    video->set_video("small.bik");
    ASSERT_NE(video->texture(), nullptr);
    EXPECT_EQ(video->texture()->video, &video->stream());
}

// ----------------------------------------------------------- end counter

TEST_F(VideoTest, EachChangeOfTheEndCounterRunsEndActionsAndLoopOnce)
{
    gui::Video* video = make("<video video='a.bik'><emit signal='ended'/></video>");
    ASSERT_NE(video, nullptr);
    widget_test::SignalLog heard;
    heard.listen(*video, {"ended", "loop"});
    video->show();
    // This frame opens the stream, which sets the counter to 0. It has to run before the steps, or
    // the open would wipe out the first step's value.
    tree.frame();
    EXPECT_TRUE(heard.heard.empty());
    EXPECT_EQ(video->loop_count(), 0);

    struct Step
    {
        std::uint32_t counter;
        std::vector<std::string> heard;
        std::int32_t loop_count;
    };
    // What counts is that the counter differs from the last one seen, not by how much. Going from
    // 1 to 4 runs the end actions and the loop signal once, yet loop_count becomes 4, the
    // counter's own value. Repeating a value runs nothing. The end actions come before the loop
    // signal.
    const Step steps[] = {
        {1, {"ended", "loop"}, 1},
        {1, {}, 1},
        {4, {"ended", "loop"}, 4},
        {4, {}, 4},
    };
    for (const Step& step : steps) {
        heard.heard.clear();
        fakes.end_counter = step.counter;
        tree.frame();
        EXPECT_EQ(heard.heard, step.heard) << step.counter;
        EXPECT_EQ(video->loop_count(), step.loop_count);
    }
}

// End actions that open another file restart the count: the new file's
// counter starts at 0, and the end that was just handled is not seen again.
TEST_F(VideoTest, EndActionsThatOpenAnotherFileStartTheCountAfresh)
{
    gui::Video* video = make("<video video='a.bik'><set_video video='b.bik'/></video>");
    ASSERT_NE(video, nullptr);
    widget_test::SignalLog heard;
    heard.listen(*video, {"loop"});
    video->show();
    tree.frame();
    ASSERT_EQ(fakes.log.opens.size(), 1u);

    // The end of a.bik runs set_video inside the update, and the fake's open sets the counter back
    // to 0. The loop signal for the handled end is still sent once, but loop_count must stay 0 and
    // not take the old value 1.
    fakes.end_counter = 1;
    tree.frame();
    EXPECT_EQ(heard.heard, std::vector<std::string>{"loop"});
    ASSERT_EQ(fakes.log.opens.size(), 2u);
    EXPECT_EQ(fakes.log.opens.back().path, "b.bik");
    EXPECT_EQ(video->loop_count(), 0);

    // If the widget had kept 1 as the last counter seen, the new file's 0 would look like another
    // change and send loop again in the first of these frames.
    for (int frame = 0; frame < 3; ++frame) {
        heard.heard.clear();
        tree.frame();
        EXPECT_TRUE(heard.heard.empty()) << "frame " << frame << " after the reopen";
        EXPECT_EQ(video->loop_count(), 0);
    }
    EXPECT_EQ(fakes.log.opens.size(), 2u) << "b.bik stays open";
}

TEST_F(VideoTest, SetVideoRestartsOnlyForANewName)
{
    gui::Video* video = make("<video video='a.bik'/>");
    ASSERT_NE(video, nullptr);
    video->update();
    // Set after the first update, because opening puts the counter to 0. The second update then
    // takes it over as the loop count, which gives the later checks a value that a restart would
    // visibly lose.
    fakes.end_counter = 2;
    video->update();
    EXPECT_EQ(video->loop_count(), 2);

    video->set_video("a.bik");
    EXPECT_EQ(fakes.log.opens.size(), 1u);
    EXPECT_EQ(video->loop_count(), 2);

    video->set_video("b.bik");
    EXPECT_EQ(fakes.log.opens.size(), 2u);
    EXPECT_EQ(fakes.log.opens.back().path, "b.bik");
    EXPECT_EQ(video->loop_count(), 0);

    // The element gave no track_id, so the widget already has the default 0.
    video->set_track_id(0);
    EXPECT_EQ(fakes.log.opens.size(), 2u) << "the same track id does not reopen";
}

TEST_F(VideoTest, VolumeAndLoopAreStoredAppliedAndAppliedAgainOnReopen)
{
    fakes.opens_succeed = false;
    gui::Video* video = make("<video video='a.bik'/>");
    ASSERT_NE(video, nullptr);
    // Setting the volume needs the stream, so the widget tries to open it without waiting for an
    // update. The open fails, yet the value is stored and also sent to the stream.
    video->set_volume(-6.0f);
    EXPECT_EQ(video->volume(), -6.0f);
    EXPECT_EQ(fakes.log.opens.size(), 1u) << "a closed stream is opened first";
    EXPECT_EQ(fakes.log.volumes.back(), -6.0f);

    fakes.opens_succeed = true;
    // The stream is still closed, so this call makes the second attempt, which succeeds. From here
    // on the setters act on the open stream.
    video->set_loop(false);
    EXPECT_EQ(fakes.log.opens.size(), 2u);
    EXPECT_FALSE(fakes.log.loopings.back());
    video->set_volume(-12.0f);
    EXPECT_EQ(fakes.log.opens.size(), 2u) << "volume on an open stream does not reopen";

    // Opening another file sends the stored volume and looping flag again, so -12 and false must
    // win over the definition's defaults of 0 and true.
    video->set_video("b.bik");
    EXPECT_EQ(fakes.log.volumes.back(), -12.0f);
    EXPECT_FALSE(fakes.log.loopings.back());
}

// ----------------------------------------------------------- player, slots

TEST_F(VideoTest, SlotsAndPlayerOperations)
{
    gui::Video* video = make("<video video='a.bik'/>");
    ASSERT_NE(video, nullptr);
    struct Case
    {
        const char* slot;
        bool handled;
        int pauses, resumes, rewinds;
    };
    // The numbers are running totals, not counts for each slot: after "pause" the one rewind from
    // the first case is still there. The last two cases leave the totals alone and answer false,
    // though "show" does take effect.
    const Case cases[] = {
        {"rewind", true, 0, 0, 1}, {"pause", true, 1, 0, 1}, {"play", true, 1, 1, 1},
        {"show", false, 1, 1, 1},  {"other", false, 1, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(video->trigger_slot(idstring(c.slot), nullptr), c.handled) << c.slot;
        EXPECT_EQ(fakes.log.pauses, c.pauses) << c.slot;
        EXPECT_EQ(fakes.log.resumes, c.resumes) << c.slot;
        EXPECT_EQ(fakes.log.rewinds, c.rewinds) << c.slot;
    }
    EXPECT_EQ(fakes.log.opens.size(), 1u) << "the first slot opened the stream";
    EXPECT_TRUE(video->is_visible()) << "the base's built-in slot ran, answering false";

    // Only pause and rewind act as a timeline player.
    gui::AbstractPlayer& player = *video;
    player.play(false);
    player.goto_frame(3);
    player.play_frames(2);
    EXPECT_EQ(fakes.log.resumes, 1);
    player.pause();
    player.rewind();
    EXPECT_EQ(fakes.log.pauses, 2);
    EXPECT_EQ(fakes.log.rewinds, 2);
}

// ------------------------------------------------------------ script members

class VideoScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    // Declared before tree for the same reason as in VideoTest: the widgets must go first.
    VideoFakes fakes;
    widget_tree::WidgetTree tree;
};

TEST_F(VideoScriptTest, MembersThroughTheScriptMachine)
{
    if (IsSkipped())
        return;
    tree.define<gui::VideoDefinition>("v", "<video video='a.bik' track_id='2'/>");
    gui::Video* video = tree.get<gui::Video>("v");
    ASSERT_NE(video, nullptr);
    const tvx::script::ScriptValue value = video->script_value();
    struct Case
    {
        const char* body;
        const char* answer; // "" when the answer is not checked
        std::size_t opens;
    };
    // The cases run in order on one widget, and opens is the running total. Reading the name opens
    // nothing, play makes the first open, and then only a changed name or track adds one: a.bik
    // and track 2 are already set, b.bik and track 13 are new.
    const Case cases[] = {
        {"return o.video();", "a.bik", 0},
        {"o.play();", "", 1},
        {"o.set_video('a.bik'); return o.video();", "a.bik", 1},
        {"o.set_video('b.bik'); return o.video();", "b.bik", 2},
        {"o.set_track_id(2);", "", 2},
        {"o.set_track_id(13);", "", 3},
        {"o.set_volume(-6);", "", 3},
        {"o.set_loop(false);", "", 3},
        {"o.pause(); o.rewind();", "", 3},
        {"return o.loop_count();", "0", 3},
    };
    for (const Case& c : cases) {
        const tvx::script::ScriptValue answer = run(c.body, value);
        if (*c.answer != '\0') {
            EXPECT_EQ(answer.to_string(), c.answer) << c.body;
        }
        EXPECT_EQ(fakes.log.opens.size(), c.opens) << c.body;
    }
    // Track 13 in english gets no language step, so 13 is preferred and 13 modulo 10 gives the
    // fallback 3.
    EXPECT_EQ(fakes.log.opens.back().preferred, 13);
    EXPECT_EQ(fakes.log.opens.back().fallback, 3);
    EXPECT_EQ(fakes.log.volumes.back(), -6.0f);
    EXPECT_FALSE(fakes.log.loopings.back());
    EXPECT_EQ(fakes.log.pauses, 1);
    EXPECT_EQ(fakes.log.rewinds, 1);
    EXPECT_EQ(fakes.log.resumes, 1);

    // Set after the last open, which would have reset it; the update then takes it over for the
    // script to read.
    fakes.end_counter = 3;
    video->update();
    EXPECT_EQ(run("return o.loop_count();", value).to_number(), 3.0f);
    // A setter called without its argument raises a script error instead of using a default. The
    // check looks for this exact text within the message.
    EXPECT_NE(error_of("o.set_video();", value).find("To few arguments to: "), std::string::npos);
    EXPECT_NE(error_of("o.set_track_id();", value).find("To few arguments to: "), std::string::npos);
}

} // namespace
