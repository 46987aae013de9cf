/*
 * Turns a Direct3D result code into readable text appended to the caller's message. The code is
 * looked up in a fixed table from top to bottom, and a code without an entry is printed in
 * hexadecimal instead, so an unfamiliar failure can still be told apart. Nothing is kept between
 * calls.
 */
#include "d3d9/d3d_errors.h"

namespace tvx::wd3d {

namespace {

// The description points at a string literal, so an entry owns nothing and can sit in a constant
// table.
struct ErrorText
{
    std::uint32_t code;
    const char* description;
};

// In look-up order; the first equal code wins.
const ErrorText error_texts[] = {
    {0x88760818u, "The pixel format of the surface is invalid."},
    {0x88760819u, "The device does not support a specified texture-blending operation for color values."},
    {0x8876081Au, "The device does not support a specified texture-blending argument for color values."},
    {0x8876081Bu, "The device does not support a specified texture-blending operation for the alpha channel."},
    {0x8876081Cu, "The device does not support a specified texture-blending argument for the alpha channel."},
    {0x8876081Du, "The application is requesting more texture-filtering operations than the device supports."},
    {0x8876081Eu, "The current texture filters cannot be used together."},
    {0x8876081Fu, "The device does not support the specified texture factor value."},
    {0x88760821u, "The currently set render states cannot be used together."},
    {0x88760822u, "The device does not support the specified texture filter."},
    {0x88760826u, "The current textures cannot be used simultaneously because they do not share the same palette."},
    {0x88760827u, "Internal driver error."},
    {0x88760866u, "The requested item was not found."},
    {0x88760867u, "There is more data available than the specified buffer size can hold."},
    {0x88760868u, "The device is lost and cannot be restored at the current time, so rendering is not possible."},
    {0x88760869u, "The device cannot be reset."},
    {0x8876086Au, "This device does not support the queried technique."},
    {0x8876017Cu, "Direct3D does not have enough display memory to perform the operation."},
    {0x8876086Bu, "The requested device type is not valid."},
    {0x8876086Cu, "The method call is invalid (probably due to invalid parameters)."},
    {0x80004005u, "An undetermined error occurred inside the Direct3D subsystem."},
    {0x80070057u, "An invalid parameter was passed to the returning function."},
    {0x8007000Eu, "Direct3D could not allocate sufficient memory to complete the call."},
    {0u, "No error occurred."},
};

} // namespace

std::string describe_error(const std::string& message, std::int32_t code)
{
    // The table holds unsigned values while results arrive signed. The cast keeps the bits:
    // -2005530520 becomes 0x88760868 and finds its entry.
    const auto bits = static_cast<std::uint32_t>(code);
    for (const ErrorText& text : error_texts)
        if (text.code == bits)
            return message + "\n" + text.description;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    std::uint32_t rest = bits;
    // Digits come out lowest first and each is put in at the front: 0x1a gives 'a', then '1',
    // hence "1a". The loop tests at its end, so at least one digit is written.
    do {
        hex.insert(hex.begin(), digits[rest & 15]);
        rest >>= 4;
    } while (rest);
    return message + "\nUnrecognized error code (" + hex + ")";
}

} // namespace tvx::wd3d
