#pragma once
// gui::Video: a video file shown on a rectangle of a workspace plane.
//
// The widget owns one video stream and shows it through a video texture,
// borrowed from the registry's pool when one fits, else made for it. The
// registry decodes every open stream once per frame; the widget only opens,
// pauses, resumes and rewinds its stream, and watches its end counter: each
// time the counter has changed since the last update the definition's end
// actions run once and the signal "loop" is emitted once.
//
// The audio track is chosen by the run's language: track id t >= 1 asks
// for t plus the language's offset (english 0, french 10, japanese 20,
// german 30, italian 40, spanish 50, russian 60) and falls back to
// t % 10; track 0 asks for 0 with no fallback. A per-language play length
// from the definition cuts the video short.
//
// A stream that cannot be opened stays closed and holds no texture; the
// widget tries again in its next update (one failed open per update).
//
// While a video is visible on a workspace placed in the world, the
// workspace's sound anchor is listed among the users of its texture; it is
// taken off when the video is hidden, before a texture is given up, and
// when the video is destroyed, so a pooled texture never keeps the anchor
// of a video that no longer shows it. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "gui/frame_action.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "gui/timeline.h"
#include "render/bink_stream.h"
#include "render/workspace_bitmap.h"
#include "scene/video_texture.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "utility/math/vector2.h"

namespace tvx {
class SoundDevice;
class XMLNode;
} // namespace tvx

namespace gui {

class Workspace;

// What the widget needs of a video stream: the frame source the texture
// reads, and the controls of the widget.
class VideoStream : public tvx::VideoFrameSource
{
  public:
    // Opens a file of the virtual file system (closing any open one); the
    // preferred sound track when the file has it, else the fallback (-1:
    // none); a play length of -1 plays to the end. False and closed when
    // the file cannot be opened.
    virtual bool open(const std::string& path, std::int32_t preferred_track, std::int32_t fallback_track,
                      float rate, float play_length) = 0;
    virtual void close() = 0;
    virtual void rewind() = 0;
    virtual void set_volume(float gain_in_db) = 0;
    virtual void set_looping(bool looping) = 0;
    // How many times playback reached the end since the stream was opened.
    virtual std::uint32_t end_count() const = 0;
};

// The stream over the engine's video decoder.
class BinkVideoStream final : public VideoStream
{
  public:
    bool open(const std::string& path, std::int32_t preferred_track, std::int32_t fallback_track, float rate,
              float play_length) override;
    void close() override { stream_.close(); }
    void rewind() override { stream_.rewind(); }
    void set_volume(float gain_in_db) override { stream_.set_volume(gain_in_db); }
    void set_looping(bool looping) override { stream_.looping = looping; }
    std::uint32_t end_count() const override { return stream_.loops_completed; }

    std::uint32_t width() const override { return stream_.width(); }
    std::uint32_t height() const override { return stream_.height(); }
    bool is_open() const override { return stream_.is_open(); }
    std::string video_file() const override { return stream_.file_name; }
    void pause() override { stream_.pause(); }
    void resume() override { stream_.resume(); }
    bool advance() override { return stream_.advance(); }
    bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format) override
    {
        return stream_.copy_frame(destination, pitch, pixel_format);
    }

  private:
    tvx::BinkStream stream_;
};

// What videos need of the application: the run's language, the maker of
// streams and the sound device that videos on workspaces placed in the world
// give their textures. Without them the language is "english", streams are
// BinkVideoStreams and textures get no sound device; tests install fakes.
struct VideoServices
{
    std::function<tvx::script::idstring()> language;
    std::function<std::unique_ptr<VideoStream>()> make_stream;
    // A device that stays valid for the whole run (the application gives the
    // one that follows every change of its sound device).
    std::function<tvx::SoundDevice*()> sound_device;
};
VideoServices& video_services();

// The track offset of a language idstring (0 for any other language).
std::int32_t video_language_offset(tvx::script::idstring language);

class VideoDefinition : public ObjectDefinition
{
  public:
    VideoDefinition();
    ~VideoDefinition() override;

    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    // The play length of (language, track), -1 when none was given.
    float track_length(tvx::script::idstring language, std::int32_t track_id) const;

    tvx::Vector2 video_size{128.0f, 128.0f};
    std::string video;
    std::int32_t track_id = 0;
    float volume = 0.0f;
    bool loop = true;
    Frame end_actions;
    std::map<std::pair<tvx::script::idstring, std::int32_t>, float> track_lengths;
};

class Video : public tvx::script::ScriptBound<Video, Object>, public AbstractPlayer
{
  public:
    static constexpr std::uint32_t script_class_id = 0x725CB9A0;
    static constexpr const char* script_class_name = "gui::Video";
    static constexpr const char* script_type_name = "Video";
    static constexpr const char* script_signature_name = "gui::Video";

    Video(tvx::script::idstring type, NamespaceElement* parent, const VideoDefinition& definition,
          tvx::script::idstring name);
    ~Video() override;
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Opens a closed stream, the scene-graph update, then the end counter.
    void update() override;
    // Takes the sound anchor off the texture's users.
    void update_hidden() override;
    // The base slots, then "play", "pause" and "rewind".
    bool trigger_slot(tvx::script::idstring slot, Object* sender) override;

    // Player operations (pause and rewind frame actions); the others keep
    // the player's empty bodies.
    void pause() override;
    void rewind() override;

    // Releases the texture, closes and opens the stream again, and takes a
    // texture for it when it opened.
    void reopen();
    // The preferred track: 0 for 0, else the id plus the language offset.
    std::int32_t language_track(std::int32_t track_id) const;
    // The play length for the run's language, -1 when none.
    float track_length(std::int32_t track_id) const;

    // Script members.
    const std::string& video() const { return video_; }
    void set_video(const std::string& name);
    void set_track_id(std::int32_t id);
    void play_video();
    void set_loop(bool loop);
    void set_volume(float gain_in_db);
    std::int32_t loop_count() const { return end_count_; }
    void script_pause() { pause(); }
    void script_rewind() { rewind(); }

    // State read by tests and the set actions.
    std::int32_t track_id() const { return track_id_; }
    float volume() const { return volume_; }
    bool loop() const { return loop_; }
    VideoStream& stream() { return *stream_; }
    tvx::VideoTexture* texture() const { return texture_; }
    bool shared_texture() const { return shared_texture_; }
    bool anchor_listed() const { return anchor_listed_; }
    tvx::WorkspaceVideo& workspace_video() { return workspace_video_; }
    Workspace* workspace() const;

  private:
    // Gives the texture up (back to the pool, or deleted) after taking the
    // anchor off it.
    void release_texture();
    void list_anchor();
    void unlist_anchor();
    bool ensure_open();

    tvx::WorkspaceVideo workspace_video_;
    // The workspace the video was made on, held weakly.
    WeakRef<Workspace> workspace_;
    const VideoDefinition* definition_;
    std::string video_;
    std::int32_t track_id_ = 0;
    float volume_ = 0.0f;
    bool loop_ = true;
    std::int32_t end_count_ = 0;
    std::unique_ptr<VideoStream> stream_;
    tvx::VideoTexture* texture_ = nullptr;
    bool shared_texture_ = false;
    bool anchor_listed_ = false;
    // The anchor listed on texture_ (the workspace's, while listed).
    const void* listed_anchor_ = nullptr;
};

} // namespace gui
