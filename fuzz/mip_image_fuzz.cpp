// The MIP reader on arbitrary files: every face and level is read in the
// file's own format, as A8R8G8B8 and resampled; damage is an exception.
#include "fuzz/support/image_fuzz.h"
#include "scene/dds_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::read_image<tvx::MIPImageParser>("image.mip", data, size);
    return 0;
}
