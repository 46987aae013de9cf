#include "render_setup/image_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tvx::ImageManager;

namespace {

TEST(ImageManagerTest, ImagesHaveTheBytesOfTheirFormat)
{
    struct Case
    {
        std::uint32_t format;
        std::uint32_t bytes_per_pixel;
    };
    const Case cases[] = {{0, 1},  {2, 1},  {3, 2},  {8, 2},   {9, 3},  {10, 4}, {11, 4}, {12, 1},
                          {15, 2}, {16, 4}, {17, 8}, {18, 16}, {19, 4}, {25, 1}, {26, 4}, {27, 0}};
    ImageManager images;
    for (const Case& c : cases) {
        ImageManager::Image* image = images.create_image({c.format, 3, 5});
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->pixels.size(), 15u * c.bytes_per_pixel) << c.format;
        EXPECT_EQ(image->info().format, c.format);
        EXPECT_EQ(image->info().width, 3u);
        EXPECT_EQ(image->info().height, 5u);
    }
    EXPECT_EQ(images.image_count(), std::size(cases));
}

TEST(ImageManagerTest, RefusesUnknownFormatsAndOversizedImages)
{
    ImageManager images;
    EXPECT_THROW(images.create_image({28, 1, 1}), std::invalid_argument);
    EXPECT_THROW(images.create_image({18, 0x10000, 0x10000}), std::length_error);
    EXPECT_THROW(images.create_image({11, 0xFFFFFFFF, 0xFFFFFFFF}), std::length_error);
    EXPECT_EQ(images.image_count(), 0u);
}

TEST(ImageManagerTest, DestroyClearAndNamedImages)
{
    ImageManager images;
    ImageManager::Image* first = images.create_image({10, 2, 2});
    ImageManager::Image* second = images.create_image({11, 1, 1});
    first->pixels.assign(first->pixels.size(), 0xEE);
    first->clear();
    for (std::uint8_t byte : first->pixels)
        EXPECT_EQ(byte, 0);
    ImageManager::Image stranger;
    images.destroy_image(&stranger); // not one of the manager's: ignored
    EXPECT_EQ(images.image_count(), 2u);
    images.destroy_image(first);
    EXPECT_EQ(images.image_count(), 1u);
    EXPECT_EQ(second->pixels.size(), 4u); // the other image is untouched

    const tvx::script::idstring name("light_map");
    ImageManager::Image* named = images.create_named_image(name, {10, 4, 4});
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(images.create_named_image(name, {11, 8, 8}), nullptr);
    EXPECT_EQ(images.find_named_image(name), named);
    EXPECT_EQ(named->width, 4u);
    EXPECT_EQ(images.find_named_image(tvx::script::idstring("other")), nullptr);

    images.clear();
    EXPECT_EQ(images.image_count(), 0u);
    EXPECT_EQ(images.named_image_count(), 0u);
    EXPECT_EQ(images.find_named_image(name), nullptr);
}

} // namespace
