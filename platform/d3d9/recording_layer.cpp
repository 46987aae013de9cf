// The recording graphics layer: state tables and a back buffer in memory,
// every call logged, failures on request.

#include "platform/d3d9/recording_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace plat::d3d9 {

namespace {

// A borrowed pointer to the device made most recently. The constructor overwrites it and the
// destructor clears it, so when the newest device dies while an older one lives, it becomes null
// and does not fall back to the older one.
RecordingDevice* last_device = nullptr;

// Takes the low four bits each round and inserts the digit at the front, so there are no leading
// zeros: 0x1F gives "f", then "1f", and the answer is "0x1f". The loop tests at its end so that
// zero still yields one digit, "0x0".
std::string hex(std::uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value);
    return "0x" + text;
}

// A half float of a value in [0, 1] (a clear colour's channel), rounded to
// the nearest.
std::uint16_t clear_half(float value)
{
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up as
    // zero along with negative values.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 0x3C00;
    int exponent = 0;
    const float mantissa = std::frexp(value, &exponent); // value = mantissa * 2^exponent, mantissa in [0.5, 1)
    // The smallest normal half is 2^-14, which frexp reports as 0.5 * 2^-13, hence the limit of
    // -13. Subnormal halves count in steps of 2^-24, so scaling by 2^24 gives the bits directly.
    if (exponent < -13)                                   // below the smallest normal half: a subnormal
        return static_cast<std::uint16_t>(std::lround(std::ldexp(value, 24)));
    // The mantissa is moved to [1, 2) and its fraction scaled to ten bits. For 128/255 frexp gives
    // about 0.50196 and exponent 0, so the bits are 4 and the result is (14 << 10) + 4 = 0x3804.
    const long bits = std::lround((mantissa * 2.0f - 1.0f) * 1024.0f);
    // The bits are added, not or-ed: when rounding gives 1024, the carry moves into the exponent
    // and yields the next power of two, as it should.
    return static_cast<std::uint16_t>(((exponent + 14) << 10) + bits);
}

// One pixel of a clear colour (A8R8G8B8) in the layout of a target format,
// as read_target_surface answers it: the word itself for the 8-bit formats,
// R, G, B, A floats or half floats, or the red channel alone for R32F.
std::vector<std::uint8_t> clear_texel(Format format, std::uint32_t colour)
{
    const std::uint32_t bytes = target_pixel_bytes(format);
    std::vector<std::uint8_t> texel(bytes);
    // The copy is capped at the four bytes of the word. On a little-endian machine they lie in
    // memory as blue, green, red, alpha.
    if (format != format_r32f && format != format_a16b16g16r16f && format != format_a32b32g32r32f) {
        std::memcpy(texel.data(), &colour, std::min<std::size_t>(bytes, 4));
        return texel;
    }
    // Channels are put in the order R, G, B, A, while the word holds alpha in its top byte.
    // 0xFF804020 becomes about 0.502, 0.251, 0.125 and 1.0.
    const float channels[4] = {float((colour >> 16) & 0xFF) / 255.0f, float((colour >> 8) & 0xFF) / 255.0f,
                               float(colour & 0xFF) / 255.0f, float(colour >> 24) / 255.0f};
    // The number of channels follows from the pixel size: 8 / 2 and 16 / 4 give four, and 4 / 4
    // gives one for R32F, which therefore stops after red, the first entry.
    for (std::uint32_t i = 0; i < bytes / (format == format_a16b16g16r16f ? 2u : 4u); ++i) {
        if (format == format_a16b16g16r16f) {
            const std::uint16_t half = clear_half(channels[i]);
            std::memcpy(texel.data() + 2 * i, &half, 2);
        } else {
            std::memcpy(texel.data() + 4 * i, &channels[i], 4);
        }
    }
    return texel;
}

