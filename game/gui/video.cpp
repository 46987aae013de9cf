/*
 * Turns a video element into settings, opens a stream for them and shows its picture on a
 * workspace bitmap through a texture. The widget holds one stream and at most one texture:
 * reopen() renews both, while the loop, volume and playback controls act on the open stream. Those
 * controls call ensure_open() first, so a closed stream gets another attempt before the command
 * reaches it. update() does the same, then compares the stream's end counter with the stored one
 * to run end actions. Teardown has a fixed order: the anchor leaves the texture, the texture is
 * given up, and only then is the stream closed or destroyed.
 */
#include "gui/video.h"

#include <algorithm>
#include <exception>
#include <locale>
#include <sstream>

#include "gui/frame_actions.h"
#include "gui/movie.h"
#include "gui/workspace.h"
#include "render/workspace.h"
#include "script/member_factory.h"
#include "sound/sound_device.h"
#include "utility/string_utils.h"
#include "utility/xml_node.h"

namespace gui {

using tvx::script::idstring;

namespace {

// One or two numbers ("a b"; one gives both); text that is no number keeps
// the value.
bool video_read_number_pair(const tvx::XMLNode& element, tvx::XMLKey key, tvx::Vector2& out)
{
    std::string text;
    if (!element.read_string_parameter(text, key))
        return false;
    std::istringstream stream(text);
    // The classic locale keeps "." as the decimal point whatever the global locale is.
    stream.imbue(std::locale::classic());
    float value = 0.0f;
    if (stream >> value)
        out.x = value;
    // "64 32" gives (64, 32); with "64" the second read fails at the end of the text and y copies
    // x, giving (64, 64).
    if (stream >> value)
        out.y = value;
    else
        out.y = out.x;
    return true;
}

// What the language "all" expands to in parse(). A language added to video_language_offset() but
// not here would get no length from an "all" entry.
const char* const video_all_languages[] = {"english", "french",   "german", "italian",
                                           "spanish", "japanese", "russian"};

} // namespace

// ------------------------------------------------------------------ streams

bool BinkVideoStream::open(const std::string& path, std::int32_t preferred_track, std::int32_t fallback_track,
                           float rate, float play_length)
{
    // The sound settings' "video" gain follows the current sound device.
    if (!tvx::BinkStream::settings_video_gain_db)
        tvx::BinkStream::settings_video_gain_db = [] {
            // The device is looked up at each call and nothing is captured, so the static hook may
            // outlive this stream. No device means 0 dB, no change of level.
            tvx::SoundDevice* device = tvx::SoundDevice::instance();
            return device ? device->get_control(idstring("video"), idstring("gain")) : 0.0f;
        };
    return stream_.open(path, preferred_track, fallback_track, rate, play_length, false);
}

VideoServices& video_services()
{
    // Made on first use and handed out by reference. A stream maker installed later affects only
    // videos constructed after that.
    static VideoServices services;
    return services;
}

std::int32_t video_language_offset(idstring language)
{
    static const std::pair<idstring, std::int32_t> offsets[] = {
        {idstring("english"), 0},  {idstring("french"), 10},  {idstring("japanese"), 20},
        {idstring("german"), 30},  {idstring("italian"), 40}, {idstring("spanish"), 50},
        {idstring("russian"), 60},
    };
    // German track 3 becomes 33. An unknown language ends at 0 below and so shares the English
    // track numbers.
    for (const auto& [name, offset] : offsets) {
        if (name == language)
            return offset;
    }
    return 0;
}

namespace {

idstring video_run_language()
{
    const VideoServices& services = video_services();
    // Asked anew at each call: a change of language reaches a video at its next open, not while
    // its stream is open.
    return services.language ? services.language() : idstring("english");
}

std::unique_ptr<VideoStream> video_make_stream()
{
    const VideoServices& services = video_services();
    std::unique_ptr<VideoStream> made;
    if (services.make_stream)
        made = services.make_stream();
    // A maker that returns null also ends in the default stream, so Video can use stream_ without
    // testing it for null.
    return made != nullptr ? std::move(made) : std::make_unique<BinkVideoStream>();
}

} // namespace

// --------------------------------------------------------------- definition

VideoDefinition::VideoDefinition() = default;
VideoDefinition::~VideoDefinition() = default;

void VideoDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_string_parameter(video, "video");
    element.read_int_parameter(track_id, "track_id");
    video_read_number_pair(element, "size", size);
    video_read_number_pair(element, "video_size", video_size);
    element.read_float_parameter(volume, "volume");
    element.read_bool_parameter(loop, "loop");

