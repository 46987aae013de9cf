// Reading landscape descriptions: defaults, derived grid values, the
// generated colour map, textures, effects and scatter records, and the
// errors bad descriptions give.
#include "support/landscape_test_maps.h"
#include "support/problem_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using landscape_test::height_pixel;
using tvx::LandscapeError;
using tvx::script::idstring;

// Writes small height and colour maps to disk, reads one-element landscape descriptions against
// them and checks the parsed parameters field by field. The height map "hills" is 5 x 9 pixels and
// nearly every description names it, so the grid and colour map sizes expected below follow from
// those two numbers. The maps must exist before a description naming them is read, which is why
// SetUp writes them. Good descriptions are checked through the returned object, odd numbers also
// through the captured problem reports, and bad descriptions through the text of the
// LandscapeError thrown.
class LandscapeParametersFiles : public landscape_test::LandscapeFiles
{
  protected:
    void SetUp() override
    {
        LandscapeFiles::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the maps
        // would be written for a test that is not going to run.
        if (IsSkipped())
            return;
        // Each pixel has a value of its own, x * 10 + y, so a swapped axis or a flipped row shows
        // up. The largest is 4 * 10 + 8 = 48, well within a byte.
        write_map("hills", 5, 9, [](int x, int y) { return height_pixel(std::uint8_t(x * 10 + y)); });
        // Smaller than "hills" on purpose: a colour map has to match the height map's size to be
        // kept. "colours" below is the matching one.
        write_map("small_colours", 3, 3, [](int, int) { return 0xff102030u; });
        write_map("colours", 5, 9, [](int, int) { return 0x80102030u; });
        write_map("crater", 3, 3, [](int, int) { return 0xff000000u; });
    }
};

TEST_F(LandscapeParametersFiles, AHeightMapAloneGivesTheDefaults)
{
    const auto p = read("<landscape heightmap='hills'/>");
    EXPECT_EQ(p->size.x, 1000.0f);
    EXPECT_EQ(p->size.y, 1000.0f);
    EXPECT_EQ(p->min_height, 0.0f);
    EXPECT_EQ(p->max_height, 500.0f);
    EXPECT_EQ(p->patch_resolution.x, 32.0f);
    EXPECT_FALSE(p->lod);
    EXPECT_EQ(p->heightmap_resolution.x, 5.0f);
    EXPECT_EQ(p->heightmap_resolution.y, 9.0f);
    // Spacing is the size over the number of cells, one fewer than the pixels: 1000 / (5 - 1) =
    // 250 along x and 1000 / (9 - 1) = 125 along y.
    EXPECT_FLOAT_EQ(p->grid_spacing.x, 250.0f);
    EXPECT_FLOAT_EQ(p->grid_spacing.y, 125.0f);
    // A patch spans patch_resolution cells, so with the default of 32 it is 8000 units wide, more
    // than the whole terrain of 1000.
    EXPECT_FLOAT_EQ(p->patch_size.x, 250.0f * 32);
    // The generated colour map is opaque white, of the height map's size.
    EXPECT_EQ(p->colormap, idstring("default"));
    const auto* colours = p->colormap_image();
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(colours->width, 5u);
    EXPECT_EQ(colours->height, 9u);
    EXPECT_EQ(colours->pixels, std::vector<std::uint8_t>(5 * 9 * 4, 0xff));
    // The height map is kept as four-byte pixels, top row first.
    const auto* heights = p->heightmap_image();
    ASSERT_NE(heights, nullptr);
    EXPECT_EQ(heights->format, 11u);
    // Column 2 of row 1, where the map was written with 2 * 10 + 1 = 21. The height sits in the
    // first of the pixel's four bytes.
    EXPECT_EQ(heights->pixels[(1 * 5 + 2) * 4], 21);
}

