/*
 * Keeps a registry of engine objects that need something on the Direct3D device and creates those
 * things, either at registration or in one sorted pass. The allocate calls build a record and hand
 * it to enqueue, which drops duplicates; prepare then fills in the sort data and create calls the
 * matching hook or producer buffer. The release calls build a probe of the same shape and let
 * dequeue find the record by family and target. Device objects can be dropped without touching the
 * records, so a later allocate_all can rebuild from them. attach has to come before geometry and
 * index buffers can be made.
 */
#include "d3d9/resource_manager.h"

#include "d3d9/d3d_errors.h"
#include "render/image/pixel_format.h"
#include "scene/producers.h"
#include "scene/texture.h"
#include "utility/static_run_container.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tvx::wd3d {

bool D3DResourceRecord::same_family(const D3DResourceRecord& other) const
{
    // An object recorded as a render target is thus also found by a texture probe. The other kinds
    // must match exactly, so one address registered as geometry does not match a probe for
    // indices.
    auto family = [](Kind kind) { return kind == render_target ? texture : kind; };
    return family(kind) == family(other.kind);
}

bool D3DResourceRecord::same_target(const D3DResourceRecord& other) const
{
    // Libraries leave target null, so comparing pointers would make them all equal.
    if (kind == shader_library)
        return name == other.name;
    return target == other.target;
}

// The buffers keep working through these two addresses, so compressors_ and scratch_ must stay
// declared before buffers_: members are built in declaration order and destroyed in reverse.
D3DResourceManager::D3DResourceManager() : buffers_(BufferContext{nullptr, &compressors_, &scratch_}) {}

D3DResourceManager::~D3DResourceManager() = default;

void D3DResourceManager::attach(plat::d3d9::ResourceDevice* resources, std::uint32_t decl_types)
{
    resources_ = resources;
    buffers_.context().resources = resources;
    // Assigned in place, so the pointer given to the buffers in the constructor sees the new set.
    compressors_ = make_compressor_set(decl_types);
}

std::uint32_t D3DResourceManager::vertex_buffer_bytes() const
{
    return reset_statistic_ + buffers_.static_bytes() + buffers_.dynamic_bytes();
}

std::unique_ptr<D3DResourceRecord> D3DResourceManager::texture_record(Texture& texture) const
{
    auto record = std::make_unique<D3DResourceRecord>();
    record->target = &texture;
    if (texture.is_a(tvx::type_ids::atlas_sub_texture)) {
        // A rectangle of an atlas stands for the atlas texture.
        record->kind = D3DResourceRecord::texture;
        record->target = static_cast<AtlasSubTexture&>(texture).parent;
    } else if (texture.is_a(render_target_type_id)) {
        record->kind = D3DResourceRecord::render_target;
    } else {
        record->kind = D3DResourceRecord::texture;
    }
    return record;
}

void D3DResourceManager::allocate_indices(IndexProducer& producer)
{
    if (producer.usage() == producer_usage::dynamic_data)
        return;
    auto record = std::make_unique<D3DResourceRecord>();
    record->kind = D3DResourceRecord::indices;
    record->target = &producer;
    enqueue(std::move(record));
}

void D3DResourceManager::allocate_geometry(GeometryProducer& producer)
{
    if (producer.usage() == producer_usage::dynamic_data)
        return;
    auto record = std::make_unique<D3DResourceRecord>();
    record->kind = D3DResourceRecord::geometry;
    record->target = &producer;
    enqueue(std::move(record));
}

void D3DResourceManager::allocate_texture(Texture& texture)
{
    auto record = texture_record(texture);
    // An atlas sub-texture without an atlas has nothing to make.
    if (!record->target)
        return;
    // The group of the texture made (an atlas's, for a piece of it) decides.
    if (record->kind == D3DResourceRecord::texture && texture_managed)
        record->managed = texture_managed(*static_cast<Texture*>(const_cast<void*>(record->target))) ? 1 : 0;
    enqueue(std::move(record));
}

void D3DResourceManager::allocate_shader_library(const std::string& name)
{
    auto record = std::make_unique<D3DResourceRecord>();
    record->kind = D3DResourceRecord::shader_library;
    record->name = name;
    enqueue(std::move(record));
}

