/*
 * Builds, steps and tears down the running level. Loading clears what was there, reads the scenes,
 * makes the physics world around their objects, and then turns the world elements into bodies and
 * phantoms, since those need a physics world to enter. Each frame runs the physics in fixed steps
 * and then updates objects, units, gui and systems in a set order. Systems hear of level changes
 * through calls made at fixed points of these paths. Teardown runs the other way round: units and
 * bodies go before the physics world, and the physics world before the scene's contents. Several
 * owners keep raw pointers into each other, so the order of the teardown calls matters.
 */
#include "world/world.h"

#include "animation/animation_definitions.h"
#include "physics/body_template.h"
#include "physics/collision_mesh_db.h"
#include "physics/kit_setup.h"
#include "physics/novodex_interface.h"
#include "physics/ray_cast.h"
#include "render_setup/decal_database.h"
#include "script/member_factory.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/world_queries.h"

#include "render/atom_batcher.h"
#include "render/render_settings.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tvx {

namespace {

// Set by the constructor and put back to null by the destructor, or by a constructor that fails
// while making its systems.
World* world_singleton = nullptr;

// The name the anchor body is entered under in bodies_by_name_; made once, on first use.
const script::idstring& world_anchor_name()
{
    static const script::idstring name("@world");
    return name;
}

// The anchor body's object: one static node with the identity transform.
Object3D* world_anchor_object()
{
    // Made on first use and never deleted, so it outlives the anchor body of each physics world
    // that is made over it.
    static Object3D* const object = new Object3D(script::idstring("@world"));
    return object;
}

// Seconds on a clock that does not go back when the system time is changed. Its zero point means
// nothing; update only uses the difference of two readings.
double world_monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Grows the box lo..hi to hold p. A box with lo above hi on some axis counts as empty, and p
// replaces it outright. Starting from 1..-1, the point (5, 0, 2) gives a box of just that point;
// plain min and max would give (1, 0, 1)..(5, 0, 2).
void world_include_point(Vector3& lo, Vector3& hi, const Vector3& p)
{
    const bool empty = lo.x > hi.x || lo.y > hi.y || lo.z > hi.z;
    if (empty) {
        lo = hi = p;
        return;
    }
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
}

// The object's box (its position when it has none) into the box lo..hi.
void world_include_object(Vector3& lo, Vector3& hi, const Object3D& object)
{
    const BoundingVolume& bv = object.bounding_volume();
    if ((bv.flags & BoundingVolume::box_valid) == 0) {
        world_include_point(lo, hi, object.world.translation());
        return;
    }
    // The box is in the object's own space, and a rotation can make any corner the outermost, so
    // all eight are transformed. Bits 0, 1 and 2 of the index choose max over min for x, y and z:
    // corner 5 is max x, min y, max z.
    for (int corner = 0; corner < 8; ++corner) {
        const Vector3 c{(corner & 1) ? bv.max.x : bv.min.x, (corner & 2) ? bv.max.y : bv.min.y,
                        (corner & 4) ? bv.max.z : bv.min.z};
        world_include_point(lo, hi, object.world.transform_point(c));
    }
}

// False when a component is NaN or infinite. It guards object positions in load_bodies and the
// vector given to set_gravity.
bool world_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// Makes a decal database only when the set-up brings none; the private constructor then tells the
// two cases apart by the null pointer.
World::World(const std::string& texture_folder, const WorldSetup& setup)
    : World(texture_folder, setup, setup.decals != nullptr ? nullptr : std::make_unique<DecalDatabase>())
{}

// Either own_decals is set or setup.decals is; the standard systems are built on whichever is
// there.
World::World(const std::string& texture_folder, const WorldSetup& setup,
             std::unique_ptr<DecalDatabase> own_decals)
    : World(texture_folder, standard_world_systems(own_decals ? *own_decals : *setup.decals), setup)
{
    // Taken over only after the delegated constructor has made the systems. They refer to the
    // database itself, which stays at its address when the pointer moves.
    own_decals_ = std::move(own_decals);
}

// Missing timers throw from the initialiser list, before this World has registered itself
// anywhere.
World::World(const std::string& texture_folder, const WorldSystemRegistry& systems, const WorldSetup& setup)
    : SceneManager(texture_folder), wall_clock_(world_monotonic_seconds),
      timers_(setup.services.timers != nullptr ? *setup.services.timers
                                               : throw std::logic_error("a World needs timers")),
      ray_caster_(std::make_unique<SphereCaster>()), null_events_(timers_, *this), unit_manager_(nullptr, this)
{
    // Tested before anything is registered, so a refused second World leaves the first one's
    // registration as it was.
    if (world_singleton)
        throw std::logic_error("a second World was created while one exists");
    register_host(this);
    world_singleton = this;
    clock_.timer = &timers_.game();
    // The caster belongs to this World, so the captured pointer does not outlive it. The flag
    // decides whether disabled units are walked as well.
    ray_caster_->set_unit_walk([this](std::uint64_t mask, bool disabled) {
        return disabled ? unit_manager_.collect_units(mask) : unit_manager_.collect_enabled_units(mask);
    });
    // Scripts reach a physics object's unit, and hand units to bodies.
    set_unit_script_values(
        {[](Unit* unit) { return unit->script_value(); },
         [](const script::ScriptValue& value) { return script::value_cast<Unit*>(value); }});
    // The World's own set is declared before the unit manager, so as a member it is destroyed
    // after it.
    AnimationDefinitionDatabase* animations = setup.animations;
    if (animations == nullptr) {
        own_animations_ = std::make_unique<AnimationDefinitionDatabase>();
        animations = own_animations_.get();
    }
    unit_manager_.factory().set_services({this, this, &timers_, animations, setup.sounds});
    script_data_root_.set_name(script::idstring("script_data_root"));
    // Systems get the World while it is still being constructed: its units' services are ready,
    // but no physics world exists yet.
    const WorldSystemServices services{*this,
                                       *this,
                                       setup.render_device,
                                       &timers_,
                                       setup.sounds,
                                       setup.services.file_system,
                                       setup.services.debug_options};
    // A factory may return null, in which case the World simply has no system of that kind.
    try {
        for (const WorldSystemRegistry::Kind& kind : systems.kinds())
            if (std::unique_ptr<WorldSystem> made = kind.factory(services))
                systems_.push_back(std::move(made));
    } catch (...) {
        // The destructor does not run for a World whose constructor throws, so its work is done
        // here: systems go in reverse order of making, then the registration and the singleton, so
        // that a later World can be made.
        while (!systems_.empty())
            systems_.pop_back();
        unregister_host(this);
        world_singleton = nullptr;
        throw;
    }
}

// The singleton and the host registration go last, because units and systems may still reach for
// the World while they are destroyed.
World::~World()
{
    unload();
    clear();
    // Queued script calls are dropped, not run.
    callback_queue_.clear();
    // Unit destruction may still ask for the world.
    unit_manager_.clear();
    // Popped by hand so that the last system made goes first; a vector's own destruction promises
    // no such order.
    while (!systems_.empty())
        systems_.pop_back();
    unregister_host(this);
    if (world_singleton == this)
        world_singleton = nullptr;
}

// Null before a World is constructed and after it is destroyed.
World* World::instance()
{
    return world_singleton;
}

// --- Level lifecycle ---------------------------------------------------------

void World::release_level_objects()
{
    // What joins the bodies goes before them.
    for (auto& system : systems_)
        system->release_level_objects();
    // Bodies leave the physics world before they go.
    for (auto& body : world_bodies_)
        body->set_enabled(false, false);
    world_bodies_.clear();
    // The names and the groups hold raw pointers to the bodies just destroyed, so both are emptied
    // with them.
    bodies_by_name_.clear();
    // The anchor is not one of world_bodies_ and outlives this call, so its name entry is put
    // back.
    if (anchor_body_)
        bodies_by_name_[world_anchor_name()] = anchor_body_.get();
    body_groups_.clear();
    phantoms_.clear();
}

// Takes the level's contents away but leaves the physics world and its anchor standing; clear
// removes those too.
void World::unload()
{
    if (AtomBatcherRegistry* registry = atom_batchers())
        registry->clear_batches();
    // Units go first, while the systems, the bodies and the scene they may refer to are still
    // there.
    delete_all_units();
    // The shared collision meshes are keyed by the level's geometry, which
    // may go with the level: a later level must not find them under the
    // same keys. Bodies that keep a mesh hold their own share of it.
    CollisionMeshDB::shape_cache_instance().clear();
    for (auto& system : systems_)
        system->unload();
    services_->reset_physics_effects();
    // Without a loaded object database the bodies stay here; clear releases them in either case.
    if (!object_databases.empty())
        release_level_objects();
    SceneManager::unload();
}

// Cuts every link to the physics world before it goes. Does nothing when there is none, so it can
// be called twice.
void World::destroy_physics_world()
{
    if (!physics_world_)
        return;
    for (auto& system : systems_)
        system->physics_world_destroying();
    // Objects still in the physics world lose their host, so that none later tries to leave a
    // world that is gone. Those without a Physic owner are passed over.
    for (plat::physics::Phantom* p : physics_world_->phantoms())
        if (Physic* owner = physic_of(*p))
            owner->set_world(nullptr);
    for (plat::physics::RigidBody* b : physics_world_->rigid_bodies())
        if (Physic* owner = physic_of(*b))
            owner->set_world(nullptr);
    // Unbound before the reset, or the caster would keep a pointer to a destroyed world.
    ray_caster_->set_world(nullptr);
    physics_world_.reset();
}

// Leaves the World empty but usable: its systems, services and settings such as gravity stay.
// Systems are told twice, by clear while the physics world still stands and by cleared once the
// scene's contents are gone.
void World::clear()
{
    if (AtomBatcherRegistry* registry = atom_batchers())
        registry->reset();
    unload();
    for (auto& system : systems_)
        system->clear();
    script_data_root_.clear();
    // The root gets the name the constructor gave it again after being emptied.
    script_data_root_.set_name(script::idstring("script_data_root"));
    // unload has already done this if a scene was loaded. Systems can therefore get
    // release_level_objects twice in one clear and must bear the repeat.
    release_level_objects();
    // The call above put the anchor's entry back; it has to go before the anchor does.
    bodies_by_name_.clear();
    anchor_body_.reset();
    unit_manager_.clear();
    // The effect scenes let go of their mirrors of this world's bodies and
    // of the meshes cooked for its shapes.
    if (effect_scenes_ != nullptr)
        effect_scenes_->world_cleared();
    destroy_physics_world();
    descriptions_.clear();
    scene_file_name_.clear();
    SceneManager::clear_contents();
    for (auto& system : systems_)
        system->cleared();
    // The next level starts with fresh kit services (when the kit runs at
    // all: a World made without the application's set-up leaves it alone).
    if (kit_base_system().initialised) {
        shutdown_havok();
        init_havok();
        init_havok_error_handling();
    }
}

void World::reset_objects()
{
    for (auto& system : systems_)
        system->reset_objects();
    services_->reset_physics_effects();
}

// Resets the level in place, systems and physics effects before the scene; nothing is unloaded
// here.
void World::reset()
{
    reset_objects();
    SceneManager::reset();
}

// Makes a new physics world sized to the scene's present objects, so the scenes must be loaded
// first. Called again, it detaches the bodies of the old world and replaces the anchor.
void World::create_physics_world()
{
    // Starts as an empty box, with min above max, which the first object replaces.
    scene_min_ = {1.0f, 1.0f, 1.0f};
    scene_max_ = {-1.0f, -1.0f, -1.0f};
    for (const auto& [name, object] : objects)
        if (object)
            world_include_object(scene_min_, scene_max_, *object);
    // The margin is 1000 units on each side. With no objects the empty box 1..-1 becomes
    // -999..999, a valid range for the broad phase.
    physics_min_ = scene_min_ - Vector3{1000.0f, 1000.0f, 1000.0f};
    physics_max_ = scene_max_ + Vector3{1000.0f, 1000.0f, 1000.0f};
    plat::physics::WorldInfo info;
    info.gravity = to_physics_vector(gravity_);
    info.broad_phase_min = to_physics_vector(physics_min_);
    info.broad_phase_max = to_physics_vector(physics_max_);
    const float tolerance = body_templates_ != nullptr ? body_templates_->collision_tolerance : 30.0f;
    info.collision_tolerance = tolerance * engine_to_physics;
    // Goes before the new world is bound, since it also unbinds the ray caster.
    destroy_physics_world();
    physics_world_ = std::make_unique<plat::physics::DynamicsWorld>(info);
    physics_world_->set_pair_filter(&collision_filter_);
    ray_caster_->set_world(physics_world_.get());
    ray_caster_->set_unit_slot_test(world_unit_in_slot_mask);
    anchor_body_ = Body::make_world_body(world_anchor_object());
    bodies_by_name_[world_anchor_name()] = anchor_body_.get();
    // Systems are told last, when the caster is bound and the anchor can be found by name.
    for (auto& system : systems_)
        system->physics_world_created();
}

void World::include_in_scene_bounds(const Object3D& object)
{
    world_include_object(scene_min_, scene_max_, object);
    // Worked out afresh from the scene box, so the margin stays 1000 units however many objects
    // join.
    physics_min_ = scene_min_ - Vector3{1000.0f, 1000.0f, 1000.0f};
    physics_max_ = scene_max_ + Vector3{1000.0f, 1000.0f, 1000.0f};
}

void World::world_bounds(Vector3& min, Vector3& max) const
{
    // The same test for an empty box as in world_include_point. The physics bounds would read
    // -999..999 here, so the widest float range is given instead.
    const bool empty = scene_min_.x > scene_max_.x || scene_min_.y > scene_max_.y || scene_min_.z > scene_max_.z;
    if (empty) {
        const float huge = std::numeric_limits<float>::max();
        min = {-huge, -huge, -huge};
        max = {huge, huge, huge};
        return;
    }
    min = physics_min_;
    max = physics_max_;
}

// --- World files ---------------------------------------------------------------

void World::load_world(const std::string& file)
{
    clear();
    // A level that does not load leaves the World empty; the run goes on,
    // and standard error says why.
    XMLDocument document;
    if (!VirtualFileSystem::file_exists(file)) {
        report_problem(file + ": no such world file; the World stays empty");
        return;
    }
    if (!document.load(file)) {
        report_problem(file + ": cannot be read as a world file; the World stays empty");
        return;
    }
    // Both are set only while loading. The document is a local, so the pointer to it must be
    // cleared on the normal way out and on the failing one.
    loading_file_ = file;
    loading_document_ = &document;
    try {
        // The nodes stay valid for the second pass because the document lives until the function
        // returns.
        std::vector<const XMLNode*> scenes;
        // While this is set, load_xml ignores what the scene reader hands it, so an element is not
        // read once now and again in the second pass.
        deferring_world_elements_ = true;
        for (const XMLNode* child : document.children_of(XMLNode::elements)) {
            if (child->name_text() == "load_scene") {
                scenes.push_back(child);
                load_scene_element(*child);
            } else if (child->name_text() == "script_data") {
                // Several script_data elements add up under one root, which the clear at the top
                // has emptied.
                for (const XMLNode* data : child->children_of(XMLNode::elements))
                    script_data_root_.add_child(*data);
            }
        }
        deferring_world_elements_ = false;
        // Needs the objects of all scenes for its bounds, and must come before the bodies, which
        // cannot enter without a physics world.
        create_physics_world();
        // The world elements of every scene are read after all scenes have
        // loaded, under the file name the last scene with a file left.
        for (const XMLNode* scene : scenes) {
            // This includes scenes without a file: load_scene_element skips those, but their child
            // elements are still read here.
            for (const XMLNode* element : scene->children_of(XMLNode::elements))
                load_xml(*element);
        }
    } catch (...) {
        // Nothing of a file that fails stays half-added: the World is left
        // cleared, as for a file that does not load.
        deferring_world_elements_ = false;
        loading_file_.clear();
        loading_document_ = nullptr;
        clear();
        throw;
    }
    resolve_shadow_casters();
    // Sorted only now, because load_bodies appends bodies to the list during the second pass.
    sort_by_dependencies(updated_objects.data(), updated_objects.data() + updated_objects.size());
    // The level's clock starts at 0, running.
    clock_.update();
    clock_.stored_time = 0.0f;
    clock_.paused = false;
    loading_file_.clear();
    loading_document_ = nullptr;
}

void World::load_scene_element(const XMLNode& element)
{
    // Without a file nothing is loaded, and the names left by an earlier scene stay.
    if (!element.has_parameter("file"))
        return;
    scene_file_name_ = element.parameter("file");
    descriptions_.source_name = scene_file_name_;
    // The scene's reader hands the world elements to load_xml, which keeps
    // them for after the physics world exists.
    SceneManager::load_scene_element(element);
}

void World::load_xml(const XMLNode& element)
{
    if (deferring_world_elements_)
        return;
    const std::string& kind = element.name_text();
    // Systems are asked first and in order; the first to claim the element takes it, even one of
    // the kinds handled below.
    for (auto& system : systems_) {
        if (system->claims_element(kind)) {
            system->load_element(element, loading_file_.empty() ? std::string("world file") : loading_file_);
            return;
        }
    }
    if (kind == "body" || kind == "bodies") {
        load_bodies(element);
    } else if (kind == "replace") {
        // A unit of the type takes the object's place; the object stays.
        if (Object3D* object = get_object(script::idstring(element.parameter_or_default("object", ""))))
            spawn_unit(script::idstring(element.parameter_or_default("with", "")), object->world.translation(),
                       rotation_of(object->world), script::ScriptValue());
    } else if (kind == "effect_surface" || kind == "water_surface" || kind == "landscape") {
        // Built by the world systems that claim them first (effect surfaces,
        // water surfaces, landscapes); without one the element has no
        // effect, as an element whose object is missing has none.
    } else {
        SceneManager::load_xml(element);
    }
}

// Hides the objects marked hidden, parses the element into descriptions, builds all bodies and
// phantoms, and then enters them. Unknown templates and empty elements are only reported; bad
// positions and failed bodies throw.
void World::load_bodies(const XMLNode& element)
{
    const script::idstring group(element.parameter_or_default("name", ""));
    // The file name is empty when an element is read outside load_world, so messages then use a
    // general word.
    const std::string file = loading_file_.empty() ? std::string("world file") : loading_file_;
    const std::string element_text = "element <" + element.name_text() + " name=\"" + group.str() + "\">";
    const std::string where = file + ": " + element_text;
    std::vector<Object3D*> scene_objects;
    for (const auto& [name, object] : objects)
        if (object)
            scene_objects.push_back(object);
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->parameter_or_default("hidden", "") != "true")
            continue;
        const std::string pattern = child->parameter_or_default("name", "");
        // A trailing star matches by prefix: "crate*" hides crate and crate_01, while "crate"
        // hides only crate. A lone star has an empty stem and matches every object.
        const bool prefix = !pattern.empty() && pattern.back() == '*';
        const std::string stem = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
        for (const auto& [name, object] : objects) {
            const std::string& n = name.str();
            if (prefix ? n.compare(0, stem.size(), stem) == 0 : n == pattern)
                if (auto* renderable = dynamic_cast<RenderableObject3D*>(object))
                    if (renderable->is_visible())
                        renderable->set_visible(false);
        }
    }
    // A body template name the database does not know leaves the body with
    // the defaults, which would pass without a word: the file and line of
    // the element that names it are given.
    if (body_templates_ != nullptr) {
        const BodyTemplateDatabase& templates = *body_templates_;
        // Only reports. A node without a template name, or with an empty one, passes.
        auto check_template = [&](const XMLNode& node, const std::string& at) {
            std::string name;
            if (node.read_string_parameter(name, "template") && !name.empty() &&
                templates.find_template(script::idstring(name)) == nullptr)
                report_problem(at + ": template \"" + name +
                               "\" is no body template; the body keeps the default settings");
        };
        check_template(element, element_place(file, element) + ": " + element_text);
        for (const XMLNode* child : element.children_of(XMLNode::elements))
            check_template(*child, element_place(file, *child) + ": " + element_text + ": <" +
                                       child->name_text() + " name=\"" +
                                       child->parameter_or_default("name", "") + "\">");
    }
    // The set keeps the descriptions of earlier elements too, so the index of this element's first
    // one marks where the build loop starts.
    std::size_t first = 0;
    try {
        first = static_cast<std::size_t>(descriptions_.parse(element, scene_objects));
    } catch (const std::exception& e) {
        // The parser's error gets the file and element in front; load_world then clears the World
        // and passes it on.
        throw std::runtime_error(where + ": " + e.what());
    }
    // What the physics descriptions accept without a word but leaves a level
    // without the bodies it names is said on standard error.
    if (first == descriptions_.descriptions.size()) {
        if (element.name_text() == "bodies")
            report_problem(where + ": no part names an object of the scene; no body is made");
        else
            report_problem(where + ": a part names no object of the scene; the element is left out");
    }
    // Everything of the element is built before any of it enters the World.
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<std::unique_ptr<Phantom>> phantoms;
    for (std::size_t i = first; i < descriptions_.descriptions.size(); ++i) {
        PhysicDescription& d = *descriptions_.descriptions[i];
        Object3D* object = d.default_object;
        if (d.shape_parts.empty())
            report_problem(where + ": " + (d.phantom ? "phantom " : "body ") + d.body_template.name.str() +
                           " has no part with a shape; it collides with nothing");
        if (object && !world_finite(object->world.translation()))
            throw std::runtime_error(where + ": object " + object->name.str() +
                                     " has a position that is not finite");
        if (d.phantom) {
            // Phantoms enter the physics world as they are made.
            phantoms.push_back(std::make_unique<Phantom>(this, d, d.body_template, object));
            continue;
        }
        try {
            bodies.push_back(std::make_unique<Body>(this, d, d.body_template, object));
        } catch (const std::runtime_error& e) {
            // The mass goes into the message because an invalid mass is one reason for a body to
            // be refused: -5 reads as " (mass -5)".
            char mass[64];
            std::snprintf(mass, sizeof mass, " (mass %g)", double(d.mass_properties.mass));
            throw std::runtime_error(where + ": body " + d.body_template.name.str() + mass + ": " + e.what());
        }
    }
    // The raw pointer stays valid after the move, as only ownership changes hands. When two bodies
    // share a name, the later one is found by it, but both stay owned and in their groups.
    for (auto& body : bodies) {
        Body* b = body.get();
        world_bodies_.push_back(std::move(body));
        bodies_by_name_[b->name] = b;
        body_groups_[group].push_back(b);
        b->set_enabled(true, true);
        // A fixed body over a still object neither follows nor moves it.
        Object3D* source = b->object();
        // An object counts as animated when either of its two controller slots is filled.
        const bool animated_source =
            source != nullptr && (source->state.controller(0) != nullptr || source->state.controller(1) != nullptr);
        if (animated_source || b->motion_type() != motion_types::fixed)
            updated_objects.push_back(b);
        // Body and source object then run on the same timer and keep the same time.
        if (animated_source)
            b->state.timer = source->state.timer;
    }
    for (auto& phantom : phantoms) {
        // Returns at once for a phantom that already has this World as its host.
        add_phantom(phantom.get());
        phantoms_.push_back(std::move(phantom));
    }
}

