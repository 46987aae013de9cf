#include "render/billboard_group.h"
#include "render/general_image_parser.h"
#include "render/halo.h"
#include "render/material.h"
#include "render/model.h"
#include "render/render_system.h"
#include "render/shadow_caster.h"
#include "render/triangle_normals.h"
#include "scene/scene_object_types.h"
#include "scene/texture.h"

namespace tvx {

// The factories of the loadable classes the render system registers, in
// the order of the type table, and the image parsers by extension; the
// render device registers its own.
void register_render_factories(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::material, &persistent_factory<Material>);
    registry.register_type(type_ids::material_group, &persistent_factory<MaterialGroup>);
    register_model_types(registry);
    registry.register_type(type_ids::triangle_normals, &persistent_factory<TriangleNormals>);
    register_scene_object_types(registry);
    register_shadow_types(registry);
    register_halo_types(registry);
    registry.register_type(type_ids::simple_texture, &persistent_factory<SimpleTexture>);
    registry.register_type(type_ids::cubic_texture, &persistent_factory<CubicTexture>);
    registry.register_type(type_ids::volumetric_texture, &persistent_factory<VolumetricTexture>);
    registry.register_type(type_ids::general_image_parser, &persistent_factory<GeneralImageParser>);
    register_standard_image_parsers();
}

} // namespace tvx