TEST_F(LandscapeParametersFiles, AttributesAndChildren)
{
    const auto p =
        read("<landscape heightmap='hills' colormap='colours' size='2000' min_height='-50' "
             "max_height='300' patch_resolution='4 2' lod='true' lod_threshold='7' unique_data='true'>"
             "<static_maps><map file='crater'/><map/></static_maps>"
             "<effects><crate name='boom' heightmap='crater' colormap='crater'/>"
             "<crate name='boom' heightmap='other' colormap='other'/>"
             "<crate name='half' heightmap='crater'/><puff name='puff' heightmap='a' colormap='b'/>"
             "</effects>"
             "<scatter map='crater'><palette start='200' end='100' density_scale_end='2'>"
             "<unit name='tree' density='3' radius='5' rotation='random'/>"
             "<unit name='rock' density='1' max_slope='60' normal_clamp='90' radius='2'/>"
             "</palette><palette start='1'/></scatter><scatter/>"
             "</landscape>");
    // A single number in size serves both axes, while patch_resolution gives two different ones.
    EXPECT_EQ(p->size.x, 2000.0f);
    EXPECT_EQ(p->size.y, 2000.0f);
    EXPECT_EQ(p->min_height, -50.0f);
    EXPECT_EQ(p->max_height, 300.0f);
    EXPECT_EQ(p->patch_resolution.x, 4.0f);
    EXPECT_EQ(p->patch_resolution.y, 2.0f);
    EXPECT_TRUE(p->lod);
    EXPECT_EQ(p->lod_threshold, 7.0f);
    EXPECT_TRUE(p->unique_data);
    // "colours" is 5 x 9 like "hills", so the named map stays instead of the generated "default".
    EXPECT_EQ(p->colormap, idstring("colours"));
    ASSERT_NE(p->static_maps->find_named_image(idstring("crater")), nullptr);
    // Four effect elements leave one entry. The second "boom" does not replace the first, "half"
    // has no colour map, and "puff" is not a crate element.
    ASSERT_EQ(p->effects.size(), 1u);
    EXPECT_EQ(p->effects.at(idstring("boom")).heightmap, idstring("crater"));
    // The second scatter element names no map and adds no layer; likewise the palette without
    // units is missing from the one layer that remains.
    ASSERT_EQ(p->scatter_layers.size(), 1u);
    const tvx::ScatterLayer& layer = p->scatter_layers[0];
    // The largest radius among the layer's units, here 5 from "tree" against 2 from "rock".
    EXPECT_EQ(layer.max_radius, 5.0f);
    ASSERT_EQ(layer.palettes.size(), 1u);
    const tvx::ScatterPalette& palette = layer.palettes[0];
    // The description gives start 200 and end 100; the two are put in ascending order. The density
    // scales are not swapped along with them: the end keeps its 2 and the start its default of 1.
    EXPECT_EQ(palette.start, 100);
    EXPECT_EQ(palette.end, 200);
    EXPECT_EQ(palette.density_scale_start, 1.0f);
    EXPECT_EQ(palette.density_scale_end, 2.0f);
    ASSERT_EQ(palette.units.size(), 2u);
    // Without a max_slope the limit is -1, the lowest z a unit normal can have, so no slope is
    // refused.
    EXPECT_EQ(palette.units[0].min_up, -1.0f);
    EXPECT_FLOAT_EQ(palette.units[0].normal_clamp, 3.1415927f);
    EXPECT_EQ(palette.units[0].rotation, 1u);
    // min_up is the cosine of max_slope: cos 60 degrees = 0.5. The clamp is kept as an angle in
    // radians, so 90 degrees becomes half of pi.
    EXPECT_NEAR(palette.units[1].min_up, 0.5f, 1e-6f);
    EXPECT_NEAR(palette.units[1].normal_clamp, 1.5707963f, 1e-6f);
    EXPECT_EQ(palette.units[1].rotation, 0u);
}

