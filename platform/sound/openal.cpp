/*
 * Wraps OpenAL device and context handling behind opaque handles, for real outputs and for
 * loopback devices whose sound is rendered into memory. The usual path is open_device,
 * create_context, then start_context, which makes the context current and turns distance
 * attenuation off. Devices opened in loopback mode are remembered in a set, which create_context
 * consults to fix the sample format and render to refuse other devices. The mode flags and that
 * set are plain process-wide state without locking.
 */
#include "platform/sound/openal.h"
#include "platform/sound/efx_reverb.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace plat::sound {

namespace {

// Read when a device is opened; a device already open keeps its kind, which loopback_devices()
// records.
bool g_loopback_mode = false;
bool g_enumeration_hidden = false;
// The devices open_device opened as loopback devices.
std::set<ALCdevice*>& loopback_devices()
{
    static std::set<ALCdevice*> devices;
    return devices;
}

// The engine's opaque handles are OpenAL's own.
ALCdevice* al_device(OutputDevice* device)
{
    return reinterpret_cast<ALCdevice*>(device);
}
OutputDevice* output_device(ALCdevice* device)
{
    return reinterpret_cast<OutputDevice*>(device);
}
ALCcontext* al_context(OutputContext* context)
{
    return reinterpret_cast<ALCcontext*>(context);
}
OutputContext* output_context(ALCcontext* context)
{
    return reinterpret_cast<OutputContext*>(context);
}

// Does nothing, so that ALSA's messages do not reach the error output; the signature is the one
// ALSA's handler type demands.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// The list is a run of zero-terminated names closed by an empty one: "A\0B\0\0" gives A and B.
// Each step skips a name and its terminator, and must read the size before the name is moved away.
std::vector<std::string> split_name_list(const ALCchar* list)
{
    std::vector<std::string> names;
    if (!list)
        return names;
    while (*list) {
        std::string name(list);
        list += name.size() + 1;
        names.push_back(std::move(name));
    }
    return names;
}

struct LoopbackFunctions
{
    LPALCLOOPBACKOPENDEVICESOFT open = nullptr;
    LPALCISRENDERFORMATSUPPORTEDSOFT supported = nullptr;
    LPALCRENDERSAMPLESSOFT render = nullptr;
};

const LoopbackFunctions& loopback_functions()
{
    // Looked up once, on first use. Without the extension the pointers stay null, which callers
    // must test.
    static const LoopbackFunctions functions = [] {
        LoopbackFunctions f;
        if (alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback") != ALC_TRUE)
            return f;
        f.open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
            alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        f.supported = reinterpret_cast<LPALCISRENDERFORMATSUPPORTEDSOFT>(
            alcGetProcAddress(nullptr, "alcIsRenderFormatSupportedSOFT"));
        f.render =
            reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        return f;
    }();
    return functions;
}

ALCdevice* open_loopback()
{
    const LoopbackFunctions& f = loopback_functions();
    // A loopback device produces sound only through the render function, so opening one without it
    // would be useless.
    if (!f.open || !f.render)
        return nullptr;
    ALCdevice* device = f.open(nullptr);
    if (device)
        loopback_devices().insert(device);
    return device;
}

} // namespace

void quiet_audio_libraries()
{
    static const bool done = [] {
        // The last argument 0 keeps a value the user has already set. OpenAL Soft reads the
        // variable when it initialises, so this must run before the first OpenAL call.
        setenv("ALSOFT_LOGLEVEL", "0", 0);
        snd_lib_error_set_handler(&ignore_alsa_error);
        return true;
    }();
    (void)done;
}

bool device_enumeration_available()
{
    quiet_audio_libraries();
    return !g_enumeration_hidden && alcIsExtensionPresent(nullptr, "ALC_ENUMERATION_EXT") == ALC_TRUE;
}

std::vector<std::string> device_names()
{
    if (!device_enumeration_available())
        return {};
    return split_name_list(alcGetString(nullptr, ALC_DEVICE_SPECIFIER));
}

std::string default_device_name()
{
    quiet_audio_libraries();
    const ALCchar* text = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
    std::string name = text ? text : "";
    std::vector<std::string> names = device_names();
    // A default that is not among the listed names is replaced by the first listed one. With no
    // list, as when enumeration is hidden, the name stays as it is, and if empty it makes
    // open_device ask for the default device.
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end())
        name = names.front();
    return name;
}

