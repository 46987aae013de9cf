// The deferred shading step against the recording device: which lights it
// draws, in what order, with which volume, template and render states, the
// states it leaves set, the depth-bounds test with and without the
// capability, its shader variables, and definitions with missing or broken
// values.
#include "render_setup/texture_generator.h"
#include "render_setup/tg_deferred_shading.h"

#include "render/device/render_device_holder.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using Write = tvx::RecordingRenderDevice::RenderStateWrite;

// Runs the deferred shading step on lights placed round a camera and checks what reaches the
// device. The fixture writes a geometry file holding both volumes, registers a scene whose light
// set the tests fill, and builds the step from an XML element. A run collects the lights from that
// scene and draws them into a recording device, whose draws and log of render state writes the
// tests compare with tables. The scene pointer and the cached depth-bounds capability are not
// owned by one step, so the fixture resets them around each test.
class DeferredTestInstance : public tg::EffectInstanceInterface
{
  public:
    tg::TextureEffectInstanceInterface* script_interface() override { return nullptr; }
    // Only the two target names used by the test elements resolve; another name gives null.
    tvx::Texture* render_target(idstring name) override
    {
        if (name == idstring("out"))
            return &out;
        return name == idstring("normals") ? &normals : nullptr;
    }
    const tg::FilterKernel* filter(idstring) override { return nullptr; }
    tvx::Material* material(idstring) override { return nullptr; }
    const tvx::LayerManager* layers() override { return nullptr; }
    tvx::SimpleRenderTarget out{11, 64, 64};
    tvx::SimpleRenderTarget normals{11, 64, 64};
};

// The set is handed out by pointer, so lights added after the step was built are still seen by its
// next run.
class DeferredTestScene : public tg::DeferredShadingScene
{
  public:
    tvx::LightSet* deferred_lights() override { return &set; }
    tvx::LightSet set;
};

// A flat square is enough for a volume here: the tests compare which atom was drawn and the states
// round the draw, not pixels. Both volumes have the same shape, and only the name tells them apart
// in the file.
tvx::ModelDescription deferred_test_volume(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"volume"};
    return d;
}

// Plain lights of the three kinds share Gouraud and specular ones share Halo, so the template
// drawn tells plain from specular; the projected omni light has Sprite to itself. Directional
// lights name no geometry, since they are drawn as a square.
constexpr const char* deferred_full_element =
    "<deferred_shading dst=\"out\" diffuse_texture=\"normals\" omni_rt=\"Gouraud\" omni_specular_rt=\"Halo\""
    " omni_cube_projection_rt=\"Sprite\" spot_rt=\"Gouraud\" spot_specular_rt=\"Halo\" "
    "directional_rt=\"Gouraud\""
    " directional_specular_rt=\"Halo\" geometry_file=\"volumes.tarvex\" omni_geometry=\"omni_volume\""
    " spot_geometry=\"spot_volume\"/>";

