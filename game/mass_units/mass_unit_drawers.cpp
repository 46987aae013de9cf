/*
 * Draws many far-away units in a few batches, either as one textured quad per record or as copies
 * of a model. A render call splits draw_list into chunks, and each chunk submits one atom whose
 * producers call back into the drawer for vertices and indices. The producers read draw_list
 * through the chunk's first and count, so the list must still hold the same records when they run.
 * The model drawer first spawns a hidden template unit, reads its geometry into plain arrays and
 * reuses these until the template is released.
 */
#include "mass_units/mass_unit_drawers.h"

#include "render/device/render_device.h"
#include "render/general_image_parser.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render/render_method.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_factory.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

namespace tvx {

// --- Drawer ---------------------------------------------------------------------

void Drawer::load_xml(const XMLNode& element)
{
    element.read_bool_parameter(draw_on_unit, XMLKey("draw_on_unit"));
    element.read_float_parameter(start_draw, XMLKey("start_draw"));
    element.read_float_parameter(full_draw, XMLKey("full_draw"));
    // The default stands for no limit in practice, and it stays when the element gives no
    // max_distance.
    max_distance = 1e20f;
    element.read_float_parameter(max_distance, XMLKey("max_distance"));
    // Set after max_distance is read, so that a missing fade_in_at equals it; alpha_at takes equal
    // values to mean no fade at the far end.
    fade_in_at = max_distance;
    element.read_float_parameter(fade_in_at, XMLKey("fade_in_at"));
}

// --- Billboard drawer -------------------------------------------------------------

namespace {

// The material texture slots by their element parameter names.
const char* const billboard_slot_names[BillboardDrawer::texture_slot_count] = {
    "diffuse_texture",     "diffuse_texture_2",   "self_illumination_texture", "opacity_texture",
    "bump_normal_texture", "distorsion_texture",  "reflection_texture",        "ambient_texture",
    "specular_texture",    "glossiness_texture",  "specular_level_texture",    "filter_color_texture",
    "refraction_texture",  "displacement_texture"};

struct BillboardDrawerVertex
{
    float x, y, z;
    float u, v;
    std::uint8_t colour[4];
};
// fill_records copies this struct byte for byte at that stride: 12 bytes of position, 8 of texture
// coordinates and 4 of colour make 24. A new field or padding would shift all that follows.
static_assert(sizeof(BillboardDrawerVertex) == BillboardDrawer::vertex_size);

// The up axis of q: q applied to (0, 0, 1).
Vector3 billboard_up_axis(const GQuat& q)
{
    // Dividing by the squared length lets q be of any length, and an all-zero q gives (0, 0, 1)
    // instead of dividing by zero. A quarter turn about x, (0.7071, 0, 0, 0.7071), has s = 2 and
    // gives (0, -1, 0).
    const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const float s = n == 0.0f ? 1.0f : 2.0f / n;
    return {s * (q.z * q.x + q.y * q.w), s * (q.z * q.y - q.x * q.w), 1.0f - s * (q.x * q.x + q.y * q.y)};
}

// Height is dropped before normalising, so a camera far above a unit does not shorten the
// direction.
Vector3 billboard_horizontal(const Vector3& from, const Vector3& to)
{
    return normalised(Vector3{to.x - from.x, to.y - from.y, 0.0f});
}

// Two or one float of a parameter ("a b", or "a" for both).
bool billboard_read_pair(const XMLNode& element, const char* key, float& a, float& b)
{
    std::string text;
    if (!element.read_string_parameter(text, XMLKey(key)))
        return false;
    float x = 0.0f, y = 0.0f;
    // "3" sets both to 3 and "3 5" sets 3 and 5. Text without a leading number gives 0, and empty
    // text a negative count; both leave a and b as the caller had them.
    const int n = std::sscanf(text.c_str(), "%f %f", &x, &y);
    if (n == 1)
        y = x;
    if (n >= 1) {
        a = x;
        b = y;
    }
    return n >= 1;
}

// The negated test also sends a NaN to 0, as from 0/0 when both ends of a fade are equal; casting
// that or an out-of-range value would be undefined. A value of 0.5 gives 127, since the cast cuts
// 127.5.
std::uint8_t billboard_fade(float value)
{
    const float a = value * 255.0f;
    if (!(a > 0.0f))
        return 0;
    if (a >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(a);
}

} // namespace

// One atom's share of the draw list: its records, its producers and atom.
class BillboardDrawer::Chunk
{
  public:
    class Vertices : public GeometryProducer
    {
      public:
        explicit Vertices(Chunk& chunk) : chunk_(chunk) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override
        {
            // The list has to follow the bytes fill_records writes: first the members of
            // BillboardDrawerVertex in order, then the three axes for a custom method. It asks the
            // same question as produce_vertices, so description and stride agree.
            channels = {{3, 1}, {2, 7}, {5, 25}};
            // Custom methods also read the normal and the up and side axes.
            if (uses_custom_render_method(chunk_.atom.render_template, chunk_.owner_.drawn_with))
                channels.insert(channels.end(), {{8, 2}, {8, 20}, {8, 21}});
            vertex_count = 4 * chunk_.count;
        }
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            chunk_.produce_vertices(destination, first, count);
        }

