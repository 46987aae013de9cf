// The shadow mapper step against a recording device: the targets of each
// technique, the run's device calls and what it leaves as it found it, the
// caster drawing, and the orthographic camera fitted along the light.
#include "render_setup/layer_manager.h"
#include "render_setup/tg_shadow_mapper.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/renderable.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// Logs the calls that bind targets, clear and change state.
class ShadowTestDevice : public tvx::EmptyRenderDevice
{
  public:
    void set_render_target(std::uint32_t index, tvx::Texture* target) override
    {
        log.push_back("target " + std::to_string(index) + " " + name_of(target));
    }
    void set_depth_buffer(tvx::Texture* depth) override { log.push_back("depth " + name_of(depth)); }
    void clear(std::uint32_t flags) override
    {
        // The colour logged is the one set at the moment of the clear, in decimal: 0xFFFFFFFF
        // appears as 4294967295 and the initial 0x11223344 as 287454020. A colour set after the
        // clear would therefore show up as a wrong entry.
        log.push_back("clear " + std::to_string(flags) + " colour " + std::to_string(colour));
    }
    void set_clear_colour(std::uint32_t argb) override { colour = argb; }
    std::uint32_t clear_colour() override { return colour; }
    void set_immediate_mode(bool on) override { immediate = on; }
    bool immediate_mode() override { return immediate; }
    void set_pass_renderables_disabled(bool on) override { pass_renderables = on; }
    bool pass_renderables_disabled() override { return pass_renderables; }
    void set_occlusion_disabled(bool on) override { occlusion = on; }
    bool occlusion_disabled() override { return occlusion; }
    void set_viewport(float x, float y, float w, float h) override
    {
        // Four floats are folded into two numbers, the sum of the corner and the area, each with
        // the six decimals of std::to_string. The viewport 0, 0, 1, 1 is logged as "0.000000
        // 1.000000".
        log.push_back("viewport " + std::to_string(x + y) + " " + std::to_string(w * h));
    }
    void set_target_size(float w, float h) override
    {
        // The casts drop the decimals that std::to_string gives a float, so the entry reads "64 x
        // 32".
        log.push_back("target size " + std::to_string(int(w)) + " x " + std::to_string(int(h)));
    }

    // Textures are told apart by address and the first match wins. A null pointer that is not
    // listed gives "none", any other unlisted texture "?".
    std::string name_of(const tvx::Texture* texture) const
    {
        for (const auto& [name, known] : names)
            if (known == texture)
                return name;
        return texture == nullptr ? "none" : "?";
    }

    std::vector<std::string> log;
    std::vector<std::pair<std::string, const tvx::Texture*>> names;
    std::uint32_t colour = 0x11223344;
    // The last two flags hold the "disabled" state, so true means switched off. All three start
    // false, the state a run has to leave behind.
    bool immediate = false, pass_renderables = false, occlusion = false;
};

class ShadowTestInstance : public tg::EffectInstanceInterface
{
  public:
    tg::TextureEffectInstanceInterface* script_interface() override { return nullptr; }
    // Only "map" is answered, which is the name the fixture puts in parameters.dst; any other name
    // gives null.
    tvx::Texture* render_target(idstring name) override { return name == idstring("map") ? map : nullptr; }
    const tg::FilterKernel* filter(idstring) override { return nullptr; }
    tvx::Material* material(idstring) override { return nullptr; }
    const tvx::LayerManager* layers() override { return layer_manager; }
    tvx::Texture* map = nullptr;
    const tvx::LayerManager* layer_manager = nullptr;
};

// A caster that notes what the settings were while it was drawn.
class ShadowTestCaster : public tvx::Renderable
{
  public:
    void render(tvx::RenderDevice& device) override
    {
        const tvx::RenderSettings* settings = device.render_settings();
        // The pointer is taken during the draw because the run puts the settings' camera back
        // afterwards; reading it after the run would give the view again.
        cameras.push_back(settings->camera);
        ++draws;
    }
    std::vector<const tvx::Camera*> cameras;
    int draws = 0;
};

class ShadowTestScene : public tg::ShadowMapperScene
{
  public:
    tvx::Light* global_shadow_caster() override { return light; }
    // No culling is done: the whole list is appended to what the vector already holds. The camera
    // is kept by address, so a test can check which camera was handed over, not what it contained
    // at that time.
    void cull_casters(const tvx::Camera& camera, std::vector<tvx::Renderable*>& casters) override
    {
        culled_with = &camera;
        casters.insert(casters.end(), list.begin(), list.end());
    }
    tvx::Light* light = nullptr;
    std::vector<tvx::Renderable*> list;
    const tvx::Camera* culled_with = nullptr;
};