// Answers the next injected result and removes it; an empty queue means success. A queued ok
// delays a failure: with {ok, error} the first call works, the second fails and the third works
// again.
Result take(std::deque<Result>& queue)
{
    if (queue.empty())
        return ok;
    const Result result = queue.front();
    queue.pop_front();
    return result;
}

// Each logged method writes its line before it checks its arguments, so refused calls show up in
// the journal too. Answers are read from the journal at the time of the call, so a test may change
// the tables between calls.
class RecordingDirect3D : public Direct3D
{
  public:
    explicit RecordingDirect3D(std::shared_ptr<RecordingJournal> journal) : journal_(std::move(journal)) {}

    std::uint32_t adapter_count() override
    {
        journal_->calls.push_back("GetAdapterCount()");
        return static_cast<std::uint32_t>(journal_->adapters.size());
    }
    Result adapter_identifier(std::uint32_t adapter, AdapterIdentifier* identifier) override
    {
        journal_->calls.push_back("GetAdapterIdentifier(" + std::to_string(adapter) + ")");
        if (!identifier || adapter >= journal_->adapters.size())
            return error_invalid_call;
        *identifier = journal_->adapters[adapter].identifier;
        return ok;
    }
    // Modes are stored for X8R8G8B8, so another format answers zero, as does an unknown adapter;
    // the return value is a count and has no room for an error code.
    std::uint32_t adapter_mode_count(std::uint32_t adapter, Format format) override
    {
        journal_->calls.push_back("GetAdapterModeCount(" + std::to_string(adapter) + ", " +
                                  std::to_string(std::uint32_t(format)) + ")");
        if (adapter >= journal_->adapters.size() || format != Format::x8r8g8b8)
            return 0;
        return static_cast<std::uint32_t>(journal_->adapters[adapter].modes.size());
    }
    Result enum_adapter_modes(std::uint32_t adapter, Format format, std::uint32_t mode,
                              DisplayMode* display_mode) override
    {
        journal_->calls.push_back("EnumAdapterModes(" + std::to_string(adapter) + ", " +
                                  std::to_string(std::uint32_t(format)) + ", " + std::to_string(mode) + ")");
        // The order matters: the adapter index is checked before it is used to look up the mode
        // list. On refusal the caller's structure is left as it was.
        if (!display_mode || adapter >= journal_->adapters.size() || format != Format::x8r8g8b8 ||
            mode >= journal_->adapters[adapter].modes.size())
            return error_invalid_call;
        *display_mode = journal_->adapters[adapter].modes[mode];
        return ok;
    }
    // The journal holds one set of caps, which serves every valid adapter. The device type is
    // logged but does not change the answer here, whereas RecordingDevice::get_device_caps fills
    // in its own.
    Result get_device_caps(std::uint32_t adapter, std::uint32_t device_type, DeviceCaps* caps) override
    {
        journal_->calls.push_back("GetDeviceCaps(" + std::to_string(adapter) + ", " + std::to_string(device_type) +
                                  ")");
        if (!caps || adapter >= journal_->adapters.size())
            return error_invalid_call;
        *caps = journal_->caps;
        return ok;
    }
    Result check_device_format(std::uint32_t adapter, std::uint32_t device_type, Format adapter_format,
                               std::uint32_t usage, ResourceType type, Format format) override
    {
        journal_->calls.push_back("CheckDeviceFormat(" + std::to_string(adapter) + ", " +
                                  std::to_string(device_type) + ", " +
                                  std::to_string(std::uint32_t(adapter_format)) + ", " + std::to_string(usage) +
                                  ", " + std::to_string(std::uint32_t(type)) + ", " + hex(std::uint32_t(format)) +
                                  ")");
        if (adapter >= journal_->adapters.size())
            return error_invalid_call;
        // An empty accepts function has to be tested first, because calling an empty std::function
        // throws. The adapter format and device type are logged but not passed on to it.
        return journal_->accepts && journal_->accepts(usage, type, format) ? ok : error_not_available;
    }
    // A fixed rate that adds no line to the journal; it matches the 60 Hz of the modes in
    // make_recording_journal.
    std::uint32_t desktop_refresh_rate(std::uint32_t) override { return 60; }
    Result create_device(std::uint32_t adapter, std::uint32_t device_type, void*, std::uint32_t behaviour,
                         const PresentParameters& parameters, std::unique_ptr<GraphicsDevice>* device) override
    {
        journal_->calls.push_back("CreateDevice(" + std::to_string(adapter) + ", " + std::to_string(device_type) +
                                  ", " + hex(behaviour) + ", " + std::to_string(parameters.back_buffer_width) +
                                  "x" + std::to_string(parameters.back_buffer_height) +
                                  (parameters.windowed ? ", windowed" : ", full screen") + ")");
        // Bad arguments are refused before the queue is touched, so such a call does not use up an
        // injected failure. A zero back buffer size is refused here, not replaced by a window's
        // size.
        if (!device || adapter >= journal_->adapters.size() || parameters.back_buffer_width == 0 ||
            parameters.back_buffer_height == 0)
            return error_invalid_call;
        const Result result = take(journal_->create_device_results);
        if (failed(result))
            return result;
        *device = std::make_unique<RecordingDevice>(journal_, parameters, device_type);
        return ok;
    }

