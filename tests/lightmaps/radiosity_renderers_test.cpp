#include "lightmaps/radiosity_renderers.h"
#include "lightmaps/radiosity_views.h"

#include "lightmaps/support/lightmap_test_triangle.h"
#include "render/device/render_device_holder.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "scene/debug_lines.h"
#include "scene/light.h"
#include "script/script_vector.h"
#include "support/temp_folder_vfs_test.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using tvx::Vector3;
using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

// Keeps the device calls a renderer makes, in order, as short texts.
class RendererTestDevice : public tvx::RecordingRenderDevice
{
  public:
    void set_viewport(float x, float y, float width, float height) override
    {
        RecordingRenderDevice::set_viewport(x, y, width, height);
        log.push_back("viewport " + std::to_string(x) + " " + std::to_string(y) + " " +
                      std::to_string(width) + " " + std::to_string(height));
    }
    void clear(std::uint32_t flags) override
    {
        log.push_back("clear " + std::to_string(flags));
        if (on_clear)
            on_clear();
    }
    void set_render_target(std::uint32_t index, tvx::Texture* target) override
    {
        log.push_back("target " + std::to_string(index) + (target == nullptr ? " none" : ""));
    }
    void set_depth_buffer(tvx::Texture* depth) override
    {
        log.push_back(depth == nullptr ? "depth none" : "depth");
    }
    void begin_scene() override
    {
        RecordingRenderDevice::begin_scene();
        log.push_back("begin");
    }
    void end_scene() override
    {
        RecordingRenderDevice::end_scene();
        log.push_back("end");
    }

    // Read-backs give every texel `read_back` unless `reads_nothing`.
    bool read_target_pixels(std::uint8_t* destination, tvx::Texture* target) override
    {
        ++read_backs;
        if (on_read_back)
            on_read_back();
        if (reads_nothing)
            return false;
        const tvx::ImageInfo* info = target->image_info();
        for (std::size_t i = 0; i < std::size_t(info->width) * info->height; ++i)
            std::memcpy(destination + 16 * i, read_back, 16);
        return true;
    }
    std::uint32_t max_texture_side() override { return longest; }
    void forget_texture(tvx::Texture* texture) override
    {
        RecordingRenderDevice::forget_texture(texture);
        ++forgotten;
    }

    std::vector<std::string> log;
    float read_back[4] = {0.5f, 0.25f, 1.0f, 1.0f};
    bool reads_nothing = false;
    int read_backs = 0;
    // The longest texture side told; 0 tells none.
    std::uint32_t longest = 0;
    int forgotten = 0;
    std::function<void()> on_read_back;
    std::function<void()> on_clear;
};

// A model that counts its draws instead of submitting atoms.
class RendererTestModel : public tvx::Model
{
  public:
    RendererTestModel(const char* model_name, const Vector3& centre, float radius)
    {
        name = idstring(model_name);
        volume.radius = radius;
        volume.min = {-radius, -radius, -radius};
        volume.max = {radius, radius, radius};
        set_local_position(centre);
        update();
    }
    void render(tvx::RenderDevice&) override { ++draws; }

    int draws = 0;
};

std::string renderer_test_viewport(const float (&v)[4])
{
    return "viewport " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) +
           " " + std::to_string(v[3]);
}

} // namespace

