// The OpenGL layer's buffers. Vertex and index buffers are both plain GL
// buffer objects (the binding point is chosen at draw time), filled by
// mapping the locked range: a discard lock invalidates the whole buffer so
// that the driver can hand out fresh storage while draws still read the old,
// a no-overwrite lock maps without waiting for pending draws.

#define GL_GLEXT_PROTOTYPES 1
#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::d3d9 {

namespace {

using MakeCurrent = std::shared_ptr<std::function<void()>>;

// Any failure other than running out of memory comes back as error_invalid_call. Texture uploads
// and clears use this mapping too, besides the creation calls. It takes one value from glGetError,
// so errors left pending by earlier calls must be drained first where the answer has to be about
// one operation, as create and create_any do.
Result creation_result(GLenum error)
{
    if (error == GL_NO_ERROR)
        return ok;
    return error == GL_OUT_OF_MEMORY ? error_out_of_video_memory : error_invalid_call;
}

// Owns the GL buffer name it is given and deletes it at the end. The make-current function is held
// through a shared pointer, so it stays callable even if the GlResources that made the buffer is
// destroyed first.
class GlBuffer : public BufferBase
{
  public:
    GlBuffer(const BufferDesc& desc, MakeCurrent make_current, GLuint name)
        : BufferBase(desc), make_current_(std::move(make_current)), name_(name)
    {}

    ~GlBuffer() override
    {
        (*make_current_)();
        if (locked_) {
            // The layer binds buffers on GL_COPY_WRITE_BUFFER for its own work because draws take
            // nothing from that binding point. Binding to the element array point instead would
            // change the vertex array that is bound at the time.
            glBindBuffer(GL_COPY_WRITE_BUFFER, name_);
            glUnmapBuffer(GL_COPY_WRITE_BUFFER);
        }
        glDeleteBuffers(1, &name_);
    }

    // The base class keeps the lock's bookkeeping, and this method adds the GL mapping. The mapped
    // range comes from lock_offset_ and lock_size_, not from the arguments. The pointer handed out
    // is good until unlock, and whatever the caller writes through it goes straight to the mapped
    // storage without a copy.
    Result lock(std::uint32_t offset, std::uint32_t size, std::uint32_t flags, void** data) override
    {
        Result result = begin_lock(offset, size, flags, data);
        if (failed(result))
            return result;
        if (lock_size_ == 0) {
            // GL maps no empty range; nothing can be written anyway.
            static std::uint8_t nothing;
            *data = &nothing;
            return ok;
        }
        GLbitfield access = GL_MAP_WRITE_BIT;
        // The order matters, since GL refuses a mapping that combines the read bit with the
        // invalidate or unsynchronized bit. Read-only is tested first, and discard wins over
        // no-overwrite when both are given. A plain lock on a buffer not created write-only also
        // gets the read bit, because its user may read the old contents back.
        if (flags & lock_read_only)
            access = GL_MAP_READ_BIT;
        else if (flags & lock_discard)
            access |= GL_MAP_INVALIDATE_BUFFER_BIT;
        else if (flags & lock_no_overwrite)
            access |= GL_MAP_UNSYNCHRONIZED_BIT;
        else if (!(desc_.usage & usage_write_only))
            access |= GL_MAP_READ_BIT;
        (*make_current_)();
        glBindBuffer(GL_COPY_WRITE_BUFFER, name_);
        void* memory = glMapBufferRange(GL_COPY_WRITE_BUFFER, lock_offset_, lock_size_, access);
        if (!memory) {
            // begin_lock has already succeeded here, so the lock is given up again; otherwise the
            // buffer would count as locked with nothing mapped.
            end_lock();
            return error_invalid_call;
        }
        *data = memory;
        return ok;
    }

    Result unlock() override
    {
        // Worked out before end_lock ends the lock. A lock of zero bytes never reached
        // glMapBufferRange, so unmapping after it would be a GL error.
        bool mapped = locked_ && lock_size_ != 0;
        Result result = end_lock();
        if (failed(result) || !mapped)
            return result;
        (*make_current_)();
        glBindBuffer(GL_COPY_WRITE_BUFFER, name_);
        // False when the driver lost the storage while mapped.
        return glUnmapBuffer(GL_COPY_WRITE_BUFFER) ? ok : error_device_lost;
    }

    GLuint name() const { return name_; }