  private:
    std::shared_ptr<RecordingJournal> journal_;
};

} // namespace

// Returns copies, so later calls do not disturb the result. An empty prefix matches every line.
// The prefix "SetTexture" also finds "SetTextureStageState", so include the parenthesis,
// "SetTexture(", to tell them apart.
std::vector<std::string> RecordingJournal::calls_starting(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            found.push_back(call);
    return found;
}

DeviceCaps typical_caps()
{
    return layer_caps(16384, 8, 16);
}

// Builds a fresh journal on each call, so tests do not share state unless they share the pointer.
// The failure queues start empty, which means every call that can be made to fail works until a
// test fills them.
std::shared_ptr<RecordingJournal> make_recording_journal()
{
    auto journal = std::make_shared<RecordingJournal>();
    RecordingJournal::Adapter adapter;
    adapter.identifier.description = "Recording Adapter";
    adapter.identifier.driver = "recording";
    // Unescaped, this reads \\.\DISPLAY1, the form Windows uses for display device names.
    adapter.identifier.device_name = "\\\\.\\DISPLAY1";
    adapter.modes = {{640, 480, 60, Format::x8r8g8b8}, {800, 600, 60, Format::x8r8g8b8},
                     {1024, 768, 60, Format::x8r8g8b8}};
    journal->adapters.push_back(adapter);
    journal->caps = typical_caps();
    // The lambda captures nothing, so a test can replace it in the journal at will.
    journal->accepts = [](std::uint32_t usage, ResourceType type, Format format) {
        return layer_accepts_format(usage, type, format, true);
    };
    return journal;
}

// The factory shares ownership of the journal and hands it on to the devices it makes, so a caller
// who wants to read the calls must keep a pointer of its own.
std::unique_ptr<Direct3D> create_recording_direct3d(std::shared_ptr<RecordingJournal> journal)
{
    return std::make_unique<RecordingDirect3D>(std::move(journal));
}

// The state tables start at zero, not at Direct3D 9's default values. The back buffer takes four
// bytes a pixel, so 800 x 600 needs 1,920,000; the cast to size_t comes first so that the product
// is not computed in 32 bits.
RecordingDevice::RecordingDevice(std::shared_ptr<RecordingJournal> journal, const PresentParameters& parameters,
                                 std::uint32_t device_type)
    : journal_(std::move(journal)), parameters_(parameters), device_type_(device_type),
      render_states_(render_state::count, 0), stage_states_(stage_count * stage_state_count, 0),
      sampler_states_(stage_count * sampler_state_count, 0),
      back_buffer_(std::size_t(parameters.back_buffer_width) * parameters.back_buffer_height * 4, 0)
{
    viewport_.width = parameters.back_buffer_width;
    viewport_.height = parameters.back_buffer_height;
    last_device = this;
}

