/*
 * Bakes the view of a set of source models, seen from each triangle of a target model, into one
 * image laid out by the target's texture coordinates, and writes it as a Targa file. The script
 * entry converts its arguments and hands over to texturize, which makes two passes per triangle:
 * the sources are drawn into a capture through an orthographic camera, then the capture is drawn
 * into the triangle's place in the output. Scope objects put back the device and settings state
 * before the pixels are saved or the call returns.
 */
#include "render_setup/silhouette_texturizer.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/renderable.h"
#include "render_setup/layer_manager.h"
#include "scene/camera.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "scene/render_targets.h"
#include "scene/targa_image.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "utility/deferred_release_list.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

namespace {

// The capture drawn into its place in the output: a screen-space triangle
// (positions in clip space, identity transforms) textured with the capture.
class CapturedSilhouetteTriangle : public Renderable
{
  public:
    // The atom keeps addresses of this object's own members, so the object has to stay where it
    // was built.
    explicit CapturedSilhouetteTriangle(Texture* capture) : parameters_(capture)
    {
        atom_.primitive_kind = 4;
        atom_.primitive_count = 1;
        atom_.parameters = &parameters_;
        atom_.geometry = {&geometry_};
    }
    void set(const Vector3 (&positions)[3], const float (&uv)[3][2])
    {
        for (int i = 0; i < 3; ++i) {
            const float vertex[5] = {positions[i].x, positions[i].y, positions[i].z, uv[i][0], uv[i][1]};
            std::memcpy(geometry_.vertices[i], vertex, sizeof vertex);
        }
        // The same buffer serves every triangle of a bake, so the version moves on with each
        // rewrite.
        ++geometry_.version;
    }
    void render(RenderDevice& device) override
    {
        atom_.render_template = RenderSystem::template_named("silhouette_texturizer_screenspace");
        device.submit_atom(atom_);
    }

  private:
    class Geometry : public GeometryProducer
    {
      public:
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override
        {
            channels = {{3, vertex_channel::position}, {2, vertex_channel::texcoord0}};
            vertex_count = 3;
        }
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            // Stops at the third vertex even when more are asked for. With first 1 and count 2,
            // vertices 1 and 2 land at byte offsets 0 and 20 of the destination.
            for (std::uint32_t i = first; i < 3 && i < first + count; ++i)
                std::memcpy(destination + (i - first) * sizeof vertices[0], vertices[i], sizeof vertices[0]);
        }
        float vertices[3][5] = {};
    };
    class Parameters : public ShaderParameterSource, public RasterizerSP
    {
      public:
        explicit Parameters(Texture* capture) : capture_(capture) {}
        RasterizerSP* rasterizer() override { return this; }
        Texture* texture(std::uint32_t) override { return capture_; }
        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t fill_mode() const override { return 2; }
        std::uint32_t depth_mode() const override { return 2; }
        std::uint32_t source_blend() const override { return 4; }
        std::uint32_t destination_blend() const override { return 5; }

      private:
        Texture* capture_;
    };

    Geometry geometry_;
    Parameters parameters_;
    RenderAtomBase atom_;
};

// Unbinds colour target 0 and puts back the device's immediate mode and
// occlusion switch when the drawing ends, on every way out.
struct TexturizerDeviceRestore
{
    explicit TexturizerDeviceRestore(RenderDevice& device)
        : device(device), immediate(device.immediate_mode()), occlusion_disabled(device.occlusion_disabled())
    {}
    ~TexturizerDeviceRestore()
    {
        device.set_render_target(0, nullptr);
        device.set_immediate_mode(immediate);
        device.set_occlusion_disabled(occlusion_disabled);
    }
    RenderDevice& device;
    const bool immediate;
    const bool occlusion_disabled;
};

// Empties an image manager when it goes.
struct TexturizerImagesClear
{
    ~TexturizerImagesClear() { images.clear(); }
    ImageManager& images;
};

Vector3 texturizer_position(const ChannelRecord& record, std::uint32_t vertex)
{
    float p[3];
    std::memcpy(p, record.element(vertex), sizeof p);
    return {p[0], p[1], p[2]};
}

// A target texture coordinate's place in the output, in clip space.
Vector3 texturizer_uv_to_clip(float u, float v)
{
    // Coordinates are clamped to one tile, with v running from -1 to 0. A u of 0.25 and a v of
    // -0.25 leave fractions 0.25 and 0.75, which give x -0.5 and y -0.5.
    u = std::clamp(u, 0.0f, 1.0f);
    v = std::clamp(v, -1.0f, 0.0f);
    return {2.0f * (u - std::floor(u)) - 1.0f, 2.0f * (1.0f - (v - std::floor(v))) - 1.0f, 0.0f};
}