    static const idstring track_length_name("track_length");
    // A child counts only with a language, a track id and a length; one that lacks any of them is
    // skipped and the rest are still read.
    for (tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name() != track_length_name || !child->has_parameter("language"))
            continue;
        idstring language;
        child->read_idstring_parameter(language, "language");
        std::int32_t id = 0;
        float length = 0.0f;
        if (!child->read_int_parameter(id, "track_id") || !child->read_float_parameter(length, "length"))
            continue;
        // The first length given for a (language, track) pair stays.
        if (language == idstring("all")) {
            // Order in the element decides: a German length of 12 for track 2 placed before an
            // "all" length of 10 stays 12, but placed after it is ignored and 10 holds.
            for (const char* each : video_all_languages)
                track_lengths.emplace(std::pair{idstring(each), id}, length);
        } else {
            track_lengths.emplace(std::pair{language, id}, length);
        }
    }
    parse_frame_actions(end_actions, element);
}

Object* VideoDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    // The widget keeps a pointer to this definition and reads its end actions and lengths later,
    // so the definition must outlive it.
    return new Video(type, parent, *this, name);
}

float VideoDefinition::track_length(idstring language, std::int32_t id) const
{
    const auto found = track_lengths.find({language, id});
    // The -1 can go straight to VideoStream::open(), where it means play to the end.
    return found != track_lengths.end() ? found->second : -1.0f;
}

// ------------------------------------------------------------------- widget

Video::Video(idstring type, NamespaceElement* parent, const VideoDefinition& definition, idstring name)
    : ScriptBound(type, parent, &workspace_video_, name),
      workspace_video_(definition.size, definition.video_size.x, definition.video_size.y),
      definition_(&definition), video_(definition.video), track_id_(definition.track_id),
      volume_(definition.volume), loop_(definition.loop), stream_(video_make_stream())
{
    // Without a movie workspace_ stays empty; the video then never lists an anchor and gives its
    // texture no sound device.
    if (Movie* const owner = movie())
        workspace_ = WeakRef<Workspace>(owner->workspace());
    apply_definition(definition);
}

Video::~Video()
{
    // The texture reads its frames from the stream, so it has to go first.
    release_texture();
    stream_.reset();
}

void Video::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "video", &Video::video);
    tvx::script::add_member(table, "set_video", &Video::set_video);
    tvx::script::add_member(table, "set_track_id", &Video::set_track_id);
    tvx::script::add_member(table, "play", &Video::play_video);
    tvx::script::add_member(table, "pause", &Video::script_pause);
    tvx::script::add_member(table, "rewind", &Video::script_rewind);
    tvx::script::add_member(table, "set_loop", &Video::set_loop);
    tvx::script::add_member(table, "set_volume", &Video::set_volume);
    // Gives the count stored by the last update(), not the stream's live one; reopen() sets it
    // back to 0.
    tvx::script::add_member(table, "loop_count", &Video::loop_count);
}

Workspace* Video::workspace() const
{
    // Callers test the result for null, since the weak reference does not keep the workspace
    // alive.
    return workspace_.get();
}

