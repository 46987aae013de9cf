/*
 * Has the render device forget an atom that is destroyed.
 */
#include "scene/render_atom.h"

#include "render/device/render_device_holder.h"

namespace tvx {

RenderAtomBase::~RenderAtomBase()
{
    render_device_forget_atom(this);
}

} // namespace tvx
