/*
 * Holds the effects physics kit together with its scenes and cooked meshes, and converts engine
 * units and poses for it. update() is the frame: it takes the results of the last step, lets the
 * worlds update, carries out a pending restart once no scene is left, then starts the next step.
 * Because steps stay running between frames, the methods that make or release scenes or cook
 * meshes call fetch_all_results() first. Meshes are cached by shape serial or primitive key, and a
 * null result is cached like any other.
 */
#include "physics/novodex_interface.h"

#include "physics/novodex_scenes.h"
#include "scene/debug_options.h"
#include "script/static_member_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

namespace {

std::vector<NovodexWorld*>& novodex_world_list()
{
    static std::vector<NovodexWorld*> worlds;
    return worlds;
}

std::uint32_t novodex_key_bits(float v)
{
    if (v == 0.0f)
        v = 0.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return bits;
}

plat::physics::Vec3 novodex_kit_vertex(const Vector3& v)
{
    return {v.x * kNovodexScale, v.y * kNovodexScale, v.z * kNovodexScale};
}

} // namespace

NovodexWorld::NovodexWorld()
{
    novodex_world_list().push_back(this);
}

NovodexWorld::~NovodexWorld()
{
    auto& list = novodex_world_list();
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end())
        list.erase(it);
}

const std::vector<NovodexWorld*>& NovodexWorld::worlds()
{
    return novodex_world_list();
}

// Orders by kind, then by the seven values in turn: with equal kinds, {1, 2, ...} comes before {1,
// 3, ...}. -0 counts as +0, so a sign on zero does not cook a second mesh.
bool ConvexPrimitiveKey::operator<(const ConvexPrimitiveKey& o) const
{
    if (kind != o.kind)
        return kind < o.kind;
    for (int i = 0; i < 7; ++i) {
        const float a = values[i] == 0.0f ? 0.0f : values[i];
        const float b = o.values[i] == 0.0f ? 0.0f : o.values[i];
        if (a < b)
            return true;
        if (b < a)
            return false;
        // Equal as floats; bit patterns keep the order strict for values
        // valid() refuses.
        if (novodex_key_bits(a) != novodex_key_bits(b))
            return novodex_key_bits(a) < novodex_key_bits(b);
    }
    return false;
}

// get_convex_mesh() turns away NaN keys with this before touching its cache; infinities pass.
bool ConvexPrimitiveKey::valid() const
{
    for (float v : values)
        if (std::isnan(v))
            return false;
    return true;
}

// The rotation is transposed on the way, so rotation[1] takes m(1, 0). Only the translation is
// scaled to kit units.
plat::effects::Transform engine_to_novodex_pose(const Matrix4& m)
{
    plat::effects::Transform t;
    // Engine row i becomes column i.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t.rotation[3 * r + c] = m(c, r);
    t.translation = engine_to_novodex(m.translation());
    return t;
}

Vector3 novodex_to_engine(const plat::physics::Vec3& v)
{
    return {v.x * 100.0f, v.y * 100.0f, v.z * 100.0f};
}

plat::physics::Vec3 engine_to_novodex(const Vector3& v)
{
    return novodex_kit_vertex(v);
}

// A mode outside 0 to 3 becomes 2, which needs hardware. Mode 0 is inactive, 1 uses hardware when
// present and 3 never uses it; see is_active() and use_hardware().
NovodexInterface::NovodexInterface(std::int32_t mode, DebugOptions* debug_options)
    : mode_(mode >= 0 && mode <= 3 ? mode : 2), debug_options_(debug_options)
{
    create_sdk();
    if (!sdk_)
        return;
    has_hardware_ = sdk_->hardware_version() != 0;
    if (!has_hardware_ && mode_ == 2) {
        sdk_->release();
        sdk_ = nullptr;
        return;
    }
    sdk_->set_parameter(70, -0.05f);
    sdk_->set_parameter(9, 1.0f);
    if (debug_options_ != nullptr)
        debug_options_->register_command("novodex", "Control novodex subsystem.");
}

NovodexInterface::~NovodexInterface()
{
    if (debug_options_ != nullptr)
        debug_options_->unregister_command("novodex");
    // Scenes still held are released with the kit.
    scenes_.clear();
    // Meshes are released through sdk_, so they go before it does.
    release_cached_meshes();
    if (sdk_)
        sdk_->release();
    sdk_ = nullptr;
}