class ShadowMapper : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        system.device_holder().set_device(&device);
        device.set_render_settings(&settings);
        tree.write("layers.xml", "<tarvex_layers><render_target name=\"shadow_depth\" width=\"64\" height=\"32\"/>"
                                 "<layer name=\"l\" sort=\"shader\"/></tarvex_layers>");
        layers = std::make_unique<tvx::LayerManager>(&device);
        layers->load("layers.xml");
        settings.caps = &caps;
        settings.settings = &user_settings;
        view.set_local_position({0, 0, 100});
        view.update_tree();
        settings.camera = &view;
        // Deliberately not 1, the value a run sets for itself, so that a missing restore is
        // visible afterwards.
        settings.horizontal_view_scale = 0.5f;
        light.local = tvx::Matrix4::identity();
        // The direction has unit length (0.36 + 0.64 = 1) and is not parallel to the view
        // direction, so the fit can find an up vector. The local matrix must be set before
        // update_tree, since the tests read light.world.
        light.local.set_row(2, {0, 0.6f, -0.8f});
        light.update_tree();
        scene.list = {&caster};
        scene.light = &light;
        tg::set_shadow_mapper_scene(&scene);
        parameters.dst = idstring("map");
        instance.map = &map;
        instance.layer_manager = layers.get();
        // This starts the list with the targets that last for the whole test; make() appends those
        // owned by each modifier.
        device.names = {{"map", &map}, {"shadow_depth", layers->find_render_target(idstring("shadow_depth"))}};
    }
    void TearDown() override
    {
        // The scene was registered through a free function by address, and it is a member of this
        // fixture, so it has to be taken back before the fixture is destroyed.
        tg::set_shadow_mapper_scene(nullptr);
        tg::ShadowMapperModifier::forget_capabilities();
        layers.reset();
        system.device_holder().set_device(nullptr);
        TempFolderVfsTest::TearDown();
    }
    std::unique_ptr<tg::ShadowMapperModifier> make()
    {
        // Capabilities are remembered outside the single modifier. Without forgetting them first,
        // a modifier made after a change to caps could still get the technique of an earlier one.
        tg::ShadowMapperModifier::forget_capabilities();
        auto modifier = std::make_unique<tg::ShadowMapperModifier>(parameters, instance);
        // Both addresses point into the modifier itself. Returning the unique_ptr moves only the
        // pointer, so the names stay right for as long as the modifier lives.
        device.names.push_back({"own_depth", &modifier->depth_target});
        device.names.push_back({"own_colour", &modifier->colour_target});
        return modifier;
    }

    tvx::RenderSystem system;
    ShadowTestDevice device;
    std::unique_ptr<tvx::LayerManager> layers;
    tvx::RenderSettings settings;
    tvx::RequirementRecord caps;
    tvx::RequirementRecord user_settings;
    tvx::Camera view;
    tvx::Light light;
    ShadowTestCaster caster;
    ShadowTestScene scene;
    tg::ShadowMapperParameters parameters;
    ShadowTestInstance instance;
    tvx::SimpleRenderTarget map{11, 64, 32};
};

