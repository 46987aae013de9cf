#pragma once
// The owner of everything the Direct3D device keeps on the graphics card for
// engine objects: the vertex compressor, the buffers of geometry and index
// producers, the per-frame buffers of dynamic producers, and the registry of
// registered resources.
//
// The registry keeps one record per registered texture, shader library,
// geometry producer and index producer for as long as the object lives. In
// immediate mode a registration is created on the device at once; outside
// it (while a main script loads its world) registrations are only recorded
// and `allocate_all` creates them all in one pass, render targets first,
// then shader libraries, textures (unmanaged first, widest rows first),
// geometry and index producers. The same pass re-creates everything after a
// device reset or a new device. Dynamic producers (usage 1) are never
// registered. Registering an object twice keeps one record (and, in
// immediate mode, creates it again); releasing an unregistered object does
// nothing.
//
// Textures are made on the device by the hook the device installs; a
// CapabilityViolationException from it leaves the texture without a device
// texture, its record registered for the next pass.

#include "d3d9/geometry_buffers.h"
#include "d3d9/producer_buffers.h"
#include "d3d9/vertex_compression.h"
#include "render/image/pixel_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class Texture;
} // namespace tvx

namespace tvx::wd3d {

// Type id of render-target textures (and everything derived from them).
inline constexpr std::uint32_t render_target_type_id = 0x40092649;

// One registration, in creation order of its kind.
struct D3DResourceRecord
{
    enum Kind : std::uint32_t
    {
        render_target = 0,
        shader_library = 1,
        texture = 2,
        geometry = 3,
        indices = 4,
    };

    Kind kind = texture;
    // Bytes per pixel times width for textures (filled by prepare), else 0.
    std::uint32_t size_key = 0;
    // 1 for a texture whose group is managed.
    std::uint32_t managed = 0;
    // Registration order: the last key of the creation order, so that the
    // order never depends on where records lie in memory.
    std::uint64_t serial = 0;
    // The engine object (texture or producer), or the library's name.
    const void* target = nullptr;
    std::string name;
    // A texture's engine pixel format, width and height (none, 0, 0 unknown).
    std::uint32_t format = pixel_formats::none;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Render-target textures and other textures are one family.
    bool same_family(const D3DResourceRecord& other) const;
    bool same_target(const D3DResourceRecord& other) const;
};

class D3DResourceManager
{
  public:
    D3DResourceManager();
    ~D3DResourceManager();
    D3DResourceManager(const D3DResourceManager&) = delete;
    D3DResourceManager& operator=(const D3DResourceManager&) = delete;

    // Uses the device's buffers from now on, with the compressor its caps'
    // declaration types allow. Called after device creation and after every
    // reset; null detaches (nothing can be created then).
    void attach(plat::d3d9::ResourceDevice* resources, std::uint32_t decl_types);

    void allocate_indices(IndexProducer& producer);
    void allocate_geometry(GeometryProducer& producer);
    void allocate_texture(Texture& texture);
    void allocate_shader_library(const std::string& name);
    // Each drops the registration, then the object's device buffers.
    void release_indices(IndexProducer* producer);
    void release_geometry(GeometryProducer* producer);
    void release_texture(Texture* texture);
    void release_shader_library(const std::string& name);

    // Creates every registered resource in creation order, running the
    // static run container after each, then clears the render targets.
    void allocate_all();

    // Before a device reset: drops the per-frame buffers of dynamic
    // producers (made again by their next append).
    void release_for_reset();
    // The device is gone (lost and made anew, or closed): drops every
    // device object, keeping the registrations so that allocate_all on the
    // next device restores them all.
    void release_device_objects();

    bool immediate = true;
    // The engine format of the device's back buffer: what a render target
    // of unspecified format (none) is made in.
    std::uint32_t back_buffer_format = pixel_formats::none;

    // Hooks the device installs: the device texture of an engine texture,
    // the loading of a shader library, the clear of the render targets
    // (all = true after allocate_all).
    std::function<void(Texture&)> create_texture;
    std::function<void(const std::string&)> load_shader_library;
    std::function<void(bool all)> clear_render_targets;
    // Whether a texture's group is configured as managed (the creation
    // order puts unmanaged textures first); unset: none is.
    std::function<bool(Texture&)> texture_managed;

    const CompressorSet& compressors() const { return compressors_; }
    ProducerBuffers& producer_buffers() { return buffers_; }
    DynamicVertexBuffer& dynamic_vertices() { return dynamic_vertices_; }
    DynamicIndexBuffer& dynamic_indices() { return dynamic_indices_; }
    plat::d3d9::ResourceDevice* resources() const { return resources_; }
    const std::vector<std::unique_ptr<D3DResourceRecord>>& records() const { return records_; }
    // The vertex-buffer statistics word that resets clear, plus the static
    // and versioned byte totals.
    std::uint32_t vertex_buffer_bytes() const;

  private:
    void enqueue(std::unique_ptr<D3DResourceRecord> record);
    void dequeue(const D3DResourceRecord& probe);
    void prepare(D3DResourceRecord& record);
    void create(D3DResourceRecord& record);
    std::unique_ptr<D3DResourceRecord> texture_record(Texture& texture) const;

    plat::d3d9::ResourceDevice* resources_ = nullptr;
    CompressorSet compressors_;
    std::vector<std::uint8_t> scratch_;
    ProducerBuffers buffers_;
    DynamicVertexBuffer dynamic_vertices_;
    DynamicIndexBuffer dynamic_indices_;
    std::vector<std::unique_ptr<D3DResourceRecord>> records_;
    std::uint64_t next_serial_ = 0;
    // Counts additions and removals of records.
    std::uint64_t registry_changes_ = 0;
    std::uint32_t reset_statistic_ = 0;
};

} // namespace tvx::wd3d