  private:
    MakeCurrent make_current_;
    GLuint name_;
};

// These internal formats come with the S3TC extension, so create_any refuses them on a context
// where s3tc() does not find it.
constexpr GLenum dxt1_rgba = 0x83F1;
constexpr GLenum dxt3_rgba = 0x83F2;
constexpr GLenum dxt5_rgba = 0x83F3;
// The texture unit the layer binds textures on to fill them, kept apart
// from the units draws use.
constexpr GLenum upload_unit = GL_TEXTURE0 + 47;

// How a Direct3D format is stored and moved in GL; the swizzle gives the
// channels Direct3D defines for formats that lack some.
struct GlFormat
{
    GLenum internal = 0;
    GLenum format = 0;
    // For compressed formats, format and type stay 0: block data is moved with the internal format
    // alone.
    GLenum type = 0;
    bool compressed = false;
    GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
};

// Maps a format to its GL storage, its transfer layout and its swizzle. The transfer layout must
// match the bytes callers put in a locked level, since levels are passed to GL without conversion.
// Any format that check_texture_creation lets through needs an entry here, because the fallback
// result has an internal format of 0.
GlFormat gl_format(Format format)
{
    auto plain = [](GLenum internal, GLenum f, GLenum type, GLint r = GL_RED, GLint g = GL_GREEN,
                    GLint b = GL_BLUE, GLint a = GL_ALPHA) {
        GlFormat out;
        out.internal = internal;
        out.format = f;
        out.type = type;
        out.swizzle[0] = r;
        out.swizzle[1] = g;
        out.swizzle[2] = b;
        out.swizzle[3] = a;
        return out;
    };
    auto blocks = [](GLenum internal) {
        GlFormat out;
        out.internal = internal;
        out.compressed = true;
        return out;
    };
    switch (static_cast<std::uint32_t>(format)) {
    case 20:
        return plain(GL_RGB8, GL_BGR, GL_UNSIGNED_BYTE);
    case 21:
        return plain(GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    case 22:
        // Stored like the case above, but the fourth byte is undefined to the caller, so the
        // swizzle makes shaders read alpha as one whatever was written there.
        return plain(GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, GL_RED, GL_GREEN, GL_BLUE, GL_ONE);
    case 23:
        return plain(GL_RGB8, GL_RGB, GL_UNSIGNED_SHORT_5_6_5);
    case 24:
        // The reversed packed type puts blue in the lowest five bits and the alpha bit at the top.
        // The value 0x7C00 is therefore full red with the alpha bit clear: this case still reads
        // alpha as one, while the next one reads it as zero.
        return plain(GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, GL_RED, GL_GREEN, GL_BLUE, GL_ONE);
    case 25:
        return plain(GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV);
    case 26:
        return plain(GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV);
    case 28:
        // A single channel is stored as red, then routed to alpha; the colour channels read as
        // zero.
        return plain(GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_ZERO, GL_ZERO, GL_ZERO, GL_RED);
    case 50:
        return plain(GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_RED, GL_RED, GL_RED, GL_ONE);
    case 51:
        // The first byte is spread over red, green and blue and the second becomes alpha. The
        // bytes 0x80, 0x40 read as about 0.5 in the three colours and 0.25 in alpha.
        return plain(GL_RG8, GL_RG, GL_UNSIGNED_BYTE, GL_RED, GL_RED, GL_RED, GL_GREEN);
    case 60:
        // Signed bytes, so values run from -1 to 1. The two channels that are not stored read as
        // one.
        return plain(GL_RG8_SNORM, GL_RG, GL_BYTE, GL_RED, GL_GREEN, GL_ONE, GL_ONE);
    case 113:
        return plain(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT);
    case 114:
        return plain(GL_R32F, GL_RED, GL_FLOAT, GL_RED, GL_ONE, GL_ONE, GL_ONE);
    case 116:
        return plain(GL_RGBA32F, GL_RGBA, GL_FLOAT);
    default:
        break;
    }
    if (format == four_cc('D', 'X', 'T', '1'))
        return blocks(dxt1_rgba);
    // The two codes of each pair share one block layout. They differ in whether the colours are
    // already multiplied by alpha, which does not affect how the blocks are stored.
    if (format == four_cc('D', 'X', 'T', '2') || format == four_cc('D', 'X', 'T', '3'))
        return blocks(dxt3_rgba);
    if (format == four_cc('D', 'X', 'T', '4') || format == four_cc('D', 'X', 'T', '5'))
        return blocks(dxt5_rgba);
    return {};
}

// Binds a texture on the upload unit for the scope, restoring the active
// unit after.
class UploadBinding
{
  public:
    UploadBinding(GLenum target, GLuint name) : target_(target)
    {
        // Read before the switch to the upload unit, so that the destructor can go back to the
        // unit that was active.
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active_);
        glActiveTexture(upload_unit);
        glBindTexture(target, name);
        // Rows are taken as tightly packed in both directions. With GL's default alignment of 4, a
        // row of three 3-byte pixels would be stepped as 12 bytes instead of 9, and every later
        // row would be skewed. The row length of 0 makes GL use the width of the transfer;
        // glReadPixels in sample_texture runs under the same settings.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    ~UploadBinding()
    {
        // The upload unit must still be active here. With the two calls swapped, this would unbind
        // a texture from a unit that draws use.
        glBindTexture(target_, 0);
        glActiveTexture(GLenum(active_));
    }
    UploadBinding(const UploadBinding&) = delete;
    UploadBinding& operator=(const UploadBinding&) = delete;

  private:
    GLenum target_;
    GLint active_ = GL_TEXTURE0;
};

// A texture on the card whose levels are locked through copies in memory. lock_rect fills a
// staging vector from the card and unlock_rect sends it back, so GL sees a change when the level
// is unlocked and not before. Staging, flags and locked state are kept per face and level, which
// lets different levels be locked at the same time. The texture owns its GL name.
class GlTexture : public LayerTexture
{
  public:
    GlTexture(const TextureDesc& desc, MakeCurrent make_current, GLuint name, const GlFormat& format)
        : desc_(desc), make_current_(std::move(make_current)), name_(name), format_(format),
          staging_(std::size_t(desc.cube ? 6 : 1) * desc.levels), lock_flags_(staging_.size(), 0),
          locked_(staging_.size(), false)
    {}

    ~GlTexture() override
    {
        (*make_current_)();
        glDeleteTextures(1, &name_);
    }

    TextureDesc desc() const override { return desc_; }

    // Locks one whole level. Render targets are refused, as is a level that is already locked. The
    // second rule also protects the first caller's pointer, since the staging vector is not
    // resized while its lock lasts.
    Result lock_rect(std::uint32_t face, std::uint32_t level, LockedRect* locked, std::uint32_t flags) override
    {
        if (!locked || !valid(face, level) || (desc_.usage & usage_render_target))
            return error_invalid_call;
        const std::size_t index = slot(face, level);
        if (locked_[index])
            return error_invalid_call;
        std::vector<std::uint8_t>& staging = staging_[index];
        staging.resize(level_size(level));
        // A discard lock skips the slow read from the card, so its caller must write the entire
        // level: unlock_rect uploads all of it, not just the changed part.
        if (!(flags & lock_discard) && !download(face, level, staging.data()))
            return error_invalid_call;
        // Set once nothing can fail any more, so a failed download leaves the level unlocked.
        locked_[index] = true;
        lock_flags_[index] = flags;
        locked->pitch = std::int32_t(level_pitch(desc_.format, level_extent(desc_.width, level)));
        locked->bits = staging.data();
        return ok;
    }

    Result unlock_rect(std::uint32_t face, std::uint32_t level) override
    {
        // The range test must come first, because slot would otherwise index past the end of
        // locked_.
        if (!valid(face, level) || !locked_[slot(face, level)])
            return error_invalid_call;
        const std::size_t index = slot(face, level);
        // Cleared before the upload, so the level is unlocked even if the upload fails and that
        // error is returned.
        locked_[index] = false;
        Result result = ok;
        if (!(lock_flags_[index] & lock_read_only))
            result = upload(face, level, staging_[index].data());
        // The staging copy is only needed while locked.
        std::vector<std::uint8_t>().swap(staging_[index]);
        return result;
    }

    // Reads the level from the card into `pixels` (level_size bytes).
    bool download(std::uint32_t face, std::uint32_t level, std::uint8_t* pixels)
    {
        (*make_current_)();
        UploadBinding binding(target(), name_);
        if (format_.compressed)
            glGetCompressedTexImage(face_target(face), GLint(level), pixels);
        else
            glGetTexImage(face_target(face), GLint(level), format_.format, format_.type, pixels);
        return glGetError() == GL_NO_ERROR;
    }

    // The byte count that staging vectors, downloads and uploads share. Rows come from level_rows
    // rather than from the height, since compressed formats store rows of blocks.
    std::size_t level_size(std::uint32_t level) const
    {
        return std::size_t(level_pitch(desc_.format, level_extent(desc_.width, level))) *
               level_rows(desc_.format, level_extent(desc_.height, level));
    }

    bool valid(std::uint32_t face, std::uint32_t level) const
    {
        return face < (desc_.cube ? 6u : 1u) && level < desc_.levels;
    }

    GLuint name() const { return name_; }
    GLenum bind_target() const { return target(); }

    // Replaces the whole level inside the storage create_any allocated. No size is passed, so
    // `pixels` must hold level_size(level) bytes in the layout of the texture's format.
    Result upload(std::uint32_t face, std::uint32_t level, const std::uint8_t* pixels)
    {
        (*make_current_)();
        UploadBinding binding(target(), name_);
        const GLsizei width = GLsizei(level_extent(desc_.width, level));
        const GLsizei height = GLsizei(level_extent(desc_.height, level));
        if (format_.compressed)
            glCompressedTexSubImage2D(face_target(face), GLint(level), 0, 0, width, height, format_.internal,
                                      GLsizei(level_size(level)), pixels);
        else
            glTexSubImage2D(face_target(face), GLint(level), 0, 0, width, height, format_.format, format_.type,
                            pixels);
        return creation_result(glGetError());
    }

  private:
    // Levels of a face lie together: in a cube map with 3 levels, face 2 at level 1 is slot 2 * 3
    // + 1 = 7.
    std::size_t slot(std::uint32_t face, std::uint32_t level) const { return std::size_t(face) * desc_.levels + level; }
    GLenum target() const { return desc_.cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D; }
    GLenum face_target(std::uint32_t face) const
    {
        // GL numbers the six face targets consecutively from positive X, in the same order as
        // Direct3D's faces, so face 2 is positive Y.
        return desc_.cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
    }

    TextureDesc desc_;
    MakeCurrent make_current_;
    GLuint name_;
    GlFormat format_;
    // Declared before lock_flags_ and locked_, which take their lengths from it in the
    // constructor; members are initialized in the order of declaration.
    std::vector<std::vector<std::uint8_t>> staging_;
    std::vector<std::uint32_t> lock_flags_;
    std::vector<bool> locked_;
};

// Creates buffers and textures and moves texture contents. The system memory pool gets plain
// memory objects and the other pools get GL objects, so the texture methods find out by
// dynamic_cast which kind they were handed. Extension support and the sampling program are looked
// up or built on first use and kept.
class GlResources : public ResourceDevice
{
  public:
    explicit GlResources(std::function<void()> make_current)
        : make_current_(std::make_shared<std::function<void()>>(std::move(make_current)))
    {}

    Result create_vertex_buffer(std::uint32_t bytes, std::uint32_t usage, std::uint32_t, Pool pool,
                                std::unique_ptr<Buffer>* buffer) override
    {
        return create(bytes, usage, pool, false, Format::unknown, buffer);
    }

    Result create_index_buffer(std::uint32_t bytes, std::uint32_t usage, Format format, Pool pool,
                               std::unique_ptr<Buffer>* buffer) override
    {
        return create(bytes, usage, pool, true, format, buffer);
    }

    Result create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                          Format format, Pool pool, std::unique_ptr<LayerTexture>* texture) override
    {
        return create_any(width, height, levels, usage, format, pool, false, texture);
    }

    Result create_cube_texture(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage, Format format,
                               Pool pool, std::unique_ptr<LayerTexture>* texture) override
    {
        return create_any(edge, edge, levels, usage, format, pool, true, texture);
    }

    Result update_texture(LayerTexture& source, LayerTexture& destination) override
    {
        return copy_texture_levels(source, destination);
    }

    // Copies one level out, in the texture's own format and with no conversion. Unlike lock_rect
    // it also works on render targets, because it calls download directly. The vector is resized
    // to fit the level.
    Result read_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                        std::vector<std::uint8_t>* pixels) override
    {
        if (!pixels)
            return error_invalid_call;
        if (auto memory = dynamic_cast<MemoryTexture*>(&texture)) {
            const std::vector<std::uint8_t>* bytes = memory->level_bytes(face, level);
            if (!bytes)
                return error_invalid_call;
            *pixels = *bytes;
            return ok;
        }
        auto gl = dynamic_cast<GlTexture*>(&texture);
        if (!gl || !gl->valid(face, level))
            return error_invalid_call;
        pixels->resize(gl->level_size(level));
        return gl->download(face, level, pixels->data()) ? ok : error_invalid_call;
    }

