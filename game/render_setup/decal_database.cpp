/*
 * Turns XML definitions into decal types and materials and places decals on the surfaces near a
 * hit. load_root fills the name maps; project then hands an effect to the world surface and to
 * those of nearby units, gathers the best hit in one DecalBestHit and looks in the hit material
 * for a redirect to return. DecalType::project runs one random variation into its producer and
 * puts the type on the active list, which render draws and update thins out. The maps and that
 * list hold raw pointers into all_types_ and all_materials_, so those owners must outlive them.
 */
#include "render_setup/decal_database.h"

#include "platform/system/crt_random.h"
#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "render_setup/decal_surface.h"
#include "scene/animation_time.h"
#include "utility/math/matrix4.h"
#include "scene/texture.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

// Definition index of the next decal_type element, program-wide.
std::uint32_t decal_next_definition_index = 0;

const char* const decal_texture_slot_keys[14] = {
    "diffuse_texture",     "diffuse_texture_2",   "self_illumination_texture", "opacity_texture",
    "bump_normal_texture", "distorsion_texture",  "reflection_texture",        "ambient_texture",
    "specular_texture",    "glossiness_texture",  "specular_level_texture",    "filter_color_texture",
    "refraction_texture",  "displacement_texture"};

float decal_largest_component(const Vector3& v)
{
    return std::max(v.x, std::max(v.y, v.z));
}

// False for NaN and infinity as well as for zero and negative components. DecalType::load replaces
// such a size by 1 before it can enter the extents.
bool decal_usable_size(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && v.x > 0 && v.y > 0 && v.z > 0;
}

} // namespace

void DecalMaterialEntry::load(const XMLNode& element)
{
    element.read_idstring_parameter(decal_type, "decal_type");
    element.read_idstring_parameter(redirect, "redirect");
    element.read_float_parameter(min_angle, "min_angle");
    element.read_float_parameter(max_angle, "max_angle");
    std::string only_on;
    // The word is shorthand for a range of the normal's z: "walls" gives -0.5 to 0.5, so a slope
    // with z 0.7 fails it and passes "floor". Another word leaves the range alone. The explicit
    // limits are read afterwards and so win over the word.
    if (element.read_string_parameter(only_on, "only_on")) {
        if (only_on == "ceiling") {
            normal_max_z = -0.5f;
        } else if (only_on == "floor") {
            normal_min_z = 0.5f;
        } else if (only_on == "walls") {
            normal_min_z = -0.5f;
            normal_max_z = 0.5f;
        }
    }
    element.read_float_parameter(normal_min_z, "normal_min_z");
    element.read_float_parameter(normal_max_z, "normal_max_z");
}

void DecalMaterial::load(const XMLNode& element)
{
    element.read_idstring_parameter(name, "name");
    for (const XMLNode* effect : element.children_of(XMLNode::elements)) {
        if (effect->name_text() != "effect")
            continue;
        script::idstring effect_name;
        effect->read_idstring_parameter(effect_name, "name");
        // The list is appended to, so two effect elements of one name in a material add up. An
        // effect's own attributes give an entry ahead of its children, and a child counts whatever
        // its tag. Order matters: the first redirect found is the one used.
        std::vector<DecalMaterialEntry>& list = entries[effect_name];
        if (effect->has_parameter("decal_type") || effect->has_parameter("redirect")) {
            DecalMaterialEntry entry;
            entry.load(*effect);
            list.push_back(entry);
        }
        for (const XMLNode* child : effect->children_of(XMLNode::elements)) {
            DecalMaterialEntry entry;
            entry.load(*child);
            list.push_back(entry);
        }
    }
}

