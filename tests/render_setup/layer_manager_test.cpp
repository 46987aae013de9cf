// Render layers: the layers file read into passes, targets and
// post-processors handed to a device that records them; dependent targets
// following their source; post-processors' active flag and effects.
#include "render_setup/layer_manager.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "support/problem_capture.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::LayerManager;
using tvx::PostProcessor;
using tvx::RenderPass;
using tvx::script::idstring;

// Keeps the passes and named targets it is given and has an 800 x 600
// back buffer.
class LayersTestDevice : public tvx::EmptyRenderDevice
{
  public:
    LayersTestDevice()
    {
        back.target_description = {10, 800, 600};
        depth.target_description = {19, 800, 600};
        copy.target_description = {10, 800, 600};
    }
    void build_render_passes() override
    {
        ++default_builds;
        passes.clear();
        custom_passes = false;
    }
    void set_render_passes(const std::vector<RenderPass>& list) override
    {
        passes = list;
        custom_passes = true;
    }
    void set_named_textures(const tvx::NamedTextureMap& textures) override { named = textures; }
    void allocate_texture(tvx::Texture* texture) override { allocated.push_back(texture); }
    tvx::BackBufferTexture* back_buffer_texture() override { return &back; }
    tvx::DepthStencilTexture* depth_stencil_texture() override { return &depth; }
    tvx::BackBufferCopyTexture* back_buffer_copy_texture() override { return &copy; }
    std::uint32_t max_texture_side() override { return longest; }

    // 0: the device does not tell.
    std::uint32_t longest = 0;
    tvx::BackBufferTexture back;
    tvx::DepthStencilTexture depth;
    tvx::BackBufferCopyTexture copy;
    std::vector<RenderPass> passes;
    bool custom_passes = false;
    int default_builds = 0;
    tvx::NamedTextureMap named;
    std::vector<tvx::Texture*> allocated;
};

class LayersFile : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        holder.set_device(&device);
    }
    void TearDown() override
    {
        layers.reset();
        TempFolderVfsTest::TearDown();
    }
    LayerManager& load(const std::string& body, const char* root = "tarvex_layers")
    {
        tree.write("layers.xml", std::string("<") + root + ">" + body + "</" + root + ">");
        layers = std::make_unique<LayerManager>(&device);
        layers->load("layers.xml");
        return *layers;
    }
    tvx::SimpleRenderTarget* target(const char* name)
    {
        return static_cast<tvx::SimpleRenderTarget*>(layers->find_render_target(idstring(name)));
    }

    tvx::RenderDeviceHolder holder;
    LayersTestDevice device;
    std::unique_ptr<LayerManager> layers;
};

TEST_F(LayersFile, AnotherRootLeavesTheDefaultPasses)
{
    LayerManager& manager = load("<layer name=\"a\" sort=\"shader\"/>", "layers");
    EXPECT_FALSE(device.custom_passes);
    EXPECT_EQ(device.default_builds, 1);
    EXPECT_TRUE(manager.layers().empty());
    ASSERT_EQ(manager.problems().size(), 1u);
    EXPECT_NE(manager.problems()[0].find("layers.xml"), std::string::npos);
}

// The layers file is optional: without one the default passes stay and
// nothing is said; a file that is there but is not XML is named.
TEST_F(LayersFile, AMissingFileIsNoProblemButAnUnreadableOneIs)
{
    layers = std::make_unique<LayerManager>(&device);
    {
        ProblemCapture capture;
        layers->load("absent.xml");
        EXPECT_TRUE(capture.text().empty()) << capture.text();
    }
    EXPECT_TRUE(layers->problems().empty());
    EXPECT_FALSE(device.custom_passes);
    EXPECT_EQ(device.default_builds, 1);

    layers.reset();
    LayerManager& broken = load("<layer name=\"a\"");
    ASSERT_EQ(broken.problems().size(), 1u);
    EXPECT_NE(broken.problems()[0].find("layers.xml"), std::string::npos) << broken.problems()[0];
    EXPECT_FALSE(device.custom_passes);
}

