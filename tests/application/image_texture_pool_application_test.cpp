// Where the running game keeps its image textures: outside the editor a
// texture whose group is not configured as managed is filled through a
// system-memory copy into the default pool; in the editor every image
// texture is managed.
#include "application/application.h"
#include "application/support/test_application.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/texture_resolution.h"
#include "platform/d3d9/layer_resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace d3d = plat::d3d9;

class ImageTexturePoolApplication : public ::testing::Test, protected TestApplication
{
  protected:
    void TearDown() override { tvx::wd3d::default_pool_textures = before; }

    const bool before = tvx::wd3d::default_pool_textures;
};

TEST_F(ImageTexturePoolApplication, OnlyTheEditorKeepsEveryImageTextureManaged)
{
    struct Case
    {
        const char* name;
        const char* context_extra;
        bool default_pool;
    };
    const Case cases[] = {
        {"editor", "<script mode=\"editor\"/>", false},
        {"game", "", true},
        {"editor_again", "<script editor=\"true\"/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        make_data_directory(std::string("image_texture_pool_") + c.name);
        write_standard_files("init() { }\n", 64, 48, c.context_extra);
        ASSERT_TRUE(init_application());
        EXPECT_EQ(tvx::wd3d::default_pool_textures, c.default_pool);
        tvx::wd3d::D3DRenderDevice* device = app->direct3d_render_device();
        ASSERT_NE(device, nullptr);
        // The device's checker texture has no group: not managed.
        tvx::SimpleTexture& checker = device->texture_resolver().checker();
        tvx::wd3d::D3DTvxTexture* wrapper = device->texture_resolver().resolve(checker);
        ASSERT_NE(wrapper, nullptr);
        const auto* texture = static_cast<const d3d::LayerTexture*>(wrapper->base_texture());
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->desc().pool, c.default_pool ? d3d::Pool::default_pool : d3d::Pool::managed);
    }
}

} // namespace