void NovodexInterface::register_members(script::MemberTable& table)
{
    script::add_member(table, "has_hardware", &NovodexInterface::has_hardware);
}

// Sets no parameters: the constructor and restart() both call it, check for null, and then have to
// set parameters 70 and 9 themselves.
void NovodexInterface::create_sdk()
{
    sdk_ = plat::effects::Sdk::create(plat::effects::kSdkVersion, this, plat::effects::SdkDescriptor{});
}

// Modes 1 and 3 are active without hardware, mode 2 only with it. A pending restart makes the
// subsystem inactive until update() has carried it out.
bool NovodexInterface::is_active()
{
    if (!exists())
        return false;
    const NovodexInterface* n = instance();
    if (n->mode_ == 0 || (n->mode_ == 2 && !n->has_hardware_))
        return false;
    return !n->restart_pending_;
}

bool NovodexInterface::use_hardware()
{
    if (!exists())
        return false;
    const NovodexInterface* n = instance();
    if (n->mode_ == 0 || n->mode_ == 3)
        return false;
    return n->has_hardware_;
}

void NovodexInterface::set_hardware_claimed(bool claimed)
{
    plat::effects::Sdk::set_hardware_claimed(claimed);
}

void NovodexInterface::report_error(int, const char*, const char*, int) {}

int NovodexInterface::report_assertion(const char*, const char*, int)
{
    return 0;
}

void NovodexInterface::print(const char*) {}

// Refusing scenes while a restart is pending lets the list run empty, which update() waits for.
plat::effects::Scene* NovodexInterface::create_kit_scene(bool fluid, bool hardware)
{
    if (!sdk_ || restart_pending_)
        return nullptr;
    fetch_all_results();
    plat::effects::SceneDescriptor d;
    d.code = 2;
    d.gravity = {0.0f, 0.0f, -9.81f};
    d.time_step = 1.0f / 60.0f;
    d.max_steps = 4;
    if (fluid) {
        d.word_a = 1;
        d.word_b = hardware ? 1 : 2;
    } else {
        d.word_a = hardware ? 1 : 0;
        d.word_b = 0;
    }
    return sdk_->create_scene(d);
}

// Each successful call makes a new scene. scenes_ owns it; the caller borrows the pointer and
// gives it back through release_scene().
NovodexFXScene* NovodexInterface::software_fx_scene()
{
    plat::effects::Scene* s = create_kit_scene(false, false);
    if (!s)
        return nullptr;
    auto scene = std::make_unique<NovodexFXScene>(*this, s, false);
    NovodexFXScene* out = scene.get();
    scenes_.push_back(std::move(scene));
    return out;
}

// At most two hardware scenes are shared. Requests fill the empty slots first, then go to the one
// with fewer actors: 12 and 7 actors pick slot 1, a tie picks slot 0. Each request served is
// counted and needs its own release_scene().
NovodexFXScene* NovodexInterface::hardware_fx_scene()
{
    if (!sdk_ || restart_pending_)
        return nullptr;
    int slot = 0;
    if (!hardware_fx_[0] || !hardware_fx_[1]) {
        slot = hardware_fx_[0] ? 1 : 0;
        plat::effects::Scene* s = create_kit_scene(false, true);
        if (!s)
            return nullptr;
        auto scene = std::make_unique<NovodexFXScene>(*this, s, true);
        hardware_fx_[slot] = scene.get();
        scenes_.push_back(std::move(scene));
    } else {
        slot = hardware_fx_[1]->actor_count() < hardware_fx_[0]->actor_count() ? 1 : 0;
    }
    ++hardware_fx_requests_[slot];
    return hardware_fx_[slot];
}

NovodexFluidScene* NovodexInterface::software_mirror_scene()
{
    plat::effects::Scene* s = create_kit_scene(true, false);
    if (!s)
        return nullptr;
    // Every fluid scene follows the hardware rules.
    auto scene = std::make_unique<NovodexFluidScene>(*this, s, true);
    NovodexFluidScene* out = scene.get();
    scenes_.push_back(std::move(scene));
    return out;
}

