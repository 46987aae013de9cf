#include "d3d9/device_textures.h"

#include "d3d9/d3d_errors.h"

#include <initializer_list>
#include <vector>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

const pd::Format r8g8b8 = pd::format_r8g8b8, x8r8g8b8 = pd::Format::x8r8g8b8, a8r8g8b8 = pd::Format::a8r8g8b8,
                 r5g6b5 = pd::Format::r5g6b5, x1r5g5b5 = pd::format_x1r5g5b5, a1r5g5b5 = pd::format_a1r5g5b5,
                 a4r4g4b4 = pd::format_a4r4g4b4, dxt1 = pd::four_cc('D', 'X', 'T', '1'),
                 dxt2 = pd::four_cc('D', 'X', 'T', '2'), dxt3 = pd::four_cc('D', 'X', 'T', '3'),
                 dxt4 = pd::four_cc('D', 'X', 'T', '4'), dxt5 = pd::four_cc('D', 'X', 'T', '5'),
                 df16 = pd::four_cc('D', 'F', '1', '6');

std::vector<pd::Format> candidates(std::uint32_t engine_format)
{
    switch (engine_format) {
    case 0:
    case 9:
        return {r8g8b8, x8r8g8b8, a8r8g8b8, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    case 1:
        return {pd::format_a8, a8r8g8b8, a4r4g4b4, a1r5g5b5};
    case 2:
        return {r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4, x8r8g8b8, a8r8g8b8};
    case 3:
        return {r5g6b5, x8r8g8b8, a8r8g8b8, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    case 4:
        return {x1r5g5b5, a1r5g5b5, r5g6b5, x8r8g8b8, a8r8g8b8, a4r4g4b4};
    case 5:
        return {a1r5g5b5, a8r8g8b8, a4r4g4b4};
    case 6:
        return {a4r4g4b4, x1r5g5b5, a1r5g5b5, x8r8g8b8, a8r8g8b8};
    case 7:
        return {a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case 8:
    case 11:
        return {a8r8g8b8, a4r4g4b4, a1r5g5b5};
    case 10:
        return {x8r8g8b8, a8r8g8b8, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    case 12:
        return {pd::format_l8};
    case 14:
        return {pd::format_a8l8};
    case 15:
        return {pd::format_v8u8};
    case 16:
        return {pd::format_r32f};
    case 17:
        return {pd::format_a16b16g16r16f};
    case 18:
        return {pd::format_a32b32g32r32f};
    case 19:
        return {pd::Format::d24s8};
    case 20:
        return {dxt1, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4, x8r8g8b8, a8r8g8b8};
    case 21:
        return {dxt1, a1r5g5b5, a4r4g4b4, a8r8g8b8};
    case 22:
        return {dxt2, a4r4g4b4, a1r5g5b5, a8r8g8b8};
    case 23:
        return {dxt3, a4r4g4b4, a1r5g5b5, a8r8g8b8};
    case 24:
        return {dxt4, a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case 25:
        return {dxt5, a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case 26:
        return {pd::Format::d24s8, df16, df16, pd::format_r32f};
    default:
        return {};
    }
}

} // namespace

std::pair<pd::Format, std::uint32_t> choose_format(const FormatCheck& check, std::uint32_t engine_format)
{
    for (pd::Format candidate : candidates(engine_format)) {
        const pd::Result result = check ? check(candidate) : pd::error_not_available;
        if (result == pd::ok)
            return {candidate, engine_format_for(candidate, engine_format == 21)};
        if (result != pd::error_not_available)
            throw D3DCallFailedException("Unexpected Direct3D error when enumerating available texture formats.",
                                         result);
    }
    throw CapabilityViolationException("Direct3D - Unknown capability violation exception.");
}

std::uint32_t engine_format_for(pd::Format format, bool alpha_wanted)
{
    switch (static_cast<std::uint32_t>(format)) {
    case 21:
        return 11;
    case 22:
        return 10;
    case 23:
        return 3;
    case 20:
        return 9;
    case 24:
        return 4;
    case 25:
        return 5;
    case 26:
        return 7;
    case 28:
        return 1;
    case 50: // L8: read as luminance, so that a texture stored so gets its pixels
        return 0;
    case 40: // A8P8
        return 13;
    case 41: // P8
        return 12;
    case 60:
        return 15;
    case 51:
        return 14;
    case 114:
        return 16;
    case 113:
        return 17;
    case 116:
        return 18;
    case 75:
        return 19;
    default:
        break;
    }
    if (format == dxt1)
        return alpha_wanted ? 21 : 20;
    if (format == dxt3)
        return 23;
    if (format == dxt5)
        return 25;
    return 27;
}

} // namespace tvx::wd3d
