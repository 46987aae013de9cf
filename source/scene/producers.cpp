/*
 * Withdraws destroyed producers from the render device and makes the geometry and topology setters
 * throw by default, so a producer class that accepts a replacement source must override them.
 */
#include "scene/producers.h"

#include "render/device/render_device_holder.h"
#include "utility/error_with_c_stack.h"

namespace tvx {

GeometryProducer::~GeometryProducer()
{
    render_device_release_geometry(this);
}

void GeometryProducer::set_geometry(Geometry*)
{
    throw ErrorWithCStack("[GeometryProducer] Cant set geometry to this type of GeometryProducer.");
}

void GeometryProducer::set_topology(Topology*)
{
    throw ErrorWithCStack("[GeometryProducer] Cant set topology to this type of GeometryProducer.");
}

IndexProducer::~IndexProducer()
{
    render_device_release_indices(this);
}

} // namespace tvx