std::int32_t Video::language_track(std::int32_t id) const
{
    // Track 0 has no language variants. Any other id is shifted: 2 in a French run asks for 12.
    if (id == 0)
        return 0;
    // Wrapping arithmetic: a huge id from a script names no track rather
    // than overflowing.
    return std::int32_t(std::uint32_t(id) + std::uint32_t(video_language_offset(video_run_language())));
}

float Video::track_length(std::int32_t id) const
{
    if (definition_ == nullptr)
        return -1.0f;
    // Looked up by the plain id, without the language offset: for German track 2 the key is
    // (german, 2), although the stream is asked for track 32.
    return definition_->track_length(video_run_language(), id);
}

void Video::list_anchor()
{
    // update() comes here each time the video is visible; the flag keeps the widget to one entry
    // in the users list.
    if (anchor_listed_ || texture_ == nullptr)
        return;
    Workspace* const owner = workspace();
    if (owner == nullptr || owner->sound_anchor() == nullptr || owner->plane() == nullptr ||
        owner->plane()->screen)
        return;
    // The pointer is remembered so that unlist_anchor() can find the entry without asking the
    // workspace, which may be gone by then.
    listed_anchor_ = owner->sound_anchor();
    texture_->users.push_back(listed_anchor_);
    anchor_listed_ = true;
}

void Video::unlist_anchor()
{
    if (!anchor_listed_)
        return;
    if (texture_ != nullptr) {
        auto& users = texture_->users;
        // Takes off one entry only; if another user of the texture listed the same anchor, that
        // entry stays.
        const auto found = std::find(users.begin(), users.end(), listed_anchor_);
        if (found != users.end())
            users.erase(found);
    }
    anchor_listed_ = false;
    listed_anchor_ = nullptr;
}

void Video::release_texture()
{
    // Must run while texture_ is still set, because the users list is reached through it.
    unlist_anchor();
    if (texture_ == nullptr)
        return;
    tvx::VideoTexture* const old = texture_;
    texture_ = nullptr;
    // The bitmap lets go of the texture before it is returned or deleted, so it never holds a dead
    // pointer.
    workspace_video_.set_video(nullptr);
    workspace_video_.update_render_template();
    old->sound_device = nullptr;
    // A pooled texture belongs to the registry and is never deleted here, even when the registry
    // is gone; one made by reopen() is owned by the widget.
    if (shared_texture_) {
        if (tvx::VideoTextureRegistry* const registry = tvx::VideoTextureRegistry::instance())
            registry->release_texture(old);
    } else {
        delete old;
    }
    shared_texture_ = false;
}

void Video::reopen()
{
    // A listed anchor moves with the video to its new texture.
    const bool relist = anchor_listed_;
    // Comes before close(), as the texture still refers to the stream. It also clears
    // anchor_listed_, which is why the flag was saved above.
    release_texture();
    stream_->close();
    // Track 3 falls back to 3 and track 12 to 2; 0 and negative ids give -1, no fallback.
    const std::int32_t fallback = track_id_ >= 1 ? track_id_ % 10 : -1;
    const std::string path = normalize_path(video_, false, false);
    const float length = track_length(track_id_);
    const bool opened = stream_->open(path, language_track(track_id_), fallback, 1.0f, length);
    // Volume and looping live in the widget and are applied again after each open, so they survive
    // a change of file or track.
    stream_->set_volume(volume_);
    stream_->set_looping(loop_);
    // The stream counts its ends from the open. Keeping the old count would make the next update()
    // see a change and run the end actions.
    end_count_ = 0;
    // A stream that did not open has no size to show: no texture until it
    // opens.
    if (opened && stream_->is_open()) {
        if (tvx::VideoTextureRegistry* const registry = tvx::VideoTextureRegistry::instance()) {
            // The pool is asked first; a texture of its own is made only when the pool has none to
            // give.
            tvx::VideoTexture* pooled = registry->texture_for_video(stream_.get());
            if (pooled != nullptr) {
                texture_ = pooled;
                shared_texture_ = true;
            } else {
                try {
                    texture_ = new tvx::VideoTexture(stream_.get());
                } catch (const std::exception&) {
                    // A video larger than any texture shows nothing.
                    texture_ = nullptr;
                }
                shared_texture_ = false;
            }
        }
    }
    // A video on a workspace placed in the world sounds through the
    // application's sound device.
    Workspace* const owner = workspace();
    if (texture_ != nullptr && owner != nullptr && owner->plane() != nullptr && !owner->plane()->screen) {
        const VideoServices& services = video_services();
        texture_->sound_device = services.sound_device ? services.sound_device() : nullptr;
    }
    // Also runs with a null texture_, which leaves the bitmap empty after a failed open.
    workspace_video_.set_video(texture_);
    workspace_video_.update_render_template();
    // list_anchor() does nothing without a texture; the next visible update() then tries again.
    if (relist)
        list_anchor();
}

