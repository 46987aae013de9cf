#include "d3d9/atom_drawing.h"

#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/math/matrix4.h"
#include "scene/producers.h"

#include <algorithm>
#include <cstring>

namespace tvx::wd3d {

namespace {
namespace d3d = plat::d3d9;

// Vertices (or indices) a topology of n primitives uses; 0 for an unknown one.
std::uint32_t element_count(std::uint32_t kind, std::uint32_t n)
{
    switch (kind) {
    case 0:
        return n;
    case 1:
        return 2 * n;
    case 2:
        return n + 1;
    case 3:
        return 3 * n;
    case 4:
    case 5:
        return n + 2;
    default:
        return 0;
    }
}
} // namespace

bool ProducedVertexMemory::vertices(GeometryProducer& producer, Vertices* out)
{
    Entry& e = entries_[&producer];
    const std::uint32_t usage = producer.usage();
    const bool fresh = e.made && e.instance == producer.instance_id &&
                       (usage == producer_usage::static_data ||
                        (usage == producer_usage::versioned_data && e.version == producer.version));
    if (!fresh) {
        e.layout.clear();
        e.count = 0;
        producer.description(e.layout, e.count);
        const std::uint64_t size = std::uint64_t(vertex_size(e.layout)) * e.count;
        if (size > max_bytes || vertex_size(e.layout) == 0) {
            e.count = 0;
            e.bytes.clear();
        } else {
            e.bytes.assign(std::size_t(size), 0);
            if (e.count)
                producer.produce(e.bytes.data(), 0, e.count);
            ++produce_count;
        }
        e.made = true;
        e.instance = producer.instance_id;
        e.version = producer.version;
    }
    if (e.count == 0)
        return false;
    *out = {&e.layout, e.bytes.data(), vertex_size(e.layout), e.count};
    return true;
}

bool ProducedVertexMemory::indices(IndexProducer& producer, const std::uint16_t** indices,
                                   std::uint32_t* count)
{
    Entry& e = entries_[&producer];
    const std::uint32_t usage = producer.usage();
    const bool fresh = e.made && (usage == producer_usage::static_data ||
                                  (usage == producer_usage::versioned_data && e.version == producer.version));
    if (!fresh) {
        std::uint32_t kind = 0, total = 0;
        producer.description(kind, total);
        if (std::uint64_t(total) * 2 > max_bytes)
            total = 0;
        e.indices.assign(total, 0);
        if (total)
            producer.produce(e.indices.data(), 0, total);
        ++produce_count;
        e.made = true;
        e.version = producer.version;
    }
    if (e.indices.empty())
        return false;
    *indices = e.indices.data();
    *count = std::uint32_t(e.indices.size());
    return true;
}

void ProducedVertexMemory::forget(const void* producer)
{
    entries_.erase(producer);
}

AtomDrawer::AtomDrawer(ShaderContext* context, VertexSource* source)
    : context_(context), lights_(context), source_(source)
{
    context_->lights = &lights_;
    if (!source_) {
        own_source_ = std::make_unique<ProducedVertexMemory>();
        source_ = own_source_.get();
    }
}

AtomDrawer::~AtomDrawer()
{
    if (context_->lights == &lights_)
        context_->lights = nullptr;
    declarations_.release_all(context_->layer);
}

void AtomDrawer::release_all()
{
    declarations_.release_all(context_->layer);
    lights_.release_for_reset();
    fixed_function_.clear();
    for (auto& shader : builtin_)
        shader.reset();
    bound_declaration_ = bound_vertex_shader_ = bound_pixel_shader_ = 0xFFFFFFFF;
    applied_pixel_shader_ = nullptr;
    applied_pass_ = nullptr;
}

D3DFixedFunctionShader& AtomDrawer::fixed_function_shader(const std::vector<std::uint32_t>& providers)
{
    auto found = fixed_function_.find(providers);
    if (found == fixed_function_.end())
        found =
            fixed_function_.emplace(providers, std::make_unique<D3DFixedFunctionShader>(context_, providers))
                .first;
    return *found->second;
}

D3DPixelShader* AtomDrawer::builtin_pixel_shader(std::uint32_t number)
{
    if (number >= builtin_pixel_shader_count)
        return nullptr;
    if (!builtin_[number])
        builtin_[number] = make_builtin_pixel_shader(number, context_);
    return builtin_[number].get();
}

void AtomDrawer::forget_applied_shaders()
{
    bound_vertex_shader_ = bound_pixel_shader_ = 0xFFFFFFFF;
    applied_pixel_shader_ = nullptr;
    applied_pass_ = nullptr;
}

const RenderMethodEntry* AtomDrawer::select_method(const RenderAtomBase& atom) const
{
    const RenderSettings* settings = RenderSettings::global();
    const std::int32_t technique = settings ? settings->technique : 0;
    return technique < 0
               ? nullptr
               : select_render_method(*atom.render_template, std::uint32_t(technique), atom.sort_depth);
}

bool AtomDrawer::custom_passes(const RenderAtomBase& atom, std::vector<std::uint32_t>* passes) const
{
    passes->clear();
    if (!atom.render_template || atom.primitive_count == 0)
        return false;
    const RenderMethodEntry* entry = select_method(atom);
    if (!entry || !entry->method || !entry->method->is_a(tvx::type_ids::custom_render_method))
        return false;
    const auto& method = static_cast<const CustomRenderMethod&>(*entry->method);
    const D3DShader* shader = libraries_ ? libraries_->shader(std::int32_t(method.shader_number)) : nullptr;
    if (shader)
        for (std::uint32_t p = 0; p < pass_ids.size(); ++p)
            if (shader->pass_count(pass_ids[p]) > 0)
                passes->push_back(p);
    return true;
}

bool AtomDrawer::draw(const RenderAtomBase& atom, const RenderAtom* indexed, std::int32_t pass)
{
    if (!atom.render_template || atom.primitive_count == 0) {
        ++skipped;
        return false;
    }
    const RenderMethodEntry* entry = select_method(atom);
    if (atom.parameters) {
        float fade = 1.0f;
        if (entry && entry->has_lod_distance && entry->lod_to > entry->lod_from)
            fade = 1.0f - (atom.sort_depth - entry->lod_from) / (entry->lod_to - entry->lod_from);
        atom.parameters->weight = fade;
    }
    if (!entry || !entry->method) {
        ++skipped;
        return false;
    }
    if (entry->method->is_a(tvx::type_ids::default_render_method)) {
        const auto& method = static_cast<const DefaultRenderMethod&>(*entry->method);
        if (method.shader_id >= 0 &&
            draw_default(atom, indexed, std::uint32_t(method.shader_id), method.providers))
            return true;
    } else if (entry->method->is_a(tvx::type_ids::custom_render_method)) {
        const auto& method = static_cast<const CustomRenderMethod&>(*entry->method);
        if (draw_custom(atom, indexed, method.shader_number, pass))
            return true;
    }
    ++skipped;
    return false;
}

bool AtomDrawer::prepare(const RenderAtomBase& atom, const RenderAtom* indexed, Prepared* out)
{
    const std::uint32_t elements = element_count(atom.primitive_kind, atom.primitive_count);
    if (elements == 0 || atom.geometry.empty())
        return false;
    // The vertices every stream must have.
    const std::uint64_t needed = indexed ? std::uint64_t(indexed->first_vertex) + indexed->vertex_count
                                         : std::uint64_t(atom.first_vertex) + elements;
    if (needed > 0xFFFFFFFFu)
        return false;
    streams_.clear();
    std::vector<const ChannelList*> layouts;
    std::uint32_t stride = 0;
    for (GeometryProducer* producer : atom.geometry) {
        VertexSource::Vertices v;
        if (!producer || !source_->vertices(*producer, &v) || v.count < needed)
            return false;
        streams_.push_back(v);
        layouts.push_back(v.layout);
        stride += v.stride;
    }
    const std::uint8_t* vertices = streams_[0].bytes;
    if (streams_.size() > 1) {
        combined_.resize(std::size_t(needed) * stride);
        std::size_t at = 0;
        for (std::uint64_t i = 0; i < needed; ++i)
            for (const VertexSource::Vertices& s : streams_) {
                std::memcpy(&combined_[at], s.bytes + i * s.stride, s.stride);
                at += s.stride;
            }
        vertices = combined_.data();
    }
    const std::uint16_t* indices = nullptr;
    if (indexed) {
        std::uint32_t index_total = 0;
        if (!indexed->index_producer || !source_->indices(*indexed->index_producer, &indices, &index_total) ||
            std::uint64_t(indexed->first_index) + elements > index_total)
            return false;
        indices += indexed->first_index;
    }
    const std::uint32_t declaration = declarations_.declaration(*context_->layer, combined_elements(layouts));
    if (!declaration)
        return false;
    *out = {vertices, stride, std::uint32_t(needed), indices, declaration};
    return true;
}

void AtomDrawer::bind_declaration(std::uint32_t declaration)
{
    if (bound_declaration_ != declaration) {
        context_->layer->set_vertex_declaration(declaration);
        bound_declaration_ = declaration;
    }
}

bool AtomDrawer::send_draw(const RenderAtomBase& atom, const RenderAtom* indexed, const Prepared& p)
{
    ++context_->cache->draws;
    const auto type = static_cast<d3d::PrimitiveType>(atom.primitive_kind + 1);
    d3d::Result result;
    if (indexed)
        result = context_->layer->draw_user_indexed_primitive(type, p.needed, atom.primitive_count, p.indices,
                                                              p.vertices, p.stride);
    else
        result = context_->layer->draw_user_primitive(
            type, atom.primitive_count, p.vertices + std::size_t(atom.first_vertex) * p.stride, p.stride);
    if (d3d::failed(result))
        return false;
    ++draws;
    return true;
}

bool AtomDrawer::draw_default(const RenderAtomBase& atom, const RenderAtom* indexed,
                              std::uint32_t shader_number, const std::vector<std::uint32_t>& providers)
{
    D3DPixelShader* pixel = builtin_pixel_shader(shader_number);
    Prepared prepared;
    if (!pixel || !prepare(atom, indexed, &prepared))
        return false;
    d3d::GraphicsDevice& layer = *context_->layer;
    applied_pass_ = nullptr;
    D3DFixedFunctionShader& vertex = fixed_function_shader(providers);
    if (bound_vertex_shader_ != 0) {
        layer.set_shader(d3d::ShaderKind::vertex, 0);
        bound_vertex_shader_ = 0;
    }
    bind_declaration(prepared.declaration);
    vertex.apply(atom.parameters);
    if (bound_pixel_shader_ != pixel->shader_handle()) {
        layer.set_shader(d3d::ShaderKind::pixel, pixel->shader_handle());
        bound_pixel_shader_ = pixel->shader_handle();
    }
    if (applied_pixel_shader_ != pixel || context_->direct_states) {
        pixel->apply_states();
        applied_pixel_shader_ = pixel;
    }
    pixel->bind_textures(atom.parameters);
    context_->cache->apply_rasterizer(atom.parameters ? atom.parameters->rasterizer() : nullptr, nullptr,
                                      false, true, true);
    context_->cache->flush_lights(layer);
    context_->flush();
    return send_draw(atom, indexed, prepared);
}

bool AtomDrawer::draw_custom(const RenderAtomBase& atom, const RenderAtom* indexed,
                             std::uint32_t shader_number, std::int32_t only_pass)
{
    if (only_pass >= 0 && std::size_t(only_pass) >= pass_ids.size())
        return false;
    const D3DShader* shader = libraries_ ? libraries_->shader(std::int32_t(shader_number)) : nullptr;
    if (!shader)
        return false;
    Prepared prepared;
    if (!prepare(atom, indexed, &prepared))
        return false;
    d3d::GraphicsDevice& layer = *context_->layer;
    bool drew = false;
    for (std::size_t p = 0; p < pass_ids.size(); ++p) {
        if (only_pass >= 0 && p != std::size_t(only_pass))
            continue;
        const script::idstring pass_id = pass_ids[p];
        const std::uint32_t passes = shader->pass_count(pass_id);
        for (std::uint32_t k = 0; k < passes; ++k) {
            const D3DShaderPass* pass = shader->find_pass(pass_id, k);
            auto* pixel = pass ? dynamic_cast<D3DCustomPixelShader*>(pass->pixel_shader.get()) : nullptr;
            auto* vertex = pass ? dynamic_cast<D3DCustomVertexShader*>(pass->vertex_shader.get()) : nullptr;
            if (!pixel || !vertex)
                continue;
            if (applied_pass_ != pass || context_->direct_states) {
                pass->apply_render_states(*context_, atom.parameters);
                applied_pass_ = pass;
            }
            if (bound_pixel_shader_ != pixel->shader_handle()) {
                layer.set_shader(d3d::ShaderKind::pixel, pixel->shader_handle());
                bound_pixel_shader_ = pixel->shader_handle();
            }
            if (applied_pixel_shader_ != pixel || context_->direct_states) {
                pixel->apply_states();
                applied_pixel_shader_ = pixel;
                pass->apply_sampler_states(*context_, atom.parameters);
            }
            pixel->bind_textures(atom.parameters);
            bind_declaration(prepared.declaration);
            if (bound_vertex_shader_ != vertex->shader_handle()) {
                layer.set_shader(d3d::ShaderKind::vertex, vertex->shader_handle());
                bound_vertex_shader_ = vertex->shader_handle();
            }
            vertex->apply(atom.parameters);
            context_->cache->apply_rasterizer(atom.parameters ? atom.parameters->rasterizer() : nullptr,
                                              nullptr, false, false, true);
            context_->flush();
            drew = send_draw(atom, indexed, prepared) || drew;
        }
    }
    return drew;
}

} // namespace tvx::wd3d