void D3DResourceManager::release_indices(IndexProducer* producer)
{
    if (!producer)
        return;
    D3DResourceRecord probe;
    probe.kind = D3DResourceRecord::indices;
    probe.target = producer;
    // A dynamic producer has no record, so nothing is found here, but the buffers are still told
    // to let go of it.
    dequeue(probe);
    buffers_.release_indices(producer);
}

void D3DResourceManager::release_geometry(GeometryProducer* producer)
{
    if (!producer)
        return;
    D3DResourceRecord probe;
    probe.kind = D3DResourceRecord::geometry;
    probe.target = producer;
    dequeue(probe);
    buffers_.release_geometry(producer);
}

void D3DResourceManager::release_texture(Texture* texture)
{
    if (!texture)
        return;
    // The probe is built by the same function as at registration and queries the texture's type,
    // so the texture must still be a live object.
    dequeue(*texture_record(*texture));
}

void D3DResourceManager::release_shader_library(const std::string& name)
{
    D3DResourceRecord probe;
    probe.kind = D3DResourceRecord::shader_library;
    probe.name = name;
    dequeue(probe);
}

void D3DResourceManager::enqueue(std::unique_ptr<D3DResourceRecord> record)
{
    // A duplicate is discarded before it gets a serial, so the first registration keeps its place
    // in the creation order.
    for (auto& existing : records_) {
        if (record->same_family(*existing) && record->same_target(*existing)) {
            // Registered already: only made again.
            if (immediate) {
                prepare(*existing);
                create(*existing);
            }
            return;
        }
    }
    record->serial = next_serial_++;
    records_.push_back(std::move(record));
    ++registry_changes_;
    if (immediate) {
        // This refers to the heap object and not to the vector slot, so it stays valid if creation
        // registers more records and the vector grows.
        D3DResourceRecord& added = *records_.back();
        prepare(added);
        create(added);
    }
}

void D3DResourceManager::dequeue(const D3DResourceRecord& probe)
{
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (probe.same_family(*records_[i]) && probe.same_target(*records_[i])) {
            // Filling the gap with the last record avoids shifting the rest but disturbs their
            // order; allocate_all sorts again, with the serial as the final key.
            records_[i] = std::move(records_.back());
            records_.pop_back();
            ++registry_changes_;
            return;
        }
    }
}

// Fills in format, width, height and the size key that allocate_all sorts by. It must run before
// the sort, and for image producers it parses the image to learn its size.
void D3DResourceManager::prepare(D3DResourceRecord& record)
{
    if (record.kind != D3DResourceRecord::texture && record.kind != D3DResourceRecord::render_target) {
        record.size_key = 0;
        return;
    }
    auto* texture = static_cast<Texture*>(const_cast<void*>(record.target));
    bool read = false;
    if (record.kind == D3DResourceRecord::render_target) {
        read = true;
    } else {
        ImageProducer* producer = nullptr;
        if (texture->type_id() == tvx::type_ids::simple_texture)
            producer = static_cast<SimpleTexture*>(texture)->producer;
        else if (texture->type_id() == tvx::type_ids::cubic_texture)
            producer = static_cast<CubicTexture*>(texture)->faces[0];
        // The image information is read between parse and finish. A cubic texture is measured by
        // its first face alone.
        if (producer) {
            producer->parse();
            read = true;
        }
        if (read) {
            const ImageInfo* info = texture->image_info();
            record.format = info ? info->format : pixel_formats::none;
            record.width = info ? info->width : 0;
            record.height = info ? info->height : 0;
            producer->finish();
        } else {
            // No producer means no known size: the key of a fresh record stays 0, which sorts
            // behind the sized textures of the same managed group.
            record.format = pixel_formats::none;
            record.width = record.height = 0;
        }
    }
    if (record.kind == D3DResourceRecord::render_target) {
        const ImageInfo* info = texture->image_info();
        record.format = info ? info->format : pixel_formats::none;
        record.width = info ? info->width : 0;
        record.height = info ? info->height : 0;
        // The fallback is applied before the key is computed, so the row size reflects the format
        // the target is really made in.
        if (record.format == pixel_formats::none)
            record.format = back_buffer_format;
    }
    if (read) {
        // A four-byte format 1024 wide gives 4096. The product is taken in 64 bits and clamped, so
        // a huge width sorts first instead of wrapping to a small key.
        const std::uint64_t key = std::uint64_t(pixel_format_bytes(record.format)) * record.width;
        record.size_key = std::uint32_t(std::min<std::uint64_t>(key, 0xFFFFFFFFu));
    }
}

