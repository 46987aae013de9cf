// Physics descriptions of scene models and levels: the `body`, `phantom`,
// `bodies` and `collidable_group` elements of a model or level file, each
// turned into one or more PhysicDescription records (a template, a compound
// shape of one part per scene object, summed mass properties and a default
// object) that every instance of the model shares.
//
// Faulty description XML is skipped without a message: a `body` or
// `phantom` whose collision object names no scene object is dropped whole;
// unknown collision types add mass only. Shapes are built in the reference
// frame of the description's first object; mesh parts take their collision
// trees through the cache files beside the set's source file.
#pragma once

#include "physics/body_template.h"
#include "physics/collision_mesh_db.h"
#include "physics/collision_shapes.h"
#include "physics/mass_properties.h"
#include "platform/physics/physics_shape.h"
#include "utility/math/matrix4.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class NovodexInterface;
class Object3D;
class XMLNode;

namespace collision_types {
constexpr std::int32_t none = 0;
constexpr std::int32_t sphere = 1;
constexpr std::int32_t box = 2;
constexpr std::int32_t convex = 3;
constexpr std::int32_t mesh_mopp = 4;
constexpr std::int32_t capsule = 5;
} // namespace collision_types

// One collision object of a description (one child element).
struct CollisionObjectRecord
{
    std::int32_t type = collision_types::none;
    float mass = 1.0f;
    std::int32_t material_index = 0;
    float shell = 0.0f;
    script::idstring name;
    bool shadow_caster = false; // read, no effect
    float padding = 0.0f;
    bool welded = false;
};

class PhysicDescription
{
  public:
    // The collision mesh of a model (null when it has none); by default (and
    // after setting an empty lookup) the collision mesh database's mesh of
    // the model.
    using MeshLookup = std::function<CollisionMeshDB::MeshGeometry*(Object3D* model)>;
    static void set_mesh_lookup(MeshLookup lookup);

    // Templates, materials and the collision radius come from the database.
    PhysicDescription(const std::string* source_name, BodyTemplateDatabase& templates);
    ~PhysicDescription();
    PhysicDescription(const PhysicDescription&) = delete;
    PhysicDescription& operator=(const PhysicDescription&) = delete;

    // Null without parts; the one part; or, from the first call on, one list
    // shape of all parts. The description keeps the reference.
    plat::physics::Shape* shape();
    // Adds one scene object as a part (and moves a stray root object under
    // the default object).
    void add_object(Object3D* object, const CollisionObjectRecord& record);
    void add_part(Object3D* object, std::int32_t type, float mass, float density, float shell, float padding,
                  bool welded, bool mirror);
    // The hull of the object's collision mesh in the reference frame (the
    // vertices jittered by a fixed sequence), at the identity; a null shape
    // when there are no vertices or no hull.
    ShapePart build_convex_part(Object3D* object, float part_radius);
    // The object's triangles with their collision tree (from the cache
    // file), at the part transform; an empty mesh shape when any triangle
    // is invalid.
    ShapePart build_mesh_part(Object3D* object, float part_radius, bool welded, bool mirror);
    // The object's world matrix in the reference frame.
    Matrix4 part_transform(const Object3D* object) const;

    std::vector<plat::physics::Shape*> shape_parts;
    MassProperties mass_properties;
    Matrix4 reference;
    Matrix4 inverse_reference;
    const std::string* cache_source_name = nullptr;
    script::idstring cache_body_name;
    std::vector<Object3D*> objects;
    Object3D* default_object = nullptr;
    bool phantom = false;
    BodyTemplateDatabase& templates;
    BodyTemplate body_template;
    const std::string* source_name;
    // The effect scenes of the set that read the description (null: none).
    NovodexInterface* effect_scenes = nullptr;
};

class PhysicDescriptionSet
{
  public:
    PhysicDescriptionSet() = default;
    ~PhysicDescriptionSet() { clear(); }
    PhysicDescriptionSet(const PhysicDescriptionSet&) = delete;
    PhysicDescriptionSet& operator=(const PhysicDescriptionSet&) = delete;

    // Reads one element against the model's scene objects; answers the
    // number of descriptions before it (the index of the first it added).
    // The body templates and materials come from the database (the
    // registered one when none is given).
    std::int32_t parse(const XMLNode& element, const std::vector<Object3D*>& scene_objects);
    std::int32_t parse(const XMLNode& element, const std::vector<Object3D*>& scene_objects,
                       BodyTemplateDatabase& templates);
    // -1 for "@world", -2 for an unknown name.
    std::int32_t body_index(script::idstring name) const;
    std::int32_t phantom_index(script::idstring name) const;
    std::int32_t description_index(script::idstring name) const;
    void clear();

    std::vector<std::unique_ptr<PhysicDescription>> descriptions;
    std::map<script::idstring, std::int32_t> body_indices;
    std::map<script::idstring, std::int32_t> phantom_indices;
    std::map<script::idstring, std::int32_t> description_indices;
    std::int32_t body_count = 0;
    // The effect scenes that mirror the described meshes: while they use
    // hardware, the meshes are cooked as the descriptions are read; null:
    // none are cooked then.
    NovodexInterface* effect_scenes = nullptr;
    std::int32_t phantom_count = 0;
    std::string source_name;

  private:
    void add(std::unique_ptr<PhysicDescription> description);
    bool parse_single(const XMLNode& element, PhysicDescription& description,
                      const std::vector<Object3D*>& scene_objects);
    void parse_group(const XMLNode& element, const std::vector<Object3D*>& scene_objects,
                     BodyTemplateDatabase& templates);
};

} // namespace tvx