// Each renderer's cameras and target sizes; the halving chain follows the
// target down to 2 texels; an unknown name or a resolution whose targets
// are longer than 8192 (no device tells its side) makes no new targets, and
// one below 1 targets of one texel per face.
TEST(RadiosityRenderers, SetRendererMakesCamerasTargetsAndChain)
{
    struct Case
    {
        const char* name;
        float fov, aspect, near_range, far_range;
        std::uint32_t side;
        std::vector<std::uint32_t> chain;
    };
    const Case cases[] = {
        {"hemisphere", 3.1398473f, 1.3333334f, 1.0f, 100000.0f, 8, {4, 2}},
        {"hemicube", 1.5707964f, 1.0f, 1.0f, 10000.0f, 16, {8, 4, 2}},
        {"cubemap", 1.5707964f, 1.0f, 1.0f, 100000.0f, 8, {4, 2}},
    };
    RadiosityGenerator generator;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        generator.set_render_resolution(8);
        generator.set_renderer(idstring(c.name));
        ASSERT_NE(generator.renderer, nullptr);
        const RadiosityGenerator::Renderer& r = *generator.renderer;
        EXPECT_EQ(r.main_camera.fov, c.fov);
        EXPECT_EQ(r.main_camera.aspect, c.aspect);
        EXPECT_EQ(r.main_camera.near_range, c.near_range);
        EXPECT_EQ(r.main_camera.far_range, c.far_range);
        EXPECT_EQ(RadiosityGenerator::shared_values().renderer_camera, &r.main_camera);
        ASSERT_NE(r.target(), nullptr);
        EXPECT_EQ(r.colour_target->target_description, (tvx::ImageInfo{18, c.side, c.side}));
        EXPECT_EQ(r.depth_target->target_description, (tvx::ImageInfo{19, c.side, c.side}));
        EXPECT_TRUE(r.colour_target->disable_clear);
        EXPECT_TRUE(r.depth_target->disable_clear);
        std::vector<std::uint32_t> chain;
        for (const auto& target : generator.halving_chain) {
            EXPECT_EQ(target->target_description.format, 18u);
            EXPECT_EQ(target->target_description.height, target->target_description.width);
            chain.push_back(target->target_description.width);
        }
        EXPECT_EQ(chain, c.chain);
        const tvx::SimpleRenderTarget* before = r.target();
        generator.set_render_resolution(8193);
        EXPECT_EQ(r.target(), before) << "past the largest side";
        // Below 1: targets of one texel per face, and no halving chain.
        for (const std::int32_t small : {0, -3}) {
            generator.set_render_resolution(small);
            ASSERT_NE(r.target(), nullptr) << small;
            const std::uint32_t side = c.side / 8;
            EXPECT_EQ(r.colour_target->target_description, (tvx::ImageInfo{18, side, side})) << small;
            EXPECT_EQ(r.depth_target->target_description, (tvx::ImageInfo{19, side, side})) << small;
            EXPECT_TRUE(generator.halving_chain.empty()) << small;
        }
    }
    generator.set_render_resolution(256);
    generator.set_renderer(idstring("hemicube"));
    EXPECT_EQ(generator.renderer->colour_target->target_description.width, 512u);
    EXPECT_EQ(generator.halving_chain.size(), 8u);
    generator.set_renderer(idstring("sphere"));
    EXPECT_EQ(generator.renderer, nullptr);
    EXPECT_TRUE(generator.halving_chain.empty());
    EXPECT_EQ(RadiosityGenerator::shared_values().renderer_camera, nullptr);
}

// A renderer's targets may be as long as the device's longest side: the
// hemicube's 2n x 2n target takes n up to half of it, the others n up to
// all of it; a resolution past that keeps the targets there are.
TEST(RadiosityRenderers, TargetsAreBoundByTheDevicesLongestSide)
{
    RendererTestDevice device;
    device.longest = 64;
    RadiosityGenerator generator(&device);
    for (const auto& [name, largest, per_side] : std::vector<std::tuple<const char*, std::int32_t, std::uint32_t>>{
             {"hemisphere", 64, 1}, {"hemicube", 32, 2}, {"cubemap", 64, 1}}) {
        SCOPED_TRACE(name);
        generator.set_render_resolution(8);
        generator.set_renderer(idstring(name));
        ASSERT_NE(generator.renderer, nullptr);
        const RadiosityGenerator::Renderer& r = *generator.renderer;
        generator.set_render_resolution(largest);
        const std::uint32_t side = per_side * std::uint32_t(largest);
        EXPECT_EQ(r.colour_target->target_description, (tvx::ImageInfo{18, side, side}));
        EXPECT_EQ(r.depth_target->target_description, (tvx::ImageInfo{19, side, side}));
        EXPECT_EQ(r.texel_weights.size(), std::size_t(side) * side);
        // At the device's longest side the hemisphere and the hemicube
        // still weight their texels by their share of the view.
        const bool weighted = std::string(name) != "cubemap";
        EXPECT_EQ(std::adjacent_find(r.texel_weights.begin(), r.texel_weights.end(), std::not_equal_to<>()) !=
                      r.texel_weights.end(),
                  weighted);
        const tvx::SimpleRenderTarget* before = r.target();
        generator.set_render_resolution(largest + 1);
        EXPECT_EQ(r.target(), before);
        EXPECT_EQ(r.colour_target->target_description, (tvx::ImageInfo{18, side, side}));
    }
}

