// The OpenGL 3.3 core implementation of the graphics layer, on SDL2.
//
// Every device draws into a frame buffer object of its own (colour texture
// plus depth-stencil renderbuffer) that stands for the back buffer; present
// copies it, flipped, into the window. Direct3D's orientation is kept by the
// vertex programs' last step, which negates y and maps depth 0..w onto GL's
// -w..w: memory row 0 of the frame buffer is then the top row, so viewports,
// clear rectangles and read-back rows map 1:1 onto GL's window coordinates.
// Direct3D 9 samples pixel centres at integer positions, GL at half
// integers; the same last step moves every vertex half a pixel right and
// down so that Direct3D content lands on the same pixels.

#define GL_GLEXT_PROTOTYPES 1
#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"

#include "platform/d3d9/gl_shaders.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plat::d3d9 {

namespace {

// The value comes from the anisotropic-filtering extensions rather than the 3.3 core, so
// GlDirect3D queries it only after finding one of them.
constexpr GLenum max_texture_max_anisotropy = 0x84FF;

// How the pixels of a colour target surface of the format are laid out in
// memory for OpenGL: B, G, R, A bytes for the 8-bit formats, R, G, B, A
// floats (or half floats) for the floating-point ones, one float for R32F.
// False for a format read and written no other way.
bool gl_target_pixel_layout(Format format, GLenum& layout, GLenum& type)
{
    // Formats 21 and 22 (A8R8G8B8 and X8R8G8B8) differ only in the meaning of the fourth byte, so
    // they share a layout. On false, layout and type keep the caller's values, so the result must
    // be checked before either is used.
    switch (static_cast<std::uint32_t>(format)) {
    case 21:
    case 22:
        layout = GL_BGRA;
        type = GL_UNSIGNED_BYTE;
        return true;
    case 113:
        layout = GL_RGBA;
        type = GL_HALF_FLOAT;
        return true;
    case 114:
        layout = GL_RED;
        type = GL_FLOAT;
        return true;
    case 116:
        layout = GL_RGBA;
        type = GL_FLOAT;
        return true;
    default:
        return false;
    }
}

// The render states of the depth-bounds test (Direct3D's adaptive
// tessellation states, which drivers with the test reuse) and the switch's
// "on" value, the four-character code 'NVDB'.
constexpr std::uint32_t gl_depth_bounds_switch = 180;
constexpr std::uint32_t gl_depth_bounds_min = 182;
constexpr std::uint32_t gl_depth_bounds_max = 183;
// The characters sit low byte first: 0x4E is 'N', 0x56 'V', 0x44 'D' and 0x42 'B'.
constexpr std::uint32_t gl_depth_bounds_on = 0x4244564E;

// The context every device of a factory draws with, on the factory's hidden
// probe window until a device names a window of its own.
struct GlContext
{
    // Hidden 1x1 window that gives the context something to be current on while a device has no
    // window of its own, or when its window refuses the context.
    SDL_Window* probe_window = nullptr;
    SDL_GLContext context = nullptr;
    SDL_Window* current_window = nullptr;
    std::vector<std::string> extensions;
    std::string renderer;
    std::string vendor;

    // Also cleans up after make_context gives up halfway, which is why both handles are tested.
    // The context goes before the window it was created on.
    ~GlContext()
    {
        if (context)
            SDL_GL_DeleteContext(context);
        if (probe_window)
            SDL_DestroyWindow(probe_window);
    }

    bool has_extension(const char* name) const
    {
        // Compares whole names, so an extension whose name merely begins with the one asked for
        // does not match.
        return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
    }

    // glDepthBoundsEXT where the driver offers the depth-bounds test; null
    // elsewhere.
    PFNGLDEPTHBOUNDSEXTPROC depth_bounds() const
    {
        // The extension list has to decide: some platforms return a non-null address even for
        // functions the driver does not support.
        if (!has_extension("GL_EXT_depth_bounds_test"))
            return nullptr;
        return reinterpret_cast<PFNGLDEPTHBOUNDSEXTPROC>(SDL_GL_GetProcAddress("glDepthBoundsEXT"));
    }

    // Makes the context current on the window, or on the probe window for null. Devices of one
    // factory share the context, so device methods call this before touching GL objects. The early
    // return spares the common case a costly switch.
    void make_current(SDL_Window* window)
    {
        SDL_Window* target = window ? window : probe_window;
        if (SDL_GL_GetCurrentContext() == context && SDL_GL_GetCurrentWindow() == target)
            return;
        // A window that refuses the context falls back to the probe window, so that GL calls still
        // have a current context. current_window then records what SDL really made current, and
        // present() compares against it before showing anything.
        if (SDL_GL_MakeCurrent(target, context) != 0 && target != probe_window)
            SDL_GL_MakeCurrent(probe_window, context);
        current_window = SDL_GL_GetCurrentWindow();
    }
};

// Starts SDL's video subsystem, on the offscreen driver when no display is
// at hand.
bool start_video()
{
    // A host program may have started video already; its driver choice is then left alone.
    if (SDL_WasInit(SDL_INIT_VIDEO))
        return true;
    // The offscreen driver is chosen up front only when the environment names neither a driver nor
    // an X11 or Wayland display.
    if (!std::getenv("SDL_VIDEODRIVER") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0)
        return true;
    // A display that is named but cannot be opened ends here, with a second attempt on the
    // offscreen driver.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Builds the shared context in a fixed order: video subsystem, attributes, probe window, context,
// then the version check and the driver's strings. It returns null at the first step that fails,
// and GlContext's destructor releases what was made so far. On success the context stays current,
// which GlDirect3D's constructor relies on.
std::shared_ptr<GlContext> make_context()
{
    if (!start_video())
        return nullptr;
    // SDL reads these attributes when the window and the context are created, so they must be set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    auto context = std::make_shared<GlContext>();
    context->probe_window =
        SDL_CreateWindow("pelm graphics probe", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!context->probe_window)
        return nullptr;
    context->context = SDL_GL_CreateContext(context->probe_window);
    if (!context->context)
        return nullptr;
    SDL_GL_MakeCurrent(context->probe_window, context->context);
    context->current_window = context->probe_window;
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // The version is checked against what the driver reports, since the rest of the layer uses 3.3
    // core functions and GLSL 330.
    if (major < 3 || (major == 3 && minor < 3))
        return nullptr;
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    // A core profile no longer offers the single extension string, so the names are fetched one by
    // one.
    for (GLint i = 0; i < count; ++i)
        if (const GLubyte* name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)))
            context->extensions.emplace_back(reinterpret_cast<const char*>(name));
    const GLubyte* renderer = glGetString(GL_RENDERER);
    const GLubyte* vendor = glGetString(GL_VENDOR);
    context->renderer = renderer ? reinterpret_cast<const char*>(renderer) : "";
    context->vendor = vendor ? reinterpret_cast<const char*>(vendor) : "";
    return context;
}

// The renderer's name without the version details that change with every
// driver update (so that saved configurations keep matching).
std::string stable_description(const std::string& renderer)
{
    // Cuts at the first space followed by a parenthesis: "Some Card(R) 5 (LLVM 1, DRM 2)" becomes
    // "Some Card(R) 5", since "(R)" has no space before it. Without such a spot find returns npos
    // and the whole text stays. An empty result becomes "OpenGL".
    std::string text = renderer.substr(0, renderer.find(" ("));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "OpenGL" : text;
}

// Turns the driver's vendor string into the PCI vendor number that Direct3D programs expect in the
// adapter identifier. The search is case-sensitive, and an unknown vendor gives 0.
std::uint32_t vendor_id(const std::string& vendor)
{
    if (vendor.find("NVIDIA") != std::string::npos)
        return 0x10DE;
    if (vendor.find("AMD") != std::string::npos || vendor.find("ATI") != std::string::npos)
        return 0x1002;
    if (vendor.find("Intel") != std::string::npos)
        return 0x8086;
    return 0;
}

