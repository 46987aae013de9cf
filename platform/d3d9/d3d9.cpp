// The memory back end of the Direct3D-9-shaped device: every surface keeps
// its pixels in a byte vector, rows top first, `pitch_` bytes apart.

#include "platform/d3d9/d3d9.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace plat::d3d9 {

namespace {

// Largest back buffer side the device accepts.
constexpr std::uint32_t max_back_buffer_side = 16384;
// Largest texture side; textures are refused above it like the back buffer.
constexpr std::uint32_t max_texture_side = 16384;

// Bytes of a surface of this size, or 0 when it would not fit in memory
// (checked before the pixel size is applied, so nothing can wrap).
std::size_t surface_bytes(std::uint32_t width, std::uint32_t height, Format format)
{
    // Widening before the multiplication keeps the product exact. The zero test on the pixel size
    // must stand before the division. With 4 bytes a pixel the limit is 2^30 pixels, so 16384 x
    // 16384 (2^28) passes and takes 1 GiB.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    const std::uint32_t pixel = bytes_per_pixel(format);
    if (pixels == 0 || pixel == 0 || pixels > (std::uint64_t{1} << 32) / pixel)
        return 0;
    return static_cast<std::size_t>(pixels * pixel);
}

// Clips `area` to a surface of width x height; false when nothing is left.
bool clip(Rect& area, std::uint32_t width, std::uint32_t height)
{
    // A Rect's sides are signed and the surface's unsigned, so the comparison is made in 64 bits.
    // On a 640 x 480 surface {-5, 10, 50, 900} becomes {0, 10, 50, 480}; a rectangle wholly to the
    // left ends with right below left and is refused.
    area.left = std::max(area.left, 0);
    area.top = std::max(area.top, 0);
    area.right =
        static_cast<std::int32_t>(std::min<std::int64_t>(area.right, static_cast<std::int64_t>(width)));
    area.bottom =
        static_cast<std::int32_t>(std::min<std::int64_t>(area.bottom, static_cast<std::int64_t>(height)));
    return area.left < area.right && area.top < area.bottom;
}

// True when `area` lies wholly inside a surface of width x height and is
// not empty.
bool inside(const Rect& area, std::uint32_t width, std::uint32_t height)
{
    // Right and bottom are exclusive, so an area may end exactly at the width and height. Unlike
    // clip, nothing is adjusted: an area one pixel too wide is refused whole.
    return area.left >= 0 && area.top >= 0 && area.left < area.right && area.top < area.bottom &&
           static_cast<std::int64_t>(area.right) <= static_cast<std::int64_t>(width) &&
           static_cast<std::int64_t>(area.bottom) <= static_cast<std::int64_t>(height);
}

} // namespace

// A result of 0 doubles as the mark of an unusable format: surface_bytes and create_texture both
// refuse on it.
std::uint32_t bytes_per_pixel(Format format)
{
    switch (format) {
    case Format::a8r8g8b8:
    case Format::x8r8g8b8:
    case Format::d24s8:
        return 4;
    case Format::r5g6b5:
        return 2;
    case Format::unknown:
        break;
    }
    return 0;
}

// ---- Unknown --------------------------------------------------------------

std::uint32_t Unknown::add_ref()
{
    return add_reference();
}

// A texture or a device deletes itself when its count reaches 0, so after that answer the pointer
// must not be used again.
std::uint32_t Unknown::release()
{
    return drop_reference();
}

// ---- Surface --------------------------------------------------------------

Surface::Surface(Device* device, const SurfaceDescription& description)
    : device_(device), description_(description),
      pixels_(surface_bytes(description.width, description.height, description.format)),
      pitch_(description.width * bytes_per_pixel(description.format))
{}

Surface::~Surface() = default;

std::uint32_t Surface::add_reference()
{
    // A texture's level lives exactly as long as its texture.
    if (owner_)
        return owner_->add_ref();
    // A reference to the back buffer also takes one on the device, so the device outlives every
    // back buffer pointer handed out. drop_reference gives both back.
    LockGuard guard(device_->lock());
    device_->add_ref();
    return ++references_;
}