// One scene serves all requests; the count keeps it alive until the last user releases it.
NovodexFluidScene* NovodexInterface::hardware_mirror_scene()
{
    if (!sdk_ || restart_pending_)
        return nullptr;
    if (!hardware_fluid_) {
        plat::effects::Scene* s = create_kit_scene(true, true);
        if (!s)
            return nullptr;
        auto scene = std::make_unique<NovodexFluidScene>(*this, s, true);
        hardware_fluid_ = scene.get();
        scenes_.push_back(std::move(scene));
    }
    ++hardware_fluid_requests_;
    return hardware_fluid_;
}

// Hardware scenes go only with their last request: after three requests the first two releases
// just lower the count. A software scene matches no slot and goes at once; a scene not in the list
// is ignored.
void NovodexInterface::release_scene(NovodexMirrorScene* scene)
{
    if (!scene)
        return;
    fetch_all_results();
    for (int slot = 0; slot < 2; ++slot) {
        if (hardware_fx_[slot] == scene && --hardware_fx_requests_[slot] > 0)
            return;
    }
    if (hardware_fluid_ == scene && --hardware_fluid_requests_ > 0)
        return;
    auto it =
        std::find_if(scenes_.begin(), scenes_.end(), [scene](const auto& s) { return s.get() == scene; });
    if (it == scenes_.end())
        return;
    // Read first, because erasing destroys the wrapper. From then on scene serves only as an
    // address to compare.
    plat::effects::Scene* kit_scene = scene->scene();
    scenes_.erase(it);
    if (sdk_)
        sdk_->release_scene(kit_scene);
    for (int slot = 0; slot < 2; ++slot) {
        if (hardware_fx_[slot] == scene) {
            hardware_fx_[slot] = nullptr;
            hardware_fx_requests_[slot] = 0;
        }
    }
    if (hardware_fluid_ == scene) {
        hardware_fluid_ = nullptr;
        hardware_fluid_requests_ = 0;
    }
}

// An empty slot counts as 0 actors, so the result is 0 until both scenes exist.
std::int32_t NovodexInterface::fewest_hardware_fx_actors() const
{
    const std::int32_t a = hardware_fx_[0] ? hardware_fx_[0]->actor_count() : 0;
    const std::int32_t b = hardware_fx_[1] ? hardware_fx_[1]->actor_count() : 0;
    return std::min(a, b);
}

std::vector<NovodexMirrorScene*> NovodexInterface::scene_snapshot() const
{
    std::vector<NovodexMirrorScene*> out;
    out.reserve(scenes_.size());
    for (const auto& scene : scenes_)
        out.push_back(scene.get());
    return out;
}

// Compares addresses without following them, so a scene already destroyed may be passed.
bool NovodexInterface::scene_listed(const NovodexMirrorScene* scene) const
{
    return std::any_of(scenes_.begin(), scenes_.end(), [scene](const auto& s) { return s.get() == scene; });
}

void NovodexInterface::fetch_all_results()
{
    // Taking a step delivers its contacts, and an effect a contact plays
    // may make or give back a scene: walk a copy of the list and skip the
    // scenes gone meanwhile. A scene made meanwhile has no step running.
    for (NovodexMirrorScene* scene : scene_snapshot())
        if (scene_listed(scene))
            scene->fetch_results();
}

// Results of the last step are delivered before the worlds update, and new steps start only after
// that. The restart test follows the worlds, so a world giving back the last scene lets the
// restart happen in the same call.
void NovodexInterface::update(float time_step)
{
    fetch_all_results();
    // A world may remove itself, or make another, while it updates: walk a
    // copy and skip the ones gone.
    const std::vector<NovodexWorld*> worlds = NovodexWorld::worlds();
    for (NovodexWorld* w : worlds) {
        const auto& live = NovodexWorld::worlds();
        if (std::find(live.begin(), live.end(), w) != live.end())
            w->update();
    }
    if (restart_pending_ && scenes_.empty())
        restart();
    // Fetching can play effects that give back scenes, hence the copy and the repeated check. The
    // step started here is still open when update() returns and is taken by the next fetch.
    for (NovodexMirrorScene* scene : scene_snapshot()) {
        if (!scene_listed(scene))
            continue;
        scene->fetch_results();
        scene->sync_actors();
        scene->scene()->simulate(time_step);
        scene->scene()->flush_stream();
        scene->set_running();
    }
}

