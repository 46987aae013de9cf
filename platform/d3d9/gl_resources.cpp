// The OpenGL layer's buffers. Vertex and index buffers are both plain GL
// buffer objects (the binding point is chosen at draw time), filled by
// mapping the locked range: a discard lock invalidates the whole buffer so
// that the driver can hand out fresh storage while draws still read the old,
// a no-overwrite lock maps without waiting for pending draws.

#define GL_GLEXT_PROTOTYPES 1
#include "platform/d3d9/layer_resources.h"

#include <GL/gl.h>
#include <GL/glext.h>

namespace plat::d3d9 {

namespace {

using MakeCurrent = std::shared_ptr<std::function<void()>>;

Result creation_result(GLenum error)
{
    if (error == GL_NO_ERROR)
        return ok;
    return error == GL_OUT_OF_MEMORY ? error_out_of_video_memory : error_invalid_call;
}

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
            glBindBuffer(GL_COPY_WRITE_BUFFER, name_);
            glUnmapBuffer(GL_COPY_WRITE_BUFFER);
        }
        glDeleteBuffers(1, &name_);
    }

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
            end_lock();
            return error_invalid_call;
        }
        *data = memory;
        return ok;
    }

    Result unlock() override
    {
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

  private:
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

std::unique_ptr<ResourceDevice> make_gl_resources(std::function<void()> make_current)
{
    return std::make_unique<GlResources>(std::move(make_current));
}

} // namespace plat::d3d9