// The model a value holds, or null for any other value (the source list
// skips what is not a model).
Model* texturizer_model_of(const script::ScriptValue& value)
{
    auto* node = static_cast<Object3D*>(value.type()->cast_to_class_id(value.payload(), Object3D::script_class_id));
    return dynamic_cast<Model*>(node);
}

// The target argument: a model, or null for nil; any other value fails its
// conversion as a wrong-typed argument of every member does.
Model* texturizer_target_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    Model* model = texturizer_model_of(value);
    if (!model)
        throw script::TSError("Value is not of type <Model> it is of type " + value.type_name());
    return model;
}

} // namespace

script::MemberTable* SilhouetteTexturizer::member_set()
{
    // Built on the first call and kept for the life of the process; later calls get the same
    // table.
    static script::MemberTable* const table = [] {
        auto* made = new script::MemberTable(0);
        script::add_member(*made, "texturize", &SilhouetteTexturizer::script_texturize);
        return made;
    }();
    return table;
}

bool SilhouetteTexturizer::script_texturize(const script::ScriptValueVector& args)
{
    // Arguments 0 to 6 are required: file, target, width, height, channel, distance and source
    // list. The eighth is optional, and only the text "normalmap" changes anything.
    if (args.size() < 7)
        throw script::TSError("To few arguments to: texturize");
    Model* target = texturizer_target_of(args[1]);
    // A nil target is a quiet false, while a value of another type has already thrown.
    if (!target)
        return false;
    std::vector<Model*> sources;
    if (auto* list = script::value_cast_pointer<script::ScriptVector>(args[6]))
        for (const script::ScriptValue& element : list->elements)
            if (Model* model = texturizer_model_of(element))
                sources.push_back(model);
    const bool normalmap = args.size() > 7 && args[7].to_string() == "normalmap";
    return texturize(args[0].to_string(), target, std::int32_t(args[2].to_number()),
                     std::int32_t(args[3].to_number()), std::int32_t(args[4].to_number()),
                     args[5].to_number(), sources, normalmap);
}

