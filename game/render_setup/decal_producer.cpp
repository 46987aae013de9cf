/*
 * Lays decals on surfaces, ages and draws them, and finds the surface triangles a decal or ray may
 * touch. A decal is opened by begin_decal, filled through take and closed by end_decal or
 * discard_decal; plain decals keep their triangles in decals_, while those with an effect build a
 * model in effect_decals_. update() drops or fades decals by time and limits, then render()
 * submits what is left, and the Vertices producer reads decals_ again to write world-space
 * vertices. DecalSurfaceShape is the supply side: it keeps triangles in an object's own space
 * under a tree of boxes and answers box queries and ray tests.
 */
#include "render_setup/decal_producer.h"

#include "render/device/render_device.h"
#include "render/material_variables.h"
#include "render/model.h"
#include "render/render_facets.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/object3d.h"
#include "scene/vertex_layout.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tvx {

namespace {

// The unit vector along v, or zero for a vector shorter than 0.0001.
Vector3 decal_unit(const Vector3& v)
{
    const float length = v.length();
    return length < 0.0001f ? Vector3{0, 0, 0} : v * (1.0f / length);
}

// The face normal, then the directions in which v and u grow across the
// face, of a triangle with the texture coordinates uv.
void decal_texture_space(const Vector3 (&p)[3], const float (&uv)[3][2], Vector3 (&frame)[3])
{
    // Each edge is a sum of its u and v differences times the two unknown directions, and those
    // two equations are solved below. For the corners (0,0,0), (1,0,0), (0,1,0) with coordinates
    // (0,0), (1,0), (0,1), det is 1 and the frame becomes (0,0,1), (0,1,0), (1,0,0).
    const Vector3 e1 = p[1] - p[0];
    const Vector3 e2 = p[2] - p[0];
    const float du1 = uv[1][0] - uv[0][0], dv1 = uv[1][1] - uv[0][1];
    const float du2 = uv[2][0] - uv[0][0], dv2 = uv[2][1] - uv[0][1];
    frame[0] = decal_unit(e1.cross(e2));
    const float det = du1 * dv2 - du2 * dv1;
    // det is twice the signed area of the triangle in texture space; at 0 the equations have no
    // single solution and the division would fail.
    if (det != 0.0f) {
        frame[1] = decal_unit((e2 * du1 - e1 * du2) * (1.0f / det));
        frame[2] = decal_unit((e1 * dv2 - e2 * dv1) * (1.0f / det));
        return;
    }
    // Texture coordinates along a line: an edge over its own v (or u)
    // difference, the first edge whose difference is not 0.
    frame[1] = dv1 != 0.0f   ? decal_unit(e1 * (1.0f / dv1))
               : dv2 != 0.0f ? decal_unit(e2 * (1.0f / dv2))
                             : Vector3{};
    frame[2] = du1 != 0.0f   ? decal_unit(e1 * (1.0f / du1))
               : du2 != 0.0f ? decal_unit(e2 * (1.0f / du2))
                             : Vector3{};
}

} // namespace

// Parameters missing from the element mostly leave the values already in the appearance, so it can
// be filled with defaults beforehand. Alpha is the exception: it restarts at 1 here, so a missing
// "alpha" makes the decal opaque.
void DecalAppearance::load(DecalAppearance& appearance, const DecalProjector& projector,
                           const XMLNode& element)
{
    // The nominal area: end_decal divides the area really covered by it to scale an effect's spawn
    // rate. The projector must therefore have its size before this call.
    appearance.area = projector.size.x * projector.size.y;
    std::uint32_t colour = 0;
    // Only the low three bytes are taken from "color"; the top byte is set from "alpha" alone.
    if (read_color_parameter(element, "color", colour, true))
        appearance.colour = (appearance.colour & 0xff000000u) | (colour & 0x00ffffffu);
    float alpha = 1.0f;
    element.read_float_parameter(alpha, "alpha");
    // Alphas outside [0, 1] would wrap in the colour's top byte.
    alpha = alpha >= 0.0f ? std::min(alpha, 1.0f) : 0.0f;
    // The product is cut, not rounded: an alpha of 0.5 gives 127.5 and is stored as 127. A NaN
    // alpha has already become 0, since it fails the comparison above.
    appearance.colour =
        (appearance.colour & 0x00ffffffu) | ((static_cast<std::uint32_t>(alpha * 255.0f) & 0xffu) << 24);
    element.read_float_parameter(appearance.sustain, "sustain");
    element.read_float_parameter(appearance.release, "release");
    // Naming an effect is what makes begin_decal take the effect path instead of storing a plain
    // decal.
    if (element.read_idstring_parameter(appearance.effect_name, "effect")) {
        appearance.effect = true;
        appearance.effect_parameters.load(element);
    }
    std::string uv;
    if (element.read_string_parameter(uv, "uv_rect")) {
        float u = 0, v = 0, su = 1, sv = 1;
        // All four numbers are needed; a shorter or unreadable text selects the whole texture
        // instead of a half-read rectangle. With "0.5 0 0.5 1", a u of 0.2 is later drawn at 0.2 *
        // 0.5 + 0.5 = 0.6.
        if (std::sscanf(uv.c_str(), "%f %f %f %f", &u, &v, &su, &sv) == 4) {
            appearance.uv_offset.x = u;
            appearance.uv_offset.y = v;
            appearance.uv_scale.x = su;
            appearance.uv_scale.y = sv;
        } else {
            appearance.uv_offset = {0, 0, 0};
            appearance.uv_scale = {1, 1, 1};
        }
    }
    // The last uv_animation child wins; its frames start from the colour
    // and alpha read above.
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "uv_animation")
            continue;
        const std::uint32_t c = appearance.colour;
        const Vector3 frame_colour{float((c >> 16) & 0xffu) / 255.0f, float((c >> 8) & 0xffu) / 255.0f,
                                   float(c & 0xffu) / 255.0f};
        // The frames are shared: each decal laid with this appearance holds the same definition
        // but runs its own FrameSequence over it.
        auto definition = std::make_shared<FrameSequenceDefinition>();
        definition->load(*child, frame_colour, float(c >> 24) / 255.0f);
        appearance.uv_animation = std::move(definition);
    }
}