// A camera at the origin looking down -Z (near 10, far 1000), the volumes
// file, and one light set the step draws.
class DeferredShading : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base SetUp only returns from that call, so it has to be asked for here
        // before the folder is used.
        if (IsSkipped())
            return;
        system.device_holder().set_device(&device);
        device.set_render_settings(&settings);
        settings.caps = &caps;
        settings.settings = &user_settings;
        camera.update_tree();
        settings.camera = &camera;
        tvx::BuiltModel omni = tvx::build_model(deferred_test_volume("omni_volume"));
        tvx::BuiltModel spot = tvx::build_model(deferred_test_volume("spot_volume"));
        // Both models go into one object list and so into one file, from which the step picks its
        // volumes by name. The built models must live until save_content has written them.
        std::vector<tvx::PersistentObject*> objects = omni.object_list();
        for (tvx::PersistentObject* object : spot.object_list())
            objects.push_back(object);
        tvx::Archive stream("volumes", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(stream, objects);
        // The cast holds because the archive was opened on a MemoryDataStore just above. The bytes
        // come from the store, but their number from the stream.
        auto* store = static_cast<tvx::MemoryDataStore*>(stream.store());
        tree.write("volumes.tarvex",
                   std::string(reinterpret_cast<const char*>(store->data()), std::size_t(stream.size())));
        tg::set_deferred_shading_scene(&scene);
        // The capability is read once and kept across steps, so a value cached by an earlier test
        // would otherwise decide this one.
        tg::DeferredShadingModifier::forget_capabilities();
    }
    // The step goes first, while the scene and the device it was used with are still registered.
    // The device member is destroyed before the render system, being declared after it, so the
    // holder must let go of it here. This also runs after a skipped SetUp, when there is no step
    // to drop.
    void TearDown() override
    {
        modifier.reset();
        tg::set_deferred_shading_scene(nullptr);
        tg::DeferredShadingModifier::forget_capabilities();
        system.device_holder().set_device(nullptr);
        TempFolderVfsTest::TearDown();
    }

    tg::DeferredShadingModifier& make(const std::string& element = deferred_full_element)
    {
        tree.write("effect.xml", element);
        tvx::XMLDocument document;
        EXPECT_TRUE(document.load("effect.xml"));
        std::string problem;
        EXPECT_TRUE(parameters.read(document.root(), problem)) << problem;
        // The new step is built before the old one is released, so a constructor that throws
        // leaves modifier as it was. References returned by earlier calls end with the old step.
        modifier = std::make_unique<tg::DeferredShadingModifier>(parameters, instance);
        return *modifier;
    }
    // A light of the type at the position, pointing along -Z (its third row
    // is +Z), red, with the far range.
    tvx::Light& light(std::uint32_t type, const tvx::Vector3& position, float range)
    {
        // The lights are held by pointer so that a returned reference survives growth of the
        // vector. The scene's set has only raw pointers to them: whoever clears one list must
        // clear the other before the next run.
        auto& made = lights.emplace_back(std::make_unique<tvx::Light>());
        made->type = type;
        made->far_range = range;
        made->set_local_position(position);
        made->update_tree();
        made->final_color = {1.0f, 0.0f, 0.0f, 1.0f};
        scene.set.lights.push_back(made.get());
        return *made;
    }
    // Every draw of the frame the step ran in.
    std::vector<tvx::RecordingRenderDevice::RecordedDraw> run()
    {
        device.clear_render_state_writes();
        // The device counts draws over its whole life, so the count before the run is kept and
        // writes_before measures from it.
        draw_base = device.recorded_draw_count();
        device.begin_scene();
        modifier->run(instance, device);
        device.end_scene();
        std::vector<tvx::RecordingRenderDevice::RecordedDraw> draws;
        for (const auto& [layer, list] : device.last_frame())
            draws.insert(draws.end(), list.begin(), list.end());
        return draws;
    }
    // The writes made before the first draw of the run.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_before(std::uint32_t draws) const
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const Write& w : device.render_state_writes())
            if (w.draws_before <= draw_base + draws)
                out.emplace_back(w.state, w.value);
        return out;
    }
    const tvx::RenderTemplate* named(const char* name) const { return system.find_template(idstring(name)); }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::RequirementRecord caps;
    tvx::RequirementRecord user_settings;
    tvx::Camera camera;
    DeferredTestScene scene;
    std::vector<std::unique_ptr<tvx::Light>> lights;
    DeferredTestInstance instance;
    tg::DeferredShadingModifierParameters parameters;
    std::unique_ptr<tg::DeferredShadingModifier> modifier;
    std::uint32_t draw_base = 0;
};

using States = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// Compared as sequences, so the order of the writes matters too: a volume clear of the near plane
// writes state 7 first, one that reaches it writes state 22 first.
const States deferred_outside_states = {{7, 1}, {22, 2}, {23, 4}};
const States deferred_inside_states = {{22, 3}, {7, 1}, {23, 7}};