// Filters the effect's entries by hit angle and by the normal's z. With a zero normal there is
// nothing to judge by and the stored list is returned whole. Otherwise the result is a static list
// that the next call overwrites, on whichever material, so read it before calling again. Asking
// for an unknown effect stores an empty list under its name.
const std::vector<DecalMaterialEntry>&
DecalMaterial::select_entries(script::idstring effect, const Vector3& direction, const Vector3& normal)
{
    static std::vector<DecalMaterialEntry> selected;
    selected.clear();
    const std::vector<DecalMaterialEntry>& list = entries[effect];
    if (list.empty() || (normal.x == 0.0f && normal.y == 0.0f && normal.z == 0.0f))
        return list;
    // The clamp keeps rounding from giving acos a value beyond 1, which would yield NaN and match
    // no entry. With unit vectors the angle is measured from the surface: a head-on hit has c = 1
    // and angle 90, c = 0.5 gives 30, a grazing path 0, and a hit from behind is negative.
    const float c = std::clamp(-direction.dot(normal), -1.0f, 1.0f);
    const float angle = 90.0f - std::acos(c) * 57.2958f;
    for (const DecalMaterialEntry& entry : list)
        if (entry.min_angle <= angle && angle <= entry.max_angle && entry.normal_min_z <= normal.z &&
            normal.z <= entry.normal_max_z)
            selected.push_back(entry);
    return selected;
}

DecalType::DecalType() = default;

DecalType::~DecalType()
{
    // The textures were built on raw pointers to the image parsers, so they go first.
    textures.clear();
    image_parsers.clear();
}

void DecalType::load(const XMLNode& element, DecalDatabase& owner)
{
    database = &owner;
    // Grows with every type loaded, across files, and reset does not rewind it. activate sorts by
    // it, so types are drawn in the order of their definitions.
    index = decal_next_definition_index++;
    element.read_idstring_parameter(name, "name");
    std::int32_t limit = 50;
    element.read_int_parameter(limit, "limit");
    // Without its own attribute the soft limit follows the limit: limit 20 alone gives 20 for
    // both, and no limit at all gives 50 for both.
    std::int32_t soft_limit = limit;
    element.read_int_parameter(soft_limit, "soft_limit");
    std::int32_t memory_limit = 100000;
    element.read_int_parameter(memory_limit, "memory_limit");
    float min_distance = 0.0f;
    element.read_float_parameter(min_distance, "min_distance");
    const std::string where = "decal file '" + owner.loading_file_ + "': decal_type '" + name.str() + "': ";
    if (limit < 0 || soft_limit < 0 || memory_limit < 0) {
        owner.note_problem(where + "negative limit, taken as 0");
        limit = std::max(0, limit);
        soft_limit = std::max(0, soft_limit);
        memory_limit = std::max(0, memory_limit);
    }
    producer = std::make_unique<DecalProducer>(soft_limit, limit, memory_limit, min_distance);
    producer->timer = owner.timer;
    element.read_idstring_parameter(unit, "unit");

    // The decal_type element is itself read as a variation. Its values are the defaults that every
    // child variation starts from, and without such children it becomes the single variation.
    DecalVariation base;
    base.load(element);
    for (std::uint32_t slot = 0; slot < 14; ++slot) {
        std::string file;
        // Slot 0 also answers to the plain key "texture", which is tried first and wins over
        // "diffuse_texture". A slot with neither key is left unset.
        if (!(slot == 0 && element.read_string_parameter(file, "texture")) &&
            !element.read_string_parameter(file, decal_texture_slot_keys[slot]))
            continue;
        // A bare name is found through the file index, in whichever folder
        // it lies. A missing file is the texture loader's concern when the
        // device creates the texture.
        image_parsers.push_back(std::make_unique<GeneralImageParser>(file));
        image_parsers.back()->search_file_index = true;
        textures.push_back(std::make_unique<SimpleTexture>(image_parsers.back().get()));
        render_device_upload_texture(textures.back().get());
        producer->set_texture(slot, file, textures.back().get());
    }
    std::string render_template;
    if (element.read_string_parameter(render_template, "rendertemplate"))
        producer->set_render_template(render_template);
    if (element.read_string_parameter(render_template, "render_template"))
        producer->set_render_template(render_template);
    bool alpha_level = false;
    element.read_bool_parameter(alpha_level, "alpha_level");
    if (alpha_level) {
        alpha_levels = std::make_unique<AlphaLevelProducer>();
        alpha_levels->timer = owner.timer;
        producer->add_geometry(&alpha_levels->geometry());
        AlphaLevelProducer* levels = alpha_levels.get();
        // Ties the alpha records to their decal: when the producer removes a decal, the records
        // filed under the same serial go with it, which keeps the added geometry in step with the
        // producer's own.
        producer->on_remove = [levels](std::uint64_t serial) { levels->remove_records_of(serial); };
    }
    auto add_variation = [&](DecalVariation variation) {
        if (!decal_usable_size(variation.projector.size_min) ||
            !decal_usable_size(variation.projector.size_max)) {
            // The variation is kept with a size of 1 instead of being dropped, so numbering and
            // the random choice are unaffected. Its area must change along with the size.
            // Variations are counted from 1 in the message.
            owner.note_problem(where + "variation " + std::to_string(variations.size() + 1) +
                               " has a size that is not a positive number, taken as 1");
            variation.projector.size_min = variation.projector.size_max = {1, 1, 1};
            variation.projector.size = {1, 1, 1};
            variation.appearance.area = 1.0f;
        }
        // Keeps the largest size over all variations of this name: maximum sizes {2, 3, 1} and {1,
        // 1, 4} leave 4. It must cover the biggest variation because the one to be used is drawn
        // at random later.
        float& extent = owner.extents_[name];
        extent = std::max(extent, decal_largest_component(variation.projector.size_max));
        variations.push_back(std::move(variation));
    };
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "dt_variation" && child->name_text() != "variation")
            continue;
        DecalVariation variation = base;
        variation.load(*child);
        add_variation(std::move(variation));
    }
    if (variations.empty())
        add_variation(base);
}