std::uint32_t Surface::drop_reference()
{
    if (owner_)
        return owner_->release();
    // The only surface without a texture is the back buffer; the device holds
    // one reference of it and every other reference holds the device.
    std::uint32_t left = 0;
    {
        // The last reference belongs to the device, and a release by anyone else cannot take it
        // away. After get_back_buffer the count is 2; the first release brings it to 1, and a
        // further one leaves it there and does not touch the device.
        LockGuard guard(device_->lock());
        if (references_ <= 1)
            return references_;
        left = --references_;
    }
    // Outside the block, because this may destroy the device together with the lock the guard was
    // holding.
    device_->release();
    return left;
}

Result Surface::get_description(SurfaceDescription* description)
{
    if (!description)
        return error_invalid_call;
    LockGuard guard(device_->lock());
    *description = description_;
    return ok;
}

// Hands out a pointer straight into the surface's pixels, with no copy in between. A surface has
// one lock at a time, and while it is held the device refuses to copy from or to the surface or to
// replace the back buffer.
Result Surface::lock_rect(LockedRect* locked, const Rect* area, std::uint32_t flags)
{
    if (!locked)
        return error_invalid_call;
    LockGuard guard(device_->lock());
    if (locked_)
        return error_invalid_call;
    // The source writes the back buffer's current picture into the pixels before the caller can
    // read them.
    if (device_->back_buffer_ == this)
        device_->refresh_back_buffer();
    std::size_t offset = 0;
    if (area) {
        if (!inside(*area, description_.width, description_.height))
            return error_invalid_call;
        // For a 640 pixel wide surface with 4 bytes a pixel the pitch is 2560, so an area starting
        // at left 10, top 2 begins at byte 2 * 2560 + 10 * 4 = 5160. The caller still steps from
        // row to row by the full pitch.
        offset = static_cast<std::size_t>(area->top) * pitch_ +
                 static_cast<std::size_t>(area->left) * bytes_per_pixel(description_.format);
    }
    locked_ = true;
    // Kept for unlock_rect, which passes the back buffer to the sink only if the caller could have
    // written to it.
    locked_read_only_ = (flags & lock_read_only) != 0;
    locked->pitch = static_cast<std::int32_t>(pitch_);
    locked->bits = pixels_.data() + offset;
    return ok;
}

Result Surface::unlock_rect()
{
    LockGuard guard(device_->lock());
    if (!locked_)
        return error_invalid_call;
    locked_ = false;
    if (device_->back_buffer_ == this && !locked_read_only_)
        device_->hand_on_back_buffer();
    return ok;
}

// ---- Texture --------------------------------------------------------------

Texture::Texture(Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                 std::uint32_t usage, Format format, Pool pool)
    : device_(device)
{
    // A level that cannot be allocated leaves none of the others behind.
    struct Cleanup
    {
        std::vector<Surface*>& levels;
        bool done = false;
        ~Cleanup()
        {
            if (!done)
                for (Surface* surface : levels)
                    delete surface;
        }
    } cleanup{levels_};
    // With the room reserved, push_back cannot throw, so a new surface is in the list, and so in
    // the cleanup's reach, as soon as it exists.
    levels_.reserve(levels);
    for (std::uint32_t level = 0; level < levels; ++level) {
        SurfaceDescription description;
        description.format = format;
        description.kind = ResourceKind::surface;
        description.usage = usage;
        description.pool = pool;
        // Each level halves the one before, and no side falls below 1. For a 256 x 64 texture
        // level 7 is 2 x 1, as 64 >> 7 would give 0.
        description.width = std::max<std::uint32_t>(width >> level, 1);
        description.height = std::max<std::uint32_t>(height >> level, 1);
        levels_.push_back(new Surface(device, description));
        // From here on the level counts its references on the texture, and the texture deletes it.
        levels_.back()->owner_ = this;
    }
    cleanup.done = true;
    // The texture's single hold on the device, given back in drop_reference. create_texture
    // already has the device's lock here, which works because the lock is recursive.
    device_->add_ref();
}