// Cached meshes belong to the old kit and go first. If no new one can be made, restart_pending_
// stays set, so the subsystem remains inactive and update() tries again on its next call.
void NovodexInterface::restart()
{
    release_cached_meshes();
    if (sdk_)
        sdk_->release();
    sdk_ = nullptr;
    create_sdk();
    if (!sdk_)
        return;
    sdk_->set_parameter(70, -0.05f);
    sdk_->set_parameter(9, 1.0f);
    restart_pending_ = false;
}

// The scenes stay listed; only their mirrors go, and they go before the cached meshes are freed.
void NovodexInterface::world_cleared()
{
    fetch_all_results();
    for (auto& scene : scenes_)
        scene->release_all_mirrors();
    release_cached_meshes();
}

// Null entries are remembered failures and are skipped. Clearing the maps forgets those too, so a
// later request cooks again.
void NovodexInterface::release_cached_meshes()
{
    auto drop = [this](plat::effects::CookedMesh* mesh) {
        if (!mesh)
            return;
        if (sdk_)
            sdk_->release_mesh(mesh);
        else
            mesh->release();
    };
    for (auto& entry : triangle_meshes_)
        drop(entry.second.first);
    for (auto& entry : convex_vertices_meshes_)
        drop(entry.second);
    for (auto& entry : primitive_meshes_)
        drop(entry.second);
    triangle_meshes_.clear();
    convex_vertices_meshes_.clear();
    primitive_meshes_.clear();
}

// Triangle vertices come as a plain list, three to a triangle, so the indices are just 0, 1, 2 and
// on. A refusal to cook ends at once; only bytes that cannot be read back get the second attempt,
// and cook_count_ then counts both cookings.
plat::effects::CookedMesh*
NovodexInterface::cook(bool convex, const std::vector<plat::physics::Vec3>& vertices, std::uint32_t flags)
{
    if (!sdk_)
        return nullptr;
    std::vector<std::uint32_t> indices;
    if (!convex) {
        indices.resize(vertices.size());
        for (std::size_t i = 0; i < indices.size(); ++i)
            indices[i] = static_cast<std::uint32_t>(i);
    }
    // Bytes that do not read back are cooked once more, never used.
    for (int attempt = 0; attempt < 2; ++attempt) {
        write_buffer_.clear();
        const bool cooked = convex
                                ? plat::effects::cook_convex_mesh(vertices, flags, write_buffer_)
                                : plat::effects::cook_triangle_mesh(vertices, indices, flags, write_buffer_);
        if (!cooked)
            return nullptr;
        ++cook_count_;
        plat::effects::MemoryReadBuffer in(write_buffer_);
        std::string error;
        if (plat::effects::CookedMesh* mesh = sdk_->create_mesh(in, error))
            return mesh;
    }
    return nullptr;
}

// A hull may have up to 32 vertices and 32 triangles. One with 40 vertices is released and cooked
// again with simplification; if that is still over, the result is null.
plat::effects::CookedMesh* NovodexInterface::cook_convex(const std::vector<plat::physics::Vec3>& vertices)
{
    plat::effects::CookedMesh* mesh = cook(true, vertices, plat::effects::COOK_FLAG_HARDWARE);
    auto too_complex = [](const plat::effects::CookedMesh* m) {
        return m->count(0, plat::effects::COUNT_VERTICES) > 32 ||
               m->count(0, plat::effects::COUNT_TRIANGLES) > 32;
    };
    if (!mesh || !too_complex(mesh))
        return mesh;
    sdk_->release_mesh(mesh);
    mesh = cook(true, vertices, plat::effects::COOK_FLAG_HARDWARE | plat::effects::COOK_FLAG_SIMPLIFY);
    if (mesh && too_complex(mesh)) {
        sdk_->release_mesh(mesh);
        mesh = nullptr;
    }
    return mesh;
}