      private:
        Chunk& chunk_;
    };

    class Indices : public IndexProducer
    {
      public:
        explicit Indices(Chunk& chunk) : chunk_(chunk) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const override
        {
            primitive_kind = 3;
            index_count = 6 * chunk_.count;
        }
        // Exactly `count` indices from `first` on: quad q is
        // (b, b+2, b+1, b+2, b+3, b+1) with b = 4q.
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            // Quad 1 becomes 4, 6, 5, 6, 7, 5. With the corners as fill_records orders them, the
            // two triangles share the edge from lower left to upper right.
            static constexpr std::uint16_t pattern[6] = {0, 2, 1, 2, 3, 1};
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t index = first + i;
                // The result must fit 16 bits, so a chunk may hold at most 16384 records; its last
                // vertex is then 65535.
                destination[i] = static_cast<std::uint16_t>(4 * (index / 6) + pattern[index % 6]);
            }
        }

      private:
        Chunk& chunk_;
    };

    Chunk(BillboardDrawer& owner, ShaderParameterSource* parameters) : owner_(owner)
    {
        // Drawn with the solids; a sort depth beyond every distance makes a
        // template with methods by distance draw its farthest method, the
        // one meant for far-away units.
        atom.layer = render_layer::solids;
        atom.sort_depth = std::numeric_limits<float>::max();
        atom.primitive_kind = 3;
        atom.parameters = parameters;
        // The atom points at members of this chunk, so a chunk must not move in memory. That is
        // why the drawer holds chunks through unique_ptr.
        atom.geometry.push_back(&vertices);
        atom.index_producer = &indices;
    }

    // Here first and count are vertices within this chunk, while the members of the same names are
    // the chunk's first record in draw_list and its number of records.
    void produce_vertices(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
    {
        const std::uint32_t available = 4 * this->count;
        // A range beyond the chunk leaves the destination untouched.
        if (first >= available || count == 0)
            return;
        const std::uint32_t end = std::min<std::uint32_t>(available, first + count);
        const Camera* camera = current_camera();
        // Without a current camera the eye lies at the origin and the quads run along the world's
        // x axis.
        const Vector3 eye = camera != nullptr ? camera->world.translation() : Vector3{};
        const Vector3 side = camera != nullptr ? camera->world.row(0) : Vector3{1.0f, 0.0f, 0.0f};
        const bool custom = uses_custom_render_method(atom.render_template, owner_.drawn_with);
        const std::size_t stride = custom ? custom_vertex_size : vertex_size;
        // Whole records into a scratch quad where the range cuts one.
        std::uint32_t vertex = first;
        // For first 2 and count 10 in a chunk of three or more records, vertices 2 and 3 come from
        // a scratch quad of record 0, then records 1 and 2 are written straight to the
        // destination.
        while (vertex < end) {
            const std::uint32_t record = vertex / 4;
            const std::uint32_t stop = std::min(end, (record + 1) * 4);
            if (vertex % 4 == 0 && stop == (record + 1) * 4) {
                // The test above has found one full record, so this is at least 1 and the loop
                // moves on.
                const std::uint32_t whole = (end - vertex) / 4;
                owner_.fill_records(destination, this->first + record, whole, eye, side, custom);
                destination += std::size_t(whole) * 4 * stride;
                vertex += 4 * whole;
                continue;
            }
            // Sized for the larger vertex, so a quad of either stride fits.
            std::uint8_t quad[4 * custom_vertex_size];
            owner_.fill_records(quad, this->first + record, 1, eye, side, custom);
            std::memcpy(destination, quad + (vertex % 4) * stride, std::size_t(stop - vertex) * stride);
            destination += std::size_t(stop - vertex) * stride;
            vertex = stop;
        }
    }

    Vertices vertices{*this};
    Indices indices{*this};
    RenderAtom atom;
    // The chunk's first record as an index into draw_list, set anew by render.
    std::size_t first = 0;
    std::uint32_t count = 0;

  private:
    BillboardDrawer& owner_;
};

Texture* BillboardDrawer::Parameters::texture(std::uint32_t slot)
{
    return slot < texture_slot_count ? owner_->textures[slot] : nullptr;
}

BillboardDrawer::BillboardDrawer()
{
    render_template_ = find_render_template("Halo");
    seen_generation_ = render_template_revision();
}

BillboardDrawer::~BillboardDrawer() = default;