// The hemicube binds its targets, clears them whole, then draws the five
// faces each in its own viewport with its clip transform, and gives back
// the device's viewport and the global render settings.
TEST(RadiosityRenderers, HemicubeDrawsFiveFacesAndRestores)
{
    tvx::RenderSettings settings;
    tvx::Camera game_camera;
    settings.camera = &game_camera;
    settings.horizontal_view_scale = 1.5f;
    RendererTestDevice device;
    device.set_render_settings(&settings);
    device.set_viewport(0.125f, 0.25f, 0.5f, 0.5f);
    device.log.clear();
    RadiosityGenerator generator(&device);
    generator.set_render_resolution(8);
    generator.set_renderer(idstring("hemicube"));
    RadiosityGenerator::Patch patch;
    patch.position = {1.0f, 2.0f, 3.0f};
    patch.normal = {0.0f, 0.0f, 1.0f};
    generator.renderer->render(device, patch);

    std::vector<std::string> expected = {"target 0", "depth", "viewport 0.000000 0.000000 1.000000 1.000000",
                                         "clear 7"};
    for (const tvx::lightmaps::HemicubeFace& face : tvx::lightmaps::hemicube_faces(patch.normal)) {
        expected.push_back(renderer_test_viewport(face.viewport));
        expected.insert(expected.end(), {"begin", "end"});
    }
    expected.push_back("viewport 0.125000 0.250000 0.500000 0.500000");
    EXPECT_EQ(device.log, expected);
    const auto& shared = RadiosityGenerator::shared_values();
    EXPECT_EQ(shared.clip_scale, (Vector3{1, 2, 0}));
    EXPECT_EQ(shared.clip_offset, (Vector3{0, -1, 0}));
    EXPECT_EQ(settings.camera, &game_camera);
    EXPECT_EQ(settings.horizontal_view_scale, 1.5f);
    const auto& camera = generator.renderer->main_camera;
    EXPECT_NEAR(camera.world_position().z, 3.0f, 1e-5f);
}

// What a patch's renderer draws: models in front of the patch, once per
// face that sees them; not a model behind the patch's tangent plane (which
// a side face's full frustum would include), not one too small for its
// distance, not a restricted one; underlays go first through the
// background camera in immediate mode, the switch put back afterwards.
TEST(RadiosityRenderers, RenderSceneCullsAndFilters)
{
    tvx::RenderSettings settings;
    RendererTestDevice device;
    device.set_render_settings(&settings);
    RadiosityGenerator generator(&device);
    RendererTestModel floor("floor", {0, 0, -2}, 1.0f);
    RendererTestModel above("above", {0, 0, 50}, 15.0f);
    RendererTestModel beside("beside", {50, 0, 20}, 15.0f);
    RendererTestModel below("below", {50, 0, -20}, 15.0f);
    RendererTestModel tiny("tiny", {0, 0, 50}, 1.0f);
    RendererTestModel secret("secret", {0, 0, 50}, 15.0f);
    RendererTestModel sky("sky", {0, 0, 0}, 1000.0f);
    RadiosityGenerator::BakedModel baked;
    baked.model = tvx::lightmaps::ModelReference(&floor);
    generator.restricted_names = {idstring("secret")};
    const auto state_of = [](tvx::Model* model) {
        RadiosityGenerator::ModelBakeState state;
        state.model = model;
        return state;
    };
    for (tvx::Model* model : std::initializer_list<tvx::Model*>{&above, &beside, &below, &tiny, &secret})
        generator.model_bake_states.push_back(state_of(model));
    generator.underlay_bake_states.push_back(state_of(&sky));
    RadiosityGenerator::Patch patch;
    patch.normal = {0, 0, 1};
    patch.baked_model = &baked;

    struct Case
    {
        const char* renderer;
        int above, beside;
    };
    for (const Case& c : {Case{"hemicube", 1, 1}, Case{"hemisphere", 1, 1}}) {
        SCOPED_TRACE(c.renderer);
        for (RendererTestModel* m : {&above, &beside, &below, &tiny, &secret, &sky})
            m->draws = 0;
        generator.set_render_resolution(4);
        generator.set_renderer(idstring(c.renderer));
        device.set_immediate_mode(false);
        generator.renderer->render(device, patch);
        EXPECT_EQ(above.draws, c.above);
        EXPECT_EQ(beside.draws, c.beside);
        EXPECT_EQ(below.draws, 0);
        EXPECT_EQ(tiny.draws, 0);
        EXPECT_EQ(secret.draws, 0);
        EXPECT_EQ(sky.draws, c.renderer == std::string("hemicube") ? 5 : 1);
        EXPECT_FALSE(device.immediate_mode());
    }
    // Included, the restricted model is seen.
    baked.inclusions = {idstring("secret")};
    secret.draws = 0;
    generator.renderer->render(device, patch);
    EXPECT_EQ(secret.draws, 1);
}