// Places one decal of a random variation and returns the closest distance the projector saw. load
// leaves at least one variation, so the modulo has no zero to divide by. The distance is returned
// for a refused decal too, so the surface still counts as hit.
float DecalType::project(const Object3D* object, const Vector3& position, const Vector3& direction,
                         const Vector3& side, const Vector3& normal, TriangleProducer& triangles)
{
    (void)normal;
    DecalRandomSource& random = database->random;
    const std::size_t n = variations.size();
    DecalVariation& variation = variations[static_cast<std::size_t>(random()) % n];
    DecalProjector& projector = variation.projector;
    projector.setup(object, position, direction, side, random());
    projector.output = producer.get();
    Vector3 minimum, maximum;
    projector.query_bounds(maximum, minimum);
    // The spacing is asked before begin_decal receives this position, but acted on only after the
    // triangles are produced, since the projector needs them to find the closest distance.
    const bool ok = producer->far_enough(position);
    producer->begin_decal(object, variation.appearance, position);
    triangles.produce(minimum, maximum, projector);
    // A decal that must fit is kept only if all its corners were covered. A discarded one spawns
    // no unit, adds no alpha record and does not activate the type.
    if (!ok || (projector.must_fit && projector.covered_corners != DecalProjector::all_corners)) {
        producer->discard_decal();
        return projector.closest_distance;
    }
    const std::uint32_t t = producer->end_decal();
    if (!unit.empty())
        spawn_unit(position, direction);
    if (alpha_levels != nullptr) {
        const float life = variation.appearance.sustain + variation.appearance.release;
        // Decals of variations without alpha levels get a neutral record,
        // so that the channel keeps lining up with the producer's decals.
        if (variation.alpha_level)
            alpha_levels->add(3 * t, life, variation.alpha_start, variation.alpha_fade_in,
                              variation.alpha_threshold, producer->last_serial());
        else if (t > 0)
            alpha_levels->add(3 * t, life, life, 0.0f, 0.0f, producer->last_serial());
    }
    database->activate(this);
    return projector.closest_distance;
}