GLenum compare_function(std::uint32_t value)
{
    // Direct3D numbers its comparisons from 1, so entry 0 is only a filler. For example 4 gives
    // GL_LEQUAL; values of 9 and above compare as GL_ALWAYS.
    static const GLenum functions[] = {GL_NEVER,   GL_NEVER,    GL_LESS,   GL_EQUAL, GL_LEQUAL,
                                       GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return value < 9 ? functions[value] : GL_ALWAYS;
}

GLenum blend_factor(std::uint32_t value)
{
    // Values without a case here, among them 0, 12 and 13, blend with factor one. Cases 14 and 15
    // use the constant colour that apply_states sets through glBlendColor.
    switch (value) {
    case 1: return GL_ZERO;
    case 2: return GL_ONE;
    case 3: return GL_SRC_COLOR;
    case 4: return GL_ONE_MINUS_SRC_COLOR;
    case 5: return GL_SRC_ALPHA;
    case 6: return GL_ONE_MINUS_SRC_ALPHA;
    case 7: return GL_DST_ALPHA;
    case 8: return GL_ONE_MINUS_DST_ALPHA;
    case 9: return GL_DST_COLOR;
    case 10: return GL_ONE_MINUS_DST_COLOR;
    case 11: return GL_SRC_ALPHA_SATURATE;
    case 14: return GL_CONSTANT_COLOR;
    case 15: return GL_ONE_MINUS_CONSTANT_COLOR;
    default: return GL_ONE;
    }
}

GLenum blend_operation(std::uint32_t value)
{
    // Value 1 and anything unknown mean addition.
    switch (value) {
    case 2: return GL_FUNC_SUBTRACT;
    case 3: return GL_FUNC_REVERSE_SUBTRACT;
    case 4: return GL_MIN;
    case 5: return GL_MAX;
    default: return GL_FUNC_ADD;
    }
}

GLenum stencil_operation(std::uint32_t value)
{
    // Indexed from 1 like the comparisons. Values 4 and 5 saturate (GL_INCR, GL_DECR) while 7 and
    // 8 wrap around; out-of-range values keep the stencil.
    static const GLenum operations[] = {GL_KEEP, GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR,
                                        GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    return value < 9 ? operations[value] : GL_KEEP;
}

// Program for vertices already in clip space. The half-pixel shift is multiplied by w so that it
// survives the perspective divide unchanged. Subtracting it from y before the negation moves the
// vertex towards higher rows, which is down. Depth 2z - w takes z = 0 to -w and z = w to w.
const char* vertex_source = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;
uniform vec2 pixel_size;
out vec4 vertex_colour;
void main()
{
    vec4 p = position;
    p.x += p.w * pixel_size.x;
    p.y -= p.w * pixel_size.y;
    gl_Position = vec4(p.x, -p.y, 2.0 * p.z - p.w, p.w);
    vertex_colour = colour;
}
)";

// Writes the interpolated vertex colour as it is; textures and stage states play no part in
// draw_primitive_up.
const char* pixel_source = R"(#version 330 core
in vec4 vertex_colour;
out vec4 target;
void main()
{
    target = vertex_colour;
}
)";

// Texture memory as the driver tells it, through NVIDIA's or AMD's
// memory-info extension (both count in KiB); a driver that tells nothing
// gets an estimate of 512 MiB, marked as such.
struct GlVideoMemory
{
    // 512 << 20 is 536,870,912 bytes.
    std::uint32_t bytes = 512u << 20;
    bool estimate = true;
};

// Asks the driver for its texture memory and falls back to the estimate when there is no extension
// or no usable number. The result is both what available_texture_memory reports and the budget
// create_target_surface enforces.
GlVideoMemory gl_video_memory(const GlContext& context)
{
    constexpr GLenum dedicated_video_memory_nvx = 0x9047;
    constexpr GLenum texture_free_memory_ati = 0x87FC;
    // Four elements, because the ATI query writes four values where the NVX one writes a single
    // value; only the first is used.
    GLint kib[4] = {0, 0, 0, 0};
    if (context.has_extension("GL_NVX_gpu_memory_info"))
        glGetIntegerv(dedicated_video_memory_nvx, kib);
    else if (context.has_extension("GL_ATI_meminfo"))
        glGetIntegerv(texture_free_memory_ati, kib);
    // Clears errors a refused query may have left, so that later glGetError checks do not pick
    // them up.
    while (glGetError() != GL_NO_ERROR) {
    }
    GlVideoMemory memory;
    if (kib[0] > 0) {
        // Whole megabytes, as Direct3D answers, and no more than 32 bits hold.
        const std::uint64_t bytes = (std::uint64_t(kib[0]) / 1024) << 20;
        // The cap is 4095 MiB. A card reporting 4,194,304 KiB has 4096 MiB, one more than 32 bits
        // can hold, and is reported as 0xFFF00000 bytes.
        memory.bytes = std::uint32_t(std::min<std::uint64_t>(bytes, 0xFFF00000u));
        // Less than 1024 KiB rounds down to zero megabytes; that counts as no answer, and the
        // estimate takes its place.
        memory.estimate = memory.bytes == 0;
        if (memory.estimate)
            memory.bytes = 512u << 20;
    }
    return memory;
}

class GlDevice;

// A render target (a texture, so that drawing can sample it later) or a
// depth-stencil renderbuffer. Tells its device when it goes, so that no
// binding keeps its name.
class GlTargetSurface : public TargetSurface
{
  public:
    // Takes over a GL name that already has storage. The byte count must be the one added to the
    // device's total, because forget_surface subtracts it again.
    GlTargetSurface(GlDevice* device, std::weak_ptr<void> device_alive, std::uint32_t width, std::uint32_t height,
                    Format format, bool depth, GLuint name, std::size_t bytes)
        : device_(device), device_alive_(std::move(device_alive)), width_(width), height_(height), format_(format),
          depth_(depth), name_(name),
          bytes_(bytes)
    {
    }
    // Defined after GlDevice, since it calls a member of that class.
    ~GlTargetSurface() override;
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    Format format() const override { return format_; }
    bool is_depth_stencil() const override { return depth_; }
    GLuint name() const { return name_; }
    std::size_t bytes() const { return bytes_; }
    const GlDevice* device() const { return device_; }

  private:
    // Not owned, and to be followed only while device_alive_ has not expired: surfaces belong to
    // the caller and can outlive the device.
    GlDevice* device_;
    // Expires with the device (whose context names die with it).
    std::weak_ptr<void> device_alive_;
    std::uint32_t width_, height_;
    Format format_;
    bool depth_;
    GLuint name_;
    std::size_t bytes_;
};

// GL's internal format and bytes per pixel of a colour target format; 0
// for formats that cannot be drawn into.
struct TargetFormat
{
    GLenum internal_format = 0;
    std::size_t bytes = 0;
};

// The byte counts feed the memory budget in create_target_surface. Formats 21 and 22 share
// GL_RGBA8 storage; the missing alpha of the second is dealt with when it is sampled or read back.
TargetFormat target_format(Format format)
{
    switch (static_cast<std::uint32_t>(format)) {
    case 21:
    case 22: return {GL_RGBA8, 4};
    case 113: return {GL_RGBA16F, 8};
    case 114: return {GL_R32F, 4};
    case 116: return {GL_RGBA32F, 16};
    default: return {};
    }
}

// One Direct3D device on the shared context. Setters mostly record state here or in the shader
// pipeline; draws then make the context current, bind the targets, flush changed render states and
// hand over to GL or to the pipeline. create() has to succeed before other methods are used,
// because it builds the frame buffer and the pipeline they rely on.
class GlDevice : public GraphicsDevice
{
  public:
    // Render states start at zero, not at Direct3D's defaults, so the caller has to set them:
    // while color_write_enable is 0, for example, draws write no colour. depth_bounds_ is
    // initialised from the member context_, as the parameter has been moved from by then.
    GlDevice(std::shared_ptr<GlContext> context, const PresentParameters& parameters,
             std::uint32_t device_type, DeviceCaps caps, GlVideoMemory memory)
        : context_(std::move(context)), parameters_(parameters), device_type_(device_type), caps_(caps),
          texture_memory(memory.bytes), texture_memory_estimate_(memory.estimate),
          render_states_(render_state::count, 0), depth_bounds_(context_->depth_bounds())
    {
        // An identity ramp over the full 16 bits: 0 stays 0, 128 gives 32,896 and 255 gives
        // 65,535.
        for (int i = 0; i < 256; ++i)
            gamma_.red[i] = gamma_.green[i] = gamma_.blue[i] = static_cast<std::uint16_t>(i * 257);
    }

