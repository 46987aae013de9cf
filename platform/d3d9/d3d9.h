#pragma once
// A Direct3D-9-shaped device: the calls the engine makes on the graphics
// device, in Direct3D 9's shape (reference-counted objects, results where a
// negative value is a failure, surfaces locked for their pixels), kept by our
// own code. The engine's conventions hold here: texture row 0 is the top row
// and pixels are stored as the format names them from the low byte up
// (x8r8g8b8 is blue, green, red, unused).
//
// This first back end keeps every surface in memory: the back buffer is a
// memory surface of the mode's size, `present` hands it to the presenter that
// the owner installed (the window, or nothing when headless). The OpenGL back
// end replaces the memory back buffer without changing these calls.
//
// One device-wide re-entrant lock serialises every call on a device and on
// the surfaces and textures it created, so a second thread (the video
// player's) may use the device while the main thread renders.

#include "platform/system/lock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plat::d3d9 {

// Call results: 0 is success, negative values are failures.
using Result = std::int32_t;
constexpr Result ok = 0;
constexpr Result error_invalid_call = static_cast<Result>(0x8876086Cu);
constexpr Result error_device_lost = static_cast<Result>(0x88760868u);
constexpr Result error_not_available = static_cast<Result>(0x8876086Au);
constexpr Result error_out_of_video_memory = static_cast<Result>(0x8876017Cu);
constexpr Result error_out_of_memory = static_cast<Result>(0x8007000Eu);

inline bool failed(Result result) { return result < 0; }

// Pixel formats, numbered as the render device's format tables number them.
enum class Format : std::uint32_t
{
    unknown = 0,
    a8r8g8b8 = 21,
    x8r8g8b8 = 22,
    r5g6b5 = 23,
    d24s8 = 75,
};

// Bytes per pixel of a format; 0 for unknown ones.
std::uint32_t bytes_per_pixel(Format format);

enum class Pool : std::uint32_t
{
    default_pool = 0,
    managed = 1,
    system_memory = 2,
};

enum class ResourceKind : std::uint32_t
{
    surface = 1,
    texture = 3,
};

// Lock flags.
constexpr std::uint32_t lock_read_only = 0x10;

struct SurfaceDescription
{
    Format format = Format::unknown;
    ResourceKind kind = ResourceKind::surface;
    std::uint32_t usage = 0;
    Pool pool = Pool::default_pool;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct LockedRect
{
    std::int32_t pitch = 0; // bytes from one row to the next
    void* bits = nullptr;   // the first pixel of the locked area
};

struct Rect
{
    std::int32_t left, top, right, bottom;
};

struct Point
{
    std::int32_t x, y;
};

class Device;

// Reference counting as Direct3D does it: objects start with one reference;
// the last release destroys them. An object keeps its device alive.
class Unknown
{
  public:
    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;
    std::uint32_t add_ref();
    std::uint32_t release();

  protected:
    Unknown() = default;
    virtual ~Unknown() = default;

    // How each kind of object counts: under its device's lock, a texture's
    // levels on the texture's count, the back buffer holding the device for
    // every reference handed out. Both answer the count left.
    virtual std::uint32_t add_reference() = 0;
    virtual std::uint32_t drop_reference() = 0;