TEST_F(DeferredShading, EachLightIsDrawnWithItsVolumeTemplateAndStates)
{
    // An unknown template would be null, and a draw without a template would then compare equal to
    // it, so the names are checked first.
    ASSERT_TRUE(named("Gouraud") && named("Halo") && named("Sprite"));
    tvx::SimpleTexture projection;
    struct Case
    {
        const char* what;
        std::uint32_t type;
        tvx::Vector3 position;
        float range;
        std::uint32_t flags;
        bool projected;
        // Null: nothing drawn.
        const char* volume;
        const char* render_template;
        States states;
    };
    // The near plane at 10 decides the states. An omni light at depth 500 with range 100 begins at
    // 400, beyond the plane; at depth 20 it begins at -80 and takes the inside states. At depth
    // -500 it ends at -400, short of the plane, and is not drawn.
    const Case cases[] = {
        {"omni ahead, clear of the near plane",
         1,
         {0, 0, -500},
         100,
         0,
         false,
         "omni_volume",
         "Gouraud",
         deferred_outside_states},
        {"omni round the camera",
         1,
         {0, 0, -20},
         100,
         0,
         false,
         "omni_volume",
         "Gouraud",
         deferred_inside_states},
        {"specular omni", 1, {0, 0, -20}, 100, 8, false, "omni_volume", "Halo", deferred_inside_states},
        {"projected specular omni",
         1,
         {0, 0, -20},
         100,
         8,
         true,
         "omni_volume",
         "Sprite",
         deferred_inside_states},
        {"omni wholly behind the camera", 1, {0, 0, 500}, 100, 0, false, nullptr, nullptr, {}},
        {"spot with its apex behind the near plane",
         2,
         {0, 0, 0},
         100,
         0,
         false,
         "spot_volume",
         "Gouraud",
         deferred_inside_states},
        {"spot far ahead", 2, {0, 0, -500}, 100, 0, false, "spot_volume", "Gouraud", deferred_outside_states},
        {"specular spot", 2, {0, 0, -500}, 100, 8, false, "spot_volume", "Halo", deferred_outside_states},
        {"directional", 3, {0, 0, 0}, 100, 0, false, "square", "Gouraud", {}},
        {"specular directional", 3, {0, 0, 0}, 100, 8, false, "square", "Halo", {}},
        {"ambient cube", 5, {0, 0, -20}, 100, 0, false, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Between these two lines the scene's set points at destroyed lights, which is harmless
        // only because nothing runs in between.
        lights.clear();
        scene.set.lights.clear();
        tvx::Light& lit = light(c.type, c.position, c.range);
        lit.flags = c.flags;
        lit.projection_texture = c.projected ? &projection : nullptr;
        tg::DeferredShadingModifier& step = make();
        // States as an earlier step left them; the run leaves its own.
        device.set_render_state(7, 0);
        device.set_render_state(22, 1);
        device.set_render_state(23, 8);
        // run clears the write log before it starts, so the three states set above count as the
        // device's old values and not as writes of the step.
        const auto draws = run();
        if (c.volume == nullptr) {
            EXPECT_TRUE(draws.empty());
            EXPECT_TRUE(device.render_state_writes().empty());
            continue;
        }
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].render_template, named(c.render_template));
        if (std::string(c.volume) == "square") {
            EXPECT_EQ(draws[0].primitive_count, 1u);
        } else {
            // Both volumes look alike, so the address of the drawn atom is what shows which of
            // them was used.
            const tvx::Model* volume =
                std::string(c.volume) == "omni_volume" ? step.omni_geometry : step.spot_geometry;
            ASSERT_NE(volume, nullptr);
            EXPECT_EQ(draws[0].atom, &volume->full_atoms[0]);
            // The volume stands where the light does.
            EXPECT_EQ(volume->world.translation().z, c.position.z);
        }
        EXPECT_EQ(writes_before(0), c.states);
        // Equal counts mean that all the writes came before the draw: the step does not put the
        // old states back.
        EXPECT_EQ(device.render_state_writes().size(), c.states.size()) << "no write after the draw";
        // The square is drawn with the states as they were.
        const States left = c.states.empty() ? States{{7, 0}, {22, 1}, {23, 8}} : c.states;
        for (const auto& [state, value] : left)
            EXPECT_EQ(device.render_state(state), value) << state;
        // The light's values reach the shaders while its volume is drawn.
        EXPECT_EQ(step.deferred_sp.light, &lit);
    }
}

