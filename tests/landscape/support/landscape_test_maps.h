#pragma once
// Landscape descriptions over real map files: Targa images of 32-bit pixels
// written into a temporary folder mounted as the virtual file system's root.
#include "landscape/landscape.h"
#include "render/general_image_parser.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/xml_document.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace landscape_test {

// A pixel word: B in the low byte, then G, R, A.
inline std::uint32_t height_pixel(std::uint8_t height, std::uint8_t floor = 0)
{
    return 0xff000000u | (std::uint32_t(floor) << 16) | (std::uint32_t(height) << 8) | height;
}

class LandscapeFiles : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        tvx::register_standard_image_parsers();
    }

    // A w x h Targa file; pixel(x, y) gives the word of column x, image row
    // y (0 the top row).
    void write_map(const std::string& name, int w, int h, const std::function<std::uint32_t(int, int)>& pixel)
    {
        const unsigned char header[18] = {0,
                                          0,
                                          2,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          static_cast<unsigned char>(w & 0xff),
                                          static_cast<unsigned char>(w >> 8),
                                          static_cast<unsigned char>(h & 0xff),
                                          static_cast<unsigned char>(h >> 8),
                                          32,
                                          0x28};
        std::ofstream file(root / (name + ".tga"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(header), 18);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint32_t word = pixel(x, y);
                file.write(reinterpret_cast<const char*>(&word), 4);
            }
    }

    // Reads a landscape element from XML text.
    std::unique_ptr<tvx::LandscapeParameters> read(const std::string& xml)
    {
        tvx::XMLDocument document;
        tvx::XMLDocument::throw_errors = true;
        if (!document.parse_memory(xml))
            throw std::runtime_error("test XML does not parse");
        auto parameters = std::make_unique<tvx::LandscapeParameters>();
        parameters->load_xml(document, "level.xml");
        return parameters;
    }
};

} // namespace landscape_test