// Answers false for unusable input, a failed read-back or a failed write, and true once the image
// is written. The checks on the target, size, channel and indices come before the first render
// target is made.
bool SilhouetteTexturizer::texturize(const std::string& file, Model* target, std::int32_t width,
                                     std::int32_t height, std::int32_t channel, float distance,
                                     const std::vector<Model*>& sources, bool normalmap)
{
    RenderDevice* const device = this->device ? this->device : current_render_device();
    if (!target || !device)
        return false;
    // Emptied on every way out from here on.
    const TexturizerImagesClear clear_images{images};
    const std::int64_t largest = largest_render_target_side(device);
    if (target->atoms.empty() || width < 1 || height < 1 || width > largest || height > largest ||
        channel < 0 || channel > 7)
        return false;
    target->update_tree();
    // Only the first geometry of the first atom is baked.
    const RenderAtom& first = target->atoms[0];
    if (first.geometry.empty() || !first.geometry[0])
        return false;
    GeometryAccessor accessor(first.geometry[0], first.index_producer);
    const ChannelRecord positions = accessor.channels().find_channel(vertex_channel::position);
    const ChannelRecord uvs =
        accessor.channels().find_channel(vertex_channel::texcoord0 + std::uint32_t(channel));
    // The corner reads below copy three position floats and two texture coordinate floats, so
    // narrower channels are refused.
    if (!positions.present || !uvs.present || positions.type != 3 || uvs.type < 2)
        return false;
    const GeometryAccessor::IndexData indices = accessor.index_data();
    // Checked once for all indices, so the loop below can look up vertices without a range test.
    for (std::uint32_t i = 0; i < indices.count; ++i)
        if (indices.indices[i] >= accessor.vertex_count())
            return false;

    SimpleRenderTarget capture(pixel_formats::a8r8g8b8, 512, 512);
    SimpleRenderTarget capture_depth(pixel_formats::d24s8, 512, 512);
    SimpleRenderTarget output(pixel_formats::a8r8g8b8, std::uint32_t(width), std::uint32_t(height));
    device->allocate_texture(&capture);
    device->allocate_texture(&capture_depth);
    device->allocate_texture(&output);
    CapturedSilhouetteTriangle triangle(&capture);
    Camera camera;
    camera.far_range = 10000.0f;
    camera.set_projection_type(script::idstring("orthographic"));
    // The frame's record goes back before the camera it names goes.
    const RenderSettingsScope settings_scope(device->render_settings());
    RenderSettings* const settings = settings_scope.record;
    {
        // This block ends before the pixels are read back, so by then the output is unbound and
        // the device's switches are restored.
        const TexturizerDeviceRestore restore(*device);
        if (settings) {
            settings->camera = &camera;
            settings->set_technique(
                script::idstring(normalmap ? "silhouette_texturizer_normalmap" : "silhouette_texturizer"));
        }
        device->set_immediate_mode(true);
        device->set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
        device->set_occlusion_disabled(true);
        const Matrix4& world = target->world;
        // Writing the bound as t + 2 avoids the unsigned wrap-around of count - 2 for short lists
        // and skips an incomplete last triangle: 7 indices give t 0 and 3.
        for (std::uint32_t t = 0; t + 2 < indices.count; t += 3) {
            const std::uint16_t* corner = indices.indices + t;
            const Vector3 p[3] = {world.transform_point(texturizer_position(positions, corner[0])),
                                  world.transform_point(texturizer_position(positions, corner[1])),
                                  world.transform_point(texturizer_position(positions, corner[2]))};
            const float e01 = (p[0] - p[1]).length_squared(), e12 = (p[1] - p[2]).length_squared(),
                        e20 = (p[2] - p[0]).length_squared();
            // Takes the strictly longest edge, or p[2] - p[0] on a tie for longest; squared
            // lengths 9, 16 and 25 also pick p[2] - p[0]. Any edge lies in the triangle's plane,
            // at right angles to the view along the normal, so it can serve as the camera's up.
            const Vector3 up = (e01 > e12 && e01 > e20)   ? (p[0] - p[1]).normalized()
                               : (e12 > e01 && e12 > e20) ? (p[1] - p[2]).normalized()
                                                          : (p[2] - p[0]).normalized();
            // Its side follows from the winding of the corners; a positive distance puts the
            // camera on that side, looking back at the centre.
            const Vector3 normal = (p[1] - p[0]).cross(p[2] - p[0]).normalized();
            const Vector3 centre = (p[0] + p[1] + p[2]) * 0.33333334f;
            camera.set_local_position(centre + normal * distance);
            camera.look_at(centre, up);
            camera.update_tree();
            // The bounds start at a real corner, not at zero, which might lie outside the
            // triangle's extent.
            Vector3 low = camera.view.transform_point(p[0]), high = low;
            for (const Vector3& point : p) {
                const Vector3 v = camera.view.transform_point(point);
                low = {std::min(low.x, v.x), std::min(low.y, v.y), 0.0f};
                high = {std::max(high.x, v.x), std::max(high.y, v.y), 0.0f};
            }
            // The view is fitted to the triangle's bounding rectangle, so the whole capture is
            // spent on it, stretched when the rectangle is not square.
            camera.set_orthographic_screen(low.x, high.x, low.y, high.y);
            camera.update();

            // Capture the sources from above the triangle.
            device->set_render_target(0, &capture);
            device->set_depth_buffer(&capture_depth);
            if (settings)
                settings->render_target = &capture;
            device->begin_scene();
            // Cleared for each triangle, since the capture is reused and the previous triangle's
            // sources would show through.
            device->clear(7);
            // The target is left out so that it does not appear in its own capture or hide the
            // sources.
            for (Model* source : sources)
                if (source && source != target)
                    source->render(*device);
            device->end_scene();

            // Draw the capture into the triangle's place in the output.
            if (settings)
                settings->render_target = &output;
            device->set_render_target(0, &output);
            device->set_depth_buffer(nullptr);
            device->begin_scene();
            // The output is cleared only ahead of the first triangle; a later clear would wipe
            // those already drawn.
            if (t == 0)
                device->clear(7);
            // The same camera made the capture, so projecting a corner tells where it appears
            // there.
            const Matrix4 view_projection = camera.view * camera.projection;
            Vector3 places[3];
            float captured[3][2];
            for (int i = 0; i < 3; ++i) {
                const Vector3 clip = view_projection.transform_point(p[i]);
                // Clip space runs from -1 to 1 with y up, texture space from 0 to 1 with v down:
                // clip (0.5, 0.5) becomes (0.75, 0.25).
                captured[i][0] = clip.x * 0.5f + 0.5f;
                captured[i][1] = -clip.y * 0.5f + 0.5f;
                float uv[2];
                std::memcpy(uv, uvs.element(corner[i]), sizeof uv);
                places[i] = texturizer_uv_to_clip(uv[0], uv[1]);
            }
            triangle.set(places, captured);
            triangle.render(*device);
            device->end_scene();
        }
    }
    const ImageInfo described{pixel_formats::a8r8g8b8, std::uint32_t(width), std::uint32_t(height)};
    // The image belongs to the manager, which clear_images empties on return, so the pointer must
    // not outlive this call.
    ImageManager::Image* const image = images.create_image(described);
    if (!device->read_target_pixels(image->pixels.data(), &output))
        return false;
    images.dilate_image(*image, 4);
    // Opened only after the read-back, so a bake that fails earlier leaves an existing file of
    // that name as it was.
    Archive archive = VirtualFileSystem::open_file(file, "w");
    if (!archive.has_store())
        return false;
    if (!write_targa_image(archive, described, image->pixels.data()))
        return false;
    // Objects made while baking that nothing took over go now, not at the
    // end of the frame.
    DeferredReleaseList::release_all();
    return true;
}

} // namespace tvx