    // Also runs for a device whose create() failed. Names never generated are still 0, which the
    // glDelete functions ignore.
    ~GlDevice() override
    {
        // The resources go while context_ and parameters_ are intact, because the callback they
        // were given reads both to make the context current.
        resources_.reset();
        context_->make_current(window());
        shaders_.reset();
        glDeleteFramebuffers(1, &frame_buffer_);
        glDeleteFramebuffers(1, &target_frame_buffer_);
        glDeleteFramebuffers(1, &read_frame_buffer_);
        glDeleteTextures(1, &colour_);
        glDeleteRenderbuffers(1, &depth_);
        glDeleteBuffers(1, &vertex_buffer_);
        glDeleteVertexArrays(1, &vertex_array_);
        glDeleteProgram(program_);
    }

    // Builds the frame buffer and the program; false when GL refuses.
    bool create()
    {
        context_->make_current(window());
        // Only the value 0x80000000 turns waiting for the vertical blank off; every other interval
        // waits for one blank.
        SDL_GL_SetSwapInterval(parameters_.presentation_interval == 0x80000000u ? 0 : 1);
        glGenFramebuffers(1, &frame_buffer_);
        glGenFramebuffers(1, &target_frame_buffer_);
        glGenFramebuffers(1, &read_frame_buffer_);
        glGenTextures(1, &colour_);
        glGenRenderbuffers(1, &depth_);
        // The names above must exist first, since this call gives the texture and the renderbuffer
        // storage and attaches them.
        if (!size_back_buffer(parameters_.back_buffer_width, parameters_.back_buffer_height))
            return false;
        program_ = link_program(vertex_source, pixel_source);
        if (!program_)
            return false;
        pixel_size_location_ = glGetUniformLocation(program_, "pixel_size");
        glGenVertexArrays(1, &vertex_array_);
        glGenBuffers(1, &vertex_buffer_);
        glBindVertexArray(vertex_array_);
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(ClipSpaceVertex), nullptr);
        glEnableVertexAttribArray(1);
        // A Direct3D colour is 0xAARRGGBB, which lies in little-endian memory as B, G, R, A.
        // GL_BGRA puts the channels in order, and GL_TRUE scales bytes to 0..1.
        glVertexAttribPointer(1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ClipSpaceVertex),
                              reinterpret_cast<const void*>(offsetof(ClipSpaceVertex, colour)));
        viewport_ = Viewport{0, 0, parameters_.back_buffer_width, parameters_.back_buffer_height, 0.0f, 1.0f};
        apply_viewport();
        // The pipeline is made last, with the context current. Setters such as set_render_state
        // use it without a null test, which is why a device is handed out only after create()
        // returns true.
        shaders_ = std::make_unique<GlShaderPipeline>();
        return glGetError() == GL_NO_ERROR;
    }

    Result test_cooperative_level() override { return ok; }

    // Resizes the back buffer and rebinds it, keeping the device's other objects. Sizes are
    // checked before anything changes, so an invalid call leaves the device as it was. Render
    // states and resources stay as they are.
    Result reset(const PresentParameters& parameters) override
    {
        if (parameters.back_buffer_width == 0 || parameters.back_buffer_height == 0 ||
            parameters.back_buffer_width > caps_.max_texture_width ||
            parameters.back_buffer_height > caps_.max_texture_height)
            return error_invalid_call;
        context_->make_current(static_cast<SDL_Window*>(parameters.device_window));
        // parameters_ still holds the old size here, so a failed resize can restore the previous
        // storage. The new parameters are stored only after success.
        if (!size_back_buffer(parameters.back_buffer_width, parameters.back_buffer_height)) {
            size_back_buffer(parameters_.back_buffer_width, parameters_.back_buffer_height);
            return error_out_of_video_memory;
        }
        parameters_ = parameters;
        // Like Direct3D's, a reset binds the back buffer and its depth again.
        for (const TargetSurface*& bound : colour_targets_)
            bound = nullptr;
        depth_target_ = nullptr;
        // Makes the next use of custom targets attach them anew instead of trusting what
        // target_frame_buffer_ held before.
        targets_changed_ = true;
        if (SDL_Window* shown = window()) {
            SDL_SetWindowFullscreen(shown, parameters.windowed ? 0 : SDL_WINDOW_FULLSCREEN);
            if (parameters.windowed) {
                // A windowed mode's window gets the back buffer's size, centred.
                SDL_SetWindowSize(shown, int(parameters.back_buffer_width), int(parameters.back_buffer_height));
                SDL_SetWindowPosition(shown, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
            }
        }
        SDL_GL_SetSwapInterval(parameters.presentation_interval == 0x80000000u ? 0 : 1);
        viewport_ = Viewport{0, 0, parameters.back_buffer_width, parameters.back_buffer_height, 0.0f, 1.0f};
        apply_viewport();
        return ok;
    }

    // Copies the back buffer into the window, stretched to the drawable size, and swaps. It shows
    // the back buffer even while other targets are bound. Without a window, or when the window
    // refused the context, the commands are only flushed.
    Result present() override
    {
        context_->make_current(window());
        SDL_Window* shown = window();
        if (shown && context_->current_window == shown) {
            int width = 0, height = 0;
            SDL_GL_GetDrawableSize(shown, &width, &height);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, frame_buffer_);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            // The scissor test also limits blits, and a clear() may have left it on with a small
            // rectangle.
            glDisable(GL_SCISSOR_TEST);
            // Row 0 of the back buffer is the top: the window's rows run up.
            glBlitFramebuffer(0, 0, GLint(parameters_.back_buffer_width), GLint(parameters_.back_buffer_height), 0,
                              height, width, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            SDL_GL_SwapWindow(shown);
            // The blit changed the read and draw bindings, so the frame buffer for drawing goes
            // back in place before the next command.
            bind_draw_target(true);
            states_dirty_ = true;
        } else {
            glFlush();
        }
        return ok;
    }

    const PresentParameters& parameters() const override { return parameters_; }

    // The capabilities are the factory's; only the device type is this device's own.
    Result get_device_caps(DeviceCaps* caps) override
    {
        if (!caps)
            return error_invalid_call;
        *caps = caps_;
        caps->device_type = device_type_;
        return ok;
    }
    std::uint32_t creation_device_type() override { return device_type_; }
    std::uint32_t available_texture_memory() override { return texture_memory; }
    bool texture_memory_is_estimate() override { return texture_memory_estimate_; }
    Result evict_managed_resources() override { return ok; }

    // The ramp is remembered even if the window cannot apply it, so get_gamma_ramp returns what
    // was last set.
    void set_gamma_ramp(const DeviceGammaRamp& ramp) override
    {
        gamma_ = ramp;
        if (SDL_Window* shown = window())
            SDL_SetWindowGammaRamp(shown, ramp.red, ramp.green, ramp.blue); // ignored when unsupported
    }
    void get_gamma_ramp(DeviceGammaRamp* ramp) override
    {
        if (ramp)
            *ramp = gamma_;
    }

    Result begin_scene() override { return ok; }
    Result end_scene() override { return ok; }

    // Keeps two records: the local array feeds apply_states, while the pipeline gets its copy at
    // once. GL itself is not touched until the next draw, so many changes between draws cost one
    // update.
    Result set_render_state(std::uint32_t state, std::uint32_t value) override
    {
        if (state >= render_state::count)
            return error_invalid_call;
        render_states_[state] = value;
        states_dirty_ = true;
        shaders_->set_render_state(state, value);
        return ok;
    }
    // Stage states feed the programs, sampler states the samplers the
    // stages' textures are read with.
    Result set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value) override
    {
        // Both numbers are checked here so that the pipeline receives only values inside the
        // tables' sizes.
        if (stage >= stage_count || type >= stage_state_count)
            return error_invalid_call;
        shaders_->set_stage_state(stage, type, value);
        return ok;
    }
    Result set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value) override
    {
        if (sampler >= stage_count || type >= sampler_state_count)
            return error_invalid_call;
        shaders_->set_sampler_state(sampler, type, value);
        return ok;
    }
    Result set_clip_plane(std::uint32_t index, const float plane[4]) override
    {
        if (!plane || index >= caps_.max_user_clip_planes)
            return error_invalid_call;
        shaders_->set_clip_plane(index, plane);
        return ok;
    }
    Result light_enable(std::uint32_t index, bool on) override
    {
        shaders_->light_enable(index, on);
        return ok;
    }

    // Binds a colour target; null at index 0 brings the back buffer back, and null elsewhere
    // leaves the slot empty. The surface is borrowed, and its destructor removes it from the slots
    // through forget_surface.
    Result set_render_target(std::uint32_t index, const TargetSurface* surface) override
    {
        if (index >= caps_.num_simultaneous_rts || index >= 4 || (surface && surface->is_depth_stencil()))
            return error_invalid_call;
        // Further targets must match the size of target 0, so target 0 has to be bound before
        // them.
        if (surface && index > 0 &&
            (surface->width() != target_width() || surface->height() != target_height()))
            return error_invalid_call;
        colour_targets_[index] = surface;
        targets_changed_ = true;
        if (index == 0) {
            // Binding a target resets the viewport to the whole target.
            viewport_ = Viewport{0, 0, target_width(), target_height(), 0.0f, 1.0f};
            apply_viewport();
        }
        return ok;
    }
    Result set_depth_stencil_surface(const TargetSurface* surface) override
    {
        // Null selects the back buffer's own depth-stencil buffer. The viewport stays as it is,
        // unlike with colour target 0.
        if (surface && !surface->is_depth_stencil())
            return error_invalid_call;
        depth_target_ = surface;
        targets_changed_ = true;
        return ok;
    }

    Result set_viewport(const Viewport& viewport) override
    {
        // The sums use 64 bits so that a huge x cannot wrap: x = 0xFFFFFFFF with width 2 would
        // give 1 in 32 bits and pass. The depth test is written as a negated condition so that NaN
        // fails it too.
        if (std::uint64_t(viewport.x) + viewport.width > target_width() ||
            std::uint64_t(viewport.y) + viewport.height > target_height() ||
            !(viewport.min_z >= 0.0f && viewport.max_z <= 1.0f && viewport.min_z <= viewport.max_z))
            return error_invalid_call;
        viewport_ = viewport;
        apply_viewport();
        return ok;
    }
    Result get_viewport(Viewport* viewport) override
    {
        if (!viewport)
            return error_invalid_call;
        *viewport = viewport_;
        return ok;
    }

    // Clears the chosen buffers in each area clear_areas returns. GL limits a clear by its write
    // masks and scissor rectangle, so the masks are opened first and the scissor stands for each
    // area.
    Result clear(std::uint32_t count, const Rect* rectangles, std::uint32_t flags, std::uint32_t colour, float z,
                 std::uint32_t stencil) override
    {
        // A count without rectangles is an error, while zero rectangles is a valid call.
        if (count > 0 && !rectangles)
            return error_invalid_call;
        GLbitfield mask = 0;
        if (flags & clear_target)
            mask |= GL_COLOR_BUFFER_BIT;
        if (flags & clear_z_buffer)
            mask |= GL_DEPTH_BUFFER_BIT;
        if (flags & clear_stencil)
            mask |= GL_STENCIL_BUFFER_BIT;
        if (!mask)
            return ok;
        context_->make_current(window());
        bind_draw_target();
        // Direct3D clears ignore the write masks and stay inside the viewport.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        float rgba[4];
        colour_floats(colour, rgba);
        glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
        glClearDepth(z);
        glClearStencil(GLint(stencil & 0xFF));
        glEnable(GL_SCISSOR_TEST);
        // Row 0 is the top in this frame buffer, so top serves as GL's lower scissor edge without
        // flipping.
        for (const Rect& area : clear_areas(viewport_, count, rectangles)) {
            glScissor(area.left, area.top, area.right - area.left, area.bottom - area.top);
            glClear(mask);
        }
        // The masks and the scissor test no longer match the render states, so the next draw has
        // to set them again.
        states_dirty_ = true;
        return ok;
    }

    // Draws caller-supplied clip-space vertices with the device's own small program, bypassing the
    // shader pipeline but obeying the render states.
    Result draw_primitive_up(PrimitiveType type, std::uint32_t primitive_count,
                             const ClipSpaceVertex* vertices) override
    {
        // The upper limit of 0x100000 primitives also keeps the vertex count and the buffer size
        // within range.
        if (!vertices || primitive_count == 0 || primitive_count > 0x100000)
            return error_invalid_call;
        const std::uint32_t vertex_count = primitive_vertex_count(type, primitive_count);
        if (vertex_count == 0)
            return error_invalid_call;
        const GLenum mode = gl_primitive_mode(type);
        context_->make_current(window());
        bind_draw_target();
        apply_states();
        glUseProgram(program_);
        // Clip space spans 2 units across the viewport, so half a pixel is 1/width: for 640 pixels
        // that is 2/640/2 = 1/640. An empty viewport is allowed, hence the minimum of 1 against
        // dividing by zero.
        glUniform2f(pixel_size_location_, 1.0f / float(std::max<std::uint32_t>(viewport_.width, 1)),
                    1.0f / float(std::max<std::uint32_t>(viewport_.height, 1)));
        glBindVertexArray(vertex_array_);
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
        // Fresh storage for every call lets the driver keep the previous vertices for draws still
        // in flight instead of waiting for them.
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertex_count * sizeof(ClipSpaceVertex)), vertices, GL_STREAM_DRAW);
        glDrawArrays(mode, 0, GLsizei(vertex_count));
        return ok;
    }

    // Reads the back buffer, whichever targets are bound, as B, G, R, A bytes with the top row
    // first.
    Result read_back_buffer(std::uint8_t* pixels, std::int32_t pitch) override
    {
        const std::size_t row = std::size_t(parameters_.back_buffer_width) * 4;
        if (!pixels || pitch < 0 || std::size_t(pitch) < row)
            return error_invalid_call;
        context_->make_current(window());
        // Pixels arrive tightly packed and are copied row by row, so padding bytes in the caller's
        // rows stay untouched and its memory is written only after GL reports success.
        std::vector<std::uint8_t> packed(row * parameters_.back_buffer_height);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, frame_buffer_);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, GLsizei(parameters_.back_buffer_width), GLsizei(parameters_.back_buffer_height), GL_BGRA,
                     GL_UNSIGNED_BYTE, packed.data());
        bind_draw_target(true);
        if (glGetError() != GL_NO_ERROR)
            return error_invalid_call;
        for (std::uint32_t y = 0; y < parameters_.back_buffer_height; ++y)
            std::memcpy(pixels + std::size_t(y) * std::size_t(pitch), packed.data() + y * row, row);
        return ok;
    }

    Result write_back_buffer(const std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width,
                             std::uint32_t height) override
    {
        // The size must match exactly, as partial updates are not supported. The pitch must be a
        // multiple of 4 because GL takes the row length in pixels, not bytes.
        if (!pixels || width != parameters_.back_buffer_width || height != parameters_.back_buffer_height ||
            pitch < 0 || std::size_t(pitch) < std::size_t(width) * 4 || pitch % 4 != 0)
            return error_invalid_call;
        context_->make_current(window());
        glBindTexture(GL_TEXTURE_2D, colour_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch / 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        // Back to 0, GL's default of tightly packed rows, so that later uploads are not read with
        // this pitch.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        return glGetError() == GL_NO_ERROR ? ok : error_invalid_call;
    }

    // buffers, textures and surfaces
    ResourceDevice* resources() override
    {
        // Made on first use. The callback keeps a pointer to this device, which holds because the
        // device owns the resources and drops them first in its destructor.
        if (!resources_)
            resources_ = make_gl_resources([this] { context_->make_current(window()); });
        return resources_.get();
    }

    // Creates a colour texture or a depth-stencil renderbuffer within the memory budget. The
    // surface is handed to the caller only after GL has accepted the storage, and the budget is
    // charged only then.
    Result create_target_surface(std::uint32_t width, std::uint32_t height, Format format, bool depth_stencil,
                                 std::unique_ptr<TargetSurface>* surface) override
    {
        if (!surface || width == 0 || height == 0 || width > caps_.max_texture_width ||
            height > caps_.max_texture_height)
            return error_invalid_call;
        const TargetFormat colour = target_format(format);
        // Depth surfaces accept exactly two formats; colour surfaces accept those target_format
        // knows.
        if (depth_stencil ? format != Format::d24s8 && format != format_d16_lockable
                          : colour.internal_format == 0)
            return error_invalid_call;
        const std::size_t depth_bytes = format == format_d16_lockable ? 2 : 4;
        const std::size_t bytes = std::size_t(width) * height * (depth_stencil ? depth_bytes : colour.bytes);
        // Testing bytes alone first keeps the subtraction from going below zero. With the 512 MiB
        // estimate and surfaces of 1920 x 1080 x 4 = 8,294,400 bytes, 64 fit and the 65th is
        // refused.
        if (bytes > texture_memory || surface_bytes_ > texture_memory - bytes)
            return error_out_of_video_memory;
        context_->make_current(window());
        // Older errors are dropped so that the check after the allocation speaks for this
        // allocation alone.
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint name = 0;
        if (depth_stencil) {
            glGenRenderbuffers(1, &name);
            glBindRenderbuffer(GL_RENDERBUFFER, name);
            glRenderbufferStorage(GL_RENDERBUFFER,
                                  format == format_d16_lockable ? GL_DEPTH_COMPONENT16 : GL_DEPTH24_STENCIL8,
                                  GLsizei(width), GLsizei(height));
            glBindRenderbuffer(GL_RENDERBUFFER, 0);
        } else {
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            glTexImage2D(GL_TEXTURE_2D, 0, GLint(colour.internal_format), GLsizei(width), GLsizei(height), 0,
                         colour.internal_format == GL_R32F ? GL_RED : GL_BGRA,
                         colour.internal_format == GL_RGBA8 ? GL_UNSIGNED_BYTE : GL_FLOAT, nullptr);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            // With one level only, the texture counts as complete and can be sampled without
            // mipmaps.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
            if (format == Format::x8r8g8b8)
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) {
            if (depth_stencil)
                glDeleteRenderbuffers(1, &name);
            else
                glDeleteTextures(1, &name);
            return error == GL_OUT_OF_MEMORY ? error_out_of_video_memory : error_invalid_call;
        }
        // Added only on success; forget_surface takes the same amount off again.
        surface_bytes_ += bytes;
        *surface =
            std::make_unique<GlTargetSurface>(this, alive_, width, height, format, depth_stencil, name, bytes);
        return ok;
    }

    Result read_target_surface(const TargetSurface& surface, std::uint8_t* pixels, std::int32_t pitch) override
    {
        // Rows come back in the surface's own layout.
        GLenum layout = GL_BGRA;
        GLenum type = GL_UNSIGNED_BYTE;
        // Runs before the pitch test, so the row size is computed only for a known colour format;
        // depth formats already fail here.
        if (!gl_target_pixel_layout(surface.format(), layout, type))
            return error_invalid_call;
        const std::size_t row = std::size_t(surface.width()) * target_pixel_bytes(surface.format());
        if (!pixels || pitch < 0 || std::size_t(pitch) < row || surface.is_depth_stencil())
            return error_invalid_call;
        context_->make_current(window());
        const auto& gl_surface = static_cast<const GlTargetSurface&>(surface);
        std::vector<std::uint8_t> packed(row * surface.height());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, read_frame_buffer_);
        // Uses a frame buffer of its own, leaving the attachments used for drawing alone.
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl_surface.name(), 0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, GLsizei(surface.width()), GLsizei(surface.height()), layout, type, packed.data());
        // Detached at once: GL does not remove a deleted texture from a frame buffer that is not
        // bound, so the attachment would otherwise linger.
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        bind_draw_target(true);
        if (glGetError() != GL_NO_ERROR)
            return error_invalid_call;
        // Reading pixels ignores the texture's alpha swizzle, so for x8r8g8b8 the fourth byte of
        // each pixel is set to 0xFF by hand, matching what sampling returns.
        for (std::uint32_t y = 0; y < surface.height(); ++y) {
            std::uint8_t* out = pixels + std::size_t(y) * std::size_t(pitch);
            std::memcpy(out, packed.data() + y * row, row);
            if (surface.format() == Format::x8r8g8b8)
                for (std::size_t x = 3; x < row; x += 4)
                    out[x] = 0xFF;
        }
        return ok;
    }

    Result update_target_surface(const TargetSurface& surface, const std::uint8_t* pixels,
                                 std::int32_t pitch) override
    {
        GLenum layout = GL_BGRA;
        GLenum type = GL_UNSIGNED_BYTE;
        if (!gl_target_pixel_layout(surface.format(), layout, type))
            return error_invalid_call;
        const std::size_t texel = target_pixel_bytes(surface.format());
        const std::size_t row = std::size_t(surface.width()) * texel;
        // The pitch must hold whole pixels, as the row length is given in pixels. With 8 bytes a
        // pixel, a pitch of 1024 becomes a row length of 128.
        if (!pixels || pitch < 0 || std::size_t(pitch) < row || std::size_t(pitch) % texel != 0 ||
            surface.is_depth_stencil())
            return error_invalid_call;
        const auto& gl_surface = static_cast<const GlTargetSurface&>(surface);
        // A surface of another device is refused before its GL name is used.
        if (gl_surface.device() != this)
            return error_invalid_call;
        context_->make_current(window());
        while (glGetError() != GL_NO_ERROR) {
        }
        glBindTexture(GL_TEXTURE_2D, gl_surface.name());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(std::size_t(pitch) / texel));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(surface.width()), GLsizei(surface.height()), layout,
                        type, pixels);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        return glGetError() == GL_NO_ERROR ? ok : error_invalid_call;
    }

    // The stage samples the texture in the fixed-function emulation and in
    // translated shaders from the next draw on.
    Result set_texture(std::uint32_t stage, const StageTexture* texture) override
    {
        if (stage >= stage_count)
            return error_invalid_call;
        unsigned name = 0;
        unsigned target = GL_TEXTURE_2D;
        // Ordinary textures supply their own name and target. Whatever is not one of those must be
        // a colour surface of this device, which is sampled as a 2D texture. Null skips all this
        // and unbinds the stage with name 0.
        if (texture && !gl_texture_binding(*texture, &name, &target)) {
            const auto* surface = dynamic_cast<const GlTargetSurface*>(texture);
            if (!surface || surface->is_depth_stencil() || surface->device() != this)
                return error_invalid_call;
            name = surface->name();
            target = GL_TEXTURE_2D;
        }
        // Kept only to find the stages a dying surface is still bound to; the device does not own
        // the texture.
        textures_[stage] = texture;
        if (shaders_)
            shaders_->bind_stage_texture(stage, name, target);
        return ok;
    }

    // A surface going: no binding may keep its name.
    void forget_surface(const GlTargetSurface* surface)
    {
        // Called from the surface's destructor body, where its fields are still valid. The
        // bindings go first and the GL name last, so that nothing refers to a name GL may hand out
        // again. An unbound colour slot 0 falls back to the back buffer.
        context_->make_current(window());
        for (const TargetSurface*& bound : colour_targets_)
            if (bound == surface)
                bound = nullptr;
        if (depth_target_ == surface)
            depth_target_ = nullptr;
        for (std::uint32_t stage = 0; stage < stage_count; ++stage)
            if (textures_[stage] == surface) {
                textures_[stage] = nullptr;
                if (shaders_)
                    shaders_->bind_stage_texture(stage, 0, 0);
            }
        targets_changed_ = true;
        // The minimum keeps the unsigned total from wrapping below zero.
        surface_bytes_ -= std::min(surface_bytes_, surface->bytes());
        GLuint name = surface->name();
        if (surface->is_depth_stencil())
            glDeleteRenderbuffers(1, &name);
        else
            glDeleteTextures(1, &name);
        // Forced, so that the frame buffer is put together again without the deleted name.
        bind_draw_target(true);
    }

    // shaders, declarations and drawing
    Result create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle) override
    {
        // Shader and declaration handles belong to the pipeline; the device passes these calls and
        // their results straight through.
        return shaders_->create_vertex_declaration(elements, handle);
    }
    Result create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size, std::uint32_t* handle) override
    {
        return shaders_->create_shader(kind, code, size, handle);
    }
    void release_object(std::uint32_t handle) override
    {
        context_->make_current(window());
        shaders_->release_object(handle);
    }
    Result set_vertex_declaration(std::uint32_t handle) override { return shaders_->set_vertex_declaration(handle); }
    Result set_fvf(std::uint32_t code) override { return shaders_->set_fvf(code); }
    Result set_shader(ShaderKind kind, std::uint32_t handle) override { return shaders_->set_shader(kind, handle); }
    Result set_shader_constant_f(ShaderKind kind, std::uint32_t start, const float* values,
                                 std::uint32_t count) override
    {
        return shaders_->set_constant_f(kind, start, values, count);
    }
    Result set_shader_constant_i(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                 std::uint32_t count) override
    {
        return shaders_->set_constant_i(kind, start, values, count);
    }
    Result set_shader_constant_b(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                 std::uint32_t count) override
    {
        return shaders_->set_constant_b(kind, start, values, count);
    }
    Result set_transform(std::uint32_t kind, const Matrix& matrix) override
    {
        return shaders_->set_transform(kind, matrix);
    }
    Result set_material(const Material& material) override { return shaders_->set_material(material); }
    Result set_light(std::uint32_t index, const Light& light) override { return shaders_->set_light(index, light); }
    Result draw_user_primitive(PrimitiveType type, std::uint32_t primitive_count, const void* vertices,
                               std::uint32_t stride) override
    {
        // Without indices the vertex count follows from the primitive type and count.
        return draw_through_pipeline(type, primitive_count, vertices, stride,
                                     primitive_vertex_count(type, primitive_count), nullptr);
    }
    Result draw_user_indexed_primitive(PrimitiveType type, std::uint32_t vertex_count, std::uint32_t primitive_count,
                                       const std::uint16_t* indices, const void* vertices,
                                       std::uint32_t stride) override
    {
        if (!indices)
            return error_invalid_call;
        // With indices the vertex count is the caller's, since it cannot be derived from the
        // primitive count.
        return draw_through_pipeline(type, primitive_count, vertices, stride, vertex_count, indices);
    }

    Result set_stream_source(std::uint32_t stream, const Buffer* buffer, std::uint32_t offset,
                             std::uint32_t stride) override
    {
        // Vertex buffers carry the format unknown and index buffers format_index16; the test keeps
        // an index buffer out of a vertex stream. A null buffer clears the stream.
        if (stream >= stream_count || (buffer && (buffer->desc().format != Format::unknown || !gl_buffer_name(buffer))))
            return error_invalid_call;
        streams_[stream] = buffer ? StreamBinding{buffer, offset, stride} : StreamBinding{};
        // The GL name is stored beside the binding, so draws pass both arrays on without looking
        // names up again. The two arrays must change together.
        stream_names_[stream] = gl_buffer_name(buffer);
        return ok;
    }
    Result set_indices(const Buffer* buffer) override
    {
        if (buffer && (buffer->desc().format != format_index16 || !gl_buffer_name(buffer)))
            return error_invalid_call;
        // Borrowed like the streams: the buffer has to stay alive while it is bound.
        indices_ = buffer;
        return ok;
    }
    Result draw_primitive(PrimitiveType type, std::uint32_t start_vertex, std::uint32_t primitive_count) override
    {
        context_->make_current(window());
        bind_draw_target();
        apply_states();
        return shaders_->draw_streams(type, primitive_count, streams_, stream_names_, start_vertex,
                                      primitive_vertex_count(type, primitive_count), 0, 0, 0, viewport_);
    }
    Result draw_indexed_primitive(PrimitiveType type, std::int32_t base_vertex, std::uint32_t min_index,
                                  std::uint32_t vertex_count, std::uint32_t start_index,
                                  std::uint32_t primitive_count) override
    {
        const std::uint32_t elements = primitive_vertex_count(type, primitive_count);
        // Indices take 2 bytes each. Ten triangles from index 100 need (100 + 30) * 2 = 260 bytes,
        // and the 64-bit sum cannot wrap. Negative base vertices are refused, which makes the
        // unsigned conversions below exact.
        if (!indices_ || base_vertex < 0 || elements == 0 ||
            (std::uint64_t(start_index) + elements) * 2 > indices_->desc().size)
            return error_invalid_call;
        context_->make_current(window());
        bind_draw_target();
        apply_states();
        // The vertices used start at base_vertex + min_index and span vertex_count; base_vertex is
        // also passed alone, to be added to each index.
        return shaders_->draw_streams(type, primitive_count, streams_, stream_names_,
                                      std::uint64_t(base_vertex) + min_index, vertex_count,
                                      gl_buffer_name(indices_), start_index, std::uint64_t(base_vertex), viewport_);
    }

  private:
    SDL_Window* window() const { return static_cast<SDL_Window*>(parameters_.device_window); }

    // The size that viewports and further targets are checked against: that of target 0, or the
    // back buffer's when none is bound.
    std::uint32_t target_width() const
    {
        return colour_targets_[0] ? colour_targets_[0]->width() : parameters_.back_buffer_width;
    }
    std::uint32_t target_height() const
    {
        return colour_targets_[0] ? colour_targets_[0]->height() : parameters_.back_buffer_height;
    }

    // Binds the frame buffer that draws into the bound targets: the back
    // buffer's own while nothing else is bound, else one put together from
    // the bound surfaces (the back buffer's where a slot holds none).
    void bind_draw_target(bool force = false)
    {
        // One bound surface of any kind is enough to need the assembled frame buffer, even a depth
        // surface with the back buffer's colour.
        const bool custom = colour_targets_[0] || colour_targets_[1] || colour_targets_[2] ||
                            colour_targets_[3] || depth_target_;
        if (!custom) {
            glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
            targets_changed_ = false;
            return;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, target_frame_buffer_);
        // Attachments are rebuilt only after a change, because that makes the driver validate the
        // frame buffer again. Callers that disturbed the bindings or deleted a surface pass force.
        if (!targets_changed_ && !force)
            return;
        targets_changed_ = false;
        // Slots without a texture stay GL_NONE, so output to them is dropped. Slot 0 always has
        // one, if only the back buffer's.
        GLenum buffers[4] = {GL_NONE, GL_NONE, GL_NONE, GL_NONE};
        for (GLenum i = 0; i < 4; ++i) {
            const auto* surface = static_cast<const GlTargetSurface*>(colour_targets_[i]);
            const GLuint name = surface ? surface->name() : i == 0 ? colour_ : 0;
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, name, 0);
            if (name)
                buffers[i] = GL_COLOR_ATTACHMENT0 + i;
        }
        glDrawBuffers(4, buffers);
        const auto* depth = static_cast<const GlTargetSurface*>(depth_target_);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                  depth ? depth->name() : depth_);
    }

    Result draw_through_pipeline(PrimitiveType type, std::uint32_t primitive_count, const void* vertices,
                                 std::uint32_t stride, std::uint32_t vertex_count, const std::uint16_t* indices)
    {
        // The order matters: the right context first, then the frame buffer, then the render
        // states, and the pipeline's draw last.
        context_->make_current(window());
        bind_draw_target();
        apply_states();
        return shaders_->draw(type, primitive_count, vertices, stride, vertex_count, indices, viewport_);
    }

    // Gives the back buffer's texture and renderbuffer storage of the given size under the same
    // names, so it serves both create() and reset(). It leaves frame_buffer_ bound, and returns
    // false on a GL error or an incomplete frame buffer.
    bool size_back_buffer(std::uint32_t width, std::uint32_t height)
    {
        while (glGetError() != GL_NO_ERROR) {
        }
        glBindTexture(GL_TEXTURE_2D, colour_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, depth_);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, GLsizei(width), GLsizei(height));
        glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_);
        states_dirty_ = true;
        return glGetError() == GL_NO_ERROR && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }

    void apply_viewport()
    {
        // Rows of the frame buffer run top down (see the file's comment), so
        // Direct3D's y is GL's.
        glViewport(GLint(viewport_.x), GLint(viewport_.y), GLsizei(viewport_.width), GLsizei(viewport_.height));
        // Together with the programs' depth mapping this gives Direct3D's values: with w = 1 and a
        // range of 0..1, z = 0.25 becomes -0.5 in clip space and 0.25 again in the depth buffer.
        glDepthRange(viewport_.min_z, viewport_.max_z);
    }

    // Puts the render states into GL before a draw.
    void apply_states()
    {
        // States are written as a whole or not at all. Code that changes GL state behind this
        // method's back has to set states_dirty_, as clear() and present() do.
        if (!states_dirty_)
            return;
        states_dirty_ = false;
        const auto state = [this](std::uint32_t number) { return render_states_[number]; };
        // clear() leaves the scissor test on, and it would cut off the draw.
        glDisable(GL_SCISSOR_TEST);
        if (state(render_state::z_enable)) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(compare_function(state(render_state::z_func)));
        } else {
            glDisable(GL_DEPTH_TEST);
        }
        // GL writes no depth while the depth test is disabled, so this mask matters only together
        // with z_enable.
        glDepthMask(state(render_state::z_write_enable) ? GL_TRUE : GL_FALSE);
        // Frame-buffer rows run top down, so a triangle Direct3D sees
        // clockwise on screen is counter-clockwise to GL.
        switch (state(render_state::cull_mode)) {
        // GL culls back faces in both cases and the front-face order selects which ones those are.
        // Mode 2 declares GL's clockwise triangles to be front, so the counter-clockwise ones go,
        // which are clockwise on screen; mode 3 is the reverse.
        case 2:
            glEnable(GL_CULL_FACE);
            glFrontFace(GL_CW);
            glCullFace(GL_BACK);
            break;
        case 3:
            glEnable(GL_CULL_FACE);
            glFrontFace(GL_CCW);
            glCullFace(GL_BACK);
            break;
        default:
            glDisable(GL_CULL_FACE);
            break;
        }
        // Direct3D drivers take the depth-bounds test through three
        // otherwise unused states: the switch 'NVDB' and the bounds as float
        // bits.
        if (depth_bounds_ != nullptr) {
            if (state(gl_depth_bounds_switch) == gl_depth_bounds_on) {
                glEnable(GL_DEPTH_BOUNDS_TEST_EXT);
                float low = 0.0f, high = 1.0f;
                const std::uint32_t low_bits = state(gl_depth_bounds_min);
                const std::uint32_t high_bits = state(gl_depth_bounds_max);
                std::memcpy(&low, &low_bits, sizeof low);
                std::memcpy(&high, &high_bits, sizeof high);
                // GL refuses bounds out of order; NaN bounds test nothing.
                low = std::clamp(low == low ? low : 0.0f, 0.0f, 1.0f);
                // Clamping from low upwards keeps the bounds in order: 0.6 and 0.4 become 0.6 and
                // 0.6. A NaN is unequal to itself, which is how it is recognised, and it is
                // replaced by the widest bound.
                high = std::clamp(high == high ? high : 1.0f, low, 1.0f);
                depth_bounds_(low, high);
            } else {
                glDisable(GL_DEPTH_BOUNDS_TEST_EXT);
            }
        }
        const std::uint32_t fill = state(render_state::fill_mode);
        glPolygonMode(GL_FRONT_AND_BACK, fill == 1 ? GL_POINT : fill == 2 ? GL_LINE : GL_FILL);
        if (state(render_state::alpha_blend_enable)) {
            glEnable(GL_BLEND);
            // Without separate alpha blending the colour factors and operation apply to alpha too,
            // and the alpha states are ignored.
            const bool separate = state(render_state::separate_alpha_blend_enable) != 0;
            const GLenum source = blend_factor(state(render_state::src_blend));
            const GLenum destination = blend_factor(state(render_state::dest_blend));
            const GLenum operation = blend_operation(state(render_state::blend_op));
            glBlendFuncSeparate(source, destination,
                                separate ? blend_factor(state(render_state::src_blend_alpha)) : source,
                                separate ? blend_factor(state(render_state::dest_blend_alpha)) : destination);
            glBlendEquationSeparate(operation,
                                    separate ? blend_operation(state(render_state::blend_op_alpha)) : operation);
            float factor[4];
            colour_floats(state(render_state::blend_factor), factor);
            glBlendColor(factor[0], factor[1], factor[2], factor[3]);
        } else {
            glDisable(GL_BLEND);
        }
        // Bits 1, 2, 4 and 8 allow red, green, blue and alpha: 7 writes the colour and leaves the
        // alpha in the target unchanged.
        const std::uint32_t write = state(render_state::color_write_enable);
        glColorMask(write & 1 ? GL_TRUE : GL_FALSE, write & 2 ? GL_TRUE : GL_FALSE, write & 4 ? GL_TRUE : GL_FALSE,
                    write & 8 ? GL_TRUE : GL_FALSE);
        if (state(render_state::stencil_enable)) {
            glEnable(GL_STENCIL_TEST);
            // States 56, 57 and 58 supply the comparison, the reference and the read mask. States
            // 53, 54 and 55 are the operations for a failed stencil test, a failed depth test and
            // a pass, in GL's argument order, and 59 is the write mask.
            glStencilFunc(compare_function(state(56)), GLint(state(57) & 0xFF), state(58));
            glStencilOp(stencil_operation(state(53)), stencil_operation(state(54)), stencil_operation(state(55)));
            glStencilMask(state(59));
        } else {
            glDisable(GL_STENCIL_TEST);
        }
    }

    // Shared with the factory and its other devices, so the context lives until the last of them
    // is gone.
    std::shared_ptr<GlContext> context_;
    PresentParameters parameters_;
    std::uint32_t device_type_;
    DeviceCaps caps_;
    // Bytes of target surfaces a device may hold at once: the driver's
    // texture memory, or the estimate where it does not tell.
    const std::uint32_t texture_memory;
    const bool texture_memory_estimate_;
    std::vector<std::uint32_t> render_states_;
    // Null when the driver lacks the test; apply_states then ignores its three states.
    PFNGLDEPTHBOUNDSEXTPROC depth_bounds_ = nullptr;
    Viewport viewport_;
    DeviceGammaRamp gamma_{};
    bool states_dirty_ = true;
    GLuint frame_buffer_ = 0;
    GLuint target_frame_buffer_ = 0;
    GLuint read_frame_buffer_ = 0;
    const TargetSurface* colour_targets_[4] = {};
    const TargetSurface* depth_target_ = nullptr;
    // Set whenever a binding in colour_targets_ or depth_target_ changes, and cleared by
    // bind_draw_target.
    bool targets_changed_ = true;
    std::size_t surface_bytes_ = 0;
    const StageTexture* textures_[stage_count] = {};
    // Holds nothing of interest: surfaces keep weak pointers to it and learn from its expiry that
    // the device is gone.
    std::shared_ptr<void> alive_ = std::make_shared<char>(0);
    GLuint colour_ = 0;
    GLuint depth_ = 0;
    GLuint program_ = 0;
    GLint pixel_size_location_ = -1;
    GLuint vertex_array_ = 0;
    GLuint vertex_buffer_ = 0;
    StreamBinding streams_[stream_count];
    unsigned stream_names_[stream_count] = {};
    const Buffer* indices_ = nullptr;
    std::unique_ptr<ResourceDevice> resources_;
    std::unique_ptr<GlShaderPipeline> shaders_;
};

