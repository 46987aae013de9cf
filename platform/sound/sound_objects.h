#pragma once
// The buffers, sources and listener of the current OpenAL context, as the
// engine uses them: buffers and sources are OpenAL's names (0 is none),
// sample formats OpenAL's numbers. Main thread only; a context must be
// current (openal.h).

#include <cstddef>
#include <vector>

namespace plat::sound {

// The sample formats of buffer data.
constexpr int format_mono8 = 0x1100;
constexpr int format_mono16 = 0x1101;
constexpr int format_stereo8 = 0x1102;
constexpr int format_stereo16 = 0x1103;
// The IMA4 ADPCM formats, which are an extension: their numbers where the
// current context offers them, 0 where not.
int mono_ima4_format();
int stereo_ima4_format();

// A new buffer's name; 0 when none could be made.
unsigned create_buffer();
// Deletes a buffer (that no source holds); 0 is ignored by OpenAL.
void delete_buffer(unsigned buffer);
// Replaces the buffer's data with `size` bytes of the format at `frequency`
// samples a second. False when OpenAL refuses them (the buffer is left as
// it was).
bool fill_buffer(unsigned buffer, int format, const void* data, int size, int frequency);
// The bytes the buffer holds; 0 for an empty or unknown buffer.
int buffer_size(unsigned buffer);

// A new source's name, into `source`; false when no further source can be
// made (the voice limit).
bool create_source(unsigned& source);
void delete_source(unsigned source);
void delete_sources(const std::vector<unsigned>& sources);

enum class SourceState
{
    initial,
    playing,
    paused,
    stopped,
};
// The source's state; initial for an unknown source.
SourceState source_state(unsigned source);
void play_source(unsigned source);
void stop_source(unsigned source);

// The buffer the source plays (0 takes its buffer and queue away).
void set_source_buffer(unsigned source, unsigned buffer);
// Adds a buffer to the end of the source's queue; takes the first played
// buffer off the queue, answering its name (0 when none could be).
void queue_buffer(unsigned source, unsigned buffer);
unsigned unqueue_buffer(unsigned source);
// The buffers of the queue the source has finished playing.
int processed_buffers(unsigned source);

void set_source_looping(unsigned source, bool looping);
// Whether the position is relative to the listener.
void set_source_relative(unsigned source, bool relative);
void set_source_position(unsigned source, float x, float y, float z);
void set_source_direction(unsigned source, float x, float y, float z);
void set_source_gain(unsigned source, float gain);
void set_source_pitch(unsigned source, float pitch);
// The sound cone (angles in degrees, the gain outside the outer cone) and
// the limits of the source's gain.
void set_source_cone(unsigned source, float inner_angle, float outer_angle, float outer_gain);
void set_source_gain_limits(unsigned source, float min_gain, float max_gain);

// Places the listener: its position, then its orientation (the view
// direction's x, y, z, then the up direction's).
void set_listener(float x, float y, float z, const float (&orientation)[6]);

} // namespace plat::sound