TEST_F(LayersFile, LayerIdsSortModesAndClearFlags)
{
    load("<layer name=\"first\" sort=\"front_back\"/>"
         "<layer name=\"solid\" sort=\"shader\" std_layer=\"solids\" clear_flags=\"surface|stencil\"/>"
         "<layer name=\"second\" sort=\"back_front\" clear_flags=\"surface | depth\"/>"
         "<layer name=\"third\" sort=\"independent\" clear_flags=\"depth|fog||surface\"/>");
    ASSERT_TRUE(device.custom_passes);
    ASSERT_EQ(device.passes.size(), 4u);
    struct Expected
    {
        const char* name;
        std::uint32_t id, sort, clear;
    };
    const Expected expected[] = {
        {"first", 7, 1, 0}, {"solid", 1, 4, 5}, {"second", 8, 2, 0}, {"third", 9, 0, 3}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(device.passes[i].name, idstring(expected[i].name));
        EXPECT_EQ(device.passes[i].layer, expected[i].id);
        EXPECT_EQ(device.passes[i].sort_mode, expected[i].sort);
        EXPECT_EQ(device.passes[i].clear_flags, expected[i].clear);
    }
    // The blanks around the bar and "fog" are named in the problems.
    EXPECT_EQ(layers->problems().size(), 3u);
}

TEST_F(LayersFile, TargetListsAndDependentTargets)
{
    load(
        "<render_target name=\"half\" src=\"back_buffer\" w_scale=\"0.5\" h_scale=\"0.5\"/>"
        "<render_target name=\"thin\" src=\"back_buffer\" w_scale=\"0.3\" h_scale=\"1\" format=\"A8R8G8B8\"/>"
        "<render_target name=\"glow\" width=\"64\" height=\"32\" format=\"R32\" disable_clear=\"true\"/>"
        "<render_target name=\"early\" src=\"late\" w_scale=\"1\" h_scale=\"1\"/>"
        "<render_target name=\"late\" width=\"8\" height=\"8\"/>"
        "<render_target name=\"back_buffer\" width=\"4\" height=\"4\"/>"
        "<layer name=\"post\" sort=\"shader\" render_target=\"glow  half missing\"/>");
    ASSERT_TRUE(device.custom_passes);
    ASSERT_EQ(device.passes.size(), 1u);
    EXPECT_EQ(device.passes[0].targets, (std::vector<tvx::Texture*>{target("glow"), target("half")}));

    // The dependent targets follow the back buffer's description at every
    // call: its format unless they name one, the size truncated.
    EXPECT_EQ(target("half")->description(), (tvx::ImageInfo{10, 400, 300}));
    EXPECT_EQ(target("thin")->description(), (tvx::ImageInfo{11, 240, 600}));
    device.back.target_description = {11, 1024, 768};
    EXPECT_EQ(*target("half")->image_info(), (tvx::ImageInfo{11, 512, 384}));
    EXPECT_EQ(target("glow")->description(), (tvx::ImageInfo{16, 64, 32}));
    EXPECT_TRUE(target("glow")->disable_clear);
    // A source defined later is unknown; a file target named like a device
    // buffer is made but the name still means the device's.
    EXPECT_EQ(target("early"), nullptr);
    EXPECT_EQ(layers->find_render_target(idstring("back_buffer")), &device.back);
    EXPECT_EQ(layers->render_targets().count(idstring("back_buffer")), 1u);
    EXPECT_EQ(device.allocated.size(), 5u);
    EXPECT_EQ(device.named.size(), 5u);

    std::map<idstring, tvx::Texture*> collected{{idstring("glow"), nullptr}};
    layers->collect_render_targets(collected);
    EXPECT_EQ(collected[idstring("glow")], nullptr) << "a key already present keeps its value";
    EXPECT_EQ(collected[idstring("depth_buffer")], &device.depth);
    EXPECT_EQ(collected[idstring("back_buffer")], &device.back);
}