Texture::~Texture()
{
    for (Surface* surface : levels_)
        delete surface;
}

std::uint32_t Texture::add_reference()
{
    LockGuard guard(device_->lock());
    return ++references_;
}

std::uint32_t Texture::drop_reference()
{
    // Copied out first, since the member is gone once the texture has deleted itself.
    Device* device = device_;
    std::uint32_t left = 0;
    {
        LockGuard guard(device->lock());
        left = --references_;
        if (left == 0)
            delete this;
    }
    // The texture's hold on the device goes last, outside the device's lock,
    // since it may destroy the device and its lock.
    if (left == 0)
        device->release();
    return left;
}

std::uint32_t Texture::level_count() const
{
    LockGuard guard(device_->lock());
    return static_cast<std::uint32_t>(levels_.size());
}

Result Texture::get_level_description(std::uint32_t level, SurfaceDescription* description)
{
    if (!description)
        return error_invalid_call;
    LockGuard guard(device_->lock());
    if (level >= levels_.size())
        return error_invalid_call;
    *description = levels_[level]->description_;
    return ok;
}

Result Texture::get_surface_level(std::uint32_t level, Surface** surface)
{
    if (!surface)
        return error_invalid_call;
    LockGuard guard(device_->lock());
    *surface = nullptr;
    if (level >= levels_.size())
        return error_invalid_call;
    // This raises the texture's count, as the level has none of its own. The caller may release
    // the texture and keep the surface: the whole texture then lives until the surface is
    // released.
    levels_[level]->add_ref();
    *surface = levels_[level];
    return ok;
}

// ---- Device ---------------------------------------------------------------

Device::Device(const PresentationParameters& parameters) : parameters_(parameters) {}

Device::~Device()
{
    delete back_buffer_;
}

std::uint32_t Device::add_reference()
{
    LockGuard guard(lock_);
    return ++references_;
}

// The count changes under the lock, but the deletion waits until the guard is gone, since the lock
// is a member of the device being destroyed.
std::uint32_t Device::drop_reference()
{
    std::uint32_t left = 0;
    {
        LockGuard guard(lock_);
        left = --references_;
    }
    if (left == 0)
        delete this;
    return left;
}

namespace {

// The reason a back buffer of these parameters cannot be made; ok if it can.
Result check_parameters(const PresentationParameters& parameters)
{
    if (parameters.back_buffer_width == 0 || parameters.back_buffer_height == 0 ||
        parameters.back_buffer_width > max_back_buffer_side ||
        parameters.back_buffer_height > max_back_buffer_side)
        return error_invalid_call;
    // The pixel size alone would not do as a test: d24s8 also has 4 bytes but holds depth, not
    // colour.
    if (parameters.back_buffer_format != Format::x8r8g8b8 &&
        parameters.back_buffer_format != Format::a8r8g8b8 && parameters.back_buffer_format != Format::r5g6b5)
        return error_invalid_call;
    return ok;
}

SurfaceDescription back_buffer_description(const PresentationParameters& parameters)
{
    SurfaceDescription description;
    description.format = parameters.back_buffer_format;
    description.kind = ResourceKind::surface;
    description.usage = 0;
    // get_render_target_data reads only from this pool and update_surface writes only to it, so
    // the back buffer can serve in both.
    description.pool = Pool::default_pool;
    description.width = parameters.back_buffer_width;
    description.height = parameters.back_buffer_height;
    return description;
}

} // namespace

// Answers null on failure, with the reason in result if the caller passed one. The device is made
// before its back buffer because the surface needs the device's pointer.
Device* Device::create(const PresentationParameters& parameters, Result* result)
{
    Result reason = check_parameters(parameters);
    Device* device = nullptr;
    if (reason == ok) {
        try {
            device = new Device(parameters);
            device->back_buffer_ = new Surface(device, back_buffer_description(parameters));
        } catch (const std::bad_alloc&) {
            // Still null if the device itself could not be allocated, which delete ignores.
            delete device;
            device = nullptr;
            reason = error_out_of_memory;
        }
    }
    if (result)
        *result = reason;
    return device;
}