void BillboardDrawer::load_xml(const XMLNode& element)
{
    Drawer::load_xml(element);
    element.read_vector3_parameter(offset, XMLKey("offset"));
    billboard_read_pair(element, "size", size.x, size.y);
    element.read_bool_parameter(flip_billboard, XMLKey("flip_billboard"));
    for (std::uint32_t slot = 0; slot < texture_slot_count; ++slot) {
        std::string file;
        // For the first slot "texture" wins, and "diffuse_texture" is tried only when it is
        // absent.
        bool found = slot == 0 && element.read_string_parameter(file, XMLKey("texture"));
        if (!found)
            found = element.read_string_parameter(file, XMLKey(billboard_slot_names[slot]));
        if (!found)
            continue;
        auto parser = std::make_unique<GeneralImageParser>(file);
        // The name is the file's, extension and all.
        parser->explicit_extension = true;
        auto texture = std::make_unique<SimpleTexture>(parser.get());
        // This array holds plain pointers. The drawer owns the texture and its parser through the
        // two lists below, and the texture was built on the parser, so both have to be kept.
        textures[slot] = texture.get();
        parsers_.push_back(std::move(parser));
        owned_textures_.push_back(std::move(texture));
    }
    script::idstring name;
    if (element.read_idstring_parameter(name, XMLKey("rendertemplate"))) {
        render_template_name = name;
        // If the name is not found now, the template held so far stays in use, and render tries
        // the name again after the database's next revision.
        looked_up_name_ = false;
        if (const RenderTemplate* found = find_render_template(name.str().c_str()))
            render_template_ = found;
    }
    float columns = 1.0f, rows = 1.0f;
    billboard_read_pair(element, "images", columns, rows);
    // A grid of less than one cell would leave no cell to show.
    if (!(columns >= 1.0f))
        columns = 1.0f;
    if (!(rows >= 1.0f))
        rows = 1.0f;
    // The cap keeps the cast within range. With 4.5 columns, views wrap after 4 whole ones, while
    // the cell width remains 1/4.5 of the texture.
    const std::uint32_t whole_columns = columns < 65536.0f ? static_cast<std::uint32_t>(columns) : 65536u;
    std::uint32_t k = 0;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "projection")
            continue;
        BillboardView view;
        Vector3 direction;
        child->read_vector3_parameter(direction, XMLKey("direction"));
        view.direction = normalised(direction);
        // Views fill the grid row by row. With images "4 2" the sixth projection has k = 5, so
        // column 1 and row 1, and covers u from 0.25 to 0.5 and v from 0.5 to 1.
        const std::uint32_t column = k % whole_columns;
        const std::uint32_t row = k / whole_columns;
        view.ua = static_cast<float>(column) / columns;
        view.va = static_cast<float>(row) / rows;
        view.ub = static_cast<float>(column + 1) / columns;
        view.vb = static_cast<float>(row + 1) / rows;
        views.push_back(view);
        ++k;
        // The record keeps its view in one byte, 255 meaning none.
        if (views.size() == MassUnitRecord::no_view)
            break;
    }
    // Guarantees at least one view after loading, here the whole texture, so that the index 0
    // choose_view falls back to exists.
    if (views.empty())
        views.push_back(BillboardView{{1.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 1.0f, 1.0f});
}

void BillboardDrawer::load_textures(RenderDevice* device)
{
    // A call without a device leaves the flag alone, so a later call with one still does the work.
    // The flag also keeps allocating and forgetting in pairs.
    if (textures_loaded_ || device == nullptr)
        return;
    for (SimpleTexture* texture : textures)
        if (texture != nullptr)
            device->allocate_texture(texture);
    textures_loaded_ = true;
}

void BillboardDrawer::unload_textures(RenderDevice* device)
{
    if (!textures_loaded_ || device == nullptr)
        return;
    for (SimpleTexture* texture : textures)
        if (texture != nullptr)
            device->forget_texture(texture);
    textures_loaded_ = false;
}

// Half the quad's diagonal: a size of 6 by 8 gives 5. The offset along the up axis is not part of
// it.
float BillboardDrawer::bounding_radius() const
{
    return std::sqrt(size.x * size.x + size.y * size.y) * 0.5f;
}

// Turns each view's direction by the unit's rotation and takes the one pointing most towards the
// camera, h being the level direction from the unit to it. Unrotated, with views (1, 0, 0) and (0,
// 1, 0) and h = (0.6, 0.8, 0), the scores are 0.6 and 0.8 and view 1 wins. On a tie the earlier
// view stays.
std::uint32_t BillboardDrawer::choose_view(const GQuat& q, const Vector3& h) const
{
    const Matrix4 m = q.to_matrix();
    const Vector3 r0 = m.row(0);
    const Vector3 r1 = m.row(1);
    float best = -10000.0f;
    std::uint32_t chosen = 0;
    for (std::uint32_t k = 0; k < views.size(); ++k) {
        // The z of a view's direction takes no part in the choice.
        const Vector3 w = r0 * views[k].direction.x + r1 * views[k].direction.y;
        const float score = w.dot(h);
        if (score > best) {
            best = score;
            chosen = k;
        }
    }
    return chosen;
}

std::uint8_t BillboardDrawer::alpha_at(float d) const
{
    std::uint8_t alpha = 255;
    // With start_draw 100 and full_draw 200, a distance of 150 gives 127. Without draw_on_unit
    // there is no fade at the near end.
    if (draw_on_unit && d < full_draw)
        alpha = billboard_fade((d - start_draw) / (full_draw - start_draw));
    // With fade_in_at 900 and max_distance 1000, a distance of 975 gives 63. Where both ranges
    // apply, this value replaces the near one.
    if (fade_in_at != max_distance && d > fade_in_at)
        alpha = billboard_fade((max_distance - d) / (max_distance - fade_in_at));
    return alpha;
}