// Fixed targets the device could not make are left out, with a line naming
// the file and the element. A dependent target is made for any scale: its
// sides are at least one pixel and at most the largest side a target may
// have, whatever its source's size is at the moment.
TEST_F(LayersFile, TargetsBelowOnePixelAreMadeOnePixelAndOversizedOnesLeftOutOrBounded)
{
    load("<render_target name=\"empty\" width=\"0\" height=\"16\"/>"
         "<render_target name=\"huge\" width=\"100000\" height=\"16\"/>"
         "<render_target name=\"negative\" width=\"-4\" height=\"-4\"/>"
         "<render_target name=\"flat\" src=\"back_buffer\" w_scale=\"0\" h_scale=\"1\"/>"
         "<render_target name=\"nan\" src=\"back_buffer\" w_scale=\"nan\" h_scale=\"1\"/>"
         "<render_target name=\"wide\" src=\"back_buffer\" w_scale=\"17\" h_scale=\"1\"/>"
         "<render_target name=\"tile\" width=\"50\" height=\"40\"/>"
         "<render_target name=\"grown\" src=\"tile\" w_scale=\"20\" h_scale=\"32.5\"/>"
         "<render_target name=\"endless\" src=\"tile\" w_scale=\"1e30\" h_scale=\"3e38\"/>"
         "<render_target width=\"4\" height=\"4\"/>"
         "<render_target name=\"ok\" width=\"4\" height=\"4\" format=\"a8r8g8b8\"/>"
         "<layer name=\"l\" sort=\"shader\" render_target=\"empty negative flat nan huge wide grown\"/>");
    EXPECT_TRUE(device.custom_passes);
    EXPECT_EQ(target("ok")->description().format, 27u) << "format names are case-sensitive";
    EXPECT_EQ(layers->render_targets().size(), 9u);
    EXPECT_EQ(target("huge"), nullptr);
    struct Case
    {
        const char* name;
        std::uint32_t width, height;
    };
    for (const Case& c : {Case{"empty", 1, 16}, Case{"negative", 1, 1}, Case{"flat", 1, 600}, Case{"nan", 1, 600},
                          Case{"wide", 8192, 600}, Case{"grown", 1000, 1300}, Case{"endless", 8192, 8192}}) {
        SCOPED_TRACE(c.name);
        tvx::SimpleRenderTarget* made = target(c.name);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->description().width, c.width);
        EXPECT_EQ(made->description().height, c.height);
    }
    // The bound holds at every call: a smaller back buffer gives the plain
    // product again.
    device.back.target_description = {10, 400, 300};
    EXPECT_EQ(target("wide")->description(), (tvx::ImageInfo{10, 6800, 300}));
    // The layer keeps the targets it names, though they are one pixel wide.
    ASSERT_EQ(device.passes.size(), 1u);
    EXPECT_EQ(device.passes[0].targets.size(), 6u);
    ASSERT_EQ(layers->problems().size(), 8u);
    EXPECT_NE(layers->problems()[0].find("layers.xml: render_target \"empty\""), std::string::npos)
        << layers->problems()[0];
}

// A device that tells its longest texture side bounds the file's targets
// by it: a fixed target up to that side is made however long and thin, a
// longer one is left out with a line saying the bound, and a dependent one
// grows up to it.
TEST_F(LayersFile, TargetSidesAreBoundByTheDevicesLongestTextureSide)
{
    device.longest = 16384;
    load("<render_target name=\"strip\" width=\"10000\" height=\"10\"/>"
         "<render_target name=\"edge\" width=\"16384\" height=\"1\"/>"
         "<render_target name=\"over\" width=\"1\" height=\"16385\"/>"
         "<render_target name=\"wide\" src=\"back_buffer\" w_scale=\"20\" h_scale=\"1\"/>"
         "<render_target name=\"endless\" src=\"back_buffer\" w_scale=\"1e30\" h_scale=\"30\"/>"
         "<layer name=\"l\" sort=\"shader\" render_target=\"strip wide\"/>");
    struct Case
    {
        const char* name;
        std::uint32_t width, height;
    };
    for (const Case& c : {Case{"strip", 10000, 10}, Case{"edge", 16384, 1}, Case{"wide", 16000, 600},
                          Case{"endless", 16384, 16384}}) {
        SCOPED_TRACE(c.name);
        tvx::SimpleRenderTarget* made = target(c.name);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->description().width, c.width);
        EXPECT_EQ(made->description().height, c.height);
    }
    EXPECT_EQ(target("over"), nullptr);
    ASSERT_EQ(device.passes.size(), 1u);
    EXPECT_EQ(device.passes[0].targets.size(), 2u);
    EXPECT_EQ(layers->problems(),
              (std::vector<std::string>{"layers.xml: render_target \"over\": size 1 x 16385 is out of range "
                                        "(the device makes sides up to 16384); left out"}));
    // A device that does not tell (none made yet) makes sides up to 8192.
    device.longest = 0;
    EXPECT_EQ(target("wide")->description(), (tvx::ImageInfo{10, 8192, 600}));
}

TEST_F(LayersFile, ABadLayerAbandonsTheRestOfTheFile)
{
    tree.write("effects.xml", "<post_processor><effect name=\"show\"/></post_processor>");
    load("<post_processor name=\"orphan\" file=\"effects.xml\" target=\"back_buffer\"/>"
         "<layer name=\"good\" sort=\"shader\"/>"
         "<post_processor name=\"kept\" file=\"effects.xml\" target=\"back_buffer\" default_effect=\"show\"/>"
         "<layer name=\"bad\" sort=\"sideways\"/>"
         "<post_processor name=\"after\" file=\"effects.xml\" target=\"back_buffer\"/>");
    EXPECT_FALSE(device.custom_passes);
    EXPECT_EQ(device.default_builds, 2);
    EXPECT_EQ(layers->find_post_processor(idstring("orphan")), nullptr);
    EXPECT_NE(layers->find_post_processor(idstring("kept")), nullptr);
    EXPECT_EQ(layers->find_post_processor(idstring("after")), nullptr);
}