TEST_F(ShadowMapper, TechniquesBindTheirTargets)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> caps;
        tg::ShadowMapperModifier::Technique technique;
        std::uint32_t colour_width, depth_format;
        // Only the start of the log is compared with this list; the last two entries are checked
        // separately, and what lies between is not.
        std::vector<std::string> first_calls;
    };
    using Technique = tg::ShadowMapperModifier::Technique;
    // Without capabilities the map is the colour target and the modifier's own depth target goes
    // with it. In the other cases the map is bound as depth beside the modifier's own colour
    // target. With the null target that colour target is only 1 wide, and the run sets the target
    // size to the map's 64 x 32 itself. Only the first case changes the clear colour, to
    // 4294967295.
    const Case cases[] = {
        {"depth as colour",
         {},
         Technique::depth_as_colour,
         0,
         19,
         {"target 0 map", "depth own_depth", "viewport 0.000000 1.000000", "clear 7 colour 4294967295"}},
        {"nvidia, null target",
         {"nv_shadow_buffer", "nv_shadow_buffer_null_render_target"},
         Technique::nvidia_shadow_buffer,
         1,
         27,
         {"target 0 own_colour", "depth map", "target size 64 x 32", "viewport 0.000000 1.000000",
          "clear 6 colour 287454020"}},
        {"nvidia",
         {"nv_shadow_buffer"},
         Technique::nvidia_shadow_buffer,
         64,
         27,
         {"target 0 own_colour", "depth map", "viewport 0.000000 1.000000", "clear 6 colour 287454020"}},
        {"ati",
         {"ati_depth_texture_16"},
         Technique::ati_depth_texture,
         64,
         27,
         {"target 0 own_colour", "depth map", "viewport 0.000000 1.000000", "clear 2 colour 287454020"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is shared by all cases, so an entry left from the one before, such as
        // nv_shadow_buffer, would still be there when the ati case picks its technique.
        caps.booleans.clear();
        for (const char* cap : c.caps)
            caps.booleans[cap] = true;
        // Cleared before make(), so a logged call during construction would shift the entries and
        // fail the comparison below.
        device.log.clear();
        auto modifier = make();
        EXPECT_EQ(modifier->technique, c.technique);
        EXPECT_EQ(modifier->colour_target.target_description.width, c.colour_width);
        EXPECT_EQ(modifier->depth_target.target_description.format, c.depth_format);
        modifier->run(instance, device);
        // This must stop the test on failure, as the iterator range below would otherwise run past
        // the end of the log. Each list has at least four entries, so reading the last two is
        // covered as well.
        ASSERT_GE(device.log.size(), c.first_calls.size());
        EXPECT_EQ(std::vector<std::string>(device.log.begin(), device.log.begin() + c.first_calls.size()),
                  c.first_calls);
        // Everything is unbound and put back at the end.
        EXPECT_EQ(device.log.back(), "target 0 none");
        EXPECT_EQ(device.log[device.log.size() - 2], "depth none");
        EXPECT_EQ(device.colour, 0x11223344u);
        EXPECT_FALSE(device.immediate || device.pass_renderables || device.occlusion);
    }
}

TEST_F(ShadowMapper, CastersAreDrawnFromTheShadowCameraAndTheSettingsComeBack)
{
    auto modifier = make();
    const std::int32_t technique_before = settings.technique = 5;
    modifier->run(instance, device);
    // Stops the test when nothing was drawn, because the next check reads cameras[0].
    ASSERT_EQ(caster.draws, 1);
    EXPECT_EQ(caster.cameras[0], &modifier->shadow_camera);
    EXPECT_EQ(scene.culled_with, &modifier->shadow_camera);
    EXPECT_EQ(settings.camera, &view);
    EXPECT_EQ(settings.technique, technique_before);
    EXPECT_FLOAT_EQ(settings.horizontal_view_scale, 0.5f);
    EXPECT_EQ(settings.render_target, nullptr);
    ASSERT_EQ(light.shadow_matrices.size(), 1u);
    // Points are row vectors here, so the view comes first in the product. The comparison is
    // exact: the light must get the product of the very matrices the shadow camera holds after the
    // run.
    EXPECT_EQ(light.shadow_matrices[0], modifier->shadow_camera.view * modifier->shadow_camera.projection);
    EXPECT_EQ(modifier->shadow_camera.projection_type, tvx::Camera::orthographic);
}

// The run sets the settings' projection scale factors to 1 before it fits
// the shadow camera, and the fit reads them there: the view's own factors
// (here 0.5 and 2) do not widen or narrow the slice.
TEST_F(ShadowMapper, TheShadowCameraIsFittedWithTheFactorsTheRunSets)
{
    settings.vertical_view_scale = 2.0f;
    const struct
    {
        float horizontal, vertical;
        bool same;
    } cases[] = {{1.0f, 1.0f, true}, {0.5f, 2.0f, false}};
    auto modifier = make();
    modifier->run(instance, device);
    EXPECT_FLOAT_EQ(settings.vertical_view_scale, 2.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.horizontal);
        tvx::Camera fitted;
        // The distances 0, 2000 and 5000 have to agree with what the run uses under the fixture's
        // untouched parameters; otherwise even the case with factors 1 and 1 would not match.
        tg::ShadowMapperModifier::fit_shadow_camera(fitted, light.world, view, 0.0f, 2000.0f, 5000.0f,
                                                    c.horizontal, c.vertical);
        // No tolerance is needed, since the same function given the same input yields the same
        // floats.
        const bool same = std::equal(std::begin(fitted.ortho_screen), std::end(fitted.ortho_screen),
                                     std::begin(modifier->shadow_camera.ortho_screen));
        EXPECT_EQ(same, c.same);
    }
}

