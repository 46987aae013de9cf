#pragma once
// Decal surfaces: the surfaces decals may land on. A DecalSurface covers
// the meshes a DecalMesh list declares (model objects matched by name, each
// with a decal material); a LandscapeDecalSurface covers the terrain with
// the decal material "landscape". The decal database asks a surface to
// project the decal types a hit selects, and to find the nearest mesh along
// a segment.
#include "render_setup/decal_database.h"
#include "scene/landscape_interface.h"
#include "script/script_bound.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class GlobalMaterialManager;

// Scripts see every decal surface as "<DecalSurfaceBase>"; a model or world
// surface answers as "<DecalSurface>" and has the members set_mesh_material
// and set_mesh_enabled.
class DecalSurfaceBase : public script::ScriptBound<DecalSurfaceBase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x350bce96;
    static constexpr const char* script_class_name = "DecalSurfaceBase";
    static void register_members(script::MemberTable&) {}

    ~DecalSurfaceBase() override = default;
    // Projects the decal types the database selects for a hit on this
    // surface, keeping the nearest in best.
    virtual void project(DecalDatabase& database, script::idstring name, const Vector3& position,
                         const Vector3& direction, const Vector3& side, const Vector3& normal,
                         DecalBestHit& best) = 0;
    virtual void ray_test(script::idstring effect, const Vector3& from, const Vector3& to,
                          DecalBestHit& best) = 0;
};

struct DecalMeshEntry
{
    script::idstring object_name;
    script::idstring decal_material;
    std::shared_ptr<DecalSurfaceShape> shape;
    bool enabled = true;
};

// The meshes of a decal_surfaces element.
class DecalMesh
{
  public:
    explicit DecalMesh(std::string list_name) : name(std::move(list_name)) {}

    // Appends the meshes that each ds_mesh (or mesh) child declares: for
    // every object its object pattern selects that has a shape (given in
    // shapes, or read from the object when it is a model; other objects are
    // skipped). With a material attribute, one mesh over the whole object
    // with that decal material; without, an object given a shape makes one
    // mesh with the empty decal material, and a model one mesh per decal
    // material of its parts' materials (materials maps a material's name to
    // its decal material, see decal_materials_by_name; an unknown name has
    // the empty one), over the parts that use them, in the order of the
    // decal materials' names; a part without a material joins no mesh. A
    // model's shapes are built by a DecalShapeList (the parts named by their
    // materials' names), the list's name being the cache path of their
    // collision trees.
    void load(const XMLNode& element, const std::map<script::idstring, Object3D*>& objects,
              const std::map<script::idstring, script::idstring>& materials,
              const std::map<script::idstring, std::shared_ptr<DecalSurfaceShape>>& shapes);
    // Frees the entries (their shapes with them) and the name.
    void clear()
    {
        entries.clear();
        name.clear();
    }

    std::vector<DecalMeshEntry> entries;
    std::string name;
};

// The decal material of every material name the manager defines, then of
// the names only the process-wide manager defines (a model takes its
// materials from its owner's manager first and from the process-wide one
// second). A null manager gives the process-wide manager's alone.
std::map<script::idstring, script::idstring> decal_materials_by_name(const GlobalMaterialManager* own);

// The values of the map whose keys the pattern selects: a trailing "*"
// matches every key beginning with the text before it, in map order.
template <class Value>
void collect_by_name_pattern(const std::map<script::idstring, Value>& map, const std::string& pattern,
                             std::vector<Value>& out)
{
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string prefix = pattern.substr(0, pattern.size() - 1);
        for (const auto& [key, value] : map)
            if (key.str().compare(0, prefix.size(), prefix) == 0)
                out.push_back(value);
        return;
    }
    auto found = map.find(script::idstring(pattern));
    if (found != map.end())
        out.push_back(found->second);
}

class DecalSurface : public script::ScriptBound<DecalSurface, DecalSurfaceBase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xc4f4b6f7;
    static constexpr const char* script_class_name = "DecalSurface";
    static void register_members(script::MemberTable& table);

    struct MeshState
    {
        Object3D* object = nullptr;
        bool enabled = true;
        script::idstring material_override;
    };

    // The mesh list is not owned; objects resolves the entries' names.
    DecalSurface(const DecalMesh& meshes, std::map<script::idstring, Object3D*> objects);
    // Removes the decals this surface received.
    ~DecalSurface() override;

    void project(DecalDatabase& database, script::idstring name, const Vector3& position,
                 const Vector3& direction, const Vector3& side, const Vector3& normal,
                 DecalBestHit& best) override;
    void ray_test(script::idstring effect, const Vector3& from, const Vector3& to,
                  DecalBestHit& best) override;

    int find_mesh_index(script::idstring object_name) const;
    // An unknown object name does nothing; an empty material restores the
    // mesh's own.
    void set_mesh_material(script::idstring object_name, script::idstring material);
    // Switching a mesh off removes the decals already on it.
    void set_mesh_enabled(script::idstring object_name, bool enabled);

    const std::vector<MeshState>& states() const { return states_; }
    // The decal types that projected onto this surface and are still
    // defined, in the order they first did.
    std::vector<DecalType*> applied_types() const;

  private:
    Object3D* resolve(script::idstring name) const;
    void note_applied(DecalType& type);
    script::idstring material_of(std::size_t index) const;

    std::vector<MeshState> states_;
    const DecalMesh& meshes_;
    std::map<script::idstring, Object3D*> objects_;
    // Weak: the database's reset frees the types, their decals with them.
    std::vector<std::weak_ptr<DecalType>> applied_types_;
};

class LandscapeDecalSurfaceTriangleProducer : public DecalType::TriangleProducer
{
  public:
    // A box over more grid points than this produces no triangle, so that a
    // huge decal cannot exhaust memory (one draw holds 0xffff vertices).
    static constexpr std::int64_t max_points = 1 << 16;

    explicit LandscapeDecalSurfaceTriangleProducer(const LandscapeInterface& landscape)
        : landscape_(landscape)
    {}
    void produce(const Vector3& minimum, const Vector3& maximum,
                 Collector<decal_producer::Triangle>& collector) override;

  private:
    const LandscapeInterface& landscape_;
};

class LandscapeDecalSurface : public DecalSurfaceBase
{
  public:
    explicit LandscapeDecalSurface(const LandscapeInterface& landscape) : landscape_(landscape) {}

    void project(DecalDatabase& database, script::idstring name, const Vector3& position,
                 const Vector3& direction, const Vector3& side, const Vector3& normal,
                 DecalBestHit& best) override;
    // Records a landscape hit at distance 0 without testing the segment.
    void ray_test(script::idstring effect, const Vector3& from, const Vector3& to,
                  DecalBestHit& best) override;

  private:
    const LandscapeInterface& landscape_;
};

} // namespace tvx