  private:
    friend class Device;
    friend class Surface;
    friend class Texture;
    std::uint32_t references_ = 1;
};

// Holds one reference to a device object and releases it when it goes (or
// is reset). `out()` hands the address to a call that stores a new reference.
template <typename T> class Reference
{
  public:
    Reference() = default;
    explicit Reference(T* object) : object_(object) {}
    ~Reference() { reset(); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    Reference(Reference&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Reference& operator=(Reference&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }

    void reset(T* object = nullptr)
    {
        if (object_)
            object_->release();
        object_ = object;
    }
    T** out()
    {
        reset();
        return &object_;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

class Surface : public Unknown
{
  public:
    Result get_description(SurfaceDescription* description);
    // The whole surface when `area` is null. A surface is locked at most once
    // at a time; locking it again fails with error_invalid_call.
    Result lock_rect(LockedRect* locked, const Rect* area, std::uint32_t flags);
    Result unlock_rect();

  private:
    friend class Device;
    friend class Texture;
    Surface(Device* device, const SurfaceDescription& description);
    ~Surface() override;
    std::uint32_t add_reference() override;
    std::uint32_t drop_reference() override;

    Device* device_;
    SurfaceDescription description_;
    std::vector<std::uint8_t> pixels_;
    std::uint32_t pitch_ = 0;
    bool locked_ = false;
    bool locked_read_only_ = false;
    Unknown* owner_ = nullptr; // the texture a level belongs to
};

class Texture : public Unknown
{
  public:
    std::uint32_t level_count() const;
    Result get_level_description(std::uint32_t level, SurfaceDescription* description);
    // Adds a reference to the level's surface, which the caller releases.
    Result get_surface_level(std::uint32_t level, Surface** surface);

  private:
    friend class Device;
    Texture(Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t levels,
            std::uint32_t usage, Format format, Pool pool);
    ~Texture() override;
    std::uint32_t add_reference() override;
    std::uint32_t drop_reference() override;

    Device* device_;
    std::vector<Surface*> levels_;
};

// What `present` shows the back buffer on: given its pixels (pitch-spaced
// rows, top row first), the format and the size. Answers false when the
// picture could not be shown (the device then reports error_device_lost).
using Presenter = std::function<bool(const std::uint8_t* pixels, std::int32_t pitch, Format format,
                                     std::uint32_t width, std::uint32_t height)>;

struct PresentationParameters
{
    std::uint32_t back_buffer_width = 0;
    std::uint32_t back_buffer_height = 0;
    Format back_buffer_format = Format::x8r8g8b8;
    bool windowed = true;
    std::uint32_t refresh_rate = 0;
};

class Device : public Unknown
{
  public:
    // A device whose back buffer has the parameters' size and format. Null
    // (with the reason in `result`) when they are unusable: a size of 0, a
    // format without pixels, or a back buffer too large to keep.
    static Device* create(const PresentationParameters& parameters, Result* result = nullptr);

    // Resizes the back buffer; its old pixels are gone. Fails while a surface
    // of the back buffer is still referenced by anybody but the device.
    Result reset(const PresentationParameters& parameters);
    const PresentationParameters& parameters() const { return parameters_; }

    void set_presenter(Presenter presenter);
    // Where the back buffer's pixels really live when another device draws
    // the frames: called (under the device's lock) to refresh the memory
    // back buffer before it is locked or copied; answers false to keep the
    // memory pixels as they are.
    using BackBufferSource = std::function<bool(std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width,
                                                std::uint32_t height)>;
    void set_back_buffer_source(BackBufferSource source);
    // Called (under the device's lock) after the memory back buffer was
    // written: unlocked after a lock that was not read-only, updated or
    // cleared; hands its pixels on to the device that shows them.
    using BackBufferSink = std::function<void(const std::uint8_t* pixels, std::int32_t pitch,
                                              std::uint32_t width, std::uint32_t height)>;
    void set_back_buffer_sink(BackBufferSink sink);

    // Swap chain 0, buffer 0 is the only back buffer. Adds a reference.
    Result get_back_buffer(std::uint32_t swap_chain, std::uint32_t index, Surface** surface);
    Result create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                          std::uint32_t usage, Format format, Pool pool, Texture** texture);
    // Copies a render target (the back buffer) into a system-memory surface
    // of the same size and format.
    Result get_render_target_data(Surface* render_target, Surface* destination);
    // Copies a system-memory surface (or its `source_area`) into a
    // default-pool surface at `destination_point` (the origin when null).
    Result update_surface(Surface* source, const Rect* source_area, Surface* destination,
                          const Point* destination_point);
    // Fills the back buffer (or the listed rectangles of it) with an ARGB
    // colour; only the colour target exists in memory, so the depth and
    // stencil flags change nothing here.
    Result clear(std::uint32_t rectangle_count, const Rect* rectangles, std::uint32_t flags,
                 std::uint32_t argb, float depth, std::uint32_t stencil);
    // Shows the back buffer through the presenter; the four arguments of
    // Direct3D's call are always null in the engine and are not taken.
    Result present();
    std::uint32_t presented_frames() const;

    // The device-wide lock every call takes; holders may make several calls
    // as one step.
    plat::RecursiveLock& lock() { return lock_; }

  private:
    friend class Surface;
    friend class Texture;
    explicit Device(const PresentationParameters& parameters);
    ~Device() override;
    std::uint32_t add_reference() override;
    std::uint32_t drop_reference() override;

    plat::RecursiveLock lock_;
    PresentationParameters parameters_;
    Surface* back_buffer_ = nullptr;
    Presenter presenter_;
    BackBufferSource back_buffer_source_;
    BackBufferSink back_buffer_sink_;
    std::uint32_t presented_ = 0;

    void refresh_back_buffer();
    void hand_on_back_buffer();
};

} // namespace plat::d3d9