// --- Bodies, phantoms, gravity -----------------------------------------------

void World::add_body(Body* body)
{
    // Nothing happens for a null body, one already here, the anchor, or when there is no physics
    // world.
    if (!body || body->world() == this || body == anchor_body_.get() || !physics_world_)
        return;
    // A body has one host at a time, so it leaves the other before it enters this one.
    if (PhysicsHost* other = body->world())
        other->remove_body(body);
    physics_world_->add(*body->rigid_body());
    body->set_world(this);
    // A moving body that enters awake is announced here with the same call that update makes for
    // activation events.
    if (body->rigid_body()->motion_type() == plat::physics::MOTION_DYNAMIC && body->rigid_body()->is_active())
        for (auto& system : systems_)
            system->island_activated(*body);
}

void World::remove_body(Body* body)
{
    if (!body || body->world() != this || body == anchor_body_.get())
        return;
    // Without a physics world there is nothing to leave, but the host link is still cut.
    if (physics_world_)
        physics_world_->remove(*body->rigid_body());
    body->set_world(nullptr);
}

void World::add_phantom(Phantom* phantom)
{
    if (!phantom || phantom->world() == this || !physics_world_)
        return;
    if (PhysicsHost* other = phantom->world())
        other->remove_phantom(phantom);
    physics_world_->add(*phantom->kit_phantom());
    phantom->set_world(this);
}