// The journal is still held here, so the release can be logged. Members go after this body, in
// reverse order of declaration: alive_ is declared last and expires first, and surfaces destroyed
// later than that no longer call back into the device.
RecordingDevice::~RecordingDevice()
{
    if (last_device == this)
        last_device = nullptr;
    journal_->calls.push_back("Release(device)");
}

// The pointer is valid only as long as that device lives; the caller does not own it.
RecordingDevice* RecordingDevice::last()
{
    return last_device;
}

void RecordingDevice::log(const std::string& line)
{
    journal_->calls.push_back(line);
}

// The device keeps no lost state of its own: this answer comes from its own queue, and a failure
// from present does not affect it. A test that plays a lost device must fill both queues.
Result RecordingDevice::test_cooperative_level()
{
    log("TestCooperativeLevel()");
    return take(journal_->cooperative_level_results);
}

Result RecordingDevice::reset(const PresentParameters& parameters)
{
    log("Reset(" + std::to_string(parameters.back_buffer_width) + "x" +
        std::to_string(parameters.back_buffer_height) + (parameters.windowed ? ", windowed" : ", full screen") +
        ")");
    // A zero size is refused before the queue is read, so the injected result stays for the next
    // valid reset.
    if (parameters.back_buffer_width == 0 || parameters.back_buffer_height == 0)
        return error_invalid_call;
    const Result result = take(journal_->reset_results);
    // A failed reset leaves the parameters, pixels, viewport and bindings as they were.
    if (failed(result))
        return result;
    parameters_ = parameters;
    // assign both resizes the buffer and clears it, so no old pixels survive even when the size is
    // the same.
    back_buffer_.assign(std::size_t(parameters.back_buffer_width) * parameters.back_buffer_height * 4, 0);
    viewport_ = Viewport{0, 0, parameters.back_buffer_width, parameters.back_buffer_height, 0.0f, 1.0f};
    // Surfaces are unbound but not destroyed, and their bytes still count in surface_bytes_. The
    // render, stage and sampler state tables, textures and streams are not touched by a reset
    // here.
    for (const TargetSurface*& bound : targets_)
        bound = nullptr;
    depth_ = nullptr;
    return ok;
}

Result RecordingDevice::present()
{
    log("Present()");
    const Result result = take(journal_->present_results);
    // Only presents that succeed are counted, so presented() may be lower than the number of
    // "Present()" lines.
    if (!failed(result))
        ++presented_;
    return result;
}

Result RecordingDevice::get_device_caps(DeviceCaps* caps)
{
    log("GetDeviceCaps()");
    if (!caps)
        return error_invalid_call;
    *caps = journal_->caps;
    // The copy gets the type this device was created with; the caps in the journal stay unchanged.
    caps->device_type = device_type_;
    return ok;
}

// Answers the whole budget of the journal. Surfaces made so far are not subtracted;
// create_target_surface keeps that sum itself.
std::uint32_t RecordingDevice::available_texture_memory()
{
    log("GetAvailableTextureMem()");
    return journal_->texture_memory;
}

Result RecordingDevice::evict_managed_resources()
{
    log("EvictManagedResources()");
    return ok;
}

void RecordingDevice::set_gamma_ramp(const DeviceGammaRamp& ramp)
{
    log("SetGammaRamp()");
    gamma_ = ramp;
}

void RecordingDevice::get_gamma_ramp(DeviceGammaRamp* ramp)
{
    log("GetGammaRamp()");
    if (ramp)
        *ramp = gamma_;
}

Result RecordingDevice::begin_scene()
{
    log("BeginScene()");
    return ok;
}

Result RecordingDevice::end_scene()
{
    log("EndScene()");
    return ok;
}