    // The caller must supply a full level: the length is taken from the texture, and `pixels` is
    // read for that many bytes.
    Result write_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                         const std::uint8_t* pixels) override
    {
        if (!pixels)
            return error_invalid_call;
        if (auto memory = dynamic_cast<MemoryTexture*>(&texture)) {
            std::vector<std::uint8_t>* bytes = memory->level_bytes(face, level);
            if (!bytes)
                return error_invalid_call;
            std::memcpy(bytes->data(), pixels, bytes->size());
            return ok;
        }
        auto gl = dynamic_cast<GlTexture*>(&texture);
        if (!gl || !gl->valid(face, level))
            return error_invalid_call;
        return gl->upload(face, level, pixels);
    }

    Result fill_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level, std::uint32_t argb) override
    {
        if (auto memory = dynamic_cast<MemoryTexture*>(&texture))
            return fill_memory_texture(*memory, face, level, argb);
        auto gl = dynamic_cast<GlTexture*>(&texture);
        if (!gl || !gl->valid(face, level))
            return error_invalid_call;
        // The fill writes four-byte pixels with blue first, which fits just these two formats.
        const Format format = gl->desc().format;
        if (format != Format::a8r8g8b8 && format != Format::x8r8g8b8)
            return error_invalid_call;
        (*make_current_)();
        // The colour's bytes in memory order are blue, green, red, alpha:
        // the BGRA bytes the texture is filled from.
        std::uint8_t colour[4];
        // On a little-endian machine 0xFF102030 gives the bytes 30, 20, 10, FF in hex.
        std::memcpy(colour, &argb, 4);
        // Cube maps take the upload path, because glClearTexImage on a cube map clears all six
        // faces and the caller asked for one.
        if (!gl->desc().cube && can_clear_textures()) {
            glClearTexImage(gl->name(), GLint(level), GL_BGRA, GL_UNSIGNED_BYTE, colour);
            return creation_result(glGetError());
        }
        // Without texture clears: the filled level is uploaded.
        std::vector<std::uint8_t> pixels(gl->level_size(level));
        for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4)
            std::memcpy(pixels.data() + at, colour, 4);
        return gl->upload(face, level, pixels.data());
    }

    // Returns a level as shaders see it, with the format decoded and the swizzle applied. The
    // level is drawn into a float texture of the same size and read back as four floats per texel,
    // starting at row 0. In a level 4 texels wide, the texel at x 1, y 2 starts at float (2 * 4 +
    // 1) * 4 = 36. Cube maps and memory textures are refused.
    Result sample_texture(LayerTexture& texture, std::uint32_t level, std::vector<float>* rgba) override
    {
        auto gl = dynamic_cast<GlTexture*>(&texture);
        if (!gl || !rgba || !gl->valid(0, level) || gl->desc().cube)
            return error_invalid_call;
        (*make_current_)();
        if (!sampler_program_ && !make_sampler_program())
            return error_not_available;
        const GLsizei width = GLsizei(level_extent(gl->desc().width, level));
        const GLsizei height = GLsizei(level_extent(gl->desc().height, level));
        // Taken before the first binding changes; the constructor also puts GL into the plain
        // state the draw needs.
        SavedDrawState saved;
        GLuint target = 0, frame_buffer = 0;
        glGenTextures(1, &target);
        glGenFramebuffers(1, &frame_buffer);
        // Stays the answer if the frame buffer turns out incomplete, in which case `rgba` is left
        // untouched.
        Result result = error_not_available;
        {
            UploadBinding binding(GL_TEXTURE_2D, target);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
            // The source takes the target's place on the upload unit. The target is then reachable
            // just as the frame buffer's attachment, so the draw does not read the texture it
            // writes.
            glBindTexture(GL_TEXTURE_2D, gl->name());
            glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
            glDrawBuffer(GL_COLOR_ATTACHMENT0);
            if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
                glViewport(0, 0, width, height);
                glUseProgram(sampler_program_);
                // Uniforms go to the program in use, so this follows glUseProgram. A sampler
                // uniform takes the unit's index, 47 here, not the GL_TEXTURE0-based value.
                glUniform1i(glGetUniformLocation(sampler_program_, "source"), GLint(upload_unit - GL_TEXTURE0));
                glUniform1i(glGetUniformLocation(sampler_program_, "level"), GLint(level));
                // The vertex array has no attributes, but a core profile context refuses to draw
                // without one bound.
                glBindVertexArray(sampler_vertex_array_);
                glDrawArrays(GL_TRIANGLES, 0, 3);
                rgba->resize(std::size_t(width) * std::size_t(height) * 4);
                glReadBuffer(GL_COLOR_ATTACHMENT0);
                glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, rgba->data());
                result = glGetError() == GL_NO_ERROR ? ok : error_invalid_call;
            }
        }
        // Runs before the deletions, so the temporary frame buffer is no longer bound when it is
        // deleted.
        saved.restore();
        glDeleteFramebuffers(1, &frame_buffer);
        glDeleteTextures(1, &target);
        return result;
    }

    ~GlResources() override
    {
        // The vertex array is created together with the program, so one test covers both.
        if (sampler_program_) {
            (*make_current_)();
            glDeleteProgram(sampler_program_);
            glDeleteVertexArrays(1, &sampler_vertex_array_);
        }
    }

  private:
    // Whether the context clears textures itself (OpenGL 4.4, or
    // ARB_clear_texture); asked once, with the context current.
    bool can_clear_textures()
    {
        if (clear_texture_support_ < 0) {
            GLint major = 0, minor = 0, count = 0;
            glGetIntegerv(GL_MAJOR_VERSION, &major);
            glGetIntegerv(GL_MINOR_VERSION, &minor);
            bool supported = major > 4 || (major == 4 && minor >= 4);
            glGetIntegerv(GL_NUM_EXTENSIONS, &count);
            // Scanned when the version alone does not settle it: a 4.3 context is searched for the
            // extension, a 4.4 context skips the loop.
            for (GLint i = 0; !supported && i < count; ++i) {
                const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
                supported = name && std::string_view(name) == "GL_ARB_clear_texture";
            }
            // Contexts too old to know the version queries raise an error for them; it is dropped
            // here so that the caller's next check does not take it for its own.
            glGetError();
            clear_texture_support_ = supported ? 1 : 0;
        }
        return clear_texture_support_ == 1;
    }

    // The GL state a sampling draw changes, put back after it so that the
    // device's own state tracking stays true.
    struct SavedDrawState
    {
        GLint draw_frame_buffer = 0, read_frame_buffer = 0, program = 0, vertex_array = 0;
        GLint viewport[4] = {};
        GLint draw_buffer = 0, read_buffer = 0;
        GLboolean colour_mask[4] = {};
        GLint polygon_mode[2] = {};
        std::vector<std::pair<GLenum, GLboolean>> enables;

        // Saves the state and then replaces it. Blending, the tests, culling or a colour mask left
        // on by the device could drop or alter texels, so they are switched off or opened up for
        // the draw.
        SavedDrawState()
        {
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_frame_buffer);
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_frame_buffer);
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
            glGetIntegerv(GL_VIEWPORT, viewport);
            glGetIntegerv(GL_DRAW_BUFFER, &draw_buffer);
            glGetIntegerv(GL_READ_BUFFER, &read_buffer);
            glGetBooleanv(GL_COLOR_WRITEMASK, colour_mask);
            glGetIntegerv(GL_POLYGON_MODE, polygon_mode);
            for (GLenum state : {GLenum(GL_BLEND), GLenum(GL_DEPTH_TEST), GLenum(GL_STENCIL_TEST),
                                 GLenum(GL_SCISSOR_TEST), GLenum(GL_CULL_FACE), GLenum(GL_RASTERIZER_DISCARD),
                                 GLenum(GL_FRAMEBUFFER_SRGB)}) {
                enables.emplace_back(state, glIsEnabled(state));
                glDisable(state);
            }
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        }

        // Must be called explicitly, as there is no destructor to do it.
        void restore()
        {
            for (auto [state, on] : enables)
                on ? glEnable(state) : glDisable(state);
            glColorMask(colour_mask[0], colour_mask[1], colour_mask[2], colour_mask[3]);
            // A core profile sets one polygon mode for both faces, so the first entry is enough.
            glPolygonMode(GL_FRONT_AND_BACK, GLenum(polygon_mode[0]));
            // The frame buffers go back first, because the draw and read buffer choices below
            // belong to whichever frame buffer is bound. Draw and read bindings are restored
            // separately, since the device may have had two different ones.
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_frame_buffer));
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_frame_buffer));
            glDrawBuffer(GLenum(draw_buffer));
            glReadBuffer(GLenum(read_buffer));
            glUseProgram(GLuint(program));
            glBindVertexArray(GLuint(vertex_array));
            glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        }
    };

    bool make_sampler_program()
    {
        // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3): one triangle that covers the
        // whole viewport and needs no vertex buffer.
        static const char* vertex = "#version 330 core\n"
                                    "void main() {\n"
                                    "    gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1),\n"
                                    "                       float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0);\n"
                                    "}\n";
        // texelFetch reads one exact texel without filtering. Pixel centres lie at half positions,
        // so a coordinate of 2.5 is cut to texel 2 and each pixel gets the texel at its own place.
        static const char* pixel = "#version 330 core\n"
                                   "uniform sampler2D source;\n"
                                   "uniform int level;\n"
                                   "out vec4 colour;\n"
                                   "void main() { colour = texelFetch(source, ivec2(gl_FragCoord.xy), level); }\n";
        GLuint shaders[2] = {glCreateShader(GL_VERTEX_SHADER), glCreateShader(GL_FRAGMENT_SHADER)};
        glShaderSource(shaders[0], 1, &vertex, nullptr);
        glShaderSource(shaders[1], 1, &pixel, nullptr);
        GLuint program = glCreateProgram();
        for (GLuint shader : shaders) {
            glCompileShader(shader);
            glAttachShader(program, shader);
        }
        glLinkProgram(program);
        // GL keeps attached shaders alive until the program lets go of them, so they can be marked
        // for deletion now, whether or not the link worked.
        for (GLuint shader : shaders)
            glDeleteShader(shader);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        // A shader that failed to compile also makes the link fail, so this one test covers both.
        // sampler_program_ stays 0 then, and the next sample_texture call tries again.
        if (!linked) {
            glDeleteProgram(program);
            return false;
        }
        sampler_program_ = program;
        glGenVertexArrays(1, &sampler_vertex_array_);
        return true;
    }

    GLuint sampler_program_ = 0;
    // -1 until asked, then 0 or 1.
    int clear_texture_support_ = -1;
    GLuint sampler_vertex_array_ = 0;

    // Looks for the extension once and remembers the answer in s3tc_, which uses -1 for not asked
    // yet. The context must be current on the first call.
    bool s3tc()
    {
        if (s3tc_ < 0) {
            s3tc_ = 0;
            GLint count = 0;
            glGetIntegerv(GL_NUM_EXTENSIONS, &count);
            for (GLint i = 0; i < count; ++i) {
                const char* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
                if (name && std::string_view(name) == "GL_EXT_texture_compression_s3tc")
                    s3tc_ = 1;
            }
        }
        return s3tc_ == 1;
    }

    // The common path for flat and cube textures: check the request, settle the level count, then
    // allocate storage for every face and level. On failure the caller's pointer is left empty and
    // the GL name, if made, is deleted.
    Result create_any(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                      Format format, Pool pool, bool cube, std::unique_ptr<LayerTexture>* texture)
    {
        if (!texture)
            return error_invalid_call;
        texture->reset();
        (*make_current_)();
        GLint max_size = 0;
        glGetIntegerv(cube ? GL_MAX_CUBE_MAP_TEXTURE_SIZE : GL_MAX_TEXTURE_SIZE, &max_size);
        // The card's size limit and the S3TC test apply to system memory textures too, since the
        // pool is looked at after both.
        if (Result result =
                check_texture_creation(width, height, levels, usage, format, pool, cube, std::uint32_t(max_size));
            failed(result))
            return result;
        const GlFormat gl = gl_format(format);
        if (gl.compressed && !s3tc())
            return error_invalid_call;
        // A request for 0 levels is replaced by the full count here, so code that uses desc.levels
        // can rely on the real number.
        TextureDesc desc{format, width, height, levels ? levels : full_level_count(width, height), usage, pool, cube};
        if (pool == Pool::system_memory) {
            *texture = std::make_unique<MemoryTexture>(desc);
            return ok;
        }
        // Errors left by earlier calls are drained, so the check after the allocations reports
        // this texture's failures alone.
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint name = 0;
        glGenTextures(1, &name);
        const GLenum target = cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
        {
            UploadBinding binding(target, name);
            glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
            // GL's default expects a mip chain down to one texel and treats a shorter one as
            // incomplete. With 3 levels the last index is 2.
            glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(desc.levels - 1));
            glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, gl.swizzle);
            for (std::uint32_t face = 0; face < (cube ? 6u : 1u); ++face) {
                const GLenum face_target = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
                for (std::uint32_t level = 0; level < desc.levels; ++level) {
                    const GLsizei w = GLsizei(level_extent(width, level));
                    const GLsizei h = GLsizei(level_extent(height, level));
                    // GL checks the byte count of a compressed image against its blocks, 32 bytes
                    // for an 8 by 8 DXT1 level, so the size is built from the pitch and the block
                    // rows.
                    if (gl.compressed)
                        glCompressedTexImage2D(face_target, GLint(level), gl.internal, w, h, 0,
                                               GLsizei(std::size_t(level_pitch(format, std::uint32_t(w))) *
                                                       level_rows(format, std::uint32_t(h))),
                                               nullptr);
                    else
                        glTexImage2D(face_target, GLint(level), GLint(gl.internal), w, h, 0, gl.format, gl.type,
                                     nullptr);
                }
            }
        }
        // One check serves the whole loop, because GL holds an error until it is read.
        if (Result result = creation_result(glGetError()); failed(result)) {
            glDeleteTextures(1, &name);
            return result;
        }
        *texture = std::make_unique<GlTexture>(desc, make_current_, name, gl);
        return ok;
    }

    int s3tc_ = -1;

    // The common path for vertex and index buffers. A system memory buffer never touches GL, so
    // the context is made current after that case has returned.
    Result create(std::uint32_t bytes, std::uint32_t usage, Pool pool, bool index, Format format,
                  std::unique_ptr<Buffer>* buffer)
    {
        if (!buffer)
            return error_invalid_call;
        buffer->reset();
        if (Result result = check_buffer_creation(bytes, pool, index, format); failed(result))
            return result;
        BufferDesc desc{bytes, usage, pool, index ? format : Format::unknown};
        if (pool == Pool::system_memory) {
            *buffer = std::make_unique<MemoryBuffer>(desc);
            return ok;
        }
        (*make_current_)();
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint name = 0;
        glGenBuffers(1, &name);
        glBindBuffer(GL_COPY_WRITE_BUFFER, name);
        // Allocates storage with undefined contents. The usage value is a hint to the driver about
        // how often the data will change; it does not limit which locks are allowed.
        glBufferData(GL_COPY_WRITE_BUFFER, bytes, nullptr, (usage & usage_dynamic) ? GL_STREAM_DRAW : GL_STATIC_DRAW);
        if (Result result = creation_result(glGetError()); failed(result)) {
            glDeleteBuffers(1, &name);
            return result;
        }
        *buffer = std::make_unique<GlBuffer>(desc, make_current_, name);
        return ok;
    }

    MakeCurrent make_current_;
};

} // namespace

// Tells the draw code what to bind for a stage. Either output may be null if it is not wanted. A
// texture that is not a GL one, such as a system memory texture, gives false and leaves both
// outputs alone.
bool gl_texture_binding(const StageTexture& texture, unsigned* name, unsigned* target)
{
    const auto* gl = dynamic_cast<const GlTexture*>(&texture);
    if (!gl)
        return false;
    if (name)
        *name = gl->name();
    if (target)
        *target = gl->bind_target();
    return true;
}

std::unique_ptr<ResourceDevice> make_gl_resources(std::function<void()> make_current)
{
    return std::make_unique<GlResources>(std::move(make_current));
}

// Gives 0 for a null pointer as well as for a buffer kept in system memory, as dynamic_cast yields
// null in both cases. GL never hands out 0 as a buffer name, so it cannot be mistaken for a real
// one.
std::uint32_t gl_buffer_name(const Buffer* buffer)
{
    auto gl = dynamic_cast<const GlBuffer*>(buffer);
    return gl ? gl->name() : 0;
}

} // namespace plat::d3d9