void World::remove_phantom(Phantom* phantom)
{
    if (!phantom || phantom->world() != this)
        return;
    if (physics_world_)
        physics_world_->remove(*phantom->kit_phantom());
    phantom->set_world(nullptr);
}

Body* World::body(script::idstring name) const
{
    const auto it = bodies_by_name_.find(name);
    return it == bodies_by_name_.end() ? nullptr : it->second;
}

// An unknown group is ignored.
void World::enable_body_group(script::idstring group, bool enabled)
{
    const auto it = body_groups_.find(group);
    if (it == body_groups_.end())
        return;
    for (Body* b : it->second)
        b->set_enabled(enabled, true);
}

// A vector with a NaN or infinite component is refused and the old gravity stays. Without a
// physics world the value is kept, and create_physics_world uses it.
void World::set_gravity(const Vector3& g)
{
    if (!world_finite(g))
        return;
    if (physics_world_)
        physics_world_->set_gravity(to_physics_vector(g));
    gravity_ = g;
}

// --- Frame step --------------------------------------------------------------------

void World::update(float dt)
{
    last_step = dt;
    unit_manager_.pre_update();
    for (auto& system : systems_)
        system->before_physics(dt);
    if (physics_world_) {
        const double start = wall_clock_();
        const float step = 1.0f / static_cast<float>(physics_rate_);
        // A NaN added here would stay in the sum, compare false with the step from then on and
        // stop the physics for good.
        if (std::isfinite(dt))
            accumulator_ += dt;
        // A fifth of the frame time, but at least 1/150 s: a frame of 0.1 s allows 0.02 s, and one
        // of 1/60 s gets the minimum. A NaN dt also falls to the minimum.
        const float budget = 0.2f * dt > 0.0066666668f ? 0.2f * dt : 0.0066666668f;
        simulated_time_ = 0.0f;
        int steps = 0;
        // At 30 steps a second, a frame of 0.05 s from an empty accumulator takes one step and
        // carries about 0.0167 s over. Time of exactly one step waits for the next frame.
        while (accumulator_ > step) {
            ++step_count_;
            physics_world_->step(step);
            for (auto& system : systems_)
                system->physics_step_taken(step);
            simulated_time_ += step;
            accumulator_ -= step;
            // The events of the step reach the bodies after it.
            for (const plat::physics::ContactEvent& e : physics_world_->take_contact_events()) {
                // Either side may have no Body. The flag tells a body whether it is the event's
                // first or second one.
                Body* a = body_of(*e.a);
                Body* b = body_of(*e.b);
                if (a && a->listens_to_contacts())
                    a->contact(e, true);
                if (b && b->listens_to_contacts())
                    b->contact(e, false);
            }
            for (const plat::physics::ActivationEvent& e : physics_world_->take_activation_events()) {
                if (Body* body = body_of(*e.body)) {
                    if (e.active) {
                        body->entity_activated();
                        for (auto& system : systems_)
                            system->island_activated(*body);
                    } else {
                        body->entity_deactivated();
                    }
                }
            }
            services_->physics_step_taken(step);
            // Runs after each step, not once a frame, so what the queued scripts change is in
            // place for the next step.
            callback_queue_.flush();
            // Tested after the step, so a slow machine still takes one step a frame when one is
            // due. A frame of 0.5 s at 30 steps a second takes at most four, about 0.133 s, and
            // drops the rest.
            if (++steps == 4 || wall_clock_() - start > budget) {
                accumulator_ = 0.0f;
                break;
            }
        }
        // Runs once a frame, even when no step was due.
        schedule_.update(events().game_time());
    }
    // The level after the physics: its objects, its units, the scene's gui,
    // decals and effects, each system at its place; the culling groups last.
    // The render system's debug lines stay in their places: the application
    // empties them once a frame, and scripts and the game draw into them.
    auto systems_at = [&](WorldSystem::FramePlace place) {
        for (auto& system : systems_)
            if (system->frame_place() == place)
                system->after_physics(dt);
    };
    // Comes after the physics, so the bodies that load_bodies put among the updated objects take
    // their turn with this frame's steps done.
    update_objects();
    systems_at(WorldSystem::FramePlace::with_scene_objects);
    unit_manager_.update();
    systems_at(WorldSystem::FramePlace::after_units);
    gui->update();
    systems_at(WorldSystem::FramePlace::after_gui);
    systems_at(WorldSystem::FramePlace::before_culling);
    update_culling_groups();
}