// The call is logged before the range check, so a refused state can be seen in the journal.
// Turning log_state_calls off silences the line but the table is still updated.
Result RecordingDevice::set_render_state(std::uint32_t state, std::uint32_t value)
{
    if (journal_->log_state_calls)
        log("SetRenderState(" + std::to_string(state) + ", " + std::to_string(value) + ")");
    if (state >= render_state::count)
        return error_invalid_call;
    render_states_[state] = value;
    return ok;
}

Result RecordingDevice::set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value)
{
    if (journal_->log_state_calls)
        log("SetTextureStageState(" + std::to_string(stage) + ", " + std::to_string(type) + ", " +
            std::to_string(value) + ")");
    // The table is flat, one row of stage_state_count entries per stage. Without the check on
    // type, stage 0 with type stage_state_count would overwrite type 0 of stage 1.
    if (stage >= stage_count || type >= stage_state_count)
        return error_invalid_call;
    stage_states_[stage * stage_state_count + type] = value;
    return ok;
}

Result RecordingDevice::set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value)
{
    if (journal_->log_state_calls)
        log("SetSamplerState(" + std::to_string(sampler) + ", " + std::to_string(type) + ", " +
            std::to_string(value) + ")");
    // The sampler table has stage_count rows, so samplers share the limit of the texture stages.
    if (sampler >= stage_count || type >= sampler_state_count)
        return error_invalid_call;
    sampler_states_[sampler * sampler_state_count + type] = value;
    return ok;
}

Result RecordingDevice::set_clip_plane(std::uint32_t index, const float plane[4])
{
    log("SetClipPlane(" + std::to_string(index) + ")");
    // Planes 0 to 5 are accepted. The coefficients are neither stored nor logged.
    return plane && index < 6 ? ok : error_invalid_call;
}

// The index is not checked and the switch is not stored; the journal line is the one trace of the
// call.
Result RecordingDevice::light_enable(std::uint32_t index, bool on)
{
    log("LightEnable(" + std::to_string(index) + ", " + (on ? "1" : "0") + ")");
    return ok;
}

namespace {

// A surface in memory. Colour surfaces own their pixels in tightly packed rows, while depth
// surfaces have a size and a format but no pixel storage, which is why reads and updates refuse
// them.
class RecordingSurface : public TargetSurface
{
  public:
    RecordingSurface(RecordingDevice* device, std::weak_ptr<void> device_alive, std::uint32_t number,
                     std::uint32_t width, std::uint32_t height, Format format, bool depth)
        : device_(device), device_alive_(std::move(device_alive)), number_(number), width_(width), height_(height),
          format_(format), depth_(depth),
          pixels_(depth ? 0 : std::size_t(width) * height * texel_bytes(), 0)
    {
    }
    ~RecordingSurface() override
    {
        // The device pointer may dangle once the device is gone, so the weak pointer is asked
        // first. While the device lives, it must drop its bindings to this surface and take back
        // the bytes.
        if (!device_alive_.expired())
            device_->forget_surface(this, bytes());
    }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    Format format() const override { return format_; }
    bool is_depth_stencil() const override { return depth_; }
    // Bytes of one pixel: the format's own size (depth: 2 for D16, else 4).
    std::uint32_t texel_bytes() const
    {
        return depth_ ? (format_ == format_d16_lockable ? 2 : 4) : target_pixel_bytes(format_);
    }
    // Must agree with the byte count in create_target_surface: that amount is added to the
    // device's sum there and this one is subtracted on destruction.
    std::size_t bytes() const { return std::size_t(width_) * height_ * texel_bytes(); }
    std::string name() const { return "surface " + std::to_string(number_); }
    std::vector<std::uint8_t>& pixels() { return pixels_; }