namespace {

float renderer_test_energy(const tvx::ImageManager::Image& image, std::uint32_t x, std::uint32_t y, int c)
{
    float value;
    std::memcpy(&value, image.pixels.data() + ((std::size_t(y) * image.width + x) * 4 + std::size_t(c)) * 4,
                4);
    return value;
}

} // namespace

// Each rendered patch's texel receives its weight times what its view
// gathers (a uniform read-back gathers that colour), other texels stay 0;
// a read-back that gives nothing stores (0, 0, 0, 1). Models, their
// templates and the device settings are as before afterwards; a new pass
// has the re-emitted energy produced again; empty or invalid ranges do
// nothing at all.
TEST(RadiosityRenderers, RenderPatchStoresWhatEachPatchGathers)
{
    RendererTestDevice device;
    RadiosityGenerator generator(&device);
    tvx::BuiltModel floor = lightmap_test_triangle("floor");
    tvx::BuiltModel lamp = lightmap_test_triangle("lamp");
    RadiosityGenerator::ModelRequest request;
    request.model = floor.model;
    request.coordinate_set = 1;
    request.width = request.height = 8;
    ASSERT_NE(generator.add_model(request), nullptr);
    request.model = lamp.model;
    request.emission = 1.0f;
    request.width = request.height = 4;
    ASSERT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    const std::pair<std::uint32_t, std::uint32_t> texels[] = {{0, 0}, {3, 2}, {7, 7}};
    const float weights[] = {1.0f, 0.5f, 2.0f};
    for (int i = 0; i < 3; ++i) {
        RadiosityGenerator::Patch patch;
        patch.normal = {0, 0, 1};
        patch.texel_x = float(texels[i].first);
        patch.texel_y = float(texels[i].second);
        patch.weight = weights[i];
        patch.baked_model = &baked;
        generator.patches.push_back(patch);
    }
    generator.set_render_resolution(4);
    generator.set_renderer(idstring("hemicube"));
    floor.model->visible = false;
    const std::uint32_t clear_before = device.clear_colour();

    for (const auto& [first, end] : std::vector<std::pair<int, int>>{{1, 1}, {2, 4}, {-1, 2}, {2, 1}})
        generator.render_patch(first, end, 5);
    EXPECT_EQ(device.read_backs, 0);
    EXPECT_EQ(generator.last_pass, 0);

    // While drawing, the lamp shows the emitter template and the floor the
    // receiver template, both always visible.
    std::vector<std::string> roles;
    device.on_read_back = [&] {
        roles.push_back(lamp.model->atom_render_template(idstring("stone"), true).str() + " " +
                        floor.model->atom_render_template(idstring("stone"), true).str() + " " +
                        std::to_string(int(lamp.model->force_visible && floor.model->force_visible &&
                                           floor.model->visible)));
    };
    generator.set_render_template(idstring("reciever"), idstring("lit_receiver"));
    generator.render_patch(0, 3, 0);
    EXPECT_EQ(roles, std::vector<std::string>(3, "emitter lit_receiver 1"));
    device.on_read_back = nullptr;
    EXPECT_EQ(device.read_backs, 3);
    EXPECT_EQ(device.forgotten, 0);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c) {
                float expected = 0.0f;
                for (int i = 0; i < 3; ++i)
                    if (texels[i] == std::make_pair(x, y))
                        expected = weights[i] * device.read_back[c];
                EXPECT_NEAR(renderer_test_energy(*baked.energy_image, x, y, c), expected, 1e-5f)
                    << x << "," << y << "," << c;
            }
    EXPECT_FALSE(floor.model->visible);
    EXPECT_FALSE(floor.model->force_visible);
    EXPECT_EQ(floor.model->atom_render_template(idstring("stone"), true), idstring());
    EXPECT_EQ(lamp.model->atom_render_template(idstring("stone"), true), idstring());
    EXPECT_EQ(device.clear_colour(), clear_before);
    EXPECT_TRUE(generator.model_bake_states.empty());

    // A new pass re-produces both models' re-emitted energy, once: their
    // textures take a new version (the device keeps its textures).
    device.reads_nothing = true;
    std::vector<std::uint32_t> versions;
    for (const auto& model : generator.baked_models)
        versions.push_back(model->excident_texture.version);
    generator.render_patch(1, 2, 1);
    generator.render_patch(1, 2, 1);
    EXPECT_EQ(device.forgotten, 0);
    std::size_t refreshed = 0;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const auto& model = *generator.baked_models[i];
        refreshed += model.energy_image != nullptr;
        EXPECT_EQ(model.excident_texture.version, versions[i] + (model.energy_image != nullptr ? 1 : 0)) << i;
    }
    EXPECT_EQ(refreshed, 2u);
    EXPECT_EQ(generator.last_pass, 1);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(renderer_test_energy(*baked.energy_image, 3, 2, c), c == 3 ? 0.5f : 0.0f) << c;

    // Made without a device (as the application makes it), the generator
    // draws with the current one.
    RadiosityGenerator deviceless;
    deviceless.patches.push_back(generator.patches[0]);
    deviceless.set_render_resolution(4);
    deviceless.set_renderer(idstring("hemisphere"));
    device.reads_nothing = false;
    const int read_backs = device.read_backs;
    deviceless.render_patch(0, 1, 0);
    EXPECT_EQ(device.read_backs, read_backs);
    {
        tvx::RenderDeviceHolder holder;
        holder.set_device(&device);
        deviceless.render_patch(0, 1, 0);
        holder.set_device(nullptr);
    }
    EXPECT_EQ(device.read_backs, read_backs + 1);
    EXPECT_NEAR(renderer_test_energy(*baked.energy_image, 0, 0, 1), 0.25f, 1e-5f);
}