// Writes four vertices for each of count records and checks neither the destination's size nor the
// end of draw_list; the caller must. It also leaves two things behind for align_record: the camera
// position and, unless the billboard flips, the chosen view.
void BillboardDrawer::fill_records(std::uint8_t* destination, std::size_t first, std::size_t count,
                                   const Vector3& camera, const Vector3& camera_x, bool custom)
{
    const std::size_t stride = custom ? custom_vertex_size : vertex_size;
    camera_position = camera;
    const float hw = 0.5f * size.x;
    const float hh = 0.5f * size.y;
    for (std::size_t i = 0; i < count; ++i) {
        MassUnitRecord& record = *draw_list[first + i];
        const Vector3 up = billboard_up_axis(record.rotation);
        // Only the z of the offset is used, measured along the unit's own up axis and not the
        // world's.
        const Vector3 centre = record.position + up * offset.z;
        std::uint32_t view = record.view_index;
        // The value for no view is 255 and the list holds at most 255 views, so an unset index
        // ends up here. With flip_billboard the choice is not stored and is made again on each
        // fill.
        if (view >= views.size()) {
            view = choose_view(record.rotation, billboard_horizontal(centre, camera));
            if (!flip_billboard)
                record.view_index = static_cast<std::uint8_t>(view);
        }
        const BillboardView& v = views[view];
        // Taking out the part along up leaves the quad upright on its unit; it turns about that
        // axis to face the camera but does not tilt towards it.
        const Vector3 side = normalised(camera_x - up * camera_x.dot(up));
        const std::uint8_t alpha = alpha_at((camera - centre).length());
        // Mixes the top bytes of the two floats, sign and high exponent bits. For x = 1 and y = -2
        // they are 0x3F and 0xC0, which gives 255. All four corners of a quad carry the same
        // value.
        const std::uint8_t mark =
            static_cast<std::uint8_t>((std::bit_cast<std::uint32_t>(record.position.x) >> 24) ^
                                      (std::bit_cast<std::uint32_t>(record.position.y) >> 24));
        const Vector3 s = side * hw;
        const Vector3 u = up * hh;
        // Upper left, upper right, lower left, lower right. The texture coordinates below and the
        // index pattern in the chunk rely on this order.
        const Vector3 corners[4] = {centre - s + u, centre + s + u, centre - s - u, centre + s - u};
        const float us[4] = {v.ua, v.ub, v.ua, v.ub};
        const float vs[4] = {v.va, v.va, v.vb, v.vb};
        BillboardDrawerVertex quad[4];
        for (int k = 0; k < 4; ++k) {
            // The second colour byte tells the upper corners (255) from the lower ones (0), and
            // the third carries the fade.
            quad[k] = {corners[k].x, corners[k].y,
                       corners[k].z, us[k],
                       vs[k],        {mark, static_cast<std::uint8_t>(k < 2 ? 255 : 0), alpha, 0}};
        }
        std::uint8_t* out = destination + i * 4 * stride;
        for (int k = 0; k < 4; ++k) {
            std::memcpy(out + k * stride, &quad[k], vertex_size);
            if (custom) {
                // Written right after the plain vertex, in the order of the three extra channels
                // the producer describes.
                const Vector3 axes[3] = {side.cross(up), up, side};
                std::memcpy(out + k * stride + vertex_size, axes, sizeof axes);
            }
        }
    }
}

// Turns the record so that a real unit put in its place shows the camera the side its billboard
// showed. It relies on the view and camera position stored by fill_records, and a record without a
// stored view keeps its rotation.
void BillboardDrawer::align_record(MassUnitRecord& record)
{
    if (record.view_index >= views.size())
        return;
    const Vector3 z = record.rotation.to_matrix().row(2);
    const Vector3 h = billboard_horizontal(record.position, camera_position);
    const Vector3& v = views[record.view_index].direction;
    // Solves for the x axis that makes the view's direction, once turned, point along h. For v =
    // (1, 0, 0) x is h itself. For v = (0, 1, 0), h = (1, 0, 0) and z up, x is (0, -1, 0) and y
    // comes out as h.
    const Vector3 x = h * v.x + h.cross(z) * v.y;
    const Vector3 y = z.cross(x);
    Matrix4 m = Matrix4::identity();
    m.set_row(0, x);
    m.set_row(1, y);
    m.set_row(2, z);
    record.rotation.set_from_matrix(m);
}

