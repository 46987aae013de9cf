/*
 * Turns a list of billboards into one indexed, transparent draw: four vertices and six indices per
 * billboard, with the quad's axes chosen by the group's algorithm. Choosing an algorithm builds
 * the matching geometry producer and hangs it on the render atom, and render() then refreshes the
 * template, sort depth and counts and submits that atom. Vertices are not stored; the producers
 * compute them from the owner's billboards and the current camera whenever they are asked for a
 * range. The atom and the producers hold plain pointers into the group, so each group wires its
 * own.
 */
#include "render/billboard_group.h"

#include "render/device/render_device.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "utility/archive.h"

#include <cmath>
#include <cstring>

namespace tvx {

namespace {

using Billboard = BillboardGroup::Billboard;

// Indexed by the algorithm number, so the order here has to follow the kind constants;
// set_algorithm reads it only after a known kind has produced a geometry.
const char* const billboard_atom_names[BillboardGroup::kind_count] = {
    "BillboardGroup_Viewpoint", "BillboardGroup_AxialZ", "BillboardGroup_AxialLocked",
    "BillboardGroup_AxialFacing", "BillboardGroup_ScreenAligned"};

// The vertex layout as it lies in the buffer, 24 bytes with no padding. The literal strides 24 and
// 96 (one quad) used below depend on it and have to change together with it.
struct BillboardVertex
{
    float x, y, z;
    std::uint32_t colour;
    float u, v;
};
static_assert(sizeof(BillboardVertex) == BillboardGroup::vertex_size);

// One billboard's four vertices from its base axes. The quad is built in
// local memory and copied out at once: stores through the byte pointer
// would otherwise make the compiler read the billboard again after each.
[[gnu::always_inline]] inline void put_billboard_quad(std::uint8_t* at, const Billboard& b, Vector3 w0,
                                                      Vector3 h0)
{
    Vector3 W = w0;
    Vector3 H = h0;
    // Turns both axes within their own plane, so they keep their angle to each other. A quarter
    // turn gives W = h0 and H = -w0.
    if (b.rotation != 0.0f) {
        const float cs = std::cos(b.rotation);
        const float sn = std::sin(b.rotation);
        W = w0 * cs + h0 * sn;
        H = h0 * cs - w0 * sn;
    }
    float a, c, e, f;
    // The centred pivot is a shortcut; the general branch gives the same halves. Otherwise the
    // pivot is the fraction of the size lying before the position: width 10 with pivot 0.25
    // reaches 2.5 against W and 7.5 along it.
    if (b.pivot[0] == 0.5f && b.pivot[1] == 0.5f) {
        a = e = b.width * 0.5f;
        c = f = b.height * 0.5f;
    } else {
        a = b.width * b.pivot[0];
        c = b.height * b.pivot[1];
        e = b.width - a;
        f = b.height - c;
    }
    const Vector3 left = W * a;
    const Vector3 right = W * e;
    const Vector3 top = H * c;
    const Vector3 bottom = H * f;
    const Vector3& P = b.position;
    const Vector3 p0 = P - left - top;
    const Vector3 p1 = P + right - top;
    const Vector3 p2 = P - left + bottom;
    const Vector3 p3 = P + right + bottom;
    // H runs from the texture_start row to the texture_end row, which is why most algorithms pass
    // a downward axis. The corner order start/start, end/start, start/end, end/end is what the
    // index pattern in Indices::produce relies on.
    const BillboardVertex quad[4] = {
        {p0.x, p0.y, p0.z, b.colour, b.texture_start[0], b.texture_start[1]},
        {p1.x, p1.y, p1.z, b.colour, b.texture_end[0], b.texture_start[1]},
        {p2.x, p2.y, p2.z, b.colour, b.texture_start[0], b.texture_end[1]},
        {p3.x, p3.y, p3.z, b.colour, b.texture_end[0], b.texture_end[1]},
    };
    std::memcpy(at, quad, sizeof quad);
}

// The side axis of a normal-facing billboard: n x X, or n x Z when n lies
// near the X axis.
[[gnu::always_inline]] inline Vector3 normal_facing_side(const Vector3& n)
{
    const bool near_x =
        std::fabs(std::fabs(n.x) - 1.0f) <= 0.1f && std::fabs(n.y) <= 0.1f && std::fabs(n.z) <= 0.1f;
    // The cross product with X vanishes as n turns parallel to X, so Z takes over there. For n =
    // (0, 0, 1) the side is (0, 1, 0).
    return near_x ? n.cross(Vector3{0.0f, 0.0f, 1.0f}) : n.cross(Vector3{1.0f, 0.0f, 0.0f});
}

// Axes is a callable that fills the width and height axes for one billboard. As a template
// parameter it can be inlined into the loop, so the switch on the kind runs once per call and not
// once per billboard.
template <class Axes>
[[gnu::always_inline]] inline void
fill_billboards_with(std::uint8_t* destination, const Billboard* billboards, std::uint32_t count, Axes axes)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        Vector3 w0, h0;
        axes(billboards[i], w0, h0);
        put_billboard_quad(destination + std::size_t(i) * 96, billboards[i], w0, h0);
    }
}