void D3DResourceManager::create(D3DResourceRecord& record)
{
    switch (record.kind) {
    case D3DResourceRecord::render_target:
    case D3DResourceRecord::texture:
        if (create_texture) {
            try {
                // Only the capability exception is absorbed; other exception types pass through to
                // the caller and would end an allocate_all pass early.
                create_texture(*static_cast<Texture*>(const_cast<void*>(record.target)));
            } catch (const CapabilityViolationException&) {
                // Left without a device texture; the next pass tries again.
            }
        }
        break;
    case D3DResourceRecord::shader_library:
        if (load_shader_library)
            load_shader_library(record.name);
        break;
    case D3DResourceRecord::geometry:
        // While detached this does nothing and the record simply waits for a later pass.
        if (resources_)
            buffers_.geometry_accessor(*static_cast<GeometryProducer*>(const_cast<void*>(record.target)), true, 0);
        break;
    case D3DResourceRecord::indices:
        if (resources_)
            buffers_.index_buffer(*static_cast<IndexProducer*>(const_cast<void*>(record.target)));
        break;
    }
}

void D3DResourceManager::allocate_all()
{
    for (auto& record : records_)
        prepare(*record);
    std::sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        // Complementing the key turns ascending order into widest first: 4096 sorts before 1024
        // because ~4096 is smaller than ~1024. The unique serial settles ties, so the result is
        // the same on each run although std::sort is not stable.
        return std::make_tuple(std::uint32_t(a->kind), a->managed, ~a->size_key, a->serial) <
               std::make_tuple(std::uint32_t(b->kind), b->managed, ~b->size_key, b->serial);
    });
    // A creation may register or release resources: a record released
    // meanwhile is skipped, and one registered meanwhile is made in a
    // further pass (a bounded number of them, so that creations that keep
    // registering cannot hold the pass forever).
    std::unordered_set<std::uint64_t> made;
    std::unordered_map<std::uint64_t, D3DResourceRecord*> by_serial;
    // Starting one off the real count forces the lookup table to be built before the first record.
    std::uint64_t seen = registry_changes_ + 1;
    for (int pass = 0; pass < 64; ++pass) {
        std::vector<std::uint64_t> order;
        // Serials are collected instead of pointers because a creation can destroy records that
        // are still waiting. Passes after the first follow the vector's order, not the sort above.
        for (auto& record : records_)
            if (!made.count(record->serial))
                order.push_back(record->serial);
        if (order.empty())
            break;
        for (std::uint64_t serial : order) {
            // The table holds raw pointers, valid only while no record is added or removed, so a
            // changed count means rebuilding it.
            if (seen != registry_changes_) {
                by_serial.clear();
                for (auto& r : records_)
                    by_serial.emplace(r->serial, r.get());
                seen = registry_changes_;
            }
            // Marked before the lookup, so each serial is tried at most once per call, even if its
            // record is gone or its creation fails.
            made.insert(serial);
            auto found = by_serial.find(serial);
            if (found == by_serial.end())
                continue;
            D3DResourceRecord* record = found->second;
            // Records first met in a later pass were registered after the preparing loop at the
            // top had run.
            if (pass > 0)
                prepare(*record);
            create(*record);
            StaticRunContainer::run();
        }
    }
    if (clear_render_targets)
        clear_render_targets(true);
}

void D3DResourceManager::release_for_reset()
{
    dynamic_vertices_.release();
    dynamic_indices_.release();
    reset_statistic_ = 0;
}

void D3DResourceManager::release_device_objects()
{
    // The records are left alone, and resources_ keeps its value until the next attach.
    release_for_reset();
    buffers_.clear();
}

} // namespace tvx::wd3d