bool Video::ensure_open()
{
    // Each call on a closed stream costs one open attempt. Callers here ignore the result and send
    // their command either way.
    if (!stream_->is_open())
        reopen();
    return stream_->is_open();
}

void Video::update()
{
    // End actions and listeners of "loop" may destroy this widget, so self is tested after each of
    // them before a member is touched.
    const WeakRef<Object> self(this);
    ensure_open();
    Object::update();
    const std::int32_t counter = std::int32_t(stream_->end_count());
    if (counter != end_count_) {
        // Stored before the actions run: an action that reopens the video sets end_count_ to 0,
        // and storing later would bring the stale count back.
        end_count_ = counter;
        if (definition_ != nullptr)
            run_frame_actions(definition_->end_actions, ActionContext{movie(), this});
        if (!self)
            return;
        emit(idstring("loop"));
        if (!self)
            return;
    }
    if (is_visible())
        list_anchor();
    else
        update_hidden();
}

void Video::update_hidden()
{
    // Only the anchor goes; the stream is not paused, so a hidden video keeps its playing state.
    unlist_anchor();
}

bool Video::trigger_slot(idstring slot, Object* sender)
{
    static const idstring play_slot("play");
    static const idstring pause_slot("pause");
    static const idstring rewind_slot("rewind");
    const WeakRef<Object> self(this);
    // The base has first claim on a slot name; the names below are tried only when it declines.
    if (Object::trigger_slot(slot, sender))
        return true;
    // The base call may have destroyed the widget.
    if (!self)
        return false;
    if (slot == play_slot)
        play_video();
    else if (slot == pause_slot)
        pause();
    else if (slot == rewind_slot)
        rewind();
    else
        return false;
    return true;
}

void Video::pause()
{
    // Opening first lets a pause sent before the first update() act on the opened stream.
    ensure_open();
    stream_->pause();
}

void Video::rewind()
{
    ensure_open();
    stream_->rewind();
}

void Video::play_video()
{
    ensure_open();
    // Resumes where the stream stands; starting over takes a rewind as well.
    stream_->resume();
}

void Video::set_video(const std::string& name)
{
    // Setting the same name again does not restart the video.
    if (name == video_)
        return;
    video_ = name;
    reopen();
}

void Video::set_track_id(std::int32_t id)
{
    if (id == track_id_)
        return;
    track_id_ = id;
    // The sound track is chosen only at open, so a new id means opening again, and playback starts
    // over.
    reopen();
}

void Video::set_loop(bool loop)
{
    // Stored before ensure_open(), so that a reopen in there already uses the new value; the call
    // below serves a stream that was open all along.
    loop_ = loop;
    ensure_open();
    stream_->set_looping(loop);
}

void Video::set_volume(float gain_in_db)
{
    // Stored first for the same reason as in set_loop(). The gain is in decibels, so 0 leaves the
    // level unchanged.
    volume_ = gain_in_db;
    ensure_open();
    stream_->set_volume(gain_in_db);
}

} // namespace gui