TEST_F(DeferredShading, UnlitAndShadowLightsAreLeftOutAndTheRestComeNearestFirst)
{
    // Added out of order on purpose of the check: far, sun, near, spot. The sun stands at the
    // camera, so by distance alone it would come first, yet a directional light belongs at the
    // end.
    tvx::Light& far = light(1, {0, 0, -400}, 100);
    tvx::Light& sun = light(3, {0, 0, 0}, 100);
    tvx::Light& near = light(1, {0, 0, -100}, 100);
    tvx::Light& spot = light(2, {0, 0, -200}, 100);
    // Three lights nearer than the others that must not be listed: a black one, a disabled one and
    // the global light. Had one been taken, it would stand at the front of the list.
    light(1, {0, 0, -50}, 100).final_color = {0.0f, 0.0f, 0.0f, 1.0f};
    light(1, {0, 0, -60}, 100).enabled = false;
    settings.global_light = &light(1, {0, 0, -70}, 100);
    const auto list = tg::DeferredShadingModifier::collect_lights(
        scene.set, camera, static_cast<const tvx::Light*>(settings.global_light));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].first, &near);
    EXPECT_EQ(list[1].first, &spot);
    EXPECT_EQ(list[2].first, &far);
    EXPECT_EQ(list[3].first, &sun);
    // The sort key is the squared distance from the camera, 10000 for a light 100 away.
    EXPECT_FLOAT_EQ(list[0].second, 100.0f * 100.0f);

    // Drawn in that order: three volumes, then the square.
    make();
    const auto draws = run();
    ASSERT_EQ(draws.size(), 4u);
    // The light of the last draw stays set after the run, which shows that the square came last.
    EXPECT_EQ(modifier->deferred_sp.light, &sun);
}

TEST_F(DeferredShading, DynamicLightsSettingSwitchesTheStepOff)
{
    light(1, {0, 0, -20}, 100);
    make();
    // -1 stands for a setting that is absent, which leaves the step on. One step serves all three
    // rounds, so the setting has to be read on each run and not when the step is built.
    for (const auto& [setting, drawn] : std::vector<std::pair<int, std::size_t>>{{-1, 1}, {0, 0}, {1, 1}}) {
        SCOPED_TRACE(setting);
        user_settings.booleans.erase("dynamic_lights");
        if (setting >= 0)
            user_settings.booleans["dynamic_lights"] = setting == 1;
        EXPECT_EQ(run().size(), drawn);
    }
}

TEST_F(DeferredShading, DepthBoundsFollowTheCapability)
{
    light(1, {0, 0, -500}, 100);
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered);
        caps.booleans["nv_depth_bound"] = offered;
        // Without this the second round would still see the false cached by the first.
        tg::DeferredShadingModifier::forget_capabilities();
        make();
        ASSERT_EQ(run().size(), 1u);
        const auto writes = writes_before(0);
        const auto touched = [&](std::uint32_t state) {
            return std::any_of(writes.begin(), writes.end(),
                               [state](const auto& w) { return w.first == state; });
        };
        EXPECT_EQ(touched(180), offered);
        EXPECT_EQ(touched(182), offered);
        EXPECT_EQ(touched(183), offered);
        if (offered) {
            // The switch has to be the first write, ahead of the bounds and the volume's own
            // states.
            EXPECT_EQ(writes.front(), std::make_pair(180u, 0x4244564Eu));
            const float z = 600.0f; // view depth of the light plus its range
            // The far end of the light, at view depth 500 + 100 = 600, goes through the projection
            // and is divided by its depth, giving the value the device compares with.
            const float expected = (z * camera.projection(2, 2) + camera.projection(3, 2)) / z;
            EXPECT_EQ(device.render_state(180), 0x4244564Eu); // still on afterwards
            for (const auto& [state, value] : writes) {
                if (state == 183) {
                    // Render states hold 32-bit integers, so the float bound travels as its bit
                    // pattern and is turned back before comparing.
                    EXPECT_FLOAT_EQ(std::bit_cast<float>(value), expected);
                }
            }
        }
    }
    // Read once: a changed record is not seen until the cache is dropped.
    caps.booleans["nv_depth_bound"] = false;
    // The last round cached true, and that answer stands although the record now says false.
    EXPECT_TRUE(tg::DeferredShadingModifier::depth_bounds_capability(&settings));
}

// An omni light whose sphere ends exactly at the near plane (view depth 90
// behind it, range 100: z = 10, the near range) is drawn, but has no
// projected depth to bound: the bounds keep the values an earlier light set,
// and the switch is still written.
TEST_F(DeferredShading, AVolumeEndingAtTheNearPlaneLeavesTheBoundsAsTheyWere)
{
    caps.booleans["nv_depth_bound"] = true;
    light(1, {0, 0, 90}, 100);
    make();
    // Two distinct marker values: a write to either bound would replace its marker, whatever depth
    // it wrote.
    device.set_render_state(182, 0x11111111);
    device.set_render_state(183, 0x22222222);
    ASSERT_EQ(run().size(), 1u);
    // The sphere reaches from depth -190 to 10, so it takes the inside states, after the switch.
    EXPECT_EQ(writes_before(0), (States{{180, 0x4244564E}, {22, 3}, {7, 1}, {23, 7}}));
    EXPECT_EQ(device.render_state(182), 0x11111111u);
    EXPECT_EQ(device.render_state(183), 0x22222222u);
}