// Combines the variation's own parameters with those of its parent element, which serve as
// fallback for the alpha settings only. The projector comes first because the appearance takes its
// area from the projector's size.
void DecalVariation::load(const XMLNode& element)
{
    projector.load_settings(element);
    DecalAppearance::load(appearance, projector, element);
    const XMLNode* parent = element.parent();
    // The parent is asked only when the element lacks the key, so a variation's own value wins;
    // when neither has it, out keeps its value.
    auto read_float = [&](const char* key, float& out) {
        if (!element.read_float_parameter(out, key) && parent != nullptr)
            parent->read_float_parameter(out, key);
    };
    const bool own_alpha_level = element.has_parameter("alpha_level");
    if (own_alpha_level)
        element.read_bool_parameter(alpha_level, "alpha_level");
    else if (parent != nullptr)
        parent->read_bool_parameter(alpha_level, "alpha_level");
    // A variation with its own "alpha_level" fades in over its sustain time by default; an
    // inherited one keeps the existing default. This has to precede the read of "alpha_fadein",
    // which would otherwise be overwritten.
    if (own_alpha_level)
        alpha_fade_in = appearance.sustain;
    read_float("alpha_start", alpha_start);
    read_float("alpha_fadein", alpha_fade_in);
    read_float("alpha_threshold", alpha_threshold);
}

DecalProducer::DecalProducer(std::int32_t soft, std::int32_t hard, std::int32_t memory, float distance)
    : soft_limit(soft), limit(hard), memory_limit(memory), min_distance(distance)
{
    // The atom points at this object's own shader_parameters_, so it is valid only while the
    // producer stays where it is.
    atom_.leading_word = 2;
    atom_.trailing_word = 3;
    atom_.parameters = &shader_parameters_;
    template_for_drawing = find_render_template("Sprite");
}

DecalProducer::~DecalProducer() = default;

void DecalProducer::set_texture(std::uint32_t slot, std::string file, Texture* texture)
{
    // Slots beyond the array are ignored. The texture is held as a plain pointer and handed to the
    // model builders, so it must outlive its use here.
    if (slot >= textures.size())
        return;
    textures[slot] = std::move(file);
    slot_textures[slot] = texture;
}

void DecalProducer::set_render_template(const std::string& name)
{
    // Only the name is stored; render() turns it into a template when it next sees a new template
    // revision.
    render_template = script::idstring(name);
}

bool DecalProducer::far_enough(const Vector3& at) const
{
    // A distance of 0 switches the check off and saves the walk over all decals.
    if (min_distance == 0.0f)
        return true;
    // Squares are compared to spare a square root. With a min_distance of 2 the bound is 4: a
    // decal 1.5 away (2.25) refuses the new one, one exactly 2 away does not. Effect decals are
    // not looked at.
    const float limit_squared = min_distance * min_distance;
    for (const DecalRecord& decal : decals_)
        if ((decal.position - at).length_squared() < limit_squared)
            return false;
    return true;
}

// Opens a decal by appending an empty record, so that take can add to the last element. Nothing
// else may change the lists until end_decal or discard_decal closes it, since both work on the
// last element too.
void DecalProducer::begin_decal(const Object3D* object, const DecalAppearance& appearance, const Vector3& at)
{
    const float now = timer.time();
    current_ = appearance;
    mode_ = appearance.effect ? 1 : 0;
    laying_ = true;
    if (mode_ == 0) {
        DecalRecord record;
        // With now at 10, a sustain of 5 and a release of 2, the decal holds full strength until
        // 15 and is gone at 17.
        record.release_start = now + appearance.sustain;
        record.release_end = now + appearance.sustain + appearance.release;
        record.colour = appearance.colour;
        record.object = object;
        record.position = at;
        record.uv_offset = appearance.uv_offset;
        record.uv_scale = appearance.uv_scale;
        // The flag lets the vertex producer leave the coordinates as they are when the rectangle
        // is the whole texture.
        record.uses_uv_rect =
            !(appearance.uv_offset == Vector3{0, 0, 0} && appearance.uv_scale == Vector3{1, 1, 1});
        if (appearance.uv_animation != nullptr) {
            // The sequence gets a plain pointer to the definition, so the record keeps a shared
            // reference beside it; the frames then last as long as the decal, even if the
            // appearance is reloaded.
            record.animation_frames = appearance.uv_animation;
            record.animation = std::make_shared<FrameSequence>(record.animation_frames.get());
        }
        decals_.push_back(std::move(record));
    } else {
        EffectDecal decal;
        decal.builder =
            std::make_unique<ModelBuilder>(template_for_drawing, appearance.colour, slot_textures.data());
        decal.release_start = now + appearance.sustain;
        decal.release_end = now + appearance.sustain + appearance.release;
        decal.object = object;
        decal.draw_model = appearance.draw_model;
        effect_decals_.push_back(std::move(decal));
    }
    // Remembered so that end_decal can answer how many triangles this decal added.
    first_triangle_ = triangle_count();
}

