#pragma once
// The recording layer's buffers: plain byte vectors that tests read, every
// creation, lock and unlock logged in the journal, creations refused on
// request.

#include "platform/d3d9/layer_resources.h"

#include <deque>
#include <memory>
#include <string>

namespace plat::d3d9 {

struct RecordingJournal;

class RecordingResources : public ResourceDevice
{
  public:
    explicit RecordingResources(std::shared_ptr<RecordingJournal> journal) : journal_(std::move(journal)) {}

    Result create_vertex_buffer(std::uint32_t bytes, std::uint32_t usage, std::uint32_t fvf, Pool pool,
                                std::unique_ptr<Buffer>* buffer) override;
    Result create_index_buffer(std::uint32_t bytes, std::uint32_t usage, Format format, Pool pool,
                               std::unique_ptr<Buffer>* buffer) override;

    Result create_texture(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                          Format format, Pool pool, std::unique_ptr<LayerTexture>* texture) override;
    Result create_cube_texture(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage, Format format,
                               Pool pool, std::unique_ptr<LayerTexture>* texture) override;
    Result update_texture(LayerTexture& source, LayerTexture& destination) override;
    Result read_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                        std::vector<std::uint8_t>* pixels) override;
    Result write_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level,
                         const std::uint8_t* pixels) override;
    Result fill_texture(LayerTexture& texture, std::uint32_t face, std::uint32_t level, std::uint32_t argb) override;
    Result sample_texture(LayerTexture&, std::uint32_t, std::vector<float>*) override { return error_not_available; }

    // Failures to inject: each answers one texture creation, then
    // creations work again.
    std::deque<Result> create_texture_results;
    // Largest width or height of a texture.
    std::uint32_t max_texture_size = 8192;
    // Textures made so far.
    std::uint32_t textures_created = 0;

    // Failures to inject: each answers one buffer creation, then creations
    // work again.
    std::deque<Result> create_buffer_results;
    // Lock and unlock lines are left out of the journal when false
    // (creations are always logged).
    bool log_locks = true;
    // Buffers made so far.
    std::uint32_t buffers_created = 0;

  private:
    Result create_any(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                      Format format, Pool pool, bool cube, std::unique_ptr<LayerTexture>* texture);
    Result create(const char* name, std::uint32_t bytes, std::uint32_t usage, std::uint32_t fvf_or_format,
                  Pool pool, bool index, std::unique_ptr<Buffer>* buffer);

    std::shared_ptr<RecordingJournal> journal_;
};

// A recording buffer's contents; null for a buffer of another layer.
const std::vector<std::uint8_t>* recorded_bytes(const Buffer* buffer);
// A recording buffer's serial (buffers_created when it was made) as text;
// "none" for null, "?" for a buffer of another layer.
std::string recorded_serial(const Buffer* buffer);

} // namespace plat::d3d9