OutputDevice* open_device(const std::string& name)
{
    quiet_audio_libraries();
    // A failure left over from earlier calls is not this one's.
    alcGetError(nullptr);
    // The name plays no part in loopback mode.
    if (g_loopback_mode)
        return output_device(open_loopback());
    return output_device(alcOpenDevice(name.empty() ? nullptr : name.c_str()));
}

void close_device(OutputDevice* handle)
{
    ALCdevice* device = al_device(handle);
    if (!device)
        return;
    // Forgotten before closing, because a later device could get the same address and be mistaken
    // for a loopback one.
    loopback_devices().erase(device);
    alcCloseDevice(device);
}

void device_version(OutputDevice* handle, int& major, int& minor)
{
    ALCint value = 0;
    alcGetIntegerv(al_device(handle), ALC_MAJOR_VERSION, 1, &value);
    major = value;
    // Reset so that a failed query reports 0 and not the major version again.
    value = 0;
    alcGetIntegerv(al_device(handle), ALC_MINOR_VERSION, 1, &value);
    minor = value;
}

OutputContext* create_context(OutputDevice* handle)
{
    ALCdevice* device = al_device(handle);
    if (!device)
        return nullptr;
    alcGetError(device);
    if (!loopback_devices().count(device))
        return output_context(alcCreateContext(device, nullptr));
    // Pairs of key and value, ended by 0. A loopback device has no hardware to take a format from,
    // and render() relies on stereo floats.
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,
                                 ALC_FREQUENCY,
                                 loopback_rate,
                                 0};
    return output_context(alcCreateContext(device, attributes));
}

bool start_context(OutputDevice* handle, OutputContext* context)
{
    ALCdevice* device = al_device(handle);
    alcMakeContextCurrent(al_context(context));
    alcProcessContext(al_context(context));
    // Read before any further call on the device, so that it reports a failure to make the context
    // current or to process it.
    if (alcGetError(device) != ALC_NO_ERROR)
        return false;
    alGetError();
    alcGetError(device);
    // Applies to the current context, so it must come after the switch above. Distance then no
    // longer lowers a source's gain.
    alDistanceModel(AL_NONE);
    return alGetError() == AL_NO_ERROR;
}

OutputContext* current_context()
{
    return output_context(alcGetCurrentContext());
}

void make_context_current(OutputContext* context)
{
    alcMakeContextCurrent(al_context(context));
}

OutputDevice* current_output_device()
{
    ALCcontext* context = alcGetCurrentContext();
    return context ? output_device(alcGetContextsDevice(context)) : nullptr;
}

// release_reverb acts on the current context, so it must run before this while the context is
// still current.
void destroy_context(OutputContext* context)
{
    if (context)
        alcDestroyContext(al_context(context));
}

bool extension_present(const char* name)
{
    quiet_audio_libraries();
    if (!name)
        return false;
    // This name is answered from EFX, because eax_set and eax_get provide the property set on top
    // of it. Other names go to OpenAL, which needs a current context to answer.
    if (std::strcmp(name, "EAX4.0Emulated") == 0)
        return efx_reverb_available();
    return alIsExtensionPresent(name) == AL_TRUE;
}

void set_enumeration_hidden(bool hidden)
{
    g_enumeration_hidden = hidden;
}

void set_loopback_mode(bool on)
{
    g_loopback_mode = on;
}

bool loopback_mode()
{
    return g_loopback_mode;
}

std::vector<float> render(OutputDevice* handle, std::size_t frames)
{
    ALCdevice* device = al_device(handle);
    const LoopbackFunctions& f = loopback_functions();
    // Only loopback devices can be rendered by hand; for others the result is empty.
    if (!device || !f.render || !loopback_devices().count(device))
        return {};
    // Two interleaved samples per frame, matching the stereo format of create_context: 256 frames
    // give 512 floats. Each call moves the mix on by that many frames.
    std::vector<float> samples(frames * 2);
    f.render(device, samples.data(), static_cast<ALCsizei>(frames));
    return samples;
}

} // namespace plat::sound