// All refusals come before the first change, so after a failed reset the device still has its old
// back buffer and parameters.
Result Device::reset(const PresentationParameters& parameters)
{
    LockGuard guard(lock_);
    const Result reason = check_parameters(parameters);
    if (failed(reason))
        return reason;
    // The device holds the back buffer's only reference when nobody else
    // uses it; a surface still held elsewhere would point at freed pixels.
    if (back_buffer_->references_ != 1 || back_buffer_->locked_)
        return error_invalid_call;
    Surface* replacement = nullptr;
    try {
        // The new surface is made before the old one is deleted, so running out of memory costs
        // nothing. For a moment both exist.
        replacement = new Surface(this, back_buffer_description(parameters));
    } catch (const std::bad_alloc&) {
        return error_out_of_memory;
    }
    delete back_buffer_;
    back_buffer_ = replacement;
    parameters_ = parameters;
    return ok;
}

void Device::set_back_buffer_source(BackBufferSource source)
{
    LockGuard guard(lock_);
    back_buffer_source_ = std::move(source);
}

void Device::set_back_buffer_sink(BackBufferSink sink)
{
    LockGuard guard(lock_);
    back_buffer_sink_ = std::move(sink);
}

// Gives the finished pixels to the sink. It is called with the device's lock held, after each
// operation that may have changed the back buffer. The sink is handed no format, so only surfaces
// with 4 bytes a pixel are passed on; r5g6b5 is silently left out.
void Device::hand_on_back_buffer()
{
    const SurfaceDescription& description = back_buffer_->description_;
    if (back_buffer_sink_ && bytes_per_pixel(description.format) == 4)
        back_buffer_sink_(back_buffer_->pixels_.data(), static_cast<std::int32_t>(back_buffer_->pitch_),
                          description.width, description.height);
}

// The counterpart of hand_on_back_buffer: the source overwrites the stored pixels before they are
// read or partly changed. The same limit to 4 bytes a pixel applies.
void Device::refresh_back_buffer()
{
    const SurfaceDescription& description = back_buffer_->description_;
    if (back_buffer_source_ && bytes_per_pixel(description.format) == 4)
        back_buffer_source_(back_buffer_->pixels_.data(), static_cast<std::int32_t>(back_buffer_->pitch_),
                            description.width, description.height);
}

void Device::set_presenter(Presenter presenter)
{
    LockGuard guard(lock_);
    presenter_ = std::move(presenter);
}

Result Device::get_back_buffer(std::uint32_t swap_chain, std::uint32_t index, Surface** surface)
{
    if (!surface)
        return error_invalid_call;
    LockGuard guard(lock_);
    *surface = nullptr;
    if (swap_chain != 0 || index != 0)
        return error_invalid_call;
    // The caller owns this reference and must release it; until then reset is refused.
    back_buffer_->add_ref();
    *surface = back_buffer_;
    return ok;
}

Result Device::create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                              std::uint32_t usage, Format format, Pool pool, Texture** texture)
{
    if (!texture)
        return error_invalid_call;
    LockGuard guard(lock_);
    *texture = nullptr;
    if (width == 0 || height == 0 || width > max_texture_side || height > max_texture_side ||
        bytes_per_pixel(format) == 0 || usage != 0)
        return error_invalid_call;
    if (pool != Pool::default_pool && pool != Pool::managed && pool != Pool::system_memory)
        return error_invalid_call;
    // Levels run down to 1x1; 0 asks for the whole chain.
    std::uint32_t chain = 1;
    // Counts how often the longer side can be halved, plus the level itself. For 640 x 480 the
    // sides run 640, 320, 160, 80, 40, 20, 10, 5, 2, 1, which makes 10 levels; asking for 11 is an
    // error.
    for (std::uint32_t side = std::max(width, height); side > 1; side >>= 1)
        ++chain;
    if (levels == 0)
        levels = chain;
    else if (levels > chain)
        return error_invalid_call;
    if (surface_bytes(width, height, format) == 0)
        return error_out_of_video_memory;
    try {
        *texture = new Texture(this, width, height, levels, usage, format, pool);
    } catch (const std::bad_alloc&) {
        // System memory textures report ordinary memory as exhausted, the other pools video
        // memory, though all of them are kept in the same kind of byte vector.
        return pool == Pool::system_memory ? error_out_of_memory : error_out_of_video_memory;
    }
    return ok;
}