// Spawns the type's unit with its z axis against the hit direction and a random turn about that
// axis. Without a world nothing is spawned, though the random number is still drawn.
void DecalType::spawn_unit(const Vector3& position, const Vector3& direction)
{
    const Vector3 z = -direction;
    // h is a copy of z with one component changed, so that it is not parallel to z; removing its
    // part along z leaves a perpendicular p. For direction {0, 0, -1}, z is {0, 0, 1}, h becomes
    // {1, 0, 1} and p {1, 0, 0}.
    Vector3 h = z;
    if (std::fabs(z.x) < 0.01f)
        h.x = 1.0f;
    else if (std::fabs(z.y) < 0.01f)
        h.y = 1.0f;
    else
        h.x = 0.0f;
    Vector3 p = h - z * h.dot(z);
    p = p.length() < 0.0001f ? Vector3{0, 0, 0} : p / p.length();
    const Vector3 q = z.cross(p);
    // Scales a draw of 0 to 32767 to a full turn in radians: 32767 gives about 6.283, 16384 about
    // 3.142. A random source with another range would need another factor.
    const float a = static_cast<float>(database->random()) * 0.000191753f;
    const Vector3 x = p * std::cos(a) + q * std::sin(a);
    const Vector3 y = z.cross(x);
    Matrix4 m = Matrix4::identity();
    m.set_row(0, x);
    m.set_row(1, y);
    m.set_row(2, z);
    GQuat rotation;
    rotation.set_from_matrix(m);
    if (database->world != nullptr)
        database->world->spawn_unit(unit, position, rotation);
}

DecalDatabase& DecalDatabase::instance()
{
    // Allocated once and not deleted, so its destructor does not run at program exit and code that
    // runs late can still reach it.
    static DecalDatabase* database = new DecalDatabase();
    return *database;
}

// Decals age in game-animation time unless the owner sets another timer.
DecalDatabase::DecalDatabase() : random([] { return plat::crt_rand(); })
{
    timer.base = default_animation_time()->timer;
}

DecalDatabase::~DecalDatabase()
{
    clear();
}

// Adds the definitions of one file to those already loaded. A false return and an exception from
// the parser both end as a noted problem, with nothing taken from the file.
void DecalDatabase::load(const std::string& path)
{
    XMLDocument document;
    try {
        if (!document.load(path)) {
            note_problem("decal file '" + path + "': cannot be read");
            return;
        }
    } catch (const std::exception& error) {
        note_problem("decal file '" + path + "': " + error.what());
        return;
    }
    load_root(document, path);
}

void DecalDatabase::load_root(const XMLNode& root, const std::string& file_name)
{
    loading_file_ = file_name;
    for (const XMLNode* child : root.children_of(XMLNode::elements)) {
        if (child->name_text() == "decal_type") {
            auto type = std::make_shared<DecalType>();
            type->load(*child, *this);
            // A later type of the same name takes over the lookup, but the earlier one stays alive
            // in all_types_, so pointers to it on the active list remain valid. Materials work the
            // same way.
            types_[type->name] = type.get();
            all_types_.push_back(std::move(type));
        } else if (child->name_text() == "material") {
            auto material = std::make_unique<DecalMaterial>();
            material->load(*child);
            materials_[material->name] = material.get();
            all_materials_.push_back(std::move(material));
        }
    }
    // Checked after the whole file is read, so a material may name a decal type defined further
    // down.
    check_definitions(file_name);
    loading_file_.clear();
}

// Reports material entries that name no decal type and redirects that lead
// back to their own effect within a material.
void DecalDatabase::check_definitions(const std::string& file_name)
{
    for (const auto& [material_name, material] : materials_) {
        const std::string where = "decal file '" + file_name + "': material '" + material_name.str() + "': ";
        for (const auto& [effect, list] : material->entries) {
            for (const DecalMaterialEntry& entry : list)
                if (!entry.decal_type.empty() && types_.count(entry.decal_type) == 0)
                    note_problem(where + "effect '" + effect.str() + "' names unknown decal_type '" +
                                 entry.decal_type.str() + "'");
            // Follow the first redirect of each effect; a walk that comes back
            // to an effect already seen is a cycle.
            std::vector<script::idstring> seen{effect};
            // With redirects a to b and b to a, the walk from a sees a, b and then a again, and
            // reports the cycle. An effect that merely leads into it, c to a, stops without a
            // report, because the walk does not come back to c.
            script::idstring current = effect;
            while (true) {
                // find is used because operator[] would insert missing effects into the map being
                // walked.
                auto found = material->entries.find(current);
                if (found == material->entries.end())
                    break;
                script::idstring next;
                for (const DecalMaterialEntry& entry : found->second)
                    if (!entry.redirect.empty()) {
                        next = entry.redirect;
                        break;
                    }
                if (next.empty())
                    break;
                if (std::find(seen.begin(), seen.end(), next) != seen.end()) {
                    if (next == effect)
                        note_problem(where + "redirect cycle from effect '" + effect.str() + "'");
                    break;
                }
                seen.push_back(next);
                current = next;
            }
        }
    }
}

