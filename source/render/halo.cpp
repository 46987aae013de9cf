/*
 * Draws a textured square, turned to the camera and centred on the object's position, by
 * submitting one atom to the device. The constructor fills in the atom's lasting parts; render()
 * rejects sizes and positions that are not drawn, then updates the matrix, template and sort depth
 * before submitting. The atom points at parameters inside the object, which read the texture and
 * blend modes from their owner, and at a square shared by all halos. Loading and saving use the
 * same field order, after the base object's data.
 */
#include "render/halo.h"

#include "render/device/render_device.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "utility/archive.h"

#include <cmath>
#include <cstring>

namespace tvx {

namespace {

struct HaloSquareVertex
{
    float x, y, z;
    float u, v;
};
// The vertices are copied out as raw bytes, so padding would shift the fields: five floats of 4
// bytes make 20.
static_assert(sizeof(HaloSquareVertex) == 20);

// Corners lie at -1 and 1, so the size is half a side: with unit camera axes, size 3 gives a
// square 6 wide. v falls as y rises.
constexpr HaloSquareVertex halo_square_vertices[4] = {
    {-1.0f, -1.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 1.0f},
    {-1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, 1.0f, 0.0f, 1.0f, 0.0f},
};

} // namespace

void Halo::SquareProducer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // This has to stay in step with HaloSquareVertex and the array above, whose records produce()
    // copies unconverted.
    channels = {{3, 1}, {2, 7}};
    vertex_count = 4;
}

void Halo::SquareProducer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    // Keeps 4 - first from wrapping round. A request past the end is cut short: first 3 with count
    // 4 copies one vertex.
    if (first >= 4)
        return;
    const std::uint32_t n = std::min<std::uint32_t>(count, 4 - first);
    std::memcpy(destination, &halo_square_vertices[first], n * sizeof(HaloSquareVertex));
}

Texture* Halo::ShaderParameters::texture(std::uint32_t slot)
{
    return slot == 0 ? owner_->texture : nullptr;
}

std::uint32_t Halo::ShaderParameters::source_blend() const
{
    // Read from the owner at each call, so a changed blend mode needs no update of the atom.
    return owner_->source_blend;
}

std::uint32_t Halo::ShaderParameters::destination_blend() const
{
    return owner_->destination_blend;
}

Halo::SquareProducer& Halo::square()
{
    // Made on first use and kept until the program ends.
    static SquareProducer* shared = new SquareProducer();
    return *shared;
}

Halo::Halo()
{
    atom.layer = render_layer::additive;
    atom.primitive_kind = 4;
    atom.render_template = find_render_template("Halo");
    template_revision_ = render_template_revision();
    // This is the address of the object's own member, so the atom is valid only while the halo
    // stays where it is.
    atom.parameters = &parameters_;
    atom.geometry = {&square()};
    atom.first_vertex = 0;
    atom.primitive_count = 2;
}

void Halo::render(RenderDevice& device)
{
    // A size of 0 is not drawn. A negative size draws a square of twice its
    // magnitude, turned half a turn, that must lie that far inside every
    // frustum plane. A size that is not a number or infinite would make the
    // drawing matrix meaningless and is not drawn.
    const float s = size;
    if (s == 0.0f || !std::isfinite(s))
        return;
    const Vector3 P = world.translation();
    const Camera* camera = current_camera();
    if (camera != nullptr) {
        // Distances are negative on the outer side of a plane. With s = 2 a centre at -3 is
        // skipped, while one at -2 or -1 is still drawn.
        for (const Plane& plane : camera->view_volume)
            if ((P - plane.point).dot(plane.normal) < -s)
                return;
    }
    // Using the camera's axes keeps the square parallel to the view whatever the halo's own
    // rotation; without a camera the world axes serve.
    const Vector3 x = camera != nullptr ? camera->world.row(0) : Vector3{1.0f, 0.0f, 0.0f};
    const Vector3 y = camera != nullptr ? camera->world.row(1) : Vector3{0.0f, 1.0f, 0.0f};
    const Vector3 z = camera != nullptr ? camera->world.row(2) : Vector3{0.0f, 0.0f, 1.0f};
    Matrix4& m = parameters_.drawing_matrix;
    m = Matrix4::identity();
    m.set_row(0, x * s);
    m.set_row(1, y * s);
    m.set_row(2, z * s);
    m.set_row(3, P);
    // The last column must be (0, 0, 0, 1) for the matrix to be affine. The corner (1, 1, 0) then
    // lands at P + s * x + s * y.
    m(0, 3) = 0.0f;
    m(1, 3) = 0.0f;
    m(2, 3) = 0.0f;
    m(3, 3) = 1.0f;
    const std::uint32_t revision = render_template_revision();
    // The template is looked up by name again only when the revision has moved on since the last
    // lookup.
    if (revision != template_revision_) {
        atom.render_template = find_render_template("Halo");
        template_revision_ = revision;
    }
    atom.sort_depth = view_depth_of(P);
    device.submit_atom(atom);
}

void Halo::load(Archive& archive, ReferenceMap& references)
{
    Object3D::load(archive, references);
    check_payload_count(archive, 3, 4, "Halo texture reference, stored word and size");
    references.request(archive.read_u32(), texture);
    // Drawing does not use this word; save() writes it back in the same place.
    stored_word = archive.read_u32();
    size = archive.read_f32();
}

void Halo::save(Archive& archive, ReferenceMap& references) const
{
    Object3D::save(archive, references);
    archive.write_u32(references.lookup(texture));
    archive.write_u32(stored_word);
    archive.write_f32(size);
}

void register_halo_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::halo, &persistent_factory<Halo>);
}

} // namespace tvx