// Copies a whole default pool surface into a system memory one. There is no scaling or conversion,
// so format and size must match exactly.
Result Device::get_render_target_data(Surface* render_target, Surface* destination)
{
    if (!render_target || !destination)
        return error_invalid_call;
    LockGuard guard(lock_);
    const SurfaceDescription& from = render_target->description_;
    const SurfaceDescription& to = destination->description_;
    if (render_target->device_ != this || destination->device_ != this || render_target == destination)
        return error_invalid_call;
    if (to.pool != Pool::system_memory || from.pool != Pool::default_pool || from.format != to.format ||
        from.width != to.width || from.height != to.height)
        return error_invalid_call;
    if (render_target->locked_ || destination->locked_)
        return error_invalid_call;
    if (render_target == back_buffer_)
        refresh_back_buffer();
    // One copy covers all rows: equal format and size also mean equal pitch and equal vector
    // length.
    std::memcpy(destination->pixels_.data(), render_target->pixels_.data(), render_target->pixels_.size());
    return ok;
}

// The upload direction: system memory to default pool. A null source area means the whole source,
// a null point the top left corner. Nothing is clipped, so a copy that would stick out of the
// destination is refused.
Result Device::update_surface(Surface* source, const Rect* source_area, Surface* destination,
                              const Point* destination_point)
{
    if (!source || !destination)
        return error_invalid_call;
    LockGuard guard(lock_);
    const SurfaceDescription& from = source->description_;
    const SurfaceDescription& to = destination->description_;
    if (source->device_ != this || destination->device_ != this || source == destination)
        return error_invalid_call;
    if (from.pool != Pool::system_memory || to.pool != Pool::default_pool || from.format != to.format)
        return error_invalid_call;
    if (source->locked_ || destination->locked_)
        return error_invalid_call;
    Rect area{0, 0, static_cast<std::int32_t>(from.width), static_cast<std::int32_t>(from.height)};
    if (source_area) {
        area = *source_area;
        if (!inside(area, from.width, from.height))
            return error_invalid_call;
    }
    const Point at = destination_point ? *destination_point : Point{0, 0};
    // The copy may cover only part of the back buffer, and the sink later gets all of it, so the
    // rest must be current first.
    if (destination == back_buffer_)
        refresh_back_buffer();
    // In 64 bits, so that adding a large destination point cannot overflow and slip past the
    // bounds test.
    const std::int64_t width = area.right - area.left;
    const std::int64_t height = area.bottom - area.top;
    if (at.x < 0 || at.y < 0 || at.x + width > static_cast<std::int64_t>(to.width) ||
        at.y + height > static_cast<std::int64_t>(to.height))
        return error_invalid_call;
    const std::uint32_t pixel = bytes_per_pixel(from.format);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel;
    // Row by row, since the two surfaces may differ in width and so in pitch. Only the area's own
    // bytes are written, never the rest of a destination row.
    for (std::int64_t row = 0; row < height; ++row) {
        const std::uint8_t* from_row = source->pixels_.data() +
                                       static_cast<std::size_t>(area.top + row) * source->pitch_ +
                                       static_cast<std::size_t>(area.left) * pixel;
        std::uint8_t* to_row = destination->pixels_.data() +
                               static_cast<std::size_t>(at.y + row) * destination->pitch_ +
                               static_cast<std::size_t>(at.x) * pixel;
        std::memcpy(to_row, from_row, row_bytes);
    }
    if (destination == back_buffer_)
        hand_on_back_buffer();
    return ok;
}

