// The stored layout of every render class whose payload is (mostly) a field
// list: the bytes after the base payload, spelled out field by field.

#include "render/edges.h"
#include "render/general_image_parser.h"
#include "render/material.h"
#include "render/model.h"
#include "render/shadow_caster.h"
#include "render/triangle_normals.h"
#include "scene/bones.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/support/field_layout_check.h"
#include "scene/support/test_objects.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

namespace {

using scene_test::Bytes;

// Reference targets of the render layouts, each under a fixed id.
struct RenderLayoutTargets
{
    // Gives each target a fixed id that the expected bytes can name. None is 0, because the
    // layouts below use 0 for a null reference.
    explicit RenderLayoutTargets(scene_test::FieldLayoutCheck& check)
    {
        check.target(&geometry, 10);
        check.target(&indices, 11);
        check.target(&group, 12);
        check.target(&lights, 13);
        check.target(&bones, 14);
        check.target(&model, 15);
        check.target(&edges, 16);
        check.target(&normals, 17);
        check.target(&image, 20);
        check.target(&atlas, 21);
        check.target(&material, 22);
    }

    tvx::NormalManagingGP geometry;
    tvx::TopologyIP indices;
    tvx::MaterialGroup group;
    tvx::LightSet lights;
    tvx::SkinBones bones;
    tvx::Model model;
    tvx::Edges edges;
    tvx::TriangleNormals normals;
    tvx::GeneralImageParser image{"atlas.tga"};
    tvx::SimpleTexture atlas;
    tvx::Material material;
};

TEST(PersistentFieldLayouts, ModelAtomsAndTrailingFields)
{
    scene_test::FieldLayoutCheck check;
    // Built after the check, whose reference it needs in order to register the targets.
    RenderLayoutTargets targets(check);

    tvx::Model model;
    model.name = tvx::script::idstring("crate");
    model.atoms.resize(2);
    // Primitive kind, geometry and indices are stored once for the whole model, so both atoms must
    // agree on them.
    for (tvx::RenderAtom& atom : model.atoms) {
        atom.primitive_kind = 4;
        atom.geometry.assign(1, &targets.geometry);
        atom.index_producer = &targets.indices;
    }
    // The numbers 1 to 10 are all different, so two fields written in the wrong order would show
    // up in the bytes.
    model.atoms[0].layer = 1;
    model.atoms[0].first_vertex = 2;
    model.atoms[0].primitive_count = 3;
    model.atoms[0].first_index = 4;
    model.atoms[0].vertex_count = 5;
    model.atoms[1].layer = 6;
    model.atoms[1].first_vertex = 7;
    model.atoms[1].primitive_count = 8;
    model.atoms[1].first_index = 9;
    model.atoms[1].vertex_count = 10;
    // Swapped against the atom order, so that an atom's stored material index cannot be mistaken
    // for its position.
    model.material_indices = {1, 0};
    model.material_group = &targets.group;
    model.light_set = &targets.lights;
    model.flags = 0x30;
    model.volume.min = {-1.0f, -2.0f, -3.0f};
    model.volume.max = {1.0f, 2.0f, 3.0f};
    model.volume.radius = 4.0f;
    model.volume.flags = 6;
    model.bones = &targets.bones;

    Bytes fields;
    // The shared part: primitive kind, geometry id, index id and the count of 2.
    fields.u32(4).u32(10).u32(11).u32(2);
    // An atom takes six words: layer, first vertex, primitive count, first index, vertex count
    // and, from the separate list, its material index.
    fields.u32(1).u32(2).u32(3).u32(4).u32(5).u32(1);
    fields.u32(6).u32(7).u32(8).u32(9).u32(10).u32(0);
    fields.u32(12).u32(13).u32(0x30);
    fields.f32(-1.0f).f32(-2.0f).f32(-3.0f).f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f).u32(6);
    fields.u32(14);
    // The name set above does not appear in the fields, as the comparison starts after the base
    // payload.
    check.expect_after<tvx::RenderableObject3D>(model, fields);
}

TEST(PersistentFieldLayouts, ShadowsMaterialsAndTextures)
{
    scene_test::FieldLayoutCheck check;
    RenderLayoutTargets targets(check);

    tvx::Edges edges;
    edges.edges.resize(2);
    edges.edges[0] = {1, 2, 3, 4, 1};
    // The large values check the widths: 0x01020304 needs all four bytes, and 0xfffe fills an
    // unsigned 16-bit field.
    edges.edges[1] = {0x01020304, 5, 0xfffe, 6, 0};
    // The count comes first, then 12 bytes an edge: two 32-bit and two 16-bit numbers. The fifth
    // member of an edge is not stored, so the total is 4 + 2 x 12 = 28 bytes.
    check.expect_after<tvx::PersistentObject>(
        edges, Bytes().u32(2).u32(1).u32(2).u16(3).u16(4).u32(0x01020304).u32(5).u16(0xfffe).u16(6));

    tvx::ShadowCaster caster;
    caster.geometry = &targets.geometry;
    caster.indices = &targets.indices;
    caster.model = &targets.model;
    caster.triangle_normals = &targets.normals;
    // The 0 between the model and the normals belongs to a field that the test leaves unset; it
    // still takes its word.
    check.expect_after<tvx::RenderableObject3D>(caster, Bytes().u32(10).u32(11).u32(15).u32(0).u32(17));

    tvx::TriangleNormals normals;
    normals.geometry_producer = &targets.geometry;
    normals.index_producer = &targets.indices;
    check.expect(normals, Bytes().u32(10).u32(11));

    tvx::MaterialGroup group(3);
    group.materials[0] = &targets.material;
    group.materials[2] = &targets.material;
    // The empty middle slot is written as 0, which keeps the third material at its index.
    check.expect(group, Bytes().u32(3).u32(22).u32(0).u32(22));

    check.expect_after<tvx::PersistentObject>(tvx::GeneralImageParser("stone.dds"),
                                              Bytes().text("stone.dds"));

    // Textures store two reserved words and no name.
    tvx::SimpleTexture simple;
    simple.producer = &targets.image;
    check.expect(simple, Bytes().u32(0).u32(0).u32(20));
    tvx::CubicTexture cubic;
    cubic.faces[1] = &targets.image;
    cubic.faces[5] = &targets.image;
    // After the two reserved words come six faces in order with no count, since their number is
    // fixed; faces 1 and 5 hold the image.
    check.expect(cubic, Bytes().u32(0).u32(0).u32(0).u32(20).u32(0).u32(0).u32(0).u32(20));
    tvx::VolumetricTexture volume;
    volume.slices = {&targets.image, nullptr};
    // The slices can vary in number, so a count of 2 precedes them, and the null slice is still
    // written.
    check.expect(volume, Bytes().u32(0).u32(0).u32(2).u32(20).u32(0));
    tvx::AtlasSubTexture sub;
    sub.offset[0] = 0.25f;
    sub.offset[1] = 0.5f;
    sub.scale[0] = 0.125f;
    sub.scale[1] = 2.0f;
    sub.parent = &targets.atlas;
    // Offset, scale and parent follow the reserved words. The four floats are exact in binary, so
    // their bytes can be compared directly.
    check.expect(sub, Bytes().u32(0).u32(0).f32(0.25f).f32(0.5f).f32(0.125f).f32(2.0f).u32(21));
}

} // namespace
