/*
 * Checks the image writer through an in-memory archive: accepted formats must give an 18-byte
 * header followed by the pixels unchanged, and refused images must give no bytes at all. Both
 * tests compare the stored bytes together with the returned answer.
 */
#include "scene/targa_image.h"

#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Writes through a growable memory archive and answers the bytes written.
std::vector<std::uint8_t> written(const tvx::ImageInfo& info, const void* pixels, bool* answer)
{
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive archive("image.tga", store, 0, 0, true);
    *answer = tvx::write_targa_image(archive, info, pixels);
    // The bytes are copied out while the archive over the store is still in scope.
    return std::vector<std::uint8_t>(store->data(), store->data() + store->size());
}

TEST(TargaImageTest, WritesHeaderAndPixelsAsTheyStand)
{
    for (std::uint32_t format : {10u, 11u}) {
        // A width of 0x0103 has two different bytes, so the header shows them stored low byte
        // first, as 0x03, 0x01.
        const tvx::ImageInfo info{format, 0x0103, 2};
        std::vector<std::uint8_t> pixels(info.width * info.height * 4);
        // Stepping by 7 makes neighbouring bytes differ, so swapped colour bytes would show.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(i * 7);
        bool answer = false;
        const std::vector<std::uint8_t> bytes = written(info, pixels.data(), &answer);
        EXPECT_TRUE(answer);
        const std::uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x01, 2, 0, 32, 0x28};
        ASSERT_EQ(bytes.size(), 18 + pixels.size());
        EXPECT_EQ(std::memcmp(bytes.data(), header, 18), 0) << format;
        EXPECT_EQ(std::memcmp(bytes.data() + 18, pixels.data(), pixels.size()), 0) << format;
    }
}

TEST(TargaImageTest, RefusesWhatItCannotWriteWithoutWritingAnything)
{
    const std::uint8_t pixels[16] = {};
    const tvx::ImageInfo refused[] = {
        {0, 2, 2},
        {3, 2, 2},
        {9, 2, 2},
        {16, 2, 2},
        {27, 2, 2},
        {1000, 2, 2},
        // Sides the 16-bit header fields cannot hold.
        {10, 0x10000, 1},
        {11, 1, 0x10000},
    };
    for (const tvx::ImageInfo& info : refused) {
        // Starts as true, so the refusal has to be answered by the call itself.
        bool answer = true;
        EXPECT_TRUE(written(info, pixels, &answer).empty()) << info.format << " " << info.width;
        EXPECT_FALSE(answer);
    }
    // An empty image is only its header.
    bool answer = false;
    EXPECT_EQ(written({10, 0, 5}, nullptr, &answer).size(), 18u);
    EXPECT_TRUE(answer);
}

} // namespace
