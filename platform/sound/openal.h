#pragma once
// The engine's access to OpenAL Soft: listing and opening playback devices by
// name, their contexts, the extension probe the sound settings use, and a
// loopback mode for tests in which every opened device renders into memory on
// demand. Devices and contexts are OpenAL's handles, opaque to the engine;
// only the layer's own sources include OpenAL's headers (sound_objects.h has
// the buffers, sources and listener of the current context).
//
// Every entry point first quiets the audio libraries: OpenAL Soft's log and
// ALSA's error printer would otherwise write to the console when the machine
// has no sound card (an ALSOFT_LOGLEVEL set by the user is kept). The calls
// are made on the main thread only.

#include <cstddef>
#include <string>
#include <vector>

namespace plat::sound {

// An opened playback device and a context on one (OpenAL's ALCdevice and
// ALCcontext); never defined, only pointed to.
class OutputDevice;
class OutputContext;

// The sample rate of the loopback devices (stereo, 32-bit float).
constexpr int loopback_rate = 44100;

// Quiets OpenAL Soft's log and ALSA's error printer; idempotent.
void quiet_audio_libraries();

// Whether OpenAL lists its playback devices (ALC_ENUMERATION_EXT).
bool device_enumeration_available();
// The playback devices OpenAL offers; empty when it offers none or does not
// list them.
std::vector<std::string> device_names();
// OpenAL's default playback device. When that name is not among
// device_names(), the first listed name (empty when none is listed).
std::string default_device_name();

// Opens the playback device of that name; an empty name opens the default
// device. Null when it cannot be opened. In loopback mode every name opens a
// loopback device instead.
OutputDevice* open_device(const std::string& name);
// Closes a device that open_device opened; null is ignored.
void close_device(OutputDevice* device);
// The ALC version the device reports (0 where it reports none).
void device_version(OutputDevice* device, int& major, int& minor);

// Creates a context on a device that open_device opened (a loopback device
// gets the loopback format: stereo float at loopback_rate). Null on failure.
OutputContext* create_context(OutputDevice* device);
// Makes the context current and processing, with OpenAL's distance model off
// (the engine computes distance gains itself). False when OpenAL reports an
// error on the way.
bool start_context(OutputDevice* device, OutputContext* context);
// The current context (null for none), and making one current (null makes
// none current).
OutputContext* current_context();
void make_context_current(OutputContext* context);
// The device of the current context; null without one.
OutputDevice* current_output_device();
// Destroys a context, which must not be current; null is ignored.
void destroy_context(OutputContext* context);

// Whether the current context's device offers an AL extension. OpenAL Soft
// offers no EAX; "EAX4.0Emulated" is answered true when the device has EFX
// with at least one auxiliary send, since the engine emulates EAX 4 over EFX.
bool extension_present(const char* name);

// Test hook: while on, OpenAL is taken not to list its playback devices,
// as a driver without the enumeration extension.
void set_enumeration_hidden(bool hidden);

// Test hook: while on, open_device opens loopback devices that render only
// when render() is called.
void set_loopback_mode(bool on);
bool loopback_mode();
// Renders `frames` stereo frames from a loopback device (interleaved left,
// right). Empty when the device is not a loopback device.
std::vector<float> render(OutputDevice* device, std::size_t frames);

} // namespace plat::sound