void BillboardDrawer::render(RenderDevice& device)
{
    // Kept for the producers, which need these settings to choose between the plain and the custom
    // vertex layout.
    drawn_with = device.render_settings();
    if (draw_list.empty())
        return;
    // A new revision of the render-method database rebuilds every template:
    // the one held before is gone, so the name is looked up again ("Halo"
    // when the named one is not there).
    const std::uint32_t generation = render_template_revision();
    // The second condition covers a drawer without any template. It lets the look-up run once per
    // name and not in each frame.
    if (generation != seen_generation_ || (render_template_ == nullptr && !looked_up_name_)) {
        const RenderTemplate* found = nullptr;
        if (render_template_name != script::idstring())
            found = find_render_template(render_template_name.str().c_str());
        render_template_ = found != nullptr ? found : find_render_template("Halo");
        seen_generation_ = generation;
        looked_up_name_ = true;
    }
    const std::size_t n = draw_list.size();
    // Rounds up: with 1000 records to an atom, 2500 records need 3 chunks of 1000, 1000 and 500.
    const std::size_t needed = (n + records_per_atom - 1) / records_per_atom;
    // Chunks are kept from frame to frame, and those beyond the number needed are simply not
    // submitted.
    while (chunks_.size() < needed)
        chunks_.push_back(std::make_unique<Chunk>(*this, &parameters_));
    for (std::size_t c = 0; c < needed; ++c) {
        Chunk& chunk = *chunks_[c];
        chunk.first = c * records_per_atom;
        chunk.count = static_cast<std::uint32_t>(std::min<std::size_t>(records_per_atom, n - chunk.first));
        chunk.atom.render_template = render_template_;
        chunk.atom.primitive_count = 2 * chunk.count;
        chunk.atom.vertex_count = 4 * chunk.count;
        device.submit_atom_indexed(chunk.atom);
    }
}

// --- Model drawer ----------------------------------------------------------------

namespace {

// Which channels the copies turn with the record: positions alone (1), with
// normals (3), or with normals and the tangent-space pair (5).
std::uint32_t model_transform_flags(const ChannelList& channels, bool custom)
{
    // Whether a tangent exists matters only for custom methods; with any other method it is copied
    // unturned. The tangent test comes first because 5 includes the normals.
    const auto has = [&](std::uint32_t id) {
        return std::any_of(channels.begin(), channels.end(),
                           [&](const ChannelDescription& c) { return c.channel == id; });
    };
    if (custom && has(vertex_channel::tangent))
        return 5;
    return has(vertex_channel::normal) ? 3 : 1;
}

bool model_channel_turned(std::uint32_t channel, std::uint32_t flags)
{
    if (channel == vertex_channel::position)
        return true;
    if (channel == vertex_channel::normal)
        return flags != 1;
    return flags == 5 && (channel == vertex_channel::tangent || channel == vertex_channel::binormal);
}

} // namespace

// One atom's share of the draw list.
class ModelDrawer::Chunk
{
  public:
    class Vertices : public GeometryProducer
    {
      public:
        explicit Vertices(Chunk& chunk) : chunk_(chunk) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& out, std::uint32_t& vertex_count) const override
        {
            out = chunk_.owner_.channels;
            vertex_count = chunk_.owner_.vertices_per_record * chunk_.count;
        }
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            chunk_.owner_.fill_vertices(destination, chunk_.first, chunk_.count, first, count);
        }

      private:
        Chunk& chunk_;
    };

    class Indices : public IndexProducer
    {
      public:
        explicit Indices(Chunk& chunk) : chunk_(chunk) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const override
        {
            primitive_kind = 3;
            index_count = static_cast<std::uint32_t>(chunk_.owner_.indices.size()) * chunk_.count;
        }
        // Exactly `count` indices from `first` on: record k's copy of the
        // index list, moved by k times the vertices of a record.
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            const std::vector<std::uint16_t>& list = chunk_.owner_.indices;
            const std::uint32_t total = static_cast<std::uint32_t>(list.size()) * chunk_.count;
            // The test for an empty list also protects the division by its size below.
            if (list.empty() || first >= total)
                return;
            count = std::min(count, total - first);
            const std::uint32_t v = chunk_.owner_.vertices_per_record;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t index = first + i;
                const std::uint32_t record = index / static_cast<std::uint32_t>(list.size());
                // With 36 indices and 24 vertices to a record, index 40 is the fifth entry of the
                // list plus 24, in copy 1. The limit in prepare keeps the sum within 16 bits.
                destination[i] = static_cast<std::uint16_t>(list[index % list.size()] + record * v);
            }
        }

      private:
        Chunk& chunk_;
    };

    Chunk(ModelDrawer& owner, const RenderAtom& model_atom) : owner_(owner)
    {
        atom = model_atom;
        // Everything else is copied from the model's atom; geometry and indices are pointed at
        // this chunk's own producers, so a chunk must stay where it was created.
        atom.geometry.assign(1, &vertices);
        atom.index_producer = &indices;
    }

    Vertices vertices{*this};
    Indices indices{*this};
    RenderAtom atom;
    std::size_t first = 0;
    std::uint32_t count = 0;

  private:
    ModelDrawer& owner_;
};

ModelDrawer::ModelDrawer(World* world, script::idstring unit_type) : unit_type(unit_type), world_(world) {}

ModelDrawer::~ModelDrawer()
{
    // The atoms go before the producers they point at.
    chunks_.clear();
    release();
}

void ModelDrawer::load_xml(const XMLNode& element)
{
    Drawer::load_xml(element);
    element.read_idstring_parameter(object_name, XMLKey("object"));
}

void ModelDrawer::load_textures(RenderDevice* /*device*/)
{
    // After a failure prepare gives up at once; clearing the flag here lets the next render try
    // again.
    failed_ = false;
}

