/*
 * Runs a triangle mesh as cloth, one simulated particle per vertex and distance constraints along
 * triangle edges, and feeds the moving vertices back to a model as its geometry. Cloth::take_over
 * copies vertices and indices out of the model's first atom, builds the cloth through create and
 * then puts its own producer in the atom's place. Each visible frame, render steps the particles
 * and refreshes the bounds before it draws the model. When vertex data is requested, the producer
 * recomputes normals and tangents from the current particles and writes them out. Those normals
 * are shared state: the next simulate call scales the wind by them, so wind has no effect until
 * vertices have been produced once.
 */
#include "effects/cloth/cloth.h"

#include "render/device/render_device.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene/geometry.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

namespace {

bool finite3(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Moves the caller's pointer on by 12 bytes, so successive calls pack values without padding. The
// memcpy puts no alignment demand on the destination.
void put3(std::uint8_t*& out, const Vector3& v)
{
    const float f[3] = {v.x, v.y, v.z};
    std::memcpy(out, f, sizeof f);
    out += sizeof f;
}

} // namespace

bool ClothParameters::load(const XMLNode& element, std::string* problem)
{
    // Without a model attribute the object and the problem text both stay as they were, which lets
    // a caller tell this case from a rejected value.
    if (!element.has_parameter(XMLKey("model")))
        return false;
    // Reading into a fresh object gives absent attributes their defaults instead of values left
    // from an earlier load.
    ClothParameters read;
    element.read_idstring_parameter(read.model, XMLKey("model"));
    element.read_vector3_parameter(read.gravity, XMLKey("gravity"));
    element.read_vector3_parameter(read.wind, XMLKey("wind"));
    element.read_float_parameter(read.stiffness, XMLKey("stiffness"));
    // An infinite acceleration would put every free particle at no number;
    // any stiffness divides the rest lengths as it is.
    const char* bad = !finite3(read.gravity) ? "gravity" : !finite3(read.wind) ? "wind" : nullptr;
    if (bad != nullptr) {
        // A rejected element keeps its model name, while gravity, wind and stiffness all go back
        // to defaults, including those that were read correctly.
        if (problem != nullptr)
            *problem = std::string("cloth: ") + bad + " is not finite";
        *this = ClothParameters();
        model = read.model;
        return false;
    }
    *this = read;
    return true;
}

// ------------------------------------------------------------------ geometry

void ClothGeometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // Each pair is an element type and a channel number. The order and sizes must match what
    // Cloth::write_vertices emits: 12 + 12 + 8 + 12 + 12 = 56 bytes per vertex.
    channels.push_back({3, 1});
    channels.push_back({3, 2});
    channels.push_back({2, 7});
    channels.push_back({3, 20});
    channels.push_back({3, 21});
    vertex_count = owner_.vertex_count();
}

void ClothGeometry::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    // Frames are rebuilt for the whole mesh even when a small range is asked for, because a
    // vertex's normal depends on triangles that may reach outside that range.
    owner_.compute_frames();
    owner_.write_vertices(destination, first, count);
    ++version;
}

// --------------------------------------------------------------------- cloth

std::unique_ptr<Cloth> Cloth::create(ClothMesh mesh, const ClothParameters& parameters, std::string& problem)
{
    const std::size_t n = mesh.positions.size();
    // Whole triangles whose vertices exist.
    std::vector<std::uint16_t> kept;
    kept.reserve(mesh.indices.size() - mesh.indices.size() % 3);
    // Leftover indices are dropped: a list of 8 yields the triangles at 0 and 3, and the last two
    // entries are ignored.
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const std::uint16_t* t = &mesh.indices[i];
        if (t[0] < n && t[1] < n && t[2] < n)
            kept.insert(kept.end(), t, t + 3);
    }
    if (kept.empty()) {
        problem = "cloth: the mesh has no triangle";
        return nullptr;
    }
    mesh.indices = std::move(kept);
    // From here uvs and vertex_groups have exactly one entry per vertex, so compute_frames and
    // write_vertices index them without bounds checks.
    mesh.uvs.resize(n);
    mesh.vertex_groups.resize(n, 0);

    std::unique_ptr<Cloth> cloth(new Cloth());
    cloth->simulator.gravity = parameters.gravity;
    cloth->wind = parameters.wind;
    cloth->simulator.particles.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The low byte of the colour becomes a factor from 0 to 1, so 0x80 gives about 0.5.
        // Vertices without a colour count as 0xFF, which gives 1.
        const std::uint32_t colour = i < mesh.colours.size() ? mesh.colours[i] : 0xFFu;
        const Vector3& p = mesh.positions[i];
        // A position that is not finite is replaced by the origin; otherwise it would spread
        // through the constraints to its neighbours.
        cloth->simulator.add_particle(finite3(p) ? p : Vector3{},
                                      static_cast<float>(colour & 0xFFu) * 0.003921569f);
    }
    // Each triangle links its first vertex to the other two. The edge from t[1] to t[2] is linked
    // only where another triangle lists it from its own first vertex.
    for (std::size_t i = 0; i < mesh.indices.size(); i += 3) {
        const std::uint16_t* t = &mesh.indices[i];
        cloth->simulator.add_constraint(t[0], t[1], parameters.stiffness, -1.0f);
        cloth->simulator.add_constraint(t[0], t[2], parameters.stiffness, -1.0f);
    }
    cloth->normals.assign(n, Vector3{});
    cloth->tangents.assign(n, Vector3{});
    cloth->binormals.assign(n, Vector3{});
    // The mesh is moved last because the loops above still read it. model_ is null at this point,
    // so update_bounds fills the cloth's own bounds and publishes nothing.
    cloth->mesh = std::move(mesh);
    cloth->update_bounds();
    return cloth;
}