Result Device::clear(std::uint32_t rectangle_count, const Rect* rectangles, std::uint32_t flags,
                     std::uint32_t argb, float /*depth*/, std::uint32_t /*stencil*/)
{
    LockGuard guard(lock_);
    if (rectangle_count > 0 && !rectangles)
        return error_invalid_call;
    // Bit 0 is the colour target; the depth and stencil bits have nothing to
    // fill in memory.
    if ((flags & 1) == 0)
        return ok;
    // The rectangles may leave parts of the picture untouched, and those parts have to be current
    // before the sink sees the result.
    refresh_back_buffer();
    const SurfaceDescription& description = back_buffer_->description_;
    std::uint8_t pattern[4] = {};
    std::uint32_t pixel = bytes_per_pixel(description.format);
    switch (description.format) {
    case Format::a8r8g8b8:
    case Format::x8r8g8b8:
        // Bytes are stored lowest first: blue, green, red, then alpha. The colour 0x80FF4020
        // becomes 20 40 FF 80, and in x8r8g8b8 the last byte is 0.
        pattern[0] = static_cast<std::uint8_t>(argb);
        pattern[1] = static_cast<std::uint8_t>(argb >> 8);
        pattern[2] = static_cast<std::uint8_t>(argb >> 16);
        pattern[3] = description.format == Format::a8r8g8b8 ? static_cast<std::uint8_t>(argb >> 24) : 0;
        break;
    case Format::r5g6b5: {
        const std::uint32_t red = (argb >> 16) & 0xFF;
        const std::uint32_t green = (argb >> 8) & 0xFF;
        const std::uint32_t blue = argb & 0xFF;
        // Drops the low bits of each channel to fit 5, 6 and 5 bits. For red 255, green 128, blue
        // 0 this gives 31 << 11 | 32 << 5 | 0 = 0xFC00, stored as the bytes 00 FC.
        const std::uint32_t value = ((red >> 3) << 11) | ((green >> 2) << 5) | (blue >> 3);
        pattern[0] = static_cast<std::uint8_t>(value);
        pattern[1] = static_cast<std::uint8_t>(value >> 8);
        break;
    }
    default:
        return error_invalid_call;
    }
    const Rect whole{0, 0, static_cast<std::int32_t>(description.width),
                     static_cast<std::int32_t>(description.height)};
    const std::uint32_t count = rectangle_count == 0 ? 1 : rectangle_count;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A copy, because clip changes it and the caller's rectangles are const. A rectangle
        // wholly outside is skipped and is not an error, unlike in update_surface.
        Rect area = rectangle_count == 0 ? whole : rectangles[i];
        if (!clip(area, description.width, description.height))
            continue;
        for (std::int32_t y = area.top; y < area.bottom; ++y) {
            std::uint8_t* at = back_buffer_->pixels_.data() +
                               static_cast<std::size_t>(y) * back_buffer_->pitch_ +
                               static_cast<std::size_t>(area.left) * pixel;
            for (std::int32_t x = area.left; x < area.right; ++x, at += pixel)
                std::memcpy(at, pattern, pixel);
        }
    }
    hand_on_back_buffer();
    return ok;
}

// Shows the stored pixels as they are, without asking the source for new ones. The presenter runs
// under the device's lock and also gets the format, so r5g6b5 reaches it too. Without a presenter
// the call succeeds and still counts.
Result Device::present()
{
    LockGuard guard(lock_);
    const SurfaceDescription& description = back_buffer_->description_;
    if (presenter_ &&
        !presenter_(back_buffer_->pixels_.data(), static_cast<std::int32_t>(back_buffer_->pitch_),
                    description.format, description.width, description.height))
        return error_device_lost;
    // Reached only if the presenter accepted the frame, so a lost frame is not counted.
    ++presented_;
    return ok;
}

std::uint32_t Device::presented_frames() const
{
    // Taking the lock changes it, so its constness is cast away here to let a const method read
    // the counter under it.
    LockGuard guard(const_cast<RecursiveLock&>(lock_));
    return presented_;
}

} // namespace plat::d3d9