// Binds one algorithm number to the Geometry interface. The base class does the range handling in
// produce() and calls back into fill_quads for whole quads only.
template <class AlgorithmType, std::uint32_t Kind>
class BillboardGeometryOf final : public BillboardGroup::Geometry, public AlgorithmType
{
  public:
    explicit BillboardGeometryOf(const BillboardGroup* owner) : Geometry(owner) {}
    std::uint32_t kind() const override { return Kind; }

  protected:
    void fill_quads(std::uint8_t* destination, const Billboard* billboards, std::uint32_t count) override
    {
        fill_billboard_vertices(Kind, destination, billboards, count);
    }
};

} // namespace

// Writes 96 bytes per billboard. Without a current camera the world X and Y axes and an eye at the
// origin stand in; an unknown kind leaves the destination untouched.
void fill_billboard_vertices(std::uint32_t kind, std::uint8_t* destination, const Billboard* billboards,
                             std::uint32_t count)
{
    const Camera* camera = current_camera();
    const Vector3 camera_x = camera != nullptr ? camera->world.row(0) : Vector3{1.0f, 0.0f, 0.0f};
    const Vector3 camera_y = camera != nullptr ? camera->world.row(1) : Vector3{0.0f, 1.0f, 0.0f};
    const Vector3 eye = camera != nullptr ? camera->world.translation() : Vector3{};
    switch (kind) {
    case BillboardGroup::camera_facing: {
        const Vector3 down = -camera_y;
        fill_billboards_with(destination, billboards, count, [=](const Billboard&, Vector3& w, Vector3& h) {
            w = camera_x;
            h = down;
        });
        break;
    }
    case BillboardGroup::axial_z_locked:
        fill_billboards_with(destination, billboards, count, [=](const Billboard&, Vector3& w, Vector3& h) {
            w = camera_x;
            h = Vector3{0.0f, 0.0f, -1.0f};
        });
        break;
    case BillboardGroup::normal_locked:
        fill_billboards_with(destination, billboards, count, [=](const Billboard& b, Vector3& w, Vector3& h) {
            // The width axis is perpendicular to both the normal and the direction to the eye, so
            // the quad turns about its normal to follow the camera. The axis is not renormalised:
            // its length falls with the sine of the angle between the two.
            const Vector3 d = (eye - b.position).normalized(0.0001f);
            w = b.normal.cross(d);
            h = -b.normal;
        });
        break;
    case BillboardGroup::normal_facing:
        fill_billboards_with(destination, billboards, count, [=](const Billboard& b, Vector3& w, Vector3& h) {
            const Vector3 side = normal_facing_side(b.normal);
            w = b.normal.cross(side);
            h = side;
        });
        break;
    case BillboardGroup::screen_aligned:
        fill_billboards_with(destination, billboards, count, [=](const Billboard&, Vector3& w, Vector3& h) {
            w = Vector3{1.0f, 0.0f, 0.0f};
            h = Vector3{0.0f, -1.0f, 0.0f};
        });
        break;
    default:
        break;
    }
}

// Geometry

void BillboardGroup::Geometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // Has to describe the same layout as BillboardVertex, since produce() copies those structs
    // straight into the buffer.
    channels = {{3, 1}, {5, 5}, {2, 7}};
    const std::size_t n = std::min<std::size_t>(owner_->billboards.size(), max_billboards);
    vertex_count = static_cast<std::uint32_t>(4 * n);
}