// What the layers file and a post-processor's effect file leave out is said on
// standard error as it is found, each line once, and kept in problems().
TEST_F(LayersFile, ProblemsAreReportedOnceAsTheyAreFound)
{
    tree.write("effects.xml", "<post_processor><effect/><effect name=\"show\"/></post_processor>");
    ProblemCapture capture;
    load("<layer name=\"scene\" sort=\"shader\"/>"
         "<post_processor name=\"a\" file=\"effects.xml\" target=\"back_buffer\" default_effect=\"show\"/>"
         "<post_processor name=\"b\" file=\"effects.xml\"/>");
    EXPECT_EQ(capture.reported, layers->problems());
    ASSERT_EQ(capture.reported.size(), 2u) << capture.text();
    EXPECT_EQ(capture.count("effects.xml: effect without \"name\""), 1u) << capture.text();
    EXPECT_EQ(capture.count("layers.xml: post_processor \"b\": needs"), 1u) << capture.text();
}

TEST_F(LayersFile, PostProcessorsJoinTheLayerBeforeThem)
{
    tree.write("effects.xml",
               "<post_processor><effect name=\"show\"/><effect name=\"other\"/></post_processor>");
    load("<layer name=\"scene\" sort=\"shader\"/>"
         "<post_processor name=\"a\" file=\"effects.xml\" target=\"back_buffer\" default_effect=\"show\"/>"
         "<post_processor name=\"b\" file=\"effects.xml\" target=\"back_buffer\" default_effect=\"nothing\"/>"
         "<post_processor name=\"a\" file=\"effects.xml\" target=\"back_buffer\"/>");
    ASSERT_EQ(device.passes.size(), 1u);
    ASSERT_EQ(device.passes[0].renderables.size(), 3u);
    PostProcessor* a = layers->find_post_processor(idstring("a"));
    PostProcessor* b = layers->find_post_processor(idstring("b"));
    ASSERT_TRUE(a && b);
    // The first of a name keeps the name; the second is reached through its
    // layer only.
    EXPECT_EQ(device.passes[0].renderables[0], a);
    EXPECT_NE(device.passes[0].renderables[2], a);
    EXPECT_NE(a->instance(), nullptr);
    EXPECT_EQ(a->effect(), idstring("show"));
    // An unknown default effect runs nothing, until a known one is named.
    EXPECT_EQ(b->instance(), nullptr);
    EXPECT_EQ(b->effect(), idstring("nothing"));
    EXPECT_NE(b->set_effect(idstring("other")), nullptr);

    // A reset reads the file again and restarts the recorded effect.
    tree.write("effects.xml", "<post_processor><effect name=\"other\"/></post_processor>");
    EXPECT_NE(b->reset(), nullptr);
    EXPECT_EQ(a->reset(), nullptr) << "\"show\" is gone from the file";
    EXPECT_EQ(a->effect(), idstring("show"));
}

TEST(PostProcessor, ActiveFlagChangesArePublishedOnce)
{
    LayerManager layers(nullptr);
    EXPECT_EQ(layers.find_post_processor(idstring("bloom")), nullptr);
    PostProcessor& bloom = layers.add_post_processor(idstring("bloom"));
    EXPECT_EQ(layers.find_post_processor(idstring("bloom")), &bloom);
    EXPECT_EQ(&layers.add_post_processor(idstring("bloom")), &bloom);
    std::vector<bool> heard_first, heard_second;
    bloom.subscribe([&](PostProcessor& p) { heard_first.push_back(p.active()); });
    bloom.subscribe([&](PostProcessor& p) { heard_second.push_back(p.active()); });
    EXPECT_TRUE(bloom.active());
    EXPECT_TRUE(bloom.set_active(false));
    EXPECT_FALSE(bloom.set_active(false)); // no change, nothing published
    EXPECT_TRUE(bloom.set_active(true));
    EXPECT_EQ(heard_first, (std::vector<bool>{false, true}));
    EXPECT_EQ(heard_second, heard_first);
    EXPECT_EQ(bloom.changes_published, 2u);
}

TEST(PostProcessor, OneLayerManagerAtATime)
{
    {
        LayerManager first(nullptr);
        EXPECT_THROW(LayerManager second(nullptr), std::logic_error);
    }
    // The refused second one did not take the place of the first: once the
    // first is gone, another can be made.
    EXPECT_NO_THROW(LayerManager third(nullptr));
}

} // namespace
