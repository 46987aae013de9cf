/*
 * Hands the engine's plain numbers to the OpenAL calls that act on whichever context is current,
 * keeping no state of its own. Streaming goes in a circle: fill_buffer, queue_buffer, play_source,
 * then processed_buffers tells how many unqueue_buffer calls can succeed before those buffers are
 * filled again. Only fill_buffer and create_source read OpenAL's error flag; an error raised by
 * the other calls stays pending until something reads it.
 */
#include "platform/sound/sound_objects.h"

#include <AL/al.h>

namespace plat::sound {

// The header spells these numbers out so that its users need no OpenAL header; the build stops if
// one ever differs.
static_assert(format_mono8 == AL_FORMAT_MONO8 && format_mono16 == AL_FORMAT_MONO16 &&
              format_stereo8 == AL_FORMAT_STEREO8 && format_stereo16 == AL_FORMAT_STEREO16);

int mono_ima4_format()
{
    return alGetEnumValue("AL_FORMAT_MONO_IMA4");
}

int stereo_ima4_format()
{
    return alGetEnumValue("AL_FORMAT_STEREO_IMA4");
}

unsigned create_buffer()
{
    // Stays 0 when alGenBuffers fails, which is how the caller learns of it.
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    return buffer;
}

void delete_buffer(unsigned buffer)
{
    ALuint name = buffer;
    alDeleteBuffers(1, &name);
}

bool fill_buffer(unsigned buffer, int format, const void* data, int size, int frequency)
{
    // Clears an error left by an earlier call, which would otherwise be taken for a refusal of
    // this data.
    alGetError();
    alBufferData(buffer, format, data, size, frequency);
    return alGetError() == AL_NO_ERROR;
}

int buffer_size(unsigned buffer)
{
    ALint size = 0;
    alGetBufferi(buffer, AL_SIZE, &size);
    return size;
}

bool create_source(unsigned& source)
{
    ALuint name = 0;
    alGetError();
    alGenSources(1, &name);
    if (alGetError() != AL_NO_ERROR)
        return false;
    // Written only on success, so a failed call leaves the caller's variable as it was.
    source = name;
    return true;
}

void delete_source(unsigned source)
{
    ALuint name = source;
    alDeleteSources(1, &name);
}

void delete_sources(const std::vector<unsigned>& sources)
{
    if (sources.empty())
        return;
    // One call deletes the whole list; OpenAL deletes none of them if one name is invalid.
    std::vector<ALuint> names(sources.begin(), sources.end());
    alDeleteSources(static_cast<ALsizei>(names.size()), names.data());
}

SourceState source_state(unsigned source)
{
    // Preset so that a failed query ends in the default case.
    ALint value = AL_INITIAL;
    alGetSourcei(source, AL_SOURCE_STATE, &value);
    switch (value) {
    case AL_PLAYING:
        return SourceState::playing;
    case AL_PAUSED:
        return SourceState::paused;
    case AL_STOPPED:
        return SourceState::stopped;
    default:
        return SourceState::initial;
    }
}

void play_source(unsigned source)
{
    alSourcePlay(source);
}

void stop_source(unsigned source)
{
    alSourceStop(source);
}

void set_source_buffer(unsigned source, unsigned buffer)
{
    // OpenAL refuses this on a playing or paused source, so stop it first.
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
}

void queue_buffer(unsigned source, unsigned buffer)
{
    ALuint name = buffer;
    alSourceQueueBuffers(source, 1, &name);
}

unsigned unqueue_buffer(unsigned source)
{
    // Stays 0 when no buffer of the queue has been played.
    ALuint name = 0;
    alSourceUnqueueBuffers(source, 1, &name);
    return name;
}

int processed_buffers(unsigned source)
{
    ALint count = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &count);
    return count;
}

void set_source_looping(unsigned source, bool looping)
{
    alSourcei(source, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
}

void set_source_relative(unsigned source, bool relative)
{
    alSourcei(source, AL_SOURCE_RELATIVE, relative ? AL_TRUE : AL_FALSE);
}

void set_source_position(unsigned source, float x, float y, float z)
{
    alSource3f(source, AL_POSITION, x, y, z);
}

void set_source_direction(unsigned source, float x, float y, float z)
{
    alSource3f(source, AL_DIRECTION, x, y, z);
}

void set_source_gain(unsigned source, float gain)
{
    alSourcef(source, AL_GAIN, gain);
}

void set_source_pitch(unsigned source, float pitch)
{
    alSourcef(source, AL_PITCH, pitch);
}

void set_source_cone(unsigned source, float inner_angle, float outer_angle, float outer_gain)
{
    alSourcef(source, AL_CONE_INNER_ANGLE, inner_angle);
    alSourcef(source, AL_CONE_OUTER_ANGLE, outer_angle);
    alSourcef(source, AL_CONE_OUTER_GAIN, outer_gain);
}

void set_source_gain_limits(unsigned source, float min_gain, float max_gain)
{
    alSourcef(source, AL_MIN_GAIN, min_gain);
    alSourcef(source, AL_MAX_GAIN, max_gain);
}

void set_listener(float x, float y, float z, const float (&orientation)[6])
{
    alListener3f(AL_POSITION, x, y, z);
    alListenerfv(AL_ORIENTATION, orientation);
}

} // namespace plat::sound