  private:
    RecordingDevice* device_;
    std::weak_ptr<void> device_alive_;
    std::uint32_t number_, width_, height_;
    Format format_;
    bool depth_;
    // Must stay declared after format_ and depth_, because its initialiser calls texel_bytes,
    // which reads both.
    std::vector<std::uint8_t> pixels_;
};

// The cast is unchecked, so the surface must come from this layer. Null is not allowed; the
// callers that accept null test for it first.
std::string surface_name(const TargetSurface* surface)
{
    return static_cast<const RecordingSurface*>(surface)->name();
}

} // namespace

Result RecordingDevice::set_render_target(std::uint32_t index, const TargetSurface* surface)
{
    log("SetRenderTarget(" + std::to_string(index) + ", " + (surface ? surface_name(surface) : "null") + ")");
    // A depth surface cannot be a colour target. A refused call leaves the earlier binding in
    // place.
    if (index >= 4 || (surface && surface->is_depth_stencil()))
        return error_invalid_call;
    targets_[index] = surface;
    // Changing target 0 resets the viewport to the full target, as Direct3D 9 does: a 256 x 128
    // surface gives {0, 0, 256, 128}, and null returns to the back buffer's size. Targets 1 to 3
    // leave the viewport alone.
    if (index == 0)
        viewport_ = Viewport{0, 0, surface ? surface->width() : parameters_.back_buffer_width,
                             surface ? surface->height() : parameters_.back_buffer_height, 0.0f, 1.0f};
    return ok;
}

Result RecordingDevice::set_depth_stencil_surface(const TargetSurface* surface)
{
    log(std::string("SetDepthStencilSurface(") + (surface ? surface_name(surface) : "default") + ")");
    if (surface && !surface->is_depth_stencil())
        return error_invalid_call;
    depth_ = surface;
    return ok;
}

Result RecordingDevice::create_target_surface(std::uint32_t width, std::uint32_t height, Format format,
                                              bool depth_stencil, std::unique_ptr<TargetSurface>* surface)
{
    log("CreateTargetSurface(" + std::to_string(width) + "x" + std::to_string(height) + ", " +
        std::to_string(std::uint32_t(format)) + (depth_stencil ? ", depth" : "") + ")");
    // The sides are limited to 16384 before any size is computed. Depth formats are asked about as
    // surfaces and colour formats as render target textures.
    if (!surface || width == 0 || height == 0 || width > 16384 || height > 16384 ||
        (depth_stencil ? !layer_accepts_format(usage_depth_stencil, ResourceType::surface, format, false)
                       : !layer_accepts_format(usage_render_target, ResourceType::texture, format, false)))
        return error_invalid_call;
    const std::size_t depth_bytes = format == format_d16_lockable ? 2 : 4;
    const std::size_t bytes =
        std::size_t(width) * height * (depth_stencil ? depth_bytes : target_pixel_bytes(format));
    // The first test ensures that the subtraction in the second cannot wrap below zero. With a 512
    // MiB budget, a 1024 x 768 surface at four bytes takes 3 MiB and fits as long as no more than
    // 509 MiB are in use.
    if (bytes > journal_->texture_memory || surface_bytes_ > journal_->texture_memory - bytes)
        return error_out_of_video_memory;
    // Reached only when all checks have passed, so a refused call uses neither memory nor a
    // surface number. A surface already held in the caller's pointer is freed by the assignment
    // below, so it still counted during the check.
    surface_bytes_ += bytes;
    *surface =
        std::make_unique<RecordingSurface>(this, alive_, ++surfaces_made_, width, height, format, depth_stencil);
    return ok;
}

// Called from the surface's destructor. One surface may be bound at several indices, so the loop
// does not stop at the first match.
void RecordingDevice::forget_surface(const TargetSurface* surface, std::size_t bytes)
{
    for (const TargetSurface*& bound : targets_)
        if (bound == surface)
            bound = nullptr;
    if (depth_ == surface)
        depth_ = nullptr;
    // Subtracting at most what is there keeps the unsigned sum from wrapping around.
    surface_bytes_ -= std::min(surface_bytes_, bytes);
}