namespace {

// Counts a renderable's visibility events.
class VisibilityCount : public tvx::RenderableSubscriber
{
  public:
    void renderable_event(tvx::RenderableObject3D&, std::uint32_t event) override
    {
        events += event == tvx::RenderableObject3D::visibility_event;
    }
    int events = 0;
};

} // namespace

// A pass changes models' visibility as the scene sees it: culling groups
// hear of it when a model is shown or hidden, and again when it is put
// back, while a model already showing is not announced. The textures the
// materials held before the pass are theirs again afterwards, except one
// deleted meanwhile, which stays forgotten.
TEST(RadiosityRenderers, BakeStatesAnnounceVisibilityAndGiveBackTextureSlots)
{
    RendererTestDevice device;
    RadiosityGenerator generator(&device);
    tvx::BuiltModel floor = lightmap_test_triangle("floor");
    tvx::BuiltModel lamp = lightmap_test_triangle("lamp");
    tvx::BuiltModel shade = lightmap_test_triangle("shade");
    RadiosityGenerator::ModelRequest request;
    request.coordinate_set = 1;
    request.width = request.height = 4;
    request.model = floor.model;
    ASSERT_NE(generator.add_model(request), nullptr);
    request.model = lamp.model;
    request.emission = 1.0f;
    ASSERT_NE(generator.add_model(request), nullptr);
    request.model = shade.model;
    ASSERT_NE(generator.add_model(request), nullptr);
    // In pass 1 the shade emits nothing and has no energy: it is hidden.
    RadiosityGenerator::BakedModel& shaded = *generator.baked_models[2];
    generator.images.destroy_image(shaded.energy_image);
    shaded.energy_image = nullptr;
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    RadiosityGenerator::Patch patch;
    patch.normal = {0, 0, 1};
    patch.baked_model = &baked;
    generator.patches.push_back(patch);
    generator.set_render_resolution(4);
    generator.set_renderer(idstring("hemicube"));

    VisibilityCount floor_events, lamp_events, shade_events;
    floor.model->set_visible(false);
    floor.model->subscribe(&floor_events);
    lamp.model->subscribe(&lamp_events);
    shade.model->subscribe(&shade_events);
    tvx::Material* floor_material = floor.model->parameters[0]->material;
    tvx::Material* lamp_material = lamp.model->parameters[0]->material;
    ASSERT_NE(floor_material, nullptr);
    ASSERT_NE(lamp_material, nullptr);
    tvx::UpdatableTexture kept, deleted, swapped;
    floor_material->textures[tvx::Material::diffuse_texture] = &kept;
    floor_material->textures[tvx::Material::displacement_texture] = &deleted;
    std::vector<int> during;
    device.on_read_back = [&] {
        during = {floor_events.events, lamp_events.events, shade_events.events, int(floor.model->visible),
                  int(shade.model->visible)};
        floor_material->textures[tvx::Material::diffuse_texture] = &swapped;
        lamp_material->textures[tvx::Material::opacity_texture] = &swapped;
        tvx::Material::forget_texture(&deleted);
    };
    generator.render_patch(0, 1, 1);
    device.on_read_back = nullptr;

    EXPECT_EQ(during, (std::vector<int>{1, 0, 1, 1, 0}));
    EXPECT_EQ(floor_events.events, 2);
    EXPECT_EQ(lamp_events.events, 0);
    EXPECT_EQ(shade_events.events, 2);
    EXPECT_FALSE(floor.model->visible);
    EXPECT_TRUE(shade.model->visible);
    EXPECT_EQ(floor_material->textures[tvx::Material::diffuse_texture], &kept);
    EXPECT_EQ(floor_material->textures[tvx::Material::displacement_texture], nullptr);
    EXPECT_EQ(lamp_material->textures[tvx::Material::opacity_texture], nullptr);
    floor.model->unsubscribe(&floor_events);
    lamp.model->unsubscribe(&lamp_events);
    shade.model->unsubscribe(&shade_events);
}