GlTargetSurface::~GlTargetSurface()
{
    // Once the device is gone there are no bindings left to clear, and device_ must not be
    // followed.
    if (!device_alive_.expired())
        device_->forget_surface(this);
}

// The factory: it reads the driver's limits once from the current context, answers adapter and
// format questions from them, and creates devices that share the context and start from the same
// capabilities.
class GlDirect3D : public Direct3D
{
  public:
    explicit GlDirect3D(std::shared_ptr<GlContext> context) : context_(std::move(context))
    {
        GLint texture_size = 0, draw_buffers = 1;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture_size);
        glGetIntegerv(GL_MAX_DRAW_BUFFERS, &draw_buffers);
        GLfloat anisotropy = 1.0f;
        // Asking without the extension would raise a GL error, so anisotropy then stays at 1,
        // meaning none.
        if (context_->has_extension("GL_EXT_texture_filter_anisotropic") ||
            context_->has_extension("GL_ARB_texture_filter_anisotropic"))
            glGetFloatv(max_texture_max_anisotropy, &anisotropy);
        // The maxima keep a failed query from turning a negative number into a huge unsigned one.
        caps_ = layer_caps(std::uint32_t(std::max(texture_size, 0)), std::uint32_t(std::max(draw_buffers, 1)),
                           std::uint32_t(std::max(anisotropy, 1.0f)));
        s3tc_ = context_->has_extension("GL_EXT_texture_compression_s3tc");
        depth_bounds_ = context_->depth_bounds() != nullptr;
        memory_ = gl_video_memory(*context_);
    }

    // SDL answers with a negative number on failure; one adapter is reported even then, so that a
    // device can still be created.
    std::uint32_t adapter_count() override { return std::uint32_t(std::max(SDL_GetNumVideoDisplays(), 1)); }

    Result adapter_identifier(std::uint32_t adapter, AdapterIdentifier* identifier) override
    {
        if (!identifier || adapter >= adapter_count())
            return error_invalid_call;
        identifier->description = stable_description(context_->renderer);
        identifier->driver = "libGL";
        // Direct3D numbers its display names from 1, so adapter 0 is DISPLAY1.
        identifier->device_name = "\\\\.\\DISPLAY" + std::to_string(adapter + 1);
        identifier->vendor_id = vendor_id(context_->vendor);
        identifier->device_id = 0;
        return ok;
    }

    std::uint32_t adapter_mode_count(std::uint32_t adapter, Format format) override
    {
        // Modes are listed for x8r8g8b8 alone; enum_adapter_modes applies the same rule, so the
        // count and the listing agree.
        if (adapter >= adapter_count() || format != Format::x8r8g8b8)
            return 0;
        return std::uint32_t(modes(adapter).size());
    }

    Result enum_adapter_modes(std::uint32_t adapter, Format format, std::uint32_t mode,
                              DisplayMode* display_mode) override
    {
        if (!display_mode || adapter >= adapter_count() || format != Format::x8r8g8b8)
            return error_invalid_call;
        const std::vector<DisplayMode> list = modes(adapter);
        if (mode >= list.size())
            return error_invalid_call;
        *display_mode = list[mode];
        return ok;
    }

    Result get_device_caps(std::uint32_t adapter, std::uint32_t device_type, DeviceCaps* caps) override
    {
        if (!caps || adapter >= adapter_count())
            return error_invalid_call;
        *caps = caps_;
        caps->device_type = device_type;
        return ok;
    }

    Result check_device_format(std::uint32_t adapter, std::uint32_t, Format, std::uint32_t usage,
                               ResourceType type, Format format) override
    {
        if (adapter >= adapter_count())
            return error_invalid_call;
        // Programs look for the depth-bounds test by asking whether 'NVDB' is a valid surface
        // format. It is no real format, so it is answered here and never reaches the general
        // format check.
        if (format == four_cc('N', 'V', 'D', 'B'))
            return depth_bounds_ && usage == 0 && type == ResourceType::surface ? ok : error_not_available;
        return layer_accepts_format(usage, type, format, s3tc_) ? ok : error_not_available;
    }

    std::uint32_t desktop_refresh_rate(std::uint32_t adapter) override
    {
        SDL_DisplayMode mode;
        // A rate of 0 tells the caller it is unknown, whether the query failed or SDL had no
        // number.
        if (SDL_GetDesktopDisplayMode(int(adapter), &mode) != 0 || mode.refresh_rate <= 0)
            return 0;
        return std::uint32_t(mode.refresh_rate);
    }

    Result create_device(std::uint32_t adapter, std::uint32_t device_type, void* focus_window, std::uint32_t,
                         const PresentParameters& parameters, std::unique_ptr<GraphicsDevice>* device) override
    {
        if (!device || adapter >= adapter_count() || parameters.back_buffer_width == 0 ||
            parameters.back_buffer_height == 0 || parameters.back_buffer_width > caps_.max_texture_width ||
            parameters.back_buffer_height > caps_.max_texture_height)
            return error_invalid_call;
        // Works on a copy so that the focus window can stand in for a missing device window. If
        // both are null, the device draws without showing anything.
        PresentParameters used = parameters;
        if (!used.device_window)
            used.device_window = focus_window;
        auto made = std::make_unique<GlDevice>(context_, used, device_type, caps_, memory_);
        // On failure the half-built device is destroyed here and the caller's pointer keeps its
        // value.
        if (!made->create())
            return error_out_of_video_memory;
        *device = std::move(made);
        return ok;
    }

  private:
    // The display's modes in SDL's order; a fixed list when SDL has none
    // (the offscreen driver), so that listings are the same everywhere.
    std::vector<DisplayMode> modes(std::uint32_t adapter) const
    {
        std::vector<DisplayMode> list;
        const int count = SDL_GetNumDisplayModes(int(adapter));
        // A negative count, SDL's sign of failure, skips the loop and leads to the fixed list.
        // Single modes that cannot be read or have no size are left out.
        for (int i = 0; i < count; ++i) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(int(adapter), i, &mode) == 0 && mode.w > 0 && mode.h > 0)
                list.push_back({std::uint32_t(mode.w), std::uint32_t(mode.h),
                                std::uint32_t(std::max(mode.refresh_rate, 0)), Format::x8r8g8b8});
        }
        if (list.empty() || SDL_GetCurrentVideoDriver() == std::string("offscreen"))
            list = {{640, 480, 60, Format::x8r8g8b8},
                    {800, 600, 60, Format::x8r8g8b8},
                    {1024, 768, 60, Format::x8r8g8b8},
                    {1280, 720, 60, Format::x8r8g8b8}};
        return list;
    }

    std::shared_ptr<GlContext> context_;
    DeviceCaps caps_;
    bool s3tc_ = false;
    bool depth_bounds_ = false;
    GlVideoMemory memory_;
};

} // namespace

// Entry point of the OpenGL layer. Null means that no window, context or OpenGL 3.3 could be had.
// The context is current when the factory is constructed, as its constructor queries GL at once.
std::unique_ptr<Direct3D> create_gl_direct3d()
{
    std::shared_ptr<GlContext> context = make_context();
    if (!context)
        return nullptr;
    return std::make_unique<GlDirect3D>(std::move(context));
}

} // namespace plat::d3d9