void ModelDrawer::unload_textures(RenderDevice* /*device*/)
{
    release();
}

// Goes through the script value and not a kept pointer, so that render can notice when the World
// has deleted the unit: the result is then null.
Unit* ModelDrawer::template_unit() const
{
    if (template_unit_.is_void())
        return nullptr;
    return static_cast<Unit*>(
        template_unit_.type()->cast_to_class_id(template_unit_.payload(), Unit::script_class_id));
}

// Takes the drawer back to its unprepared state and may be called repeatedly, as a second call
// finds nothing held. It leaves failed_ alone, and fail sets that flag after calling it.
void ModelDrawer::release()
{
    if (!prepared_ && template_unit_.is_void())
        return;
    prepared_ = false;
    template_object_ = nullptr;
    chunks_.clear();
    // The template goes the way every unit of the World goes: a networked
    // session's table and the World's systems hear of it.
    Unit* unit = template_unit();
    // The pointer is fetched before this line because template_unit reads the very value cleared
    // here.
    template_unit_ = script::ScriptValue();
    // A unit already on its way out must not be deleted a second time.
    if (unit != nullptr && world_ != nullptr && !unit->doomed() && !unit->destroying())
        world_->delete_unit(*unit);
    vertices.clear();
    vertices.shrink_to_fit();
    indices.clear();
    indices.shrink_to_fit();
    channels.clear();
    vertices_per_record = 0;
}

// Does its work once and remembers the outcome in prepared_ or failed_, so a type that cannot be
// drawn costs one attempt and one report instead of a spawn per frame.
bool ModelDrawer::prepare(RenderDevice& device)
{
    if (prepared_)
        return true;
    if (failed_)
        return false;
    // The single way out for errors: gives back what has been set up so far, blocks further
    // attempts and reports the reason if someone listens. It returns false so that callers can
    // return its result.
    const auto fail = [&](const std::string& why) {
        release();
        failed_ = true;
        if (reporter)
            reporter(why);
        return false;
    };
    if (world_ == nullptr)
        return fail("model drawer of '" + object_name.str() + "': no world to spawn the template unit in");
    Unit* unit = world_->spawn_unit(unit_type, Vector3{0.0f, 0.0f, 0.0f}, GQuat{0.0f, 0.0f, 0.0f, 1.0f},
                                    script::ScriptValue());
    if (unit == nullptr)
        return fail("model drawer of '" + object_name.str() + "': no template unit of type '" +
                    unit_type.str() + "' could be spawned; nothing drawn");
    // Neither updated, counted, found nor drawn as a unit from here on; the
    // unit manager keeps it until release deletes it through the World (or
    // the World deletes every unit).
    world_->unit_manager().unmanage_unit(*unit);
    // Stored as soon as the unit exists, because release finds the template through this value
    // when a later step fails.
    template_unit_ = script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
    // Its bodies, lights and sounds take no part in the world either.
    if (unit->model_instance() != nullptr)
        unit->model_instance()->set_enabled(false);
    Object3D* object =
        unit->model_instance() != nullptr ? unit->model_instance()->find_object(object_name) : nullptr;
    // The type is tested before the casts, and both lists must have an entry because front() is
    // called on them below.
    if (object == nullptr || !object->is_a(type_ids::model) || static_cast<Model*>(object)->atoms.empty() ||
        static_cast<Model*>(object)->atoms.front().geometry.empty())
        return fail("model drawer: the unit type '" + unit_type.str() + "' has no model object '" +
                    object_name.str() + "'; nothing drawn");
    auto* model = static_cast<Model*>(object);
    // Cut off from its parents and set to identity, the model lies in its own space. A record's
    // rotation and position are then the whole transform of its copy, and the radius is that of
    // the bare object.
    model->unlink();
    model->local = Matrix4::identity();
    model->dirty = true;
    model->update();
    radius_ = model->bounding_volume().radius;
    model->resolve_render_templates();

    const RenderAtom& first = model->atoms.front();
    // The device's accessor when it has one (it keeps its own reference),
    // else one made here; either is read from CPU data.
    GeometryAccessor* accessor =
        device.shared_geometry_accessor(first.geometry.front(), first.index_producer);
    if (accessor != nullptr) {
        // The device keeps its own reference, so another is taken for the release at the end of
        // this scope. A newly made accessor goes through the same release.
        accessor->add_reference();
    } else {
        try {
            accessor = new GeometryAccessor(first.geometry.front(), first.index_producer);
        } catch (const std::exception& error) {
            return fail("model drawer: the model object '" + object_name.str() + "' of unit type '" +
                        unit_type.str() + "' cannot be read: " + error.what());
        }
    }
    std::unique_ptr<GeometryAccessor, void (*)(GeometryAccessor*)> held(
        accessor, [](GeometryAccessor* a) { a->release(); });
    held->has_channel(vertex_channel::normal);
    channels = held->channel_types();
    vertices_per_record = held->vertex_count();
    const std::uint32_t size = vertex_size(channels);
    // Zero-filled, so a channel the source lacks, or stores with another element size, reads as
    // zeros and not as leftover memory.
    vertices.assign(std::size_t(size) * vertices_per_record, 0);
    const VertexChannelList destination =
        VertexLayout::from_channel_types(channels, vertices.data(), vertices_per_record);
    const VertexChannelList& source = held->channels();
    for (const ChannelRecord& to : destination.records) {
        // Copies one element at a time, because the stride in the source can differ from the
        // interleaved layout wanted here.
        const ChannelRecord from = source.find_channel(to.channel);
        const std::uint32_t bytes = element_size(to.type);
        if (!from.present || element_size(from.type) != bytes)
            continue;
        const std::uint32_t n = std::min(from.count, vertices_per_record);
        for (std::uint32_t v = 0; v < n; ++v)
            std::memcpy(vertices.data() + to.offset + std::size_t(v) * to.stride, from.element(v), bytes);
    }
    const GeometryAccessor::IndexData index_data = held->index_data();
    // A missing index array counts as an empty list and is refused below.
    indices.assign(index_data.indices,
                   index_data.indices + (index_data.indices != nullptr ? index_data.count : 0));
    // Indices past the object's vertices would reach into the next copy.
    for (std::uint16_t& index : indices)
        if (index >= vertices_per_record)
            index = 0;
    // Drops a trailing part of a triangle: 38 indices become 36.
    indices.resize(indices.size() - indices.size() % 3);
    if (vertices_per_record == 0 || vertices_per_record > max_atom_elements || indices.empty() ||
        indices.size() > max_atom_elements)
        return fail("model drawer: the model object '" + object_name.str() + "' of unit type '" +
                    unit_type.str() + "' has no triangles to draw, or too many; nothing drawn");
    // The checks above make both divisors nonzero and both quotients at least 1. If the limit were
    // 60000, a record of 24 vertices and 36 indices would allow 2500 and 1666 copies, so an atom
    // would take 1666.
    records_per_atom_ =
        std::min<std::uint32_t>(max_atom_elements / vertices_per_record,
                                max_atom_elements / static_cast<std::uint32_t>(indices.size()));

    // Serves as the pattern from which chunks copy their atom. Counts are filled in by render, and
    // the geometry list is emptied since its pointers belong to the model.
    atom_ = first;
    // A depth beyond any distance, as for the billboards, picks a template's farthest method.
    atom_.sort_depth = std::numeric_limits<float>::max();
    atom_.first_vertex = 0;
    atom_.primitive_count = 0;
    atom_.trailing_word = 0;
    atom_.first_index = 0;
    atom_.name = script::idstring("MassUnit_ModelDrawer");
    atom_.geometry.clear();
    atom_.index_producer = nullptr;
    template_object_ = model;
    seen_generation_ = render_template_revision();
    // A chunk copies atom_ when it is created, so chunks made from an earlier template cannot be
    // reused.
    chunks_.clear();
    prepared_ = true;
    return true;
}