TEST_F(DeferredShading, ShaderVariablesDescribeTheCurrentLight)
{
    tg::DeferredShadingModifier& step = make();
    tvx::Light& spot = light(2, {0, 0, -200}, 200);
    spot.spot_angle_end = 1.0f;
    // The variables describe the light of the last draw, so a run must come before they are read.
    run();
    tvx::CustomSP& sp = *step.custom_sp();
    EXPECT_EQ(sp.variable_kind(idstring("light_position")), tvx::CustomSP::kind_vector3);
    EXPECT_EQ(sp.variable_kind(idstring("vm")), tvx::CustomSP::kind_matrix4);
    EXPECT_EQ(sp.variable_kind(idstring("light_texture")), tvx::CustomSP::kind_texture);
    EXPECT_EQ(sp.variable_kind(idstring("depth")), tvx::CustomSP::kind_absent);
    EXPECT_FLOAT_EQ(sp.float_value(idstring("light_falloff")), 1.0f / 200.0f);
    EXPECT_FLOAT_EQ(sp.float_value(idstring("omni_scale")), 2.0f);
    // The cone's full angle is 1, and its half enters both the falloff, 1 - cos(0.5), and the
    // sideways scale below.
    EXPECT_FLOAT_EQ(sp.float_value(idstring("spot_angle_falloff")), 1.0f - std::cos(0.5f));
    const tvx::Vector3 scale = sp.vector3_value(idstring("spot_scale"));
    // Along the axis the scale is 2 for the range of 200; across it the same 2 is multiplied by
    // tan(0.5), about 0.546, which gives about 1.09.
    EXPECT_FLOAT_EQ(scale.x, std::tan(0.5f) * 2.0f);
    EXPECT_FLOAT_EQ(scale.z, 2.0f);
    EXPECT_FLOAT_EQ(sp.vector3_value(idstring("light_position")).z, 200.0f); // view space looks down +Z
    // The light points along -Z in the world, which the view turns into +Z.
    EXPECT_FLOAT_EQ(sp.vector3_value(idstring("light_direction")).z, 1.0f);
    EXPECT_EQ(sp.vector3_value(idstring("light_color")), (tvx::Vector3{1, 0, 0}));
    // Unknown names give a neutral value of the type asked for: a zero vector, the identity matrix
    // or a null texture.
    EXPECT_EQ(sp.vector3_value(idstring("nothing")), (tvx::Vector3{0, 0, 0}));
    EXPECT_EQ(sp.matrix4_value(idstring("nothing")), tvx::Matrix4::identity());
    EXPECT_EQ(sp.texture_value(idstring("nothing")), nullptr);
    // The input targets are bound to their slots.
    EXPECT_EQ(step.textures[0], &instance.normals);
}