// The atom's geometry list and force_visible change only after create has succeeded, so a failed
// call leaves them alone. The cloth keeps a plain pointer to the model and uses it in its
// destructor, so the model must outlive the cloth and stay at its address.
std::unique_ptr<Cloth> Cloth::take_over(Model& model, const ClothParameters& parameters, std::string& problem)
{
    if (model.atoms.empty() || model.atoms[0].geometry.empty() || model.atoms[0].geometry[0] == nullptr ||
        model.atoms[0].index_producer == nullptr) {
        problem = "cloth: the model has no vertex data to take over";
        return nullptr;
    }
    RenderAtom& atom = model.atoms[0];
    GeometryProducer& source = *atom.geometry[0];
    ChannelList channels;
    std::uint32_t count = 0;
    source.description(channels, count);
    const std::uint32_t stride = vertex_size(channels);
    ClothMesh mesh;
    // Every vertex the producer holds becomes a particle; the copy is bounded
    // as a geometry accessor bounds the copies it makes.
    const std::uint64_t vertex_bytes = std::uint64_t(stride) * count;
    // The product is formed in 64 bits, so a large count cannot wrap round and slip under the
    // limit.
    if (vertex_bytes > GeometryAccessor::max_data_size) {
        problem = "cloth: the model's vertex data is larger than a geometry accessor copies";
        return nullptr;
    }
    if (count > 0 && stride > 0) {
        std::vector<std::uint8_t> vertices(static_cast<std::size_t>(stride) * count);
        source.produce(vertices.data(), 0, count);
        const VertexChannelList layout = VertexLayout::from_channel_types(channels, vertices.data(), count);
        const ChannelRecord positions = layout.find_channel(1);
        const ChannelRecord colours = layout.find_channel(5);
        const ChannelRecord uvs = layout.find_channel(7);
        // The size tests keep each memcpy inside its element. A wider position or uv element is
        // accepted and its remaining bytes ignored; a colour must be exactly 4 bytes, or the
        // default in create applies.
        if (positions.present && element_size(positions.type) >= 12) {
            mesh.positions.resize(count);
            for (std::uint32_t i = 0; i < count; ++i)
                std::memcpy(&mesh.positions[i], positions.element(i), 12);
        }
        if (colours.present && element_size(colours.type) == 4) {
            mesh.colours.resize(count);
            for (std::uint32_t i = 0; i < count; ++i)
                std::memcpy(&mesh.colours[i], colours.element(i), 4);
        }
        if (uvs.present && element_size(uvs.type) >= 8) {
            mesh.uvs.resize(count);
            for (std::uint32_t i = 0; i < count; ++i)
                std::memcpy(&mesh.uvs[i], uvs.element(i), 8);
        }
    }
    std::uint32_t kind = 0;
    std::uint32_t index_count = 0;
    atom.index_producer->description(kind, index_count);
    // Indices are 16 bits wide, hence two bytes each. Any kind other than 3 leaves the index list
    // empty, and create then fails for want of a triangle.
    if (kind == 3 && std::uint64_t(index_count) * 2 > GeometryAccessor::max_data_size) {
        problem = "cloth: the model's index list is larger than a geometry accessor copies";
        return nullptr;
    }
    if (kind == 3 && index_count > 0) {
        mesh.indices.resize(index_count);
        atom.index_producer->produce(mesh.indices.data(), 0, index_count);
    }
    if (const Topology* topology = source.source_topology())
        mesh.vertex_groups = topology->weld_markers;
    if (mesh.positions.empty()) {
        problem = "cloth: the model has no vertex positions";
        return nullptr;
    }
    std::unique_ptr<Cloth> cloth = create(std::move(mesh), parameters, problem);
    if (!cloth)
        return nullptr;
    cloth->model_ = &model;
    // The former producers are kept for the destructor. The atom now points into the cloth object
    // itself, so the cloth must not be moved while it is attached.
    cloth->original_producers_ = atom.geometry;
    atom.geometry.assign(1, &cloth->geometry);
    model.force_visible = true;
    // create computed the bounds before model_ was set; this second call passes them to the model.
    cloth->update_bounds();
    return cloth;
}