DecalType* DecalDatabase::find_type(script::idstring name) const
{
    auto found = types_.find(name);
    return found != types_.end() ? found->second : nullptr;
}

DecalMaterial* DecalDatabase::find_material(script::idstring name) const
{
    auto found = materials_.find(name);
    return found != materials_.end() ? found->second : nullptr;
}

// Lets every surface in reach decorate itself, then returns the first redirect that the best hit's
// material holds for this effect, or an empty name. The redirect is not followed here; that is
// left to the caller. All surfaces share one best hit, so a single material decides.
script::idstring DecalDatabase::project(script::idstring name, const Vector3& position,
                                        const Vector3& direction, const Vector3& side, const Vector3& normal,
                                        std::uint64_t slots)
{
    DecalBestHit best;
    if (world_surface_ != nullptr)
        world_surface_->project(*this, name, position, direction, side, normal, best);
    // The extent is a full size, so half of it is the reach around the hit point: an extent of 3
    // searches within 1.5.
    const float radius = 0.5f * extent(name);
    if (world != nullptr) {
        // The surfaces are taken before any is decorated: a unit spawned
        // with a decal may run a query of its own.
        std::vector<DecalSurfaceBase*> surfaces;
        for (DecalUnit* unit : world->units_in_sphere(position, radius, slots))
            if (unit != nullptr)
                for (DecalSurfaceBase* surface : unit->decal_surfaces)
                    if (surface != nullptr)
                        surfaces.push_back(surface);
        for (DecalSurfaceBase* surface : surfaces)
            surface->project(*this, name, position, direction, side, normal, best);
    }
    if (best.distance < FLT_MAX)
        if (DecalMaterial* material = find_material(best.material))
            for (const DecalMaterialEntry& entry : material->select_entries(name, direction, normal))
                if (!entry.redirect.empty())
                    return entry.redirect;
    return {};
}

// Finds the redirect for an effect along a ray without placing a decal. It tests the surfaces of
// the given unit, or of the first unit on the ray when none is given; the world surface is not
// asked.
script::idstring DecalDatabase::pick_decal_effect(script::idstring effect, DecalUnit* unit,
                                                  const Vector3& from, const Vector3& to, std::uint64_t slots)
{
    DecalBestHit best;
    if (unit == nullptr && world != nullptr)
        unit = world->first_unit_on_ray(from, to, slots);
    if (unit == nullptr)
        return {};
    for (DecalSurfaceBase* surface : unit->decal_surfaces)
        if (surface != nullptr)
            surface->ray_test(effect, from, to, best);
    if (best.distance < FLT_MAX)
        if (DecalMaterial* material = find_material(best.material)) {
            const Vector3 difference = to - from;
            const float length = difference.length();
            const Vector3 direction = length < 0.0001f ? Vector3{0, 0, 0} : difference / length;
            // The reversed direction stands in for the surface normal, so the hit counts as
            // head-on with angle 90. A ray straight down gives a normal z of 1 and passes "floor"
            // entries. A ray too short to have a direction gives zero vectors, which turn the
            // filter off.
            for (const DecalMaterialEntry& entry : material->select_entries(effect, direction, -direction))
                if (!entry.redirect.empty())
                    return entry.redirect;
        }
    return {};
}