// The key holds the hardware flag, so one shape can have two meshes. Null results are stored with
// their vertex count, which saves cooking a refused shape again until the caches are cleared.
plat::effects::CookedMesh* NovodexInterface::get_triangle_mesh(const plat::physics::Shape* mesh_shape,
                                                               bool hardware)
{
    if (!mesh_shape)
        return nullptr;
    const auto key = std::make_pair(mesh_shape->serial(), hardware);
    auto it = triangle_meshes_.find(key);
    if (it != triangle_meshes_.end())
        return it->second.second <= kTriangleMeshVertexLimit ? it->second.first : nullptr;
    if (!sdk_)
        return nullptr;
    fetch_all_results();
    std::vector<plat::physics::Vec3> vertices;
    if (mesh_shape->kind() == plat::physics::SHAPE_MOPP)
        collect_triangles(vertices, mesh_shape, Matrix4::identity());
    // Clamped so that the cast to 32 bits cannot turn a huge count negative and slip under the
    // limit.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(vertices.size(), 0x7fffffff));
    if (n > kTriangleMeshVertexLimit) {
        triangle_meshes_[key] = {nullptr, n};
        return nullptr;
    }
    plat::effects::CookedMesh* mesh =
        n > 0 ? cook(false, vertices, hardware ? plat::effects::COOK_FLAG_HARDWARE : 0u) : nullptr;
    triangle_meshes_[key] = {mesh, n};
    return mesh;
}

plat::effects::CookedMesh* NovodexInterface::get_convex_vertices_mesh(const plat::physics::Shape* hull_shape)
{
    if (!hull_shape)
        return nullptr;
    auto it = convex_vertices_meshes_.find(hull_shape->serial());
    if (it != convex_vertices_meshes_.end())
        return it->second;
    if (!sdk_)
        return nullptr;
    fetch_all_results();
    plat::effects::CookedMesh* mesh = nullptr;
    if (hull_shape->kind() == plat::physics::SHAPE_CONVEX_VERTICES &&
        hull_shape->vertices().size() <= kConvexVertexLimit) {
        std::vector<plat::physics::Vec3> vertices;
        for (const plat::physics::Vec3& v : hull_shape->vertices())
            vertices.push_back(novodex_kit_vertex(novodex_to_engine(v)));
        mesh = cook_convex(vertices);
    }
    convex_vertices_meshes_[hull_shape->serial()] = mesh;
    return mesh;
}

// The points are looked at only on a miss: on a hit the key alone decides, so equal keys must come
// with the same points.
plat::effects::CookedMesh* NovodexInterface::get_convex_mesh(const ConvexPrimitiveKey& key,
                                                             const std::vector<Vector3>& points)
{
    if (!key.valid())
        return nullptr;
    auto it = primitive_meshes_.find(key);
    if (it != primitive_meshes_.end())
        return it->second;
    if (!sdk_)
        return nullptr;
    fetch_all_results();
    std::vector<plat::physics::Vec3> vertices;
    vertices.reserve(points.size());
    for (const Vector3& p : points)
        vertices.push_back(novodex_kit_vertex(p));
    plat::effects::CookedMesh* mesh = cook_convex(vertices);
    primitive_meshes_[key] = mesh;
    return mesh;
}

// Never cooks. Null can mean not asked for yet or cooked without success.
plat::effects::CookedMesh* NovodexInterface::find_convex_mesh(const ConvexPrimitiveKey& key) const
{
    auto it = primitive_meshes_.find(key);
    return it != primitive_meshes_.end() ? it->second : nullptr;
}

// Three vertices make a triangle and a remainder is dropped: 7 vertices give 2 triangles. Running
// steps are fetched before the scene is given its new triangles.
void NovodexInterface::bake_fluid_triangles(const std::vector<plat::physics::Vec3>& vertices,
                                            NovodexFluidScene& scene)
{
    fetch_all_results();
    if (scene.scene() == nullptr)
        return;
    // The values the fluid triangles are always cooked with; as with the
    // kit, neither the cooking's nor the scene's answer is looked at (a
    // refusal leaves the fluid without triangles of its own).
    const plat::effects::FluidCookingValues values{50.0f, 1.2f, 3.6f, 256};
    fluid_write_buffer_.clear();
    plat::effects::cook_fluid_triangles(values, vertices.data(),
                                        static_cast<std::uint32_t>(vertices.size() / 3), fluid_write_buffer_);
    plat::effects::MemoryReadBuffer in(fluid_write_buffer_);
    std::string error;
    scene.scene()->load_fluid_triangles(in, error);
}

// Finds the scene by address before calling into it, so a stale pointer gives false. Comparing the
// kit scene as well catches a new wrapper that took over an old address.
bool NovodexInterface::holds_scene(const NovodexMirrorScene* scene, const plat::effects::Scene* kit_scene) const
{
    for (const auto& s : scenes_)
        if (s.get() == scene)
            return s->scene() == kit_scene;
    return false;
}

} // namespace tvx