void DecalProducer::take(const TexturedTriangle& triangle)
{
    // Triangles arriving with no decal open are dropped; without this test back() could be called
    // on an empty list.
    if (!laying_)
        return;
    if (mode_ == 0) {
        decals_.back().triangles.push_back(triangle);
        // triangles_ is the running total over decals_ and must be kept in step wherever a plain
        // decal gains triangles or goes away. Effect triangles are counted by their builders
        // instead.
        ++triangles_;
    } else {
        effect_decals_.back().builder->take(triangle);
    }
}

// Closes the open decal and gives it a serial, or drops it if no triangle arrived. The answer
// counts plain triangles only: an effect decal answers 0 even when it is kept, so last_serial_ is
// what tells whether a decal was laid.
std::uint32_t DecalProducer::end_decal()
{
    last_serial_ = 0;
    if (!laying_)
        return 0;
    laying_ = false;
    if (mode_ == 0) {
        DecalRecord& record = decals_.back();
        // An empty decal is removed without on_remove, because no serial was given out for it.
        if (record.triangles.empty()) {
            decals_.pop_back();
            return 0;
        }
        record.serial = last_serial_ = next_serial_++;
        return triangle_count() - first_triangle_;
    }
    EffectDecal& decal = effect_decals_.back();
    if (decal.builder->triangle_count() == 0) {
        effect_decals_.pop_back();
        return 0;
    }
    Model& model = decal.builder->build_model();
    model.world = decal.object != nullptr ? decal.object->world : Matrix4::identity();
    // The maker is optional: with none set, the decal is just its model and has no effect surface.
    if (current_.effect && effect_surface_maker())
        decal.effect_surface = effect_surface_maker()(model);
    if (decal.effect_surface != nullptr) {
        DecalEffectSurface& surface = *decal.effect_surface;
        surface.set_parameters(current_.effect_parameters);
        // The rate is that of a decal of the nominal size: a larger decal
        // spawns more often, a smaller one less.
        EffectSurfaceParameters& parameters = surface.parameters();
        // A spawn rate of 10 with a nominal area of 1 becomes 20 when the decal covers an area of
        // 2. An area of 0 leaves the rate alone and avoids dividing by it.
        if (current_.area > 0.0f)
            parameters.set_spawn_rate(parameters.spawn_rate * decal.builder->area() / current_.area);
        if (current_.sustain >= 0.0f && current_.release >= 0.0f)
            surface.fade_out(current_.sustain, current_.release);
    }
    decal.serial = last_serial_ = next_serial_++;
    return 0;
}

DecalEffectSurfaceMaker& DecalProducer::effect_surface_maker()
{
    // One maker is shared by all producers; callers install it by assigning through the returned
    // reference.
    static DecalEffectSurfaceMaker maker;
    return maker;
}

void DecalProducer::discard_decal()
{
    if (!laying_)
        return;
    laying_ = false;
    if (mode_ == 0) {
        // The triangles taken so far are already in the total, so they must come off before the
        // record goes.
        triangles_ -= static_cast<std::uint32_t>(decals_.back().triangles.size());
        decals_.pop_back();
    } else {
        effect_decals_.pop_back();
    }
}

void DecalProducer::remove_plain(std::size_t index)
{
    // The serial is read before the erase destroys the record, and on_remove is called last, when
    // the list and the triangle total agree again. Erasing moves later decals down by one index,
    // which loops calling this must allow for.
    const std::uint64_t serial = decals_[index].serial;
    triangles_ -= static_cast<std::uint32_t>(decals_[index].triangles.size());
    decals_.erase(decals_.begin() + static_cast<std::ptrdiff_t>(index));
    if (on_remove && serial != 0)
        on_remove(serial);
}

void DecalProducer::remove_effect(std::size_t index)
{
    const std::uint64_t serial = effect_decals_[index].serial;
    effect_decals_.erase(effect_decals_.begin() + static_cast<std::ptrdiff_t>(index));
    if (on_remove && serial != 0)
        on_remove(serial);
}

void DecalProducer::clear()
{
    // Closing any open decal first keeps a later take or end_decal from reaching into an emptied
    // list.
    laying_ = false;
    // Removal from the back avoids shifting the rest, and going through remove_plain reports each
    // serial to on_remove.
    while (!decals_.empty())
        remove_plain(decals_.size() - 1);
    while (!effect_decals_.empty())
        remove_effect(effect_decals_.size() - 1);
    atom_.primitive_count = 0;
}