Cloth::~Cloth()
{
    // The original producers go back only if the atom still holds this cloth's geometry and
    // nothing else. A list that was replaced in the meantime is left alone.
    if (model_ != nullptr && !model_->atoms.empty()) {
        std::vector<GeometryProducer*>& geometry = model_->atoms[0].geometry;
        if (geometry.size() == 1 && geometry[0] == &this->geometry)
            geometry = original_producers_;
    }
}

int Cloth::simulate(float dt, const Matrix4& world)
{
    // The rigid inverse: rotation transposed, translation -t R^T.
    Matrix4& inverse = simulator.transform;
    // Holds for a world matrix of rotation and translation only; scale would not be undone. With
    // no rotation and a translation of (5, 0, 0), the inverse translation is (-5, 0, 0).
    inverse = Matrix4();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse(r, c) = world(c, r);
    const Vector3 t = world.translation();
    inverse.set_translation(-Vector3{t.dot(world.row(0)), t.dot(world.row(1)), t.dot(world.row(2))});
    simulator.local_frame = true;
    if (finite3(wind)) {
        const Vector3 d = wind.normalized();
        if (!(d == Vector3{})) {
            // Wind counts by how squarely it meets the surface, from either side because of fabs.
            // A wind of (10, 0, 0) on a normal 60 degrees away adds (5, 0, 0).
            for (std::size_t i = 0; i < simulator.particles.size(); ++i)
                simulator.particles[i].acceleration += wind * std::fabs(d.dot(normals[i]));
        }
    }
    const int steps = simulator.update(dt);
    update_bounds();
    return steps;
}

bool Cloth::in_view(const RenderSettings* settings) const
{
    if (settings == nullptr || settings->camera == nullptr)
        return true;
    const Vector3 centre = model_->world.translation();
    // Plane normals point into the view. With a radius of 50, a centre 60 behind a plane is
    // rejected and one 40 behind is kept. Needs a non-null model_, which render checks first.
    for (const Plane& plane : settings->camera->view_volume)
        if ((centre - plane.point).dot(plane.normal) < -model_->volume.radius)
            return false;
    return true;
}

bool Cloth::render(RenderDevice& device, float dt)
{
    // A cloth that is hidden or out of view is not stepped, so it resumes from the pose it had.
    // The view test uses the bounds of the last step, since simulate runs after it.
    if (model_ == nullptr || !model_->is_visible() || !in_view(device.render_settings()))
        return false;
    simulate(dt, model_->world);
    model_->render(device);
    return true;
}

void Cloth::update_bounds()
{
    // Starting from inverted extremes lets the first particle set both corners. create guarantees
    // at least one particle, so the box does not stay inverted.
    Vector3 lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    Vector3 hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    // The radius is that of the farthest vertex from the model's origin:
    // the box's two corners can both lie nearer than a vertex does (a flag
    // beside its pole), and a sphere that leaves vertices out lets the view
    // test drop a cloth that is partly on screen.
    float farthest = 0.0f;
    for (const VerletParticle& p : simulator.particles) {
        lo = {std::min(lo.x, p.position.x), std::min(lo.y, p.position.y), std::min(lo.z, p.position.z)};
        hi = {std::max(hi.x, p.position.x), std::max(hi.y, p.position.y), std::max(hi.z, p.position.z)};
        // Squared lengths are compared and one root is taken at the end: a farthest particle at
        // (3, 4, 0) gives 25, then a radius of 5.
        farthest = std::max(farthest, p.position.length_squared());
    }
    bounds_min = lo;
    bounds_max = hi;
    bounds_radius = std::sqrt(farthest);
    if (model_ != nullptr) {
        model_->volume.min = lo;
        model_->volume.max = hi;
        model_->volume.radius = bounds_radius;
        model_->volume.flags = 0;
        model_->publish(2);
    }
}