// --- Drawing ---------------------------------------------------------------------

bool World::drawing_stelvane(const RenderSettings* settings)
{
    // Missing settings or a missing view port count as an ordinary view.
    return settings && settings->view_port && settings->view_port->is_a(stelvane_view_port_id);
}

void World::prepare_render_settings(RenderSettings& settings, Camera* camera)
{
    // Published even without a camera; the set then keeps the volumes of its last update.
    settings.occluder_set = &occluder_set_;
    if (camera != nullptr)
        occluder_set_.update(*camera);
}

void World::render_overlays(RenderDevice& device)
{
    // Effects, then decals (and the other systems' overlays).
    for (WorldSystem::DrawPlace place : {WorldSystem::DrawPlace::before_decals, WorldSystem::DrawPlace::overlays})
        for (auto& system : systems_)
            if (system->draw_place() == place)
                system->render(device);
}

void World::render_after_overlays(RenderDevice& device)
{
    for (auto& system : systems_)
        if (system->draw_place() == WorldSystem::DrawPlace::after_overlays)
            system->render(device);
}

// --- Units ---------------------------------------------------------------------------

Unit* World::spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                        const script::ScriptValue& script_data)
{
    // An attached router decides alone, and its result is returned as it is.
    if (spawn_router_ != nullptr)
        return spawn_router_->spawn_unit(type, position, rotation, script_data);
    return unit_manager_.spawn(type, position, rotation, script_data, static_cast<std::uint32_t>(-1));
}

void World::delete_unit(Unit& unit)
{
    // During a bulk deletion the unit manager is already removing the units, so single requests,
    // such as one raised by a dying unit, are ignored.
    if (s_bulk_deletion_depth >= 1)
        return;
    if (spawn_router_ != nullptr)
        spawn_router_->unspawn_unit(unit);
    else
        destroy_unit(unit);
}

void World::unit_destroying(Unit& unit)
{
    for (auto& system : systems_)
        system->unit_destroying(unit);
}

void World::delete_all_units()
{
    // Systems are told before the depth is raised, so delete_unit still works for them during this
    // call.
    for (auto& system : systems_)
        system->deleting_all_units();
    // Lowers the depth again even if a deletion throws; otherwise delete_unit would stay without
    // effect. A count, unlike a flag, also holds when calls nest.
    struct BulkDeletionScope
    {
        BulkDeletionScope() { ++s_bulk_deletion_depth; }
        ~BulkDeletionScope() { --s_bulk_deletion_depth; }
    } scope;
    unit_manager_.delete_all();
}

} // namespace tvx