// The range counts vertices and may start or end inside a quad. With three billboards, first 2 and
// count 9 give end 11: two vertices from quad 0, quad 1 whole, then three vertices from quad 2.
// Anything past the last billboard is left unwritten.
void BillboardGroup::Geometry::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::uint64_t available = 4 * std::min<std::uint64_t>(owner_->billboards.size(), max_billboards);
    if (first >= available || count == 0)
        return;
    // Added in 64 bits so that a large count cannot wrap around before it is clamped.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(first) + count, available);
    std::uint32_t vertex = first;
    // A leading partial quad.
    if (vertex % 4 != 0) {
        std::uint8_t quad[96];
        fill_quads(quad, &owner_->billboards[vertex / 4], 1);
        // The range may also end within this same quad: first 1 and count 2 stop at 3, and the two
        // later steps then find nothing to do.
        const std::uint32_t stop = std::min<std::uint32_t>(std::uint32_t(end), (vertex / 4 + 1) * 4);
        std::memcpy(destination, quad + (vertex % 4) * 24, (stop - vertex) * 24);
        destination += std::size_t(stop - vertex) * 24;
        vertex = stop;
    }
    // Whole quads straight into the buffer.
    const std::uint32_t whole = static_cast<std::uint32_t>((end - vertex) / 4);
    if (whole != 0) {
        fill_quads(destination, &owner_->billboards[vertex / 4], whole);
        destination += std::size_t(whole) * 96;
        vertex += 4 * whole;
    }
    // A trailing partial quad.
    if (vertex < end) {
        std::uint8_t quad[96];
        fill_quads(quad, &owner_->billboards[vertex / 4], 1);
        std::memcpy(destination, quad, std::size_t(end - vertex) * 24);
    }
}

// Indices

BillboardGroup::Indices::Indices(BillboardGroup* owner)
    : largest_count(static_cast<std::uint32_t>(owner->billboards.size())), owner_(owner)
{}

void BillboardGroup::Indices::description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const
{
    primitive_kind = 3;
    const std::size_t n = std::min<std::size_t>(owner_->billboards.size(), max_billboards);
    index_count = static_cast<std::uint32_t>(6 * n);
}

void BillboardGroup::Indices::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    // Two triangles sharing the edge between corners 1 and 2.
    static constexpr std::uint16_t pattern[6] = {0, 1, 2, 2, 1, 3};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t index = first + i;
        // Depends on the position alone, not on the billboards' contents: index 8 is the third of
        // quad 1, so 4 + 2 = 6. Sixteen bits reach vertex 65535, the last corner of billboard
        // 16383.
        destination[i] = static_cast<std::uint16_t>(4 * (index / 6) + pattern[index % 6]);
    }
    // A high-water mark: it rises with the list but is not lowered when the list shrinks.
    const std::uint32_t n = static_cast<std::uint32_t>(owner_->billboards.size());
    if (n > largest_count)
        largest_count = n;
}

// Shader parameters

Texture* BillboardGroup::ShaderParameters::texture(std::uint32_t slot)
{
    return slot == 0 ? owner_->texture : nullptr;
}

std::uint32_t BillboardGroup::ShaderParameters::depth_mode() const
{
    return owner_->algorithm() == screen_aligned ? 0 : 1;
}

std::uint32_t BillboardGroup::ShaderParameters::source_blend() const
{
    return owner_->source_blend;
}

std::uint32_t BillboardGroup::ShaderParameters::destination_blend() const
{
    return owner_->destination_blend;
}

// The group

BillboardGroup::BillboardGroup(std::uint32_t kind)
{
    setup_render_atom();
    set_algorithm(kind);
}

BillboardGroup::BillboardGroup(const BillboardGroup& other)
    : RenderableObject3D(other), Renderable(other), billboards(other.billboards), texture(other.texture),
      source_blend(other.source_blend), destination_blend(other.destination_blend),
      distance_override(other.distance_override)
{
    setup_render_atom();
    // Builds a new geometry instead of copying the pointer, because a producer reads the
    // billboards of the group it was made for.
    set_algorithm(other.algorithm_);
}

BillboardGroup::~BillboardGroup() = default;

void BillboardGroup::set_blend_mode(std::uint32_t mode)
{
    switch (mode) {
    case 1:
        source_blend = 1;
        destination_blend = 5;
        break;
    case 2:
        source_blend = 4;
        destination_blend = 1;
        break;
    case 3:
        source_blend = 1;
        destination_blend = 1;
        break;
    default:
        source_blend = 4;
        destination_blend = 5;
        break;
    }
}

