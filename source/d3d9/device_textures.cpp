/*
 * Chooses the layer format an engine pixel format is stored in and translates layer formats back
 * into engine formats. The choice walks a list of candidates, puts each to the caller's check and
 * stops at the first one accepted. The winner then goes through the reverse mapping, so the caller
 * learns which engine format the stored pixels have, and that may differ from the one it asked
 * for. Nothing is kept between calls.
 */
#include "d3d9/device_textures.h"

#include "d3d9/d3d_errors.h"

#include <initializer_list>
#include <vector>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

namespace pf = pixel_formats;
namespace lf = layer_formats;

const pd::Format r8g8b8 = pd::format_r8g8b8, x8r8g8b8 = pd::Format::x8r8g8b8, a8r8g8b8 = pd::Format::a8r8g8b8,
                 r5g6b5 = pd::Format::r5g6b5, x1r5g5b5 = pd::format_x1r5g5b5, a1r5g5b5 = pd::format_a1r5g5b5,
                 a4r4g4b4 = pd::format_a4r4g4b4;

// List order is preference order. Formats with alpha fall back only to formats that also have
// alpha, while opaque ones may end in either kind. An unlisted format yields an empty list, which
// makes choose_format throw.
std::vector<pd::Format> format_candidates_of(std::uint32_t engine_format)
{
    switch (engine_format) {
    case pf::l8:
    case pf::r8g8b8:
        return {r8g8b8, x8r8g8b8, a8r8g8b8, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    case pf::a8:
        return {pd::format_a8, a8r8g8b8, a4r4g4b4, a1r5g5b5};
    case pf::r3g3b2:
        return {r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4, x8r8g8b8, a8r8g8b8};
    case pf::r5g6b5:
        return {r5g6b5, x8r8g8b8, a8r8g8b8, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    case pf::x1r5g5b5:
        return {x1r5g5b5, a1r5g5b5, r5g6b5, x8r8g8b8, a8r8g8b8, a4r4g4b4};
    case pf::a1r5g5b5:
        return {a1r5g5b5, a8r8g8b8, a4r4g4b4};
    case pf::x4r4g4b4:
        return {a4r4g4b4, x1r5g5b5, a1r5g5b5, x8r8g8b8, a8r8g8b8};
    case pf::a4r4g4b4:
        return {a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case pf::a8r3g3b2:
    case pf::a8r8g8b8:
        return {a8r8g8b8, a4r4g4b4, a1r5g5b5};
    case pf::x8r8g8b8:
        return {x8r8g8b8, a8r8g8b8, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4};
    // Palette indices go into an 8-bit luminance texture, so choose_format reports l8, not p8, for
    // this request.
    case pf::p8:
        return {pd::format_l8};
    case pf::a8l8:
        return {pd::format_a8l8};
    case pf::v8u8:
        return {pd::format_v8u8};
    case pf::r32f:
        return {pd::format_r32f};
    case pf::a16b16g16r16f:
        return {pd::format_a16b16g16r16f};
    case pf::a32b32g32r32f:
        return {pd::format_a32b32g32r32f};
    case pf::d24s8:
        return {pd::Format::d24s8};
    case pf::dxt1:
        return {lf::dxt1, r5g6b5, x1r5g5b5, a1r5g5b5, a4r4g4b4, x8r8g8b8, a8r8g8b8};
    case pf::dxt1a:
        return {lf::dxt1, a1r5g5b5, a4r4g4b4, a8r8g8b8};
    case pf::dxt2:
        return {lf::dxt2, a4r4g4b4, a1r5g5b5, a8r8g8b8};
    case pf::dxt3:
        return {lf::dxt3, a4r4g4b4, a1r5g5b5, a8r8g8b8};
    case pf::dxt4:
        return {lf::dxt4, a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case pf::dxt5:
        return {lf::dxt5, a4r4g4b4, a8r8g8b8, a1r5g5b5};
    case pf::shadow_map:
        return {pd::Format::d24s8, lf::df16, lf::df16, pd::format_r32f};
    default:
        return {};
    }
}

// The engine format each layer format stands for (DXT1 apart: it depends on
// whether alpha is wanted). L8 reads as luminance, so that a texture stored
// so gets its pixels.
struct LayerFormatMeaning
{
    pd::Format layer;
    std::uint32_t engine;
};
constexpr LayerFormatMeaning layer_format_meanings[] = {
    {pd::Format::a8r8g8b8, pf::a8r8g8b8},
    {pd::Format::x8r8g8b8, pf::x8r8g8b8},
    {pd::Format::r5g6b5, pf::r5g6b5},
    {pd::format_r8g8b8, pf::r8g8b8},
    {pd::format_x1r5g5b5, pf::x1r5g5b5},
    {pd::format_a1r5g5b5, pf::a1r5g5b5},
    {pd::format_a4r4g4b4, pf::a4r4g4b4},
    {pd::format_a8, pf::a8},
    {pd::format_l8, pf::l8},
    {lf::a8p8, pf::a8p8},
    {lf::p8, pf::p8},
    {pd::format_v8u8, pf::v8u8},
    {pd::format_a8l8, pf::a8l8},
    {pd::format_r32f, pf::r32f},
    {pd::format_a16b16g16r16f, pf::a16b16g16r16f},
    {pd::format_a32b32g32r32f, pf::a32b32g32r32f},
    {pd::Format::d24s8, pf::d24s8},
    {lf::dxt3, pf::dxt3},
    {lf::dxt5, pf::dxt5},
};

} // namespace

// If r5g6b5 is asked for and refused but x8r8g8b8 is accepted, the result is x8r8g8b8 in both
// halves of the pair. An empty check counts as a refusal of every candidate and so ends in the
// capability exception.
std::pair<pd::Format, std::uint32_t> choose_format(const FormatCheck& check, std::uint32_t engine_format)
{
    for (pd::Format candidate : format_candidates_of(engine_format)) {
        const pd::Result result = check ? check(candidate) : pd::error_not_available;
        if (result == pd::ok)
            return {candidate, engine_format_for(candidate, engine_format == pf::dxt1a)};
        // Only "not available" moves on to the next candidate. Any other answer is a failure of
        // the call itself, so the search stops instead of settling for a lesser format.
        if (result != pd::error_not_available)
            throw D3DCallFailedException("Unexpected Direct3D error when enumerating available texture formats.",
                                         result);
    }
    throw CapabilityViolationException("Direct3D - Unknown capability violation exception.");
}

// The alpha flag matters for DXT1 alone, because two engine formats share that one layer format. A
// dxt1a request that fell back to a8r8g8b8 gets its answer from the table, whatever the flag says.
std::uint32_t engine_format_for(pd::Format format, bool alpha_wanted)
{
    if (format == lf::dxt1)
        return alpha_wanted ? pf::dxt1a : pf::dxt1;
    for (const LayerFormatMeaning& meaning : layer_format_meanings)
        if (meaning.layer == format)
            return meaning.engine;
    return pf::none;
}

} // namespace tvx::wd3d