// A script may unload the scene between two steps of a bake. A baked model
// whose scene model is gone keeps its images but is left out: it is not
// drawn, its patches gather nothing, and it is neither developed nor
// written to or read from energy files; the models still there bake on.
TEST(RadiosityRenderers, ModelsTheSceneDeletedAreLeftOutOfTheBake)
{
    test_support::TempTree folder;
    folder.make_dir("bake");
    RendererTestDevice device;
    RadiosityGenerator generator(&device);
    generator.bake_folder = folder.path();
    tvx::BuiltModel floor = lightmap_test_triangle("floor");
    tvx::BuiltModel lamp = lightmap_test_triangle("lamp");
    RadiosityGenerator::ModelRequest request;
    request.coordinate_set = 1;
    request.width = request.height = 4;
    for (tvx::Model* model : {floor.model, lamp.model}) {
        request.model = model;
        request.number = model == floor.model ? 1 : 2;
        request.emission = model == lamp.model ? 1.0f : 0.0f;
        ASSERT_NE(generator.add_model(request), nullptr);
        RadiosityGenerator::BakedModel& baked = *generator.baked_models.back();
        RadiosityGenerator::set_patch_image(baked, baked.energy_image);
        RadiosityGenerator::Patch patch;
        patch.normal = {0, 0, 1};
        patch.baked_model = &baked;
        generator.patches.push_back(patch);
    }
    generator.add_underlay_model(floor.model, 1.0f, idstring());
    RadiosityGenerator::BakedModel& gone = *generator.baked_models[0];
    RadiosityGenerator::BakedModel& kept = *generator.baked_models[1];
    generator.set_render_resolution(4);
    generator.set_renderer(idstring("hemicube"));

    floor = tvx::BuiltModel{};

    generator.render_patch(0, 2, 0);
    EXPECT_EQ(device.read_backs, 1);
    EXPECT_EQ(renderer_test_energy(*gone.energy_image, 0, 0, 0), 0.0f);
    EXPECT_NEAR(renderer_test_energy(*kept.energy_image, 0, 0, 0), device.read_back[0], 1e-5f);
    EXPECT_TRUE(generator.model_bake_states.empty());
    EXPECT_TRUE(generator.underlay_bake_states.empty());

    generator.save_intermediate_model(0, idstring("bake/"));
    generator.save_intermediate_model(1, idstring("bake/"));
    EXPECT_FALSE(folder.exists("bake/1_floor_energy.raw"));
    EXPECT_TRUE(folder.exists("bake/2_lamp_energy.raw"));

    // A file under the gone model's name is not read into its energy.
    folder.write("bake/1_floor_energy.raw", folder.read("bake/2_lamp_energy.raw"));
    kept.energy_image->clear();
    generator.load_intermediate_path(idstring("bake/"));
    EXPECT_EQ(renderer_test_energy(*gone.energy_image, 0, 0, 0), 0.0f);
    EXPECT_NEAR(renderer_test_energy(*kept.energy_image, 0, 0, 0), device.read_back[0], 1e-5f);

    // Developing from super-sampled files looks for none of the gone model.
    std::filesystem::remove(folder.host("bake/2_lamp_energy.raw"));
    generator.set_super_sample_mode(true);
    generator.develop_lightmaps(idstring("bake/"));
    generator.set_super_sample_mode(false);
    EXPECT_EQ(gone.patch_image, gone.energy_image);

    EXPECT_FALSE(generator.setup_model(0, false));
    EXPECT_TRUE(generator.patches.empty());

    tvx::Light light;
    light.update_tree();
    tvx::script::ScriptVector lights({light.script_value()}, false);
    generator.generate_ambient_cubes({tvx::script::ScriptValue(&lights)});
    EXPECT_TRUE(generator.model_bake_states.empty());

    generator.hard_reset();
    EXPECT_EQ(generator.num_models(), 0);
}