Result RecordingDevice::read_target_surface(const TargetSurface& surface, std::uint8_t* pixels, std::int32_t pitch)
{
    log("ReadTargetSurface(" + surface_name(&surface) + ")");
    // Rows in the surface's own layout, as the OpenGL layer answers them.
    const std::size_t row = std::size_t(surface.width()) * target_pixel_bytes(surface.format());
    // The sign is tested before the cast, since a negative pitch would turn into a huge size_t and
    // pass the comparison.
    if (!pixels || pitch < 0 || row == 0 || std::size_t(pitch) < row || surface.is_depth_stencil())
        return error_invalid_call;
    auto& source = const_cast<RecordingSurface&>(static_cast<const RecordingSurface&>(surface)).pixels();
    // Source rows are packed while the caller's rows are pitch bytes apart. A 100-pixel row of
    // four-byte pixels copies 400 bytes; with a pitch of 512 the other 112 are left as they were.
    for (std::uint32_t y = 0; y < surface.height(); ++y)
        std::memcpy(pixels + std::size_t(y) * pitch, source.data() + y * row, row);
    return ok;
}

Result RecordingDevice::update_target_surface(const TargetSurface& surface, const std::uint8_t* pixels,
                                              std::int32_t pitch)
{
    log("UpdateSurface(" + surface_name(&surface) + ")");
    // Here the injected result is taken before the arguments are checked, unlike in reset, so an
    // invalid call uses up an entry too. A queued ok goes on to the normal checks and copy.
    if (!journal_->update_surface_results.empty()) {
        const Result result = journal_->update_surface_results.front();
        journal_->update_surface_results.pop_front();
        if (failed(result))
            return result;
    }
    const std::size_t row = std::size_t(surface.width()) * target_pixel_bytes(surface.format());
    if (!pixels || pitch < 0 || row == 0 || std::size_t(pitch) < row || surface.is_depth_stencil())
        return error_invalid_call;
    // The interface passes the surface as const, but its pixels must change. The cast is allowed
    // because create_target_surface makes the object non-const.
    auto& target = const_cast<RecordingSurface&>(static_cast<const RecordingSurface&>(surface)).pixels();
    for (std::uint32_t y = 0; y < surface.height(); ++y)
        std::memcpy(target.data() + y * row, pixels + std::size_t(y) * pitch, row);
    return ok;
}

Result RecordingDevice::set_texture(std::uint32_t stage, const StageTexture* texture)
{
    log("SetTexture(" + std::to_string(stage) + ", " + (texture ? "texture" : "null") + ")");
    if (stage >= stage_count)
        return error_invalid_call;
    // The pointer is borrowed and not counted; null unbinds the stage.
    textures_[stage] = texture;
    return ok;
}

Result RecordingDevice::set_viewport(const Viewport& viewport)
{
    log("SetViewport(" + std::to_string(viewport.x) + ", " + std::to_string(viewport.y) + ", " +
        std::to_string(viewport.width) + ", " + std::to_string(viewport.height) + ")");
    const std::uint32_t width = targets_[0] ? targets_[0]->width() : parameters_.back_buffer_width;
    const std::uint32_t height = targets_[0] ? targets_[0]->height() : parameters_.back_buffer_height;
    // The sums are made in 64 bits, because in 32 bits x = 0xFFFFFFFF with width 2 would wrap to 1
    // and pass. A viewport that just touches the far edge is accepted.
    if (std::uint64_t(viewport.x) + viewport.width > width || std::uint64_t(viewport.y) + viewport.height > height)
        return error_invalid_call;
    viewport_ = viewport;
    return ok;
}

// Unlike set_viewport, this adds no line to the journal.
Result RecordingDevice::get_viewport(Viewport* viewport)
{
    if (!viewport)
        return error_invalid_call;
    *viewport = viewport_;
    return ok;
}