// Decals keep a plain pointer to their object and read its world matrix in update and when
// vertices are written, so this has to run before an object is destroyed. The pointer is only
// compared here, and null selects the decals that lie on no object.
void DecalProducer::remove_decals_of(const Object3D* object)
{
    // Walking down means an erase shifts only decals already visited.
    for (std::size_t i = decals_.size(); i-- > 0;)
        if (decals_[i].object == object)
            remove_plain(i);
    for (std::size_t i = effect_decals_.size(); i-- > 0;)
        if (effect_decals_[i].object == object)
            remove_effect(i);
}

std::uint32_t DecalProducer::triangle_count() const
{
    return triangles_;
}

// Ages all decals once per call. The lists run from oldest to newest, so every limit is enforced
// from the front. The hard limit comes first, so that the soft limit and the memory bound look
// only at decals that may stay.
void DecalProducer::update()
{
    has_content_ = false;
    const float now = timer.time();
    // A negative limit counts as 0; cast directly to an unsigned size it would become huge and
    // remove nothing.
    const std::size_t hard = static_cast<std::size_t>(std::max(0, limit));
    while (decals_.size() > hard)
        remove_plain(0);
    const std::size_t soft = static_cast<std::size_t>(std::max(0, soft_limit));
    if (decals_.size() > soft) {
        const std::size_t beyond = decals_.size() - soft;
        for (std::size_t i = 0; i < beyond; ++i) {
            DecalRecord& decal = decals_[i];
            // Surplus decals start their release early but keep its length: one due to release
            // from 15 to 17 releases from 12 to 14 when now is 12. Those already releasing are
            // left alone, otherwise each update would restart their fade.
            if (decal.release_start > now) {
                decal.release_end = now + (decal.release_end - decal.release_start);
                decal.release_start = now;
            }
        }
    }
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < decals_.size();) {
        // Set before the expiry test, so the update that removes the last decal still reports
        // content and the next one does not.
        has_content_ = true;
        DecalRecord& decal = decals_[i];
        if (decal.animation != nullptr)
            decal.animation->advance();
        // Written as a negation so that an end time that is NaN also removes the decal. The index
        // stays put, because the next decal has moved into its place.
        if (!(decal.release_end > now)) {
            remove_plain(i);
            continue;
        }
        // Here release_start < now < release_end, so the divisor is above 0. With a release from
        // 10 to 14 and now at 11, left is 3 * 256 / 4 = 192.
        if (decal.release_start < now) {
            const float left =
                ((decal.release_end - now) * 256.0f) / (decal.release_end - decal.release_start);
            const std::uint32_t k = left >= 256.0f ? 256u
                                    : left > 0.0f  ? static_cast<std::uint32_t>(left)
                                                   : 0u;
            // Shifted by 16 so that multiplying by an 8-bit alpha puts the result in the colour's
            // top byte; 256 leaves the alpha unchanged.
            decal.fade = k << 16;
        }
        cost += plain_triangle_cost * decal.triangles.size();
        ++i;
    }
    const std::uint64_t memory_bound = static_cast<std::uint64_t>(std::max(0, memory_limit));
    // The oldest decals go until the rest fits. Each one takes off exactly what the loop above
    // added for it, so the unsigned cost cannot drop below 0.
    while (!decals_.empty() && cost > memory_bound) {
        cost -= plain_triangle_cost * decals_.front().triangles.size();
        remove_plain(0);
    }

    // Effect decals beyond the soft limit are removed at once, with no early release as for plain
    // ones.
    while (effect_decals_.size() > soft)
        remove_effect(0);
    std::uint64_t effect_cost = 0;
    for (std::size_t i = 0; i < effect_decals_.size();) {
        has_content_ = true;
        EffectDecal& decal = effect_decals_[i];
        // The model follows the object the decal lies on.
        if (Model* model = decal.builder->model())
            model->world = decal.object != nullptr ? decal.object->world : Matrix4::identity();
        if (decal.effect_surface != nullptr)
            decal.effect_surface->update();
        // An effect decal still lives at the very moment of release_end, while a plain one is
        // already removed then.
        if (!(now <= decal.release_end)) {
            remove_effect(i);
            continue;
        }
        effect_cost += effect_triangle_cost * decal.builder->triangle_count();
        ++i;
    }
    while (!effect_decals_.empty() && effect_cost > memory_bound) {
        effect_cost -= effect_triangle_cost * effect_decals_.front().builder->triangle_count();
        remove_effect(0);
    }
    atom_.primitive_count = triangle_count();
}

