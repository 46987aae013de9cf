#pragma once
// The decal database: every decal type and decal material read from the
// decal definition file, and the run-time decal manager that projects
// decals at hits and updates, renders and clears the types holding decals.
//
// The file fails softly: elements it cannot use are skipped and the load
// goes on, but every problem found (a material naming a decal type that
// does not exist, a redirect cycle, a variation with an unusable size or a
// negative limit) is kept in problems(), each naming the file and the type
// or material, and written on standard error as it is found
// (utility/problem_list.h). Names are idstrings; maps keyed by them iterate
// in the order the names were first interned.
#include "render_setup/decal_producer.h"
#include "render_setup/decal_timer.h"
#include "utility/math/gquat.h"
#include "utility/problem_list.h"

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tvx {

class DecalMesh;
class GeneralImageParser;
class SimpleTexture;
class DecalSurfaceBase;
class DecalDatabase;
class RenderDevice;

// The nearest hit found so far by the decal surfaces of one request.
struct DecalBestHit
{
    float distance = FLT_MAX;
    script::idstring material;
};

// What the decal code sees of a unit: its decal surfaces, in list order.
struct DecalUnit
{
    std::vector<DecalSurfaceBase*> decal_surfaces;
};

// The world services decal hits use: body queries, ray casts and unit
// spawning. Without one, only the world decal surface is decorated.
class DecalWorld
{
  public:
    virtual ~DecalWorld() = default;
    // The units owning bodies that meet the sphere, each once.
    virtual std::vector<DecalUnit*> units_in_sphere(const Vector3& centre, float radius,
                                                    std::uint64_t slots) = 0;
    // The unit of the first body along the segment; null for none.
    virtual DecalUnit* first_unit_on_ray(const Vector3& from, const Vector3& to, std::uint64_t slots) = 0;
    virtual void spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation) = 0;
};

struct DecalMaterialEntry
{
    script::idstring decal_type;
    script::idstring redirect;
    float min_angle = -1000.0f;
    float max_angle = 1000.0f;
    float normal_min_z = -1000.0f;
    float normal_max_z = 1000.0f;

    void load(const XMLNode& element);
};

struct DecalMaterial
{
    script::idstring name;
    std::map<script::idstring, std::vector<DecalMaterialEntry>> entries;

    void load(const XMLNode& element);
    // The entries for the effect that apply to a hit; a zero normal takes
    // them all. Valid until the next call.
    const std::vector<DecalMaterialEntry>& select_entries(script::idstring effect, const Vector3& direction,
                                                          const Vector3& normal);
};

// Owned by the database; surfaces that hold decals of a type keep weak
// references, since the database's reset frees every type.
class DecalType : public std::enable_shared_from_this<DecalType>
{
  public:
    // Feeds the triangles of a surface that may touch a box to a collector.
    class TriangleProducer
    {
      public:
        virtual ~TriangleProducer() = default;
        virtual void produce(const Vector3& minimum, const Vector3& maximum,
                             Collector<decal_producer::Triangle>& collector) = 0;
    };

    // Reads a decal_type element; the database gives the time and keeps the
    // problems found.
    void load(const XMLNode& element, DecalDatabase& database);
    // Places at most one decal; answers the projector's nearest distance.
    float project(const Object3D* object, const Vector3& position, const Vector3& direction,
                  const Vector3& side, const Vector3& normal, TriangleProducer& triangles);

    DecalType();
    ~DecalType();
    DecalType(const DecalType&) = delete;
    DecalType& operator=(const DecalType&) = delete;

    std::unique_ptr<DecalProducer> producer;
    std::unique_ptr<AlphaLevelProducer> alpha_levels;
    std::vector<DecalVariation> variations;
    script::idstring name;
    script::idstring unit;
    std::uint32_t index = 0;
    DecalDatabase* database = nullptr;
    // The image parsers and textures made for the texture slots, kept for
    // the type's life (the textures read their parsers).
    std::vector<std::unique_ptr<GeneralImageParser>> image_parsers;
    std::vector<std::unique_ptr<SimpleTexture>> textures;

  private:
    void spawn_unit(const Vector3& position, const Vector3& direction);
};

class DecalDatabase
{
  public:
    // The process-wide database, made empty on first use.
    static DecalDatabase& instance();

    DecalDatabase();
    ~DecalDatabase();

    // Reads the decal definition file; a file that cannot be read leaves
    // the database as it was.
    void load(const std::string& path);
    // Reads definitions from a root element (what load does for a file).
    void load_root(const XMLNode& root, const std::string& file_name);

    DecalType* find_type(script::idstring name) const;
    DecalMaterial* find_material(script::idstring name) const;
    // The extent of a name; an unknown name gets the entry 0.
    float extent(script::idstring name) { return extents_[name]; }

    // Places the decals of a hit; answers the redirect effect (empty: none).
    script::idstring project(script::idstring name, const Vector3& position, const Vector3& direction,
                             const Vector3& side, const Vector3& normal, std::uint64_t slots);
    // The redirect for the first surface along the segment.
    script::idstring pick_decal_effect(script::idstring effect, DecalUnit* unit, const Vector3& from,
                                       const Vector3& to, std::uint64_t slots);
    // The decal types to project for the name on a surface of the material.
    // Valid until the next call.
    const std::vector<DecalType*>& select_types(script::idstring name, script::idstring material,
                                                const Vector3& direction, const Vector3& normal);

    void activate(DecalType* type);
    void deactivate(DecalType* type);
    void update();
    void render(RenderDevice& device);
    void clear_decals();
    void clear();

    // Builds the world decal surface over the objects by name.
    void load_world_surfaces(const XMLNode& element, const std::map<script::idstring, Object3D*>& objects,
                             const std::map<script::idstring, script::idstring>& materials,
                             const std::map<script::idstring, std::shared_ptr<DecalSurfaceShape>>& shapes,
                             const std::string& list_name);

    const std::vector<DecalType*>& active_list() const { return active_list_; }
    const std::vector<std::string>& problems() const { return problems_.texts(); }
    DecalSurfaceBase* world_surface() const { return world_surface_.get(); }
    void set_world_surface(std::unique_ptr<DecalSurfaceBase> surface);
    // Forgets every definition (tests and reloads).
    void reset();

    DecalRandomSource random;
    DecalWorld* world = nullptr;
    // The time every decal type made from now on follows: by default the
    // game-animation timer.
    TimerReference timer;

  private:
    friend class DecalType;

    void check_definitions(const std::string& file_name);
    void note_problem(std::string text) { problems_.push_back(std::move(text)); }

    std::unique_ptr<DecalMesh> world_mesh_list_;
    std::unique_ptr<DecalSurfaceBase> world_surface_;
    std::set<DecalType*> active_set_;
    std::vector<DecalType*> active_list_;
    std::map<script::idstring, DecalType*> types_;
    std::map<script::idstring, DecalMaterial*> materials_;
    std::map<script::idstring, float> extents_;
    // Every definition read, replaced ones included, alive until reset.
    std::vector<std::shared_ptr<DecalType>> all_types_;
    std::vector<std::unique_ptr<DecalMaterial>> all_materials_;
    std::vector<DecalType*> selected_types_;
    ProblemList problems_;
    std::string loading_file_;
};

} // namespace tvx