void BillboardGroup::set_algorithm(std::uint32_t kind)
{
    // Cleared before the reset, since the atom holds a bare pointer to the geometry about to be
    // deleted.
    atom.geometry.clear();
    geometry_.reset();
    algorithm_ = kind;
    switch (kind) {
    case camera_facing:
        geometry_ =
            std::make_unique<BillboardGeometryOf<BillboardAlgorithms::CameraFacing, camera_facing>>(this);
        break;
    case axial_z_locked:
        geometry_ =
            std::make_unique<BillboardGeometryOf<BillboardAlgorithms::AxialZLocked, axial_z_locked>>(this);
        break;
    case normal_locked:
        geometry_ =
            std::make_unique<BillboardGeometryOf<BillboardAlgorithms::NormalLocked, normal_locked>>(this);
        break;
    case normal_facing:
        geometry_ =
            std::make_unique<BillboardGeometryOf<BillboardAlgorithms::NormalFacing, normal_facing>>(this);
        break;
    case screen_aligned:
        geometry_ =
            std::make_unique<BillboardGeometryOf<BillboardAlgorithms::ScreenAligned, screen_aligned>>(this);
        break;
    default:
        break;
    }
    if (geometry_ != nullptr) {
        atom.name = script::idstring(billboard_atom_names[kind]);
        atom.geometry.push_back(geometry_.get());
        // Screen-aligned quads have fixed axes and ignore the camera, so they get a transform of
        // their own. The cast gives both branches of the conditional a common type.
        parameters_.transform_facet =
            kind == screen_aligned ? static_cast<TransformSP*>(&screen_transform_) : &camera_transform_;
    } else {
        // With an unknown kind there is no geometry either, and render() returns early.
        parameters_.transform_facet = nullptr;
    }
}

void BillboardGroup::setup_render_atom()
{
    atom.layer = render_layer::transparent;
    atom.primitive_kind = 3;
    template_name_ = script::idstring("Halo");
    atom.render_template = find_render_template("Halo");
    template_revision_ = render_template_revision();
    // Points at this object's own members, so it has to be set on each group, copies included.
    atom.parameters = &parameters_;
    atom.first_vertex = 0;
    atom.index_producer = &indices_;
    atom.first_index = 0;
}

void BillboardGroup::set_render_template(script::idstring name)
{
    template_name_ = name;
    // An empty name means no template on the atom. The name is kept as well, so that render() can
    // look it up again after a reload.
    atom.render_template = name.empty() ? nullptr : find_render_template(name.c_str());
    template_revision_ = render_template_revision();
}

// The atom only: the node already joined its parent when the reference was
// patched, and its world transform follows at the next scene update.
void BillboardGroup::after_load()
{
    refuse_parent_loop();
    setup_render_atom();
}

void BillboardGroup::render(RenderDevice& device)
{
    if (billboards.empty() || geometry_ == nullptr)
        return;
    // Shortens the group's own list for good, and does so before the counts are taken so that they
    // agree with what the producers describe.
    if (billboards.size() > max_billboards)
        billboards.resize(max_billboards);
    const std::uint32_t revision = render_template_revision();
    if (revision != template_revision_) {
        // The reload rebuilt every template: the one held is gone.
        set_render_template(template_name_);
    }
    // Exactly -1 means no override. The group sorts as a single item by its origin, so its
    // billboards are not ordered among themselves.
    atom.sort_depth = distance_override == -1.0f ? view_depth_of(world.translation()) : distance_override;
    const std::uint32_t n = static_cast<std::uint32_t>(billboards.size());
    // Ten billboards make 20 triangles over 40 vertices, matching the 60 indices the index
    // producer describes.
    atom.primitive_count = 2 * n;
    atom.vertex_count = 4 * n;
    device.submit_atom_indexed(atom);
}

void BillboardGroup::load(Archive& archive, ReferenceMap& references)
{
    Object3D::load(archive, references);
    // Checked before the two reads below, which have to stay in the order save() writes them.
    check_payload_count(archive, 2, 4, "BillboardGroup texture reference and blend code");
    references.request(archive.read_u32(), texture);
    set_blend_mode(archive.read_u32());
}

void BillboardGroup::save(Archive& archive, ReferenceMap& references) const
{
    Object3D::save(archive, references);
    archive.write_u32(references.lookup(texture));
    std::uint32_t code = 0;
    // The inverse of set_blend_mode. The pair with both factors 1 is tested first, because either
    // single test would also accept it; a pair with neither factor 1 is stored as 0.
    if (source_blend == 1 && destination_blend == 1)
        code = 3;
    else if (source_blend == 1)
        code = 1;
    else if (destination_blend == 1)
        code = 2;
    archive.write_u32(code);
}

} // namespace tvx
