/*
 * Turns XML physics elements and the scene objects they name into compound collision shapes with
 * summed mass properties. PhysicDescriptionSet::parse picks the path: a body or phantom element
 * gathers its parts in one PhysicDescription, while a group makes a separate one for each object
 * it takes. On both paths add_object fixes the reference frame from the first object, and add_part
 * builds the shape, derives its mass and folds it into the running total. The template, phantom
 * flag and effect scenes have to be set before objects are added, because that step reads them.
 */
#include "physics/physic_description.h"

#include "physics/mopp_cache.h"
#include "physics/novodex_interface.h"
#include "platform/physics/convex_hull.h"
#include "platform/system/crt_random.h"
#include "render/model.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"

#include <cmath>

namespace tvx {

namespace {

// Type identifiers of the scene objects a description tells apart.
constexpr std::uint32_t kDescriptionModelType = 0x62212d88;
constexpr std::uint32_t kDescriptionShadowCasterType = 0x21421908;
// Masses below this count as none: a computed one does not replace the given mass, and a part that
// ends below it adds nothing to the total.
constexpr float kDescriptionMinimumMass = 0.001f;

// By default a model's mesh comes from the process-wide database.
PhysicDescription::MeshLookup& description_mesh_lookup()
{
    static PhysicDescription::MeshLookup lookup = [](Object3D* object) {
        return CollisionMeshDB::shape_cache_instance().get_mesh(static_cast<Model*>(object));
    };
    return lookup;
}

// Callers test an inverse with this and fall back when a single element is infinite or NaN.
bool description_matrix_finite(const Matrix4& m)
{
    for (float f : m.m)
        if (!std::isfinite(f))
            return false;
    return true;
}

// The collision type of its text; false for any other text.
bool description_collision_type(const std::string& text, std::int32_t& type)
{
    static const struct
    {
        const char* text;
        std::int32_t type;
    } kinds[] = {{"sphere", collision_types::sphere},
                 {"box", collision_types::box},
                 {"box_in_sphere", collision_types::sphere},
                 {"convex", collision_types::convex},
                 {"none", collision_types::none},
                 {"mesh_mopp", collision_types::mesh_mopp},
                 {"capsule", collision_types::capsule}};
    for (const auto& k : kinds)
        if (text == k.text) {
            type = k.type;
            return true;
        }
    return false;
}

// The type comes from two attributes, and the later one wins if its text is known: collision_type
// "box" with type "capsule" gives a capsule. With an unknown text in type the box stays, since a
// failed match leaves r.type alone.
void description_read_record(const XMLNode& e, CollisionObjectRecord& r, const BodyTemplateDatabase& db)
{
    std::string text;
    if (e.read_string_parameter(text, "collision_type"))
        description_collision_type(text, r.type);
    if (e.read_string_parameter(text, "type"))
        description_collision_type(text, r.type);
    e.read_float_parameter(r.mass, "mass");
    // Has to follow the reading of mass, as a material overrides a mass given beside it. With
    // collision type none there is no volume to weigh, so the zero set here means that the part
    // adds nothing.
    if (e.read_string_parameter(text, "material")) {
        r.material_index = db.material_index(text);
        r.mass = 0.0f; // the part's mass comes from the material's density
    }
    e.read_float_parameter(r.shell, "shell");
    e.read_idstring_parameter(r.name, "name");
    e.read_bool_parameter(r.shadow_caster, "shadow_caster");
    e.read_float_parameter(r.padding, "padding");
    e.read_bool_parameter(r.welded, "welded");
}

// A record starts with the template's material and welding, which the element's attributes may
// override. An inherited material leaves the record's mass at 1.0, and that mass stands when the
// one computed from the density is below the minimum.
CollisionObjectRecord description_start_record(const BodyTemplate& t)
{
    CollisionObjectRecord r;
    r.material_index = t.material_index;
    r.welded = t.has(body_flags::welded);
    return r;
}

// The objects an object pattern names: an exact name, or a prefix and '*'.
std::vector<Object3D*> description_matching(script::idstring pattern, const std::vector<Object3D*>& objects)
{
    std::vector<Object3D*> out;
    const std::string& text = pattern.str();
    // With "wheel*" the stem is "wheel", which matches "wheel" itself and "wheel_left". A lone "*"
    // has an empty stem and matches each object that is not null; a star elsewhere in the text is
    // an ordinary character.
    const bool prefix = !text.empty() && text.back() == '*';
    const std::string stem = prefix ? text.substr(0, text.size() - 1) : text;
    for (Object3D* o : objects) {
        if (!o)
            continue;
        const std::string& name = o->name.str();
        if (prefix ? name.compare(0, stem.size(), stem) == 0 : name == text)
            out.push_back(o);
    }
    return out;
}

plat::physics::Vec3 description_physics(const Vector3& v)
{
    return {v.x * kEngineToPhysics, v.y * kEngineToPhysics, v.z * kEngineToPhysics};
}

PartBounds description_bounds(const Object3D* object)
{
    const BoundingVolume& v = object->bounding_volume();
    return {v.min, v.max, v.radius};
}

} // namespace

// Replaces the lookup for the whole process. It counts for parts added from then on; shapes
// already built are not made again.
void PhysicDescription::set_mesh_lookup(MeshLookup lookup)
{
    if (lookup)
        description_mesh_lookup() = std::move(lookup);
    else
        description_mesh_lookup() = [](Object3D* object) {
            return CollisionMeshDB::shape_cache_instance().get_mesh(static_cast<Model*>(object));
        };
}

PhysicDescription::PhysicDescription(const std::string* source_name_in, BodyTemplateDatabase& templates_in)
    : templates(templates_in), body_template(templates_in), source_name(source_name_in)
{
    // Until the first object sets a reference, part_transform answers the plain world matrix.
    inverse_reference = Matrix4::identity();
}

// Gives back the one reference held for each entry: the separate parts or, once shape() has merged
// them, the single list.
PhysicDescription::~PhysicDescription()
{
    for (plat::physics::Shape* s : shape_parts)
        s->release();
}

plat::physics::Shape* PhysicDescription::shape()
{
    if (shape_parts.empty())
        return nullptr;
    // Merging swaps the part references for the list's, so later calls answer the same list. A
    // part added after that stands beside the list, and the next call wraps the two in a new one.
    if (shape_parts.size() > 1) {
        plat::physics::Shape* list = plat::physics::make_list(shape_parts);
        for (plat::physics::Shape* s : shape_parts)
            s->release();
        shape_parts.assign(1, list);
    }
    return shape_parts.front();
}

// The object's world matrix is applied first, then the way back into the reference frame. With the
// reference at x = 100 and the object at x = 103, both unrotated and unscaled, the part sits at x
// = 3.
Matrix4 PhysicDescription::part_transform(const Object3D* object) const
{
    return object->world * inverse_reference;
}

void PhysicDescription::add_object(Object3D* object, const CollisionObjectRecord& record)
{
    if (!default_object) {
        reference = object->world;
        inverse_reference = reference;
        inverse_reference.invert();
        // Without a finite inverse the frame falls back to the world's own, so the part transforms
        // become plain world matrices.
        if (!description_matrix_finite(inverse_reference)) {
            reference = Matrix4::identity();
            inverse_reference = Matrix4::identity();
        }
        default_object = object;
    } else if (!object->parent && !object->is_ancestor_of(default_object) &&
               !default_object->is_ancestor_of(object)) {
        // A stray root joins the default object, keeping where it is.
        const Matrix4 world = object->world;
        // Linking gives the object a new parent, so its local matrix is worked out again from the
        // world matrix saved above: with the default object at x = 10 and the stray at x = 13,
        // both unrotated, local x becomes 3. This comes before add_part, which places the part by
        // object->world.
        object->link(default_object);
        Matrix4 parent_inverse = default_object->world;
        parent_inverse.invert();
        if (description_matrix_finite(parent_inverse)) {
            object->local = world * parent_inverse;
            object->dirty = true;
        }
        object->update_world_transform();
    }
    const BodyTemplateDatabase& db = templates;
    // Index 0 counts as no material. The density is then 0, no computed mass reaches the minimum
    // in add_part, and the record's own mass stands.
    const float density = record.material_index != 0 ? db.material_density(record.material_index) : 0.0f;
    cache_source_name = source_name;
    cache_body_name = body_template.name;
    // Lets build_mesh_part cook the mesh early. Phantoms and novodex_disabled bodies are left out,
    // and a no_collision body qualifies only with novodex_exclusive.
    const bool mirror =
        !phantom && !body_template.has(body_flags::novodex_disabled) &&
        (!body_template.has(body_flags::no_collision) || body_template.has(body_flags::novodex_exclusive));
    add_part(object, record.type, record.mass, density, record.shell, record.padding, record.welded, mirror);
    // The object is listed, and may already be the default object, even if add_part found nothing
    // to build or weigh.
    objects.push_back(object);
}

// Shape and mass can part ways here: a part of type none has mass without a shape, and a shaped
// part that is too light keeps its shape but leaves the total unchanged.
void PhysicDescription::add_part(Object3D* object, std::int32_t type, float mass, float density, float shell,
                                 float padding, bool welded, bool mirror)
{
    const float part_radius = (templates.collision_radius + padding) * kEngineToPhysics;
    MassProperties part;
    if (type == collision_types::none) {
        // The negated comparison refuses a NaN mass as well.
        if (!(mass >= kDescriptionMinimumMass))
            return;
        const plat::physics::Vec3 p = description_physics(part_transform(object).translation());
        part.mass = mass;
        part.centre_of_mass = p;
        point_mass_inertia(p, mass, part.inertia);
    } else {
        // The model test also guards the default mesh lookup, which casts the object to Model
        // unchecked. An object that fails here brings neither shape nor mass, whatever mass its
        // record gives.
        if (type < collision_types::sphere || type > collision_types::capsule ||
            !object->is_a(kDescriptionModelType))
            return;
        ShapePart built;
        const Matrix4 placed = part_transform(object);
        switch (type) {
        case collision_types::sphere:
            built = make_sphere_part(placed, description_bounds(object), part_radius);
            break;
        case collision_types::box:
            built = make_box_part(placed, description_bounds(object), part_radius);
            break;
        case collision_types::capsule:
            built = make_capsule_part(placed, description_bounds(object), part_radius);
            break;
        case collision_types::convex:
            built = build_convex_part(object, part_radius);
            break;
        // Only mesh_mopp gets here, as the range check above has shut out the rest.
        default:
            built = build_mesh_part(object, part_radius, welded, mirror);
            break;
        }
        if (!built.shape)
            return;
        plat::physics::Shape* wrapped = wrap_in_transform(built);
        shape_parts.push_back(wrapped);

        // Run before the mass is known, because the choice of mass below needs the volume;
        // scale_mass_properties then applies the chosen mass.
        compute_shape_mass_properties(*wrapped, 1.0f, part);
        const float volume = part.volume;
        const float area_like = volume > 0.0f ? std::pow(volume, 2.0f / 3.0f) : 0.0f;
        // A positive shell weighs the surface, a zero shell the solid. With volume 8, density 2
        // and shell 5, area_like is 4 and the mass 4 * 2 * 5 * 0.01 = 0.4; with shell 0 it is 8 *
        // 2 = 16. A negative shell skips both branches and keeps the given mass.
        if (shell > 0.0f) {
            const float shell_mass = area_like * density * shell * 0.01f;
            if (shell_mass >= kDescriptionMinimumMass)
                mass = shell_mass;
        } else if (shell == 0.0f) {
            const float solid_mass = volume * density;
            if (solid_mass >= kDescriptionMinimumMass)
                mass = solid_mass;
        }
        scale_mass_properties(mass, part);
    }
    if (!(part.mass >= kDescriptionMinimumMass))
        return;
    // mass_properties is both an input and the result, so it is copied into the list first.
    std::vector<MassElement> both(2);
    both[0].properties = mass_properties;
    both[1].properties = part;
    combine_mass_properties(both, mass_properties);
}

ShapePart PhysicDescription::build_convex_part(Object3D* object, float part_radius)
{
    ShapePart result;
    // Stays the identity because the points below are already moved into the reference frame; a
    // placement here would apply the transform twice.
    result.matrix = Matrix4::identity();
    const Matrix4 placed = part_transform(object);
    CollisionMeshDB::MeshGeometry* mesh =
        description_mesh_lookup() ? description_mesh_lookup()(object) : nullptr;
    // A fixed jitter keeps hulls of coplanar points buildable and the same
    // in every run; the generator then continues from a seed of its own
    // sequence.
    const int remembered = plat::crt_rand();
    plat::crt_srand(0x9941436);
    std::vector<plat::physics::Vec3> points;
    if (mesh)
        for (const Vector3& v : mesh->positions()) {
            Vector3 p = placed.transform_point(v);
            // The draws go to z, then y, then x, and that order is part of the fixed sequence:
            // another order would give other hulls. A draw of 10000 shifts a coordinate by about
            // 0.003 engine units, before the scaling to physics units.
            p.z += plat::crt_rand() * 3.0518509e-07f;
            p.y += plat::crt_rand() * 3.0518509e-07f;
            p.x += plat::crt_rand() * 3.0518509e-07f;
            points.push_back(description_physics(p));
        }
    // Comes before the early returns, so that each path out of here leaves the generator reseeded.
    plat::crt_srand(static_cast<std::uint32_t>(remembered));
    if (points.empty())
        return result;
    plat::physics::ConvexHull hull;
    if (!plat::physics::compute_convex_hull(points, hull))
        return result;
    result.shape = plat::physics::make_convex_vertices(hull.vertices, hull.planes, part_radius);
    return result;
}

ShapePart PhysicDescription::build_mesh_part(Object3D* object, float part_radius, bool welded, bool mirror)
{
    ShapePart result;
    // Unlike a hull, the mesh keeps its vertices in the object's own space and is placed by this
    // matrix.
    result.matrix = part_transform(object);
    CollisionMeshDB::MeshGeometry* mesh =
        description_mesh_lookup() ? description_mesh_lookup()(object) : nullptr;
    if (!mesh)
        return result;
    const plat::physics::TriangleMeshView view = mesh->view();
    plat::physics::Shape* shape = nullptr;
    if (!view.check().empty() || view.triangle_count == 0) {
        // Any invalid triangle leaves the mesh without triangles: the part
        // is added, and weighs nothing.
        shape = plat::physics::make_empty();
    } else {
        const MoppCache cache(cache_source_name ? *cache_source_name : std::string(), object->name.str(),
                              view, kEngineToPhysics);
        MoppCode* code = cache.load_or_build();
        // This reference belongs to keeper, whose deleter gives it back when the last copy goes.
        // Until then the mesh behind the view stays alive.
        mesh->add_reference();
        std::shared_ptr<const void> keeper(mesh, [](const void* p) {
            const_cast<CollisionMeshDB::MeshGeometry*>(static_cast<const CollisionMeshDB::MeshGeometry*>(p))
                ->remove_reference();
        });
        shape = plat::physics::make_mesh(view, std::move(keeper), kEngineToPhysics, part_radius, code->tree);
        code->release();
        // Meshes that effect scenes mirror on hardware are cooked while the
        // level loads, not when they are first mirrored.
        if (mirror && effect_scenes != nullptr && effect_scenes->hardware_in_use())
            effect_scenes->get_triangle_mesh(shape, true);
    }
    // Comes after the cooking above, which is handed the bare mesh shape and not the welder around
    // it.
    if (welded) {
        plat::physics::Shape* welder = plat::physics::make_welder(shape);
        shape->release();
        shape = welder;
    }
    result.shape = shape;
    return result;
}

std::int32_t PhysicDescriptionSet::parse(const XMLNode& element, const std::vector<Object3D*>& scene_objects)
{
    return parse(element, scene_objects, *BodyTemplateDatabase::instance());
}

std::int32_t PhysicDescriptionSet::parse(const XMLNode& element, const std::vector<Object3D*>& scene_objects,
                                         BodyTemplateDatabase& templates)
{
    // The answer is the same whether or not anything is added. With 3 descriptions present, a
    // group that adds two answers 3 and they sit at 3 and 4; a dropped body also answers 3, so
    // only the size of descriptions tells the cases apart.
    const auto before = static_cast<std::int32_t>(descriptions.size());
    if (element.node_type() != XMLNode::element)
        return before;
    const std::string& kind = element.name_text();
    if (kind == "body" || kind == "phantom") {
        auto description = std::make_unique<PhysicDescription>(&source_name, templates);
        description->effect_scenes = effect_scenes;
        if (parse_single(element, *description, scene_objects))
            add(std::move(description));
    } else if (kind == "collidable_group" || kind == "bodies") {
        parse_group(element, scene_objects, templates);
    }
    return before;
}

bool PhysicDescriptionSet::parse_single(const XMLNode& element, PhysicDescription& d,
                                        const std::vector<Object3D*>& scene_objects)
{
    d.phantom = element.name_text() == "phantom";
    d.body_template.parse(element, d.templates);
    // Bodies lose bit 1 and phantoms bit 0: a mask of 3 becomes 1 for a body and 2 for a phantom.
    d.body_template.ray_type_mask &= d.phantom ? ~1u : ~2u;
    // Every collision object must name at least one object before any part
    // is built.
    std::vector<std::pair<CollisionObjectRecord, std::vector<Object3D*>>> parts;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        CollisionObjectRecord record = description_start_record(d.body_template);
        description_read_record(*child, record, d.templates);
        std::vector<Object3D*> matched = description_matching(record.name, scene_objects);
        // Failing at this point leaves the scene as it was, because add_object, which may relink
        // objects, has not run yet.
        if (matched.empty())
            return false;
        parts.emplace_back(record, std::move(matched));
    }
    // Shadow casters are dropped only now, so a name that matches nothing else still passes the
    // test above, and the description can end up without parts. An object matched by two elements
    // is added twice.
    for (auto& [record, matched] : parts)
        for (Object3D* o : matched)
            if (!o->is_a(kDescriptionShadowCasterType))
                d.add_object(o, record);
    return true;
}