void DecalProducer::render(RenderDevice& device)
{
    ++render_count_;
    // Templates are looked up only when the revision has changed, as pointers from before a change
    // may no longer be used.
    if (render_template_revision() != template_revision_) {
        // A change of the render-method database moves every template, the
        // one held too: look it up again by name, "Sprite" when the type
        // names none or a name the database lacks.
        const RenderTemplate* found =
            render_template.empty() ? nullptr : find_render_template(render_template.c_str());
        template_for_drawing = found != nullptr ? found : find_render_template("Sprite");
        template_revision_ = render_template_revision();
    }
    // Must be settled before the atom is submitted: the vertex description and the vertex writer
    // both read this flag, and they have to agree on the layout.
    texture_space_ = uses_custom_render_method(template_for_drawing, device.render_settings());
    const std::uint32_t triangles = std::min(triangle_count(), max_drawn_triangles);
    atom_.primitive_count = triangles;
    if (template_for_drawing != nullptr && triangles != 0) {
        atom_.layer = render_layer::transparent;
        atom_.render_template = template_for_drawing;
        atom_.primitive_kind = 3; // triangle list
        atom_.first_vertex = 0;
        atom_.name = render_template;
        // The producer's own vertices come first and the extra geometry follows; the list is
        // rebuilt for each submit so that the extras do not pile up.
        atom_.geometry.assign(1, &vertices_);
        atom_.geometry.insert(atom_.geometry.end(), extra_geometry_.begin(), extra_geometry_.end());
        // Colours, fades and object positions can differ from the last frame even with the same
        // triangles, so the vertices count as new each time.
        ++vertices_.version;
        device.submit_atom(atom_);
    }
    for (EffectDecal& decal : effect_decals_) {
        Model* model = decal.builder->model();
        // draw_model governs only the model; the effect surface below is rendered either way.
        if (decal.draw_model && model != nullptr && !model->atoms.empty() &&
            template_for_drawing != nullptr) {
            RenderAtom& atom = model->atoms.front();
            atom.layer = render_layer::transparent;
            atom.render_template = template_for_drawing;
            atom.name = render_template;
            device.submit_atom_indexed(atom);
        }
        if (decal.effect_surface != nullptr)
            decal.effect_surface->render(device);
    }
}

// The channels must match, in order and size, what produce writes: 12 bytes of position, 4 of
// colour and 8 of texture coordinates make 24, and the three frame vectors add 36.
void DecalProducer::Vertices::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels.push_back({3, vertex_channel::position});
    channels.push_back({5, vertex_channel::colour0});
    channels.push_back({2, vertex_channel::texcoord0});
    if (owner_.texture_space_) {
        channels.push_back({8, vertex_channel::normal});
        channels.push_back({8, vertex_channel::binormal});
        channels.push_back({8, vertex_channel::tangent});
    }
    // Capped as in render(), so that the vertex count and the atom's primitive count agree.
    vertex_count = 3 * std::min(owner_.triangle_count(), max_drawn_triangles);
}

void DecalProducer::Vertices::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const bool texture_space = owner_.texture_space_;
    const std::size_t stride = texture_space ? 24 + 36 : 24;
    // Added in 64 bits, so a large first plus count cannot wrap round.
    const std::uint64_t end = std::uint64_t(first) + count;
    std::uint64_t vertex = 0;
    for (const DecalRecord& decal : owner_.decals_) {
        // An animated decal takes its colour and alpha from the current
        // frame; the fade still scales the alpha.
        const std::uint32_t base = decal.animation != nullptr ? decal.animation->color : decal.colour;
        // With an alpha of 255 and a fade of 192 << 16, the product's top byte is 191, about three
        // quarters. The mask drops the lower bits, which would otherwise spill into the colour.
        const std::uint32_t colour = (base & 0x00ffffffu) | (((base >> 24) * decal.fade) & 0xff000000u);
        Matrix4 texture = Matrix4::identity();
        if (decal.animation != nullptr)
            texture = decal.animation->matrix;
        for (const TexturedTriangle& triangle : decal.triangles) {
            // Whole triangles only.
            if (vertex + 3 > end)
                return;
            Vector3 p[3];
            float uv[3][2];
            for (int k = 0; k < 3; ++k) {
                p[k] = triangle.points[k];
                // Triangles are stored in the object's space and moved into the world here, so a
                // decal follows its object without being laid again.
                if (decal.object != nullptr)
                    p[k] = decal.object->world.transform_point(p[k]);
                const float u = triangle.u[k], v = triangle.v[k], w = triangle.w[k];
                uv[k][0] = u;
                uv[k][1] = v;
                // The animation's matrix takes the place of the uv rectangle, not both.
                // Coordinates are row vectors, so the shift is in row 3.
                if (decal.animation != nullptr) {
                    uv[k][0] = u * texture(0, 0) + v * texture(1, 0) + w * texture(2, 0) + texture(3, 0);
                    uv[k][1] = u * texture(0, 1) + v * texture(1, 1) + w * texture(2, 1) + texture(3, 1);
                } else if (decal.uses_uv_rect) {
                    uv[k][0] = u * decal.uv_scale.x + decal.uv_offset.x;
                    uv[k][1] = v * decal.uv_scale.y + decal.uv_offset.y;
                }
            }
            Vector3 frame[3];
            // Worked out once per triangle from the world-space corners and the final texture
            // coordinates; all three vertices share it.
            if (texture_space)
                decal_texture_space(p, uv, frame);
            for (int k = 0; k < 3; ++k, ++vertex) {
                // Vertices before the requested range are counted but not written, so the
                // numbering is the same whatever range is asked for.
                if (vertex < first)
                    continue;
                std::uint8_t* out = destination + stride * (vertex - first);
                const float values[3] = {p[k].x, p[k].y, p[k].z};
                std::memcpy(out, values, 12);
                std::memcpy(out + 12, &colour, 4);
                std::memcpy(out + 16, uv[k], 8);
                for (int f = 0; texture_space && f < 3; ++f) {
                    const float vector[3] = {frame[f].x, frame[f].y, frame[f].z};
                    std::memcpy(out + 24 + 12 * f, vector, 12);
                }
            }
        }
    }
}