namespace {

// Writes n three-float elements, `stride` bytes apart, turned by the rows
// r0, r1, r2 (and moved by t when Moved): the same sums, in the same order,
// as r0 * x + r1 * y + r2 * z (+ t) with Vector3.
template <bool Moved>
void turn_elements(const std::uint8_t* from, std::uint8_t* to, std::uint32_t n, std::uint32_t stride,
                   const Vector3& r0, const Vector3& r1, const Vector3& r2, const Vector3& t)
{
    // Local copies let the compiler keep the values in registers; writes through a byte pointer
    // could otherwise change the vectors as far as it knows.
    const float ax = r0.x, ay = r0.y, az = r0.z;
    const float bx = r1.x, by = r1.y, bz = r1.z;
    const float cx = r2.x, cy = r2.y, cz = r2.z;
    const float tx = t.x, ty = t.y, tz = t.z;
    for (std::uint32_t i = 0; i < n; ++i, from += stride, to += stride) {
        float x, y, z;
        std::memcpy(&x, from, 4);
        std::memcpy(&y, from + 4, 4);
        std::memcpy(&z, from + 8, 4);
        // With rows (0, 1, 0), (-1, 0, 0) and (0, 0, 1), a quarter turn about z, the element (2,
        // 3, 4) becomes (-3, 2, 4).
        float qx = ax * x + bx * y + cx * z;
        float qy = ay * x + by * y + cy * z;
        float qz = az * x + bz * y + cz * z;
        // Directions such as normals must not be moved, so the translation is left out for them at
        // compile time.
        if constexpr (Moved) {
            qx = qx + tx;
            qy = qy + ty;
            qz = qz + tz;
        }
        std::memcpy(to, &qx, 4);
        std::memcpy(to + 4, &qy, 4);
        std::memcpy(to + 8, &qz, 4);
    }
}

} // namespace