// While it draws, patch rendering has the device draw at once, without
// clip-plane culling or the passes' renderables, clearing to 0, and puts all
// four back (ambient cubes too); with the sample-point switch on, each rendered patch gets a red
// capsule marker of radius 10 about its normal on the shared debug lines.
TEST(RadiosityRenderers, RenderPatchSetsFourDeviceSwitchesAndMarksSamplePoints)
{
    struct CapsuleRecorder : tvx::DebugLines
    {
        void add_line(const Vector3&, const Vector3&, std::uint32_t) override {}
        void add_circle(const Vector3&, float, std::int32_t, std::uint32_t, const Vector3&) override {}
        void add_arc(const Vector3&, const Vector3&, float, std::int32_t, std::uint32_t,
                     const Vector3&) override
        {}
        void add_plane(const Vector3&, const Vector3&, float, std::uint32_t, std::int32_t) override {}
        void add_sphere(const Vector3&, float, std::uint32_t, std::int32_t, std::int32_t) override {}
        void add_hemisphere(const Vector3&, float, const Vector3&, std::uint32_t, std::int32_t,
                            std::int32_t) override
        {}
        void add_cylinder(const Vector3&, const Vector3&, float, std::uint32_t, std::int32_t, std::int32_t,
                          std::int32_t) override
        {}
        void add_cone(const Vector3&, const Vector3&, float, std::uint32_t, std::int32_t,
                      std::int32_t) override
        {}
        void add_capsule(const Vector3& point, float radius, const Vector3& axis, std::uint32_t colour,
                         std::int32_t segments, std::int32_t rings) override
        {
            capsules.push_back(std::to_string(point.x) + " " + std::to_string(radius) + " " +
                               std::to_string(axis.z) + " " + std::to_string(colour) + " " +
                               std::to_string(segments) + " " + std::to_string(rings));
        }
        void clear() override { capsules.clear(); }
        std::vector<std::string> capsules;
    };
    RendererTestDevice device;
    RadiosityGenerator generator(&device);
    tvx::BuiltModel floor = lightmap_test_triangle("floor");
    RadiosityGenerator::ModelRequest request;
    request.model = floor.model;
    request.coordinate_set = 1;
    request.width = request.height = 4;
    ASSERT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    for (float x : {1.0f, 2.0f}) {
        RadiosityGenerator::Patch patch;
        patch.position = {x, 0, 0};
        patch.normal = {0, 0, 1};
        patch.baked_model = &baked;
        generator.patches.push_back(patch);
    }
    generator.set_render_resolution(4);
    generator.set_renderer(idstring("hemicube"));
    CapsuleRecorder markers;
    tvx::DebugLines* const previous = tvx::debug_lines(0);
    tvx::set_debug_lines(0, &markers);
    device.set_clear_colour(0x11223344);
    std::vector<std::string> seen;
    device.on_read_back = [&] {
        seen.push_back(std::to_string(int(device.immediate_mode())) +
                       std::to_string(int(device.occlusion_disabled())) + " " +
                       std::to_string(device.clear_colour()));
    };
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show ? "markers" : "no markers");
        seen.clear();
        markers.clear();
        generator.debug_show_sample_points(show);
        generator.render_patch(0, 2, 0);
        EXPECT_EQ(seen, std::vector<std::string>(2, "11 0"));
        EXPECT_FALSE(device.immediate_mode());
        EXPECT_FALSE(device.occlusion_disabled());
        EXPECT_FALSE(device.pass_renderables_disabled());
        EXPECT_EQ(device.clear_colour(), 0x11223344u);
        const std::string red = std::to_string(0xFFFF0000u);
        std::vector<std::string> expected;
        if (show)
            expected = {"1.000000 10.000000 1.000000 " + red + " 20 2",
                        "2.000000 10.000000 1.000000 " + red + " 20 2"};
        EXPECT_EQ(markers.capsules, expected);
    }
    tvx::set_debug_lines(0, previous);
    device.on_read_back = nullptr;

    // Ambient cubes draw with the device set as patch rendering sets it,
    // and put all four settings back.
    seen.clear();
    device.on_clear = [&] {
        seen.push_back(std::to_string(int(device.immediate_mode())) +
                       std::to_string(int(device.occlusion_disabled())) + " " +
                       std::to_string(device.clear_colour()));
    };
    tvx::Light light;
    light.update_tree();
    tvx::script::ScriptVector lights({light.script_value()}, false);
    generator.generate_ambient_cubes({tvx::script::ScriptValue(&lights)});
    device.on_clear = nullptr;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "11 0"));
    EXPECT_FALSE(device.immediate_mode());
    EXPECT_FALSE(device.occlusion_disabled());
    EXPECT_FALSE(device.pass_renderables_disabled());
    EXPECT_EQ(device.clear_colour(), 0x11223344u);
}