void PhysicDescriptionSet::parse_group(const XMLNode& element, const std::vector<Object3D*>& scene_objects,
                                       BodyTemplateDatabase& templates)
{
    BodyTemplate group_template(templates);
    group_template.parse(element, templates);
    group_template.ray_type_mask &= ~2u;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        // A fresh copy for each child keeps one child's attributes from reaching the next. The
        // child element is read twice, as a template and as a collision object.
        BodyTemplate child_template = group_template;
        child_template.parse(*child, templates);
        CollisionObjectRecord record = description_start_record(child_template);
        description_read_record(*child, record, templates);
        // A name without a match just adds nothing here, while parse_single drops its whole
        // description.
        for (Object3D* o : description_matching(record.name, scene_objects)) {
            if (o->is_a(kDescriptionShadowCasterType))
                continue;
            auto description = std::make_unique<PhysicDescription>(&source_name, templates);
            description->effect_scenes = effect_scenes;
            description->body_template = child_template;
            // Descriptions made by one child share its template, so the object's name is what lets
            // them be looked up apart.
            description->body_template.name = o->name;
            description->add_object(o, record);
            add(std::move(description));
        }
    }
}

// Bodies and phantoms are numbered separately: a body, a phantom and a second body get description
// indices 0, 1 and 2, but body indices 0 and 1 and phantom index 0. A repeated name points to the
// newest entry, while the older one stays in descriptions and keeps its number. The index is taken
// before the push, when the size is still the new entry's position.
void PhysicDescriptionSet::add(std::unique_ptr<PhysicDescription> description)
{
    const script::idstring name = description->body_template.name;
    description_indices[name] = static_cast<std::int32_t>(descriptions.size());
    if (description->phantom)
        phantom_indices[name] = phantom_count++;
    else
        body_indices[name] = body_count++;
    descriptions.push_back(std::move(description));
}

std::int32_t PhysicDescriptionSet::body_index(script::idstring name) const
{
    if (name.str() == "@world")
        return -1;
    const auto found = body_indices.find(name);
    return found == body_indices.end() ? -2 : found->second;
}

// "@world" has no special meaning here and is looked up like any other name.
std::int32_t PhysicDescriptionSet::phantom_index(script::idstring name) const
{
    const auto found = phantom_indices.find(name);
    return found == phantom_indices.end() ? -2 : found->second;
}

std::int32_t PhysicDescriptionSet::description_index(script::idstring name) const
{
    const auto found = description_indices.find(name);
    return found == description_indices.end() ? -2 : found->second;
}

// Destroying the descriptions releases their shapes. effect_scenes stays set, but source_name has
// to be given again before the next parse, since mesh parts pass it to their cache.
void PhysicDescriptionSet::clear()
{
    descriptions.clear();
    body_indices.clear();
    phantom_indices.clear();
    description_indices.clear();
    body_count = 0;
    phantom_count = 0;
    source_name.clear();
}

} // namespace tvx