// Lists the decal types an effect leaves on a material. The result is a member that the next call
// refills, so copy it if it has to last longer.
const std::vector<DecalType*>& DecalDatabase::select_types(script::idstring name,
                                                           script::idstring material_name,
                                                           const Vector3& direction, const Vector3& normal)
{
    selected_types_.clear();
    DecalMaterial* material = find_material(material_name);
    if (material == nullptr) {
        // Without a known material the effect name is itself tried as a decal type name. A known
        // material with no matching entry gives an empty list instead.
        if (DecalType* type = find_type(name))
            selected_types_.push_back(type);
        return selected_types_;
    }
    for (const DecalMaterialEntry& entry : material->select_entries(name, direction, normal))
        if (!entry.decal_type.empty())
            if (DecalType* type = find_type(entry.decal_type))
                selected_types_.push_back(type);
    return selected_types_;
}

void DecalDatabase::activate(DecalType* type)
{
    if (!active_set_.insert(type).second)
        return;
    // Inserts before the first type with a higher index, which keeps the list sorted: 3 added to 2
    // and 5 goes between them. The set above makes a repeated activation a cheap no-op.
    auto at = std::find_if(active_list_.begin(), active_list_.end(),
                           [type](const DecalType* other) { return other->index > type->index; });
    active_list_.insert(at, type);
}

void DecalDatabase::deactivate(DecalType* type)
{
    if (active_set_.erase(type) == 0)
        return;
    auto at = std::find(active_list_.begin(), active_list_.end(), type);
    if (at != active_list_.end())
        active_list_.erase(at);
}

void DecalDatabase::update()
{
    // Works on a copy because deactivate erases from active_list_ during the loop. A type without
    // decals leaves the list here and returns with its next kept decal.
    const std::vector<DecalType*> copy = active_list_;
    for (DecalType* type : copy) {
        type->producer->update();
        if (type->alpha_levels != nullptr)
            type->alpha_levels->update();
        if (!type->producer->holds_decals_flag())
            deactivate(type);
    }
}

void DecalDatabase::render(RenderDevice& device)
{
    for (DecalType* type : active_list_)
        type->producer->render(device);
}

// Empties the producers but leaves their types on the active list; the next update takes off those
// that hold nothing.
void DecalDatabase::clear_decals()
{
    for (DecalType* type : active_list_)
        type->producer->clear();
}

void DecalDatabase::clear()
{
    clear_decals();
    // The world surface is built on the mesh list by load_world_surfaces, so it must go first.
    // Types and materials stay loaded; reset drops them as well.
    world_surface_.reset();
    world_mesh_list_.reset();
}


void DecalDatabase::set_world_surface(std::unique_ptr<DecalSurfaceBase> surface)
{
    // Takes ownership and destroys the previous surface; a null pointer just removes it.
    world_surface_ = std::move(surface);
}

void DecalDatabase::load_world_surfaces(
    const XMLNode& element, const std::map<script::idstring, Object3D*>& objects,
    const std::map<script::idstring, script::idstring>& materials,
    const std::map<script::idstring, std::shared_ptr<DecalSurfaceShape>>& shapes,
    const std::string& list_name)
{
    // The old surface is released before the list it was built on, and the new list is fully
    // loaded before a surface is made from it.
    world_surface_.reset();
    world_mesh_list_.reset();
    world_mesh_list_ = std::make_unique<DecalMesh>(list_name);
    world_mesh_list_->load(element, objects, materials, shapes);
    world_surface_ = std::make_unique<DecalSurface>(*world_mesh_list_, objects);
}

// Order matters: clear still walks the active list and calls into the types, so it comes first,
// and the raw pointer lists are emptied before their owners. Pointers from find_type or
// find_material are invalid afterwards. The timer, the random source and the world are kept.
void DecalDatabase::reset()
{
    clear();
    active_set_.clear();
    active_list_.clear();
    types_.clear();
    materials_.clear();
    extents_.clear();
    all_types_.clear();
    all_materials_.clear();
    selected_types_.clear();
    problems_.clear();
}

} // namespace tvx