TEST_F(DeferredShading, MissingOrBrokenDefinitionsDrawWhatTheyCan)
{
    light(1, {0, 0, -20}, 100);
    light(2, {0, 0, -200}, 100);
    light(3, {0, 0, 0}, 100);
    tree.write("broken.tarvex", std::string("\x05\x00\x00\x00garbage", 11));
    struct Case
    {
        const char* what;
        std::string element;
        bool problem;
    };
    // Only a file that cannot be found is reported as a problem. Names that the good file lacks
    // leave the volumes null without a message.
    const Case cases[] = {
        {"no attributes", "<deferred_shading/>", false},
        {"missing file",
         "<deferred_shading dst=\"out\" geometry_file=\"none.tarvex\" omni_geometry=\"omni_volume\"/>", true},
        {"unknown names",
         "<deferred_shading dst=\"out\" omni_rt=\"NoSuchTemplate\" geometry_file=\"volumes.tarvex\""
         " omni_geometry=\"nothing\" spot_geometry=\"omni_volume_root\"/>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tg::DeferredShadingModifier& step = make(c.element);
        EXPECT_EQ(step.omni_geometry, nullptr);
        EXPECT_EQ(step.spot_geometry, nullptr);
        EXPECT_EQ(!step.geometry_file.problem.empty(), c.problem) << step.geometry_file.problem;
        // Volumes missing: omni and spot lights are left out; the square
        // goes to the device without a template, which drops it.
        EXPECT_TRUE(run().empty());
    }
}

// A damaged geometry file fails the step with the object reader's error,
// whether it breaks off in its header or in its objects; the good file
// still loads afterwards.
TEST_F(DeferredShading, ADamagedGeometryFileFailsTheStepWithTheReadersError)
{
    const std::string whole = tree.read("volumes.tarvex");
    // Makes sure that cutting 9 bytes off the end still leaves a file with content ahead of the
    // break.
    ASSERT_GT(whole.size(), 40u);
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // The garbage holds zero bytes, so its length of 11 (4 bytes and 7 letters) is given; taken as
    // a plain C string it would end after the first byte.
    const Case cases[] = {
        {"garbage", std::string("\x05\x00\x00\x00garbage", 11)},
        {"cut in its objects", whole.substr(0, whole.size() - 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.write("broken.tarvex", c.bytes);
        // With no step held beforehand, a null modifier after the exception shows that no
        // half-built step was stored.
        modifier.reset();
        try {
            make("<deferred_shading dst=\"out\" geometry_file=\"broken.tarvex\" omni_geometry=\"omni_volume\"/>");
            ADD_FAILURE() << "a damaged geometry file was taken";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("broken.tarvex"), std::string::npos) << error.what();
        }
        EXPECT_EQ(modifier, nullptr);
    }
    // The default element names volumes.tarvex, which was not touched, so a failed load must leave
    // nothing behind that spoils the next.
    EXPECT_NE(make().omni_geometry, nullptr);
}

// A device of another kind than the recording one: it keeps only the render
// states, in the order written.
class StateKeepingDevice : public tvx::EmptyRenderDevice
{
  public:
    // Asking for a state that was never set adds it to the map with the value 0, so reads leave a
    // trace as well.
    std::uint32_t render_state(std::uint32_t state) override { return states[state]; }
    void set_render_state(std::uint32_t state, std::uint32_t value) override
    {
        states[state] = value;
        writes.emplace_back(state, value);
    }
    std::map<std::uint32_t, std::uint32_t> states;
    States writes;
};

TEST_F(DeferredShading, StatesGoThroughWhicheverDeviceDraws)
{
    light(1, {0, 0, -500}, 100);
    tg::DeferredShadingModifier& step = make();
    StateKeepingDevice other;
    other.set_render_settings(&settings);
    // The starting values go straight into the map, past set_render_state, so the write list
    // begins empty.
    other.states = {{7, 0}, {22, 1}, {23, 8}};
    // The recording device is still the one in the system's holder; states sent there instead of
    // to the device passed in would be missing from this list.
    step.run(instance, other);
    // The volume's states, which stay.
    EXPECT_EQ(other.writes, (States{{7, 1}, {22, 2}, {23, 4}}));
    // The whole map is compared, so touching a fourth state, even by reading it, would fail here.
    EXPECT_EQ(other.states, (std::map<std::uint32_t, std::uint32_t>{{7, 1}, {22, 2}, {23, 4}}));
}

TEST_F(DeferredShading, GeneratorKnowsTheElement)
{
    tree.write("effects.xml", std::string("<post_processor><effect name=\"lit\">") + deferred_full_element +
                                  "</effect></post_processor>");
    tvx::XMLDocument document;
    ASSERT_TRUE(document.load("effects.xml"));
    auto generator = tg::TextureGenerator::create({});
    generator->load(document.root(), "effects.xml");
    ASSERT_NE(generator->create_effect_instance(idstring("lit"), {}), nullptr);
    ASSERT_EQ(generator->instances()[0]->modifiers.size(), 1u);
    // The cast shows that the generator chose this step's type for the element, and the volumes
    // below that the geometry file was loaded on this path too.
    auto* step = dynamic_cast<tg::DeferredShadingModifier*>(generator->instances()[0]->modifiers[0].get());
    ASSERT_NE(step, nullptr);
    EXPECT_NE(step->omni_geometry, nullptr);
    EXPECT_NE(step->spot_geometry, nullptr);
}

} // namespace