TEST_F(ShadowMapper, QuietCases)
{
    // Without a light: the targets are bound, the depth buffer let go, no
    // caster drawn.
    scene.light = nullptr;
    auto modifier = make();
    modifier->run(instance, device);
    // Unlike a full run, this one ends without "target 0 none" and logs neither a viewport nor a
    // clear.
    EXPECT_EQ(device.log, (std::vector<std::string>{"target 0 map", "depth own_depth", "depth none"}));
    EXPECT_EQ(caster.draws, 0);
    EXPECT_EQ(device.colour, 0x11223344u);

    // Switched off by the user's settings: nothing at all.
    scene.light = &light;
    // The light is back, so its absence cannot explain the silence. The modifier is the one made
    // earlier, which shows that the setting is read on each run and not just at construction.
    user_settings.strings["shadow_quality"] = "disabled";
    device.log.clear();
    modifier->run(instance, device);
    EXPECT_TRUE(device.log.empty());
    // Removed again so that the inert cases below are not silent merely because shadows are
    // switched off.
    user_settings.strings.clear();

    // An effect run under no layers finds no "shadow_depth", whatever layer
    // manager exists: the step is inert.
    instance.layer_manager = nullptr;
    auto unhanded = make();
    device.log.clear();
    unhanded->run(instance, device);
    EXPECT_TRUE(device.log.empty());
    // The count runs on from the start of the test, so zero covers all the runs so far.
    EXPECT_EQ(caster.draws, 0);
    instance.layer_manager = layers.get();

    // Without the layer configuration's "shadow_depth" the step is inert.
    tree.write("layers.xml", "<tarvex_layers><layer name=\"l\" sort=\"shader\"/></tarvex_layers>");
    // From here until the new manager is assigned, instance.layer_manager still points at the
    // destroyed one, so no modifier may be made or run in between.
    layers.reset();
    layers = std::make_unique<tvx::LayerManager>(&device);
    layers->load("layers.xml");
    instance.layer_manager = layers.get();
    auto inert = make();
    device.log.clear();
    inert->run(instance, device);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(caster.draws, 0);
}

TEST(ShadowCameraFit, TheViewSliceAndTheReachFitTheBox)
{
    tvx::RenderSettings settings;
    tvx::Camera view;
    view.set_local_position({10, 20, 30});
    view.update_tree();
    tvx::Matrix4 light = tvx::Matrix4::identity();
    light.set_row(2, tvx::Vector3{1, 1, -1}.normalized());
    tvx::Camera shadow;
    tg::ShadowMapperModifier::fit_shadow_camera(shadow, light, view, 0.0f, 2000.0f, 5000.0f, 1.0f, 1.0f);
    // The fit takes over the view's position unchanged, hence the exact comparison.
    EXPECT_EQ(shadow.world.translation(), (tvx::Vector3{10, 20, 30}));
    // The camera looks along the light.
    EXPECT_NEAR(shadow.world.row(2).dot(light.row(2)), -1.0f, 1e-5f);
    // The view camera's position (inside the slice's reach towards the
    // light) maps inside the orthographic rectangle.
    const tvx::Vector3 p = (shadow.view * shadow.projection).transform_point(view.world.translation());
    // The rectangle spans -1 to 1 on both axes after projection; the small slack allows for
    // rounding at its edge. Depth is not checked.
    EXPECT_LE(std::fabs(p.x), 1.0f + 1e-4f);
    EXPECT_LE(std::fabs(p.y), 1.0f + 1e-4f);

    // A light along the view direction leaves no up vector: a zero frame
    // row rather than NaNs.
    light.set_row(2, view.world.row(2));
    tg::ShadowMapperModifier::fit_shadow_camera(shadow, light, view, 0.0f, 2000.0f, 5000.0f, 1.0f, 1.0f);
    // The camera still holds the frame of the first fit, so the row must really be overwritten
    // with zeros. A NaN would fail too, as it compares equal to nothing.
    EXPECT_EQ(shadow.world.row(1), (tvx::Vector3{0, 0, 0}));
}

} // namespace