// Copies the triangles of an indexed triangle list into out, using the atom's own producers. Atoms
// of another kind, without indices or without a three-float position add nothing.
void DecalSurfaceShape::append_atom_triangles(const RenderAtom& atom,
                                              std::vector<decal_producer::Triangle>& out)
{
    // Larger buffers are not read: no model part holds that much.
    constexpr std::uint64_t max_bytes = 64ull << 20;
    if (atom.primitive_kind != 3 || atom.geometry.empty() || atom.geometry[0] == nullptr ||
        atom.index_producer == nullptr)
        return;
    GeometryProducer& geometry = *atom.geometry[0];
    ChannelList channels;
    std::uint32_t vertex_count = 0;
    geometry.description(channels, vertex_count);
    std::uint32_t position_offset = 0;
    bool has_position = false;
    for (const ChannelDescription& channel : channels) {
        if (channel.channel == vertex_channel::position && channel.type == 3) {
            has_position = true;
            break;
        }
        // Channels lie one after another in a vertex, so the sizes of those before the position
        // add up to its offset.
        position_offset += element_size(channel.type);
    }
    const std::uint64_t stride = vertex_size(channels);
    // The product is formed in 64 bits and checked before the buffer is allocated.
    if (!has_position || stride == 0 || stride * vertex_count > max_bytes)
        return;
    std::vector<std::uint8_t> vertices(stride * vertex_count);
    geometry.produce(vertices.data(), 0, vertex_count);
    std::uint32_t index_kind = 0;
    std::uint32_t index_count = 0;
    atom.index_producer->description(index_kind, index_count);
    if (std::uint64_t(index_count) * 2 > max_bytes)
        return;
    std::vector<std::uint16_t> indices(index_count);
    atom.index_producer->produce(indices.data(), 0, index_count);
    for (std::uint64_t t = 0; t < atom.primitive_count; ++t) {
        const std::uint64_t first = atom.first_index + 3 * t;
        // Later triangles start further on in the indices, so the first that runs past the end
        // stops the loop. With a first_index of 6, triangle 1 reads indices 9 to 11 and needs an
        // index_count of at least 12.
        if (first + 3 > index_count)
            break;
        decal_producer::Triangle triangle;
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            const std::uint32_t vertex = indices[first + k];
            // One index outside the vertices drops the whole triangle, before anything is read
            // from beyond the buffer.
            inside = vertex < vertex_count;
            if (inside)
                std::memcpy(&triangle.points[k], vertices.data() + stride * vertex + position_offset, 12);
        }
        if (inside)
            out.push_back(triangle);
    }
}