// The debug view shows the renderer's target or a halving-chain target;
// remaking the renderer or its targets picks the view again, so the bitmap
// never shows a target that is gone. Unknown names change nothing.
TEST(RadiosityRenderers, DebugViewPicksTargetsAndFollowsTheirRemaking)
{
    RadiosityGenerator generator;
    const auto shown = [&] { return generator.debug_bitmap.texture(0); };
    EXPECT_EQ(generator.debug_bitmap.parent, &generator.debug_workspace);
    generator.set_debug_view(idstring("renderer_target"));
    EXPECT_EQ(shown(), nullptr);

    generator.set_render_resolution(8);
    generator.set_renderer(idstring("hemicube"));
    EXPECT_EQ(shown(), generator.renderer->target());
    generator.set_debug_view(idstring("no_such_view"));
    EXPECT_EQ(shown(), generator.renderer->target());

    struct Case
    {
        std::int32_t index;
        bool in_chain;
    };
    for (const Case& c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.index);
        generator.set_debug_average_luminance_index(c.index);
        if (c.in_chain)
            EXPECT_EQ(shown(), generator.halving_chain[std::size_t(c.index)].get());
        else
            EXPECT_EQ(shown(), nullptr);
    }
    generator.set_debug_average_luminance_index(1);
    generator.set_render_resolution(16);
    ASSERT_GT(generator.halving_chain.size(), 1u);
    EXPECT_EQ(shown(), generator.halving_chain[1].get());
    generator.set_renderer(idstring("none"));
    EXPECT_EQ(shown(), nullptr);

    generator.set_renderer(idstring("hemisphere"));
    generator.set_debug_view(idstring("lightmap"));
    EXPECT_EQ(shown(), nullptr);
}

class RadiosityDebugViewFile : public test_support::TempFolderVfsTest
{
};

// Saving writes nothing without a texture; the bake's float targets are no
// 32-bit colour image, so their file is made and left empty.
TEST_F(RadiosityDebugViewFile, SavesOnlyWhatItShows)
{
    RendererTestDevice device;
    RadiosityGenerator generator(&device, std::string(), vfs.get());
    generator.save_debug_view(idstring("nothing.tga"));
    EXPECT_FALSE(std::filesystem::exists(root / "nothing.tga"));
    generator.set_render_resolution(8);
    generator.set_renderer(idstring("hemisphere"));
    generator.set_debug_view(idstring("renderer_target"));
    generator.save_debug_view(idstring("target.tga"));
    ASSERT_TRUE(std::filesystem::exists(root / "target.tga"));
    EXPECT_EQ(std::filesystem::file_size(root / "target.tga"), 0u);
    EXPECT_EQ(device.read_backs, 1);
}