// Numbers are read as every XML attribute's are: the leading number of the
// text, the rest left; text without a number reads as 0 and is reported. A
// pair takes its first number for both when no second one follows it.
TEST_F(LandscapeParametersFiles, NumbersAreReadByTheirLeadingNumber)
{
    struct Case
    {
        const char* attributes;
        float min_height, max_height, size_x, size_y, patch_x, lod_threshold;
        const char* reported; // the attribute reported as no number, or nothing
    };
    // Values not named in a row's attributes are the defaults. The row with min_height 7 and an
    // unreadable max_height ends with the maximum below the minimum, and is still read without an
    // error.
    const Case cases[] = {
        {"max_height='12abc'", 0, 12, 1000, 1000, 32, 100, nullptr},
        {"min_height='abc'", 0, 500, 1000, 1000, 32, 100, "attribute min_height: \"abc\" is not a number; read as 0"},
        {"min_height='7' max_height='nan'", 7, 0, 1000, 1000, 32, 100,
         "attribute max_height: \"nan\" is not a number; read as 0"},
        {"size='300 abc'", 0, 500, 300, 300, 32, 100, nullptr},
        {"size='300m 20'", 0, 500, 300, 300, 32, 100, nullptr},
        {"size='300 20m'", 0, 500, 300, 20, 32, 100, nullptr},
        {"patch_resolution='8abc'", 0, 500, 1000, 1000, 8, 100, nullptr},
        {"lod='true' lod_threshold='7x'", 0, 500, 1000, 1000, 32, 7, nullptr},
        {"lod='true' lod_threshold='x'", 0, 500, 1000, 1000, 32, 0,
         "attribute lod_threshold: \"x\" is not a number; read as 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // A new capture for each case, made before the read, so reports of earlier rows cannot
        // enter the counts.
        ProblemCapture problems;
        const auto p = read(std::string("<landscape heightmap='hills' ") + c.attributes + "/>");
        EXPECT_EQ(p->min_height, c.min_height);
        EXPECT_EQ(p->max_height, c.max_height);
        EXPECT_EQ(p->size.x, c.size_x);
        EXPECT_EQ(p->size.y, c.size_y);
        EXPECT_EQ(p->patch_resolution.x, c.patch_x);
        EXPECT_EQ(p->lod_threshold, c.lod_threshold);
        // The grid follows the size read.
        EXPECT_FLOAT_EQ(p->grid_spacing.x, c.size_x / 4.0f);
        if (c.reported == nullptr) {
            EXPECT_TRUE(problems.reported.empty()) << problems.text();
        } else {
            // The total is checked as well as the text, so an extra report beside the expected one
            // also fails the case.
            ASSERT_EQ(problems.reported.size(), 1u) << problems.text();
            EXPECT_EQ(problems.count(c.reported), 1u) << problems.text();
        }
    }
}

TEST_F(LandscapeParametersFiles, AColourMapOfAnotherSizeIsReplaced)
{
    const auto p = read("<landscape heightmap='hills' colormap='small_colours'/>");
    EXPECT_EQ(p->colormap, idstring("default"));
    // The rejected map is not left behind among the dynamic maps under its own name either.
    EXPECT_EQ(p->dynamic_maps->find_named_image(idstring("small_colours")), nullptr);
}

TEST_F(LandscapeParametersFiles, ACopyWithUniqueDataHasPixelsOfItsOwn)
{
    const auto shared = read("<landscape heightmap='hills'/>");
    const tvx::LandscapeParameters shared_copy(*shared);
    // Equal pointers: without unique_data a copy refers to the same image, so a change to the
    // pixels through one is seen through the other.
    EXPECT_EQ(shared_copy.heightmap_image(), shared->heightmap_image());
    const auto unique = read("<landscape heightmap='hills' unique_data='true'/>");
    const tvx::LandscapeParameters unique_copy(*unique);
    // A null image would pass the inequality below and then be dereferenced for its pixels, so it
    // has to stop the test here.
    ASSERT_NE(unique_copy.heightmap_image(), nullptr);
    EXPECT_NE(unique_copy.heightmap_image(), unique->heightmap_image());
    EXPECT_EQ(unique_copy.heightmap_image()->pixels, unique->heightmap_image()->pixels);
    // Only the dynamic maps are duplicated for unique data; the static maps remain one shared
    // object.
    EXPECT_EQ(unique_copy.static_maps, unique->static_maps);
}

TEST_F(LandscapeParametersFiles, BadDescriptionsNameTheFileAndWhatIsWrong)
{
    write_map("one_row", 4, 1, [](int, int) { return height_pixel(0); });
    struct Case
    {
        const char* xml;
        const char* message;
    };
    const Case cases[] = {
        {"<landscape size='10'/>",
         "level.xml: line 1: element <landscape>: the \"heightmap\" attribute is missing"},
        {"<landscape heightmap='one_row'/>",
         "height map \"one_row\" is 4 x 1 pixels; it needs at least 2 x 2"},
        {"<landscape heightmap='hills' patch_resolution='1'/>",
         "\"patch_resolution\" must be whole numbers from 2"},
        {"<landscape heightmap='hills' patch_resolution='256'/>",
         "\"patch_resolution\" must be whole numbers"},
        {"<landscape heightmap='hills' patch_resolution='3.5'/>",
         "\"patch_resolution\" must be whole numbers"},
        {"<landscape heightmap='hills' patch_resolution='nan'/>",
         "\"patch_resolution\" must be whole numbers from 2"},
        {"<landscape name='ground' heightmap='hills' max_height='1e999'/>",
         "element <landscape name=\"ground\">: \"max_height\" is \"1e999\"; it must be a finite number"},
        {"<landscape heightmap='hills' min_height='-1e40'/>", "\"min_height\" is \"-1e40\""},
        {"<landscape heightmap='hills' size='0 10'/>", "\"size\" must be above 0"},
        {"<landscape heightmap='hills' size='abc'/>", "\"size\" must be above 0"},
        {"<landscape heightmap='hills' size='1e999'/>", "\"size\" is too large for its patches"},
        {"<landscape heightmap='hills'>\n<texture channel='diffuse_texture' file='a' "
         "tiling='1'/></landscape>",
         "level.xml: line 2: element <texture>: the \"type\" attribute is missing"},
        {"<landscape heightmap='hills'><texture channel='diffuse' type='' file='a' tiling='1'/></landscape>",
         "\"diffuse\" is no texture channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        try {
            read(c.xml);
            ADD_FAILURE() << "no error";
        } catch (const LandscapeError& error) {
            // Only LandscapeError is caught, so an exception of another type escapes the loop and
            // fails the whole test.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