namespace {

struct DecalShapeBox
{
    // Starts inside out, so the first point added sets both bounds. fmin and fmax pass over a NaN
    // in favour of the other value.
    Vector3 minimum{FLT_MAX, FLT_MAX, FLT_MAX};
    Vector3 maximum{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    void add(const Vector3& p)
    {
        minimum = {std::fmin(minimum.x, p.x), std::fmin(minimum.y, p.y), std::fmin(minimum.z, p.z)};
        maximum = {std::fmax(maximum.x, p.x), std::fmax(maximum.y, p.y), std::fmax(maximum.z, p.z)};
    }
};

bool decal_shape_boxes_meet(const Vector3& a_min, const Vector3& a_max, const Vector3& b_min,
                            const Vector3& b_max)
{
    // Boxes that merely touch count as meeting, such as 0 to 1 and 1 to 2 on an axis. This matters
    // for flat triangles, whose boxes have no thickness.
    return !(a_max.x < b_min.x || a_max.y < b_min.y || a_max.z < b_min.z || a_min.x > b_max.x ||
             a_min.y > b_max.y || a_min.z > b_max.z);
}

constexpr std::uint32_t decal_shape_leaf_size = 8;

} // namespace

DecalSurfaceShape::DecalSurfaceShape(std::vector<decal_producer::Triangle> triangles)
    : triangles_(std::move(triangles))
{
    // Corners that are no numbers can neither be found by a box nor
    // projected: such triangles are left out.
    std::erase_if(triangles_, [](const decal_producer::Triangle& t) {
        for (const Vector3& p : t.points)
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                return true;
        return false;
    });
    // The tree sorts this list of indices and leaves the triangles in place; leaves refer to
    // ranges of order_.
    order_.resize(triangles_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    // With no triangles nodes_ stays empty, which the queries test before touching the root.
    if (triangles_.empty())
        return;
    // A first estimate, not a bound: 100 triangles reserve 26 nodes, but halving them down to
    // leaves of 6 or 7 makes 31.
    nodes_.reserve(2 * (triangles_.size() / decal_shape_leaf_size + 1));
    nodes_.emplace_back();
    build(0, 0, static_cast<std::uint32_t>(order_.size()));
}

// Builds the tree by splitting each range at the median centre along the axis where the centres
// spread most. Every triangle ends up in exactly one leaf.
void DecalSurfaceShape::build(std::uint32_t node, std::uint32_t begin, std::uint32_t end)
{
    // Iterative on a stack of pending ranges, so that deep trees of badly
    // spread triangles cannot exhaust the call stack.
    struct Pending
    {
        std::uint32_t node, begin, end;
    };
    std::vector<Pending> pending{{node, begin, end}};
    while (!pending.empty()) {
        const Pending range = pending.back();
        pending.pop_back();
        DecalShapeBox bounds, centres;
        for (std::uint32_t i = range.begin; i < range.end; ++i) {
            const decal_producer::Triangle& t = triangles_[order_[i]];
            for (const Vector3& p : t.points)
                bounds.add(p);
            centres.add((t.points[0] + t.points[1] + t.points[2]) * (1.0f / 3.0f));
        }
        nodes_[range.node].minimum = bounds.minimum;
        nodes_[range.node].maximum = bounds.maximum;
        const Vector3 extent = centres.maximum - centres.minimum;
        const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
        const float spread = axis == 0 ? extent.x : axis == 1 ? extent.y : extent.z;
        // Triangles whose centres all coincide cannot be separated, so they form one leaf, which
        // may then hold more than the leaf size. The negation also stops at a NaN spread.
        if (range.end - range.begin <= decal_shape_leaf_size || !(spread > 0.0f)) {
            nodes_[range.node].first = range.begin;
            nodes_[range.node].count = range.end - range.begin;
            continue;
        }
        // A range split here has at least 9 triangles, so neither half is empty; 9 become 4 and 5.
        // That keeps a count of 0 free to mark inner nodes.
        const std::uint32_t middle = range.begin + (range.end - range.begin) / 2;
        auto centre_of = [&](std::uint32_t index) {
            const decal_producer::Triangle& t = triangles_[index];
            // The sum orders the triangles just as the mean would, so the division by 3 is left
            // out.
            const Vector3 c = t.points[0] + t.points[1] + t.points[2];
            const float key = axis == 0 ? c.x : axis == 1 ? c.y : c.z;
            // NaN would break the ordering the partition relies on.
            return std::isnan(key) ? FLT_MAX : key;
        };
        // Only the split at the middle matters, not the order within the halves, so a full sort is
        // not needed.
        std::nth_element(order_.begin() + range.begin, order_.begin() + middle, order_.begin() + range.end,
                         [&](std::uint32_t a, std::uint32_t b) { return centre_of(a) < centre_of(b); });
        // The two children are adjacent, so a node stores just the first. Nodes are reached by
        // index because adding these can move the whole array.
        const std::uint32_t children = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_.emplace_back();
        nodes_[range.node].first = children;
        nodes_[range.node].count = 0;
        pending.push_back({children, range.begin, middle});
        pending.push_back({children + 1, middle, range.end});
    }
}

void DecalSurfaceShape::query_local(const Vector3& minimum, const Vector3& maximum,
                                    Collector<decal_producer::Triangle>& collector) const
{
    // A triangle is taken when its box meets the query box.
    const auto take_if_in_box = [&](const decal_producer::Triangle& t) {
        DecalShapeBox box;
        for (const Vector3& p : t.points)
            box.add(p);
        if (decal_shape_boxes_meet(box.minimum, box.maximum, minimum, maximum))
            collector.take(t);
    };
    // With an outside tree set, it names the candidates by triangle index, and they are taken from
    // last to first. Indices outside the list are skipped.
    if (tree_ != nullptr) {
        std::vector<int> near;
        tree_->triangles_near_box(minimum, maximum, near);
        for (std::size_t k = near.size(); k-- > 0;) {
            if (near[k] < 0 || std::size_t(near[k]) >= triangles_.size())
                continue;
            take_if_in_box(triangles_[near[k]]);
        }
        return;
    }
    if (nodes_.empty())
        return;
    // Each level leaves one more entry waiting, so a tree of halved ranges stays well below 64 and
    // the usual query allocates nothing; the vector catches any excess.
    std::uint32_t stack[64];
    std::vector<std::uint32_t> overflow;
    std::uint32_t depth = 0;
    stack[depth++] = 0;
    while (depth > 0 || !overflow.empty()) {
        std::uint32_t index;
        if (!overflow.empty()) {
            index = overflow.back();
            overflow.pop_back();
        } else {
            index = stack[--depth];
        }
        const Node& node = nodes_[index];
        // A box that misses the query rules out the whole subtree below it.
        if (!decal_shape_boxes_meet(node.minimum, node.maximum, minimum, maximum))
            continue;
        if (node.count == 0) {
            for (std::uint32_t child : {node.first, node.first + 1}) {
                if (depth < 64)
                    stack[depth++] = child;
                else
                    overflow.push_back(child);
            }
            continue;
        }
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
            take_if_in_box(triangles_[order_[i]]);
        }
    }
}

// Hands over triangles in the object's own space, not the world's. The local box encloses the
// turned world box and can be larger: a square of half-width 1 turned by 45 degrees needs about
// 1.41. Triangles outside the world box may thus be included.
void DecalSurfaceShape::query(const Vector3& minimum, const Vector3& maximum, const Matrix4& world,
                              Collector<decal_producer::Triangle>& collector) const
{
    // The world box seen from the object: the bounds of its eight corners.
    Matrix4 inverse = world;
    inverse.invert();
    DecalShapeBox local;
    // The bits of corner choose the maximum for x, y and z: corner 5 is maximum x, minimum y,
    // maximum z.
    for (int corner = 0; corner < 8; ++corner)
        local.add(
            inverse.transform_point({corner & 1 ? maximum.x : minimum.x, corner & 2 ? maximum.y : minimum.y,
                                     corner & 4 ? maximum.z : minimum.z}));
    query_local(local.minimum, local.maximum, collector);
}

// The answer is a fraction of the segment, not a length: 0.25 on a segment from x = 0 to x = 8 is
// a hit at x = 2.
float DecalSurfaceShape::ray_test(const Vector3& from, const Vector3& to, const Matrix4& world) const
{
    // Fractions along a segment do not change under the object's
    // transform: the segment is tested in the object's own frame.
    Matrix4 inverse = world;
    inverse.invert();
    return ray_test_local(inverse.transform_point(from), inverse.transform_point(to));
}

namespace {

// Whether the segment from + t d, t in [0, limit], meets the box (slab
// test; an axis the segment does not move along must lie inside the box).
bool decal_shape_segment_meets_box(const Vector3& from, const Vector3& d, float limit, const Vector3& minimum,
                                   const Vector3& maximum)
{
    float near_t = 0.0f, far_t = limit;
    const float origin[3] = {from.x, from.y, from.z};
    const float step[3] = {d.x, d.y, d.z};
    const float low[3] = {minimum.x, minimum.y, minimum.z};
    const float high[3] = {maximum.x, maximum.y, maximum.z};
    for (int axis = 0; axis < 3; ++axis) {
        // Handled apart because dividing by 0 could give 0 times infinity, a NaN, for an origin on
        // the box's face.
        if (step[axis] == 0.0f) {
            if (origin[axis] < low[axis] || origin[axis] > high[axis])
                return false;
            continue;
        }
        const float inverse = 1.0f / step[axis];
        float t0 = (low[axis] - origin[axis]) * inverse;
        float t1 = (high[axis] - origin[axis]) * inverse;
        if (t0 > t1)
            std::swap(t0, t1);
        // The stretches inside the three slabs are intersected; once nothing is left the box is
        // missed. From x = 0 with a step of 4, a box from 1 to 2 gives 0.25 to 0.5.
        near_t = std::fmax(near_t, t0);
        far_t = std::fmin(far_t, t1);
        if (!(near_t <= far_t))
            return false;
    }
    return true;
}

} // namespace

float DecalSurfaceShape::ray_test_local(const Vector3& from, const Vector3& to) const
{
    // Counts the triangles tested in the shape's own tree; it stays 0 when the outside tree
    // answers.
    last_ray_tests_ = 0;
    float best = FLT_MAX;
    if (tree_ != nullptr)
        return tree_->first_hit(from, to);
    if (nodes_.empty())
        return best;
    const Vector3 d = to - from;
    // Boxes are tried against the segment a little past its end, so that a
    // hit exactly at the end is not lost to rounding; the hit itself is
    // taken from the triangle test.
    constexpr float reach = 1.0001f;
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        const Node& node = nodes_[pending.back()];
        pending.pop_back();
        // Once a hit is known, boxes that begin beyond it are passed over, as they cannot hold a
        // nearer one.
        if (!decal_shape_segment_meets_box(from, d, std::fmin(best, reach), node.minimum, node.maximum))
            continue;
        if (node.count == 0) {
            pending.push_back(node.first);
            pending.push_back(node.first + 1);
            continue;
        }
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
            const decal_producer::Triangle& triangle = triangles_[order_[i]];
            ++last_ray_tests_;
            const Vector3 a = triangle.points[0];
            const Vector3 e1 = triangle.points[1] - a;
            const Vector3 e2 = triangle.points[2] - a;
            // The Möller-Trumbore test. From (0.25, 0.25, 1) to (0.25, 0.25, -1) against the
            // corners (0,0,0), (1,0,0), (0,1,0), det is 2, u and v are 0.25 and t is 0.5.
            const Vector3 p = d.cross(e2);
            const float det = e1.dot(p);
            // Near 0 the segment runs along the triangle's plane or the triangle has no area.
            // Taking the absolute value lets triangles be hit from both sides.
            if (std::fabs(det) < 1e-12f)
                continue;
            const float inverse = 1.0f / det;
            const Vector3 s = from - a;
            const float u = s.dot(p) * inverse;
            if (u < 0.0f || u > 1.0f)
                continue;
            const Vector3 q = s.cross(e1);
            const float v = d.dot(q) * inverse;
            if (v < 0.0f || u + v > 1.0f)
                continue;
            const float t = e2.dot(q) * inverse;
            if (t >= 0.0f && t < best)
                best = t;
        }
    }
    // FLT_MAX stands for no hit, so callers can keep the smallest of several answers without a
    // special case.
    return best;
}

} // namespace tvx