// Writes vertices first to first + count of the chunk's copies, counted from the first vertex of
// first_record. A range past the end is cut short, and nothing is written when draw_list no longer
// holds the chunk's records.
void ModelDrawer::fill_vertices(std::uint8_t* destination, std::size_t first_record, std::uint32_t records,
                                std::uint32_t first, std::uint32_t count) const
{
    const std::uint32_t v = vertices_per_record;
    const std::uint32_t total = v * records;
    if (v == 0 || first >= total || first_record + records > draw_list.size())
        return;
    count = std::min(count, total - first);
    const std::uint32_t size = vertex_size(channels);
    // Vertices shorter than the channels and count say are never read past.
    if (vertices.size() < std::size_t(size) * v)
        return;
    // The copies are written for every frame's draw list, so the work per
    // vertex is kept to the turned channels alone: the channels are looked
    // at once per call, each copy's vertices are taken over in one block and
    // only the turned three-float elements are written again over it.
    const std::uint32_t flags =
        model_transform_flags(channels, uses_custom_render_method(atom_.render_template, drawn_with));
    struct Turned
    {
        std::uint32_t offset;
        bool moved;
    };
    // Position, normal, tangent and binormal; a list naming a turned channel
    // more than once keeps the rest in a second list.
    std::array<Turned, 4> fixed{};
    std::vector<Turned> more;
    std::uint32_t fixed_count = 0;
    std::uint32_t offset = 0;
    for (const ChannelDescription& channel : channels) {
        // Only elements of 12 bytes can be turned as three floats; a normal stored in another size
        // stays as it was copied.
        if (element_size(channel.type) == 12 && model_channel_turned(channel.channel, flags)) {
            const Turned turned{offset, channel.channel == vertex_channel::position};
            if (fixed_count < fixed.size())
                fixed[fixed_count++] = turned;
            else
                more.push_back(turned);
        }
        // Advances for unturned channels too, since the offset is the sum of all elements before
        // the channel.
        offset += element_size(channel.type);
    }
    const std::uint8_t* source = vertices.data();
    std::uint32_t record = first / v;
    std::uint32_t k = first % v;
    std::uint8_t* out = destination;
    // With 24 vertices to a record, first 30 and count 50, the loop writes 18 vertices of copy 1
    // from its vertex 6 on, then 24 of copy 2 and 8 of copy 3. Only the first copy can start in
    // its middle.
    for (std::uint32_t left = count; left > 0; ++record, k = 0) {
        const MassUnitRecord& r = *draw_list[first_record + record];
        const Matrix4 m = r.rotation.to_matrix();
        const Vector3 r0 = m.row(0), r1 = m.row(1), r2 = m.row(2);
        const Vector3 t = r.position;
        const std::uint32_t n = std::min(left, v - k);
        const std::uint8_t* in = source + std::size_t(k) * size;
        // The block copy must come first, because the turned elements are written over it.
        std::memcpy(out, in, std::size_t(n) * size);
        const auto turn = [&](const Turned& channel) {
            if (channel.moved)
                turn_elements<true>(in + channel.offset, out + channel.offset, n, size, r0, r1, r2, t);
            else
                turn_elements<false>(in + channel.offset, out + channel.offset, n, size, r0, r1, r2, t);
        };
        for (std::uint32_t c = 0; c < fixed_count; ++c)
            turn(fixed[c]);
        for (const Turned& channel : more)
            turn(channel);
        out += std::size_t(n) * size;
        left -= n;
    }
}

void ModelDrawer::render(RenderDevice& device)
{
    drawn_with = device.render_settings();
    // A template the World deleted (with every unit of a level) takes its
    // object with it: the next render prepares again.
    if (prepared_ && template_unit() == nullptr)
        release();
    // An empty list returns before prepare, so the template unit is not spawned until there is
    // something to draw.
    if (draw_list.empty() || !prepare(device))
        return;
    const std::uint32_t generation = render_template_revision();
    // A new revision affects the render template alone. It is resolved again through the kept
    // model object, while the vertex and index arrays stay valid.
    if (generation != seen_generation_) {
        template_object_->resolve_render_templates();
        if (!template_object_->atoms.empty())
            atom_.render_template = template_object_->atoms.front().render_template;
        seen_generation_ = generation;
    }
    const std::size_t n = draw_list.size();
    const std::size_t needed = (n + records_per_atom_ - 1) / records_per_atom_;
    while (chunks_.size() < needed)
        chunks_.push_back(std::make_unique<Chunk>(*this, atom_));
    const auto index_count = static_cast<std::uint32_t>(indices.size());
    for (std::size_t c = 0; c < needed; ++c) {
        Chunk& chunk = *chunks_[c];
        chunk.first = c * records_per_atom_;
        chunk.count = static_cast<std::uint32_t>(std::min<std::size_t>(records_per_atom_, n - chunk.first));
        // Set on each render because a chunk's atom is a copy and does not follow changes to
        // atom_.
        chunk.atom.render_template = atom_.render_template;
        // With 36 indices, 10 copies make 120 triangles.
        chunk.atom.primitive_count = index_count * chunk.count / 3;
        chunk.atom.vertex_count = vertices_per_record * chunk.count;
        // The producer declares its data versioned, so the number must rise before the atom is
        // submitted; otherwise the vertices of an earlier draw list could be taken as current.
        ++chunk.vertices.version;
        device.submit_atom_indexed(chunk.atom);
    }
}

} // namespace tvx