Result RecordingDevice::clear(std::uint32_t count, const Rect* rectangles, std::uint32_t flags,
                              std::uint32_t colour, float, std::uint32_t)
{
    std::string line = "Clear(" + std::to_string(count) + ", " + std::to_string(flags) + ", " + hex(colour);
    // Testing the pointer in the loop allows a call with a count but no rectangles to be logged
    // before it is refused.
    for (std::uint32_t i = 0; rectangles && i < count; ++i)
        line += ", {" + std::to_string(rectangles[i].left) + ", " + std::to_string(rectangles[i].top) + ", " +
                std::to_string(rectangles[i].right) + ", " + std::to_string(rectangles[i].bottom) + "}";
    log(line + ")");
    if (count > 0 && !rectangles)
        return error_invalid_call;
    // Depth and stencil have no memory to fill, so a clear without the colour flag ends here with
    // success; their values are not logged either.
    if ((flags & clear_target) == 0)
        return ok;
    // Colour goes to target 0, or to the back buffer when none is bound. Surfaces at indices 1 to
    // 3 are not filled.
    std::vector<std::uint8_t>& pixels =
        targets_[0] ? const_cast<RecordingSurface*>(static_cast<const RecordingSurface*>(targets_[0]))->pixels()
                    : back_buffer_;
    const std::size_t width = targets_[0] ? targets_[0]->width() : parameters_.back_buffer_width;
    // The colour is stored in the target's own layout (floats for the
    // floating-point formats), so that reading it back answers the colour.
    const std::vector<std::uint8_t> texel = clear_texel(targets_[0] ? targets_[0]->format() : Format::a8r8g8b8, colour);
    // The pixel index is not checked, so the areas must lie inside the target. With a width of 640
    // and four-byte texels, x = 2, y = 1 lands at byte (640 + 2) * 4 = 2568.
    for (const Rect& area : clear_areas(viewport_, count, rectangles)) {
        for (std::int32_t y = area.top; y < area.bottom; ++y)
            for (std::int32_t x = area.left; x < area.right; ++x)
                std::memcpy(&pixels[(std::size_t(y) * width + std::size_t(x)) * texel.size()], texel.data(),
                            texel.size());
    }
    return ok;
}

// Nothing is drawn and the pixels stay as they are; a test can check the logged type and count.
Result RecordingDevice::draw_primitive_up(PrimitiveType type, std::uint32_t primitive_count,
                                          const ClipSpaceVertex* vertices)
{
    log("DrawPrimitiveUP(" + std::to_string(std::uint32_t(type)) + ", " + std::to_string(primitive_count) + ")");
    return vertices ? ok : error_invalid_call;
}

// Reads the back buffer even while a surface is bound as target 0; read_target_surface is the way
// to a surface's pixels.
Result RecordingDevice::read_back_buffer(std::uint8_t* pixels, std::int32_t pitch)
{
    log("ReadBackBuffer()");
    const std::size_t row = std::size_t(parameters_.back_buffer_width) * 4;
    if (!pixels || pitch < 0 || std::size_t(pitch) < row)
        return error_invalid_call;
    for (std::uint32_t y = 0; y < parameters_.back_buffer_height; ++y)
        std::memcpy(pixels + std::size_t(y) * pitch, back_buffer_.data() + y * row, row);
    return ok;
}

Result RecordingDevice::write_back_buffer(const std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width,
                                          std::uint32_t height)
{
    log("WriteBackBuffer()");
    const std::size_t row = std::size_t(width) * 4;
    // The size must match the back buffer exactly, as there is no scaling or partial write. This
    // also makes the row length here equal to that of the buffer.
    if (!pixels || width != parameters_.back_buffer_width || height != parameters_.back_buffer_height ||
        pitch < 0 || std::size_t(pitch) < row)
        return error_invalid_call;
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(back_buffer_.data() + y * row, pixels + std::size_t(y) * pitch, row);
    return ok;
}

} // namespace plat::d3d9