void Cloth::compute_frames()
{
    const std::size_t n = simulator.particles.size();
    std::vector<Vector3> t_sum(n), b_sum(n);
    std::fill(normals.begin(), normals.end(), Vector3{});
    const std::vector<std::uint16_t>& ix = mesh.indices;
    for (std::size_t k = 0; k + 2 < ix.size(); k += 3) {
        const std::uint16_t i0 = ix[k], i1 = ix[k + 1], i2 = ix[k + 2];
        const Vector3& p0 = simulator.particles[i0].position;
        const Vector3 e1 = simulator.particles[i1].position - p0;
        const Vector3 e2 = simulator.particles[i2].position - p0;
        // Left unnormalised on purpose of weighting: its length is twice the triangle's area, so
        // large triangles count for more in the vertex sums.
        const Vector3 normal = e1.cross(e2);
        const Vector2& t0 = mesh.uvs[i0];
        const float du1 = mesh.uvs[i1].x - t0.x, dv1 = mesh.uvs[i1].y - t0.y;
        const float du2 = mesh.uvs[i2].x - t0.x, dv2 = mesh.uvs[i2].y - t0.y;
        const float det = du1 * dv2 - du2 * dv1;
        Vector3 u, v;
        if (det != 0.0f) {
            // Solves e1 = u * du1 + v * dv1 and e2 = u * du2 + v * dv2 for the position change per
            // unit of each texture coordinate. A zero det means the uv edges are parallel or
            // empty, and dividing by it would give no number.
            u = (e1 * dv2 - e2 * dv1) * (1.0f / det);
            v = (e2 * du1 - e1 * du2) * (1.0f / det);
        } else {
            v = du1 != 0.0f ? e1 * (1.0f / du1) : du2 != 0.0f ? e2 * (1.0f / du2) : Vector3{};
            u = dv1 != 0.0f ? e1 * (1.0f / dv1) : dv2 != 0.0f ? e2 * (1.0f / dv2) : Vector3{};
        }
        for (const std::uint16_t i : {i0, i1, i2}) {
            normals[i] += normal;
            t_sum[i] += u;
            b_sum[i] += v;
        }
    }
    // Runs of consecutive vertices of one group share their frame.
    for (std::size_t start = 0; start < n;) {
        // Only neighbours in vertex order are joined: groups 0, 0, 1, 0 make three runs, and the
        // last vertex does not share with the first two.
        std::size_t end = start + 1;
        while (end < n && mesh.vertex_groups[end] == mesh.vertex_groups[start])
            ++end;
        Vector3 normal, tangent, binormal;
        for (std::size_t i = start; i < end; ++i) {
            normal += normals[i];
            tangent += t_sum[i];
            binormal += b_sum[i];
        }
        normal = normal.normalized();
        tangent = tangent.normalized();
        binormal = binormal.normalized();
        for (std::size_t i = start; i < end; ++i) {
            // Results that are not finite are stored as zero, which keeps them out of both the
            // vertex data and the next wind calculation.
            normals[i] = finite3(normal) ? normal : Vector3{};
            tangents[i] = finite3(tangent) ? tangent : Vector3{};
            binormals[i] = finite3(binormal) ? binormal : Vector3{};
        }
        start = end;
    }
}

void Cloth::write_vertices(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) const
{
    const std::uint32_t n = vertex_count();
    if (first >= n)
        return;
    // Comparing with n - first avoids overflow in first + count. With 100 vertices, first 90 and
    // count 50, ten vertices are written, starting at the beginning of destination.
    const std::uint32_t last = count > n - first ? n : first + count;
    std::uint8_t* out = destination;
    for (std::uint32_t i = first; i < last; ++i) {
        put3(out, simulator.particles[i].position);
        put3(out, normals[i]);
        const float uv[2] = {mesh.uvs[i].x, mesh.uvs[i].y};
        std::memcpy(out, uv, sizeof uv);
        out += sizeof uv;
        // Channel 20 carries the change with v, channel 21 the change with u.
        put3(out, binormals[i]);
        put3(out, tangents[i]);
    }
}

} // namespace tvx
