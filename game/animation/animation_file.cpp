/*
 * Turns keyframe files into per-bone channels that animations can sample, shares the parsed files
 * by name, and writes such files. The cache hands out a counted file; its bytes come from a read
 * request or the virtual file system, and both routes end in one parse step. That step loads the
 * object database, sorts its objects into kept controllers and discarded scene objects, checks the
 * numbers and publishes the results at the very end. The parsed flag is shared by every way in, so
 * only the first call does any work. The writer builds the same object layout that parsing reads
 * back.
 */
#include "animation/animation_file.h"

#include "animation/animation_definitions.h"
#include "scene/animatable.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>

namespace tvx {

namespace {

// Type ids of objects only models use: deleted from animation files.
constexpr std::uint32_t model_only_type_ids[] = {0x29276b1d, 0x3c54609c, 0x7ab072d3, 0x4c507a13, 0x5ed2532f,
                                                 0x03b634bd, 0x7623c465, 0x65cc1825, 0x2c1f096f};

// These overloads share one name so the track template below can check the value of different key
// types. A single NaN or infinite component fails the whole value.
bool anim_file_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool anim_file_finite(const GQuat& q)
{
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}
bool anim_file_finite(float f)
{
    return std::isfinite(f);
}
bool anim_file_finite(const Vector2& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y);
}

// Why a keyed controller's keys cannot be played, or empty.
template <class Controller, class Key> std::string anim_file_track_problem(tvx::Controller* controller)
{
    // A controller of another kind gives null here and counts as having no problem, which lets the
    // caller try one key type after another on the same controller.
    auto* keyed = dynamic_cast<KeyedController<Controller, Key>*>(controller);
    if (keyed == nullptr)
        return {};
    const std::vector<Key>& keys = keyed->track.keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!std::isfinite(keys[i].time))
            return "key " + std::to_string(i) + " has a time that is not finite";
        // Times must rise strictly, so equal neighbours are refused too: times 0, 0.5, 0.5 report
        // key 2. Key 0 has no predecessor and is only checked for being finite.
        if (i > 0 && !(keys[i - 1].time < keys[i].time))
            return "key times out of order at key " + std::to_string(i);
        // The choice is made at compile time: key types with a packed member skip the value check,
        // so they need no matching finite overload.
        if constexpr (requires { keys[i].packed; }) {
        } else if (!anim_file_finite(keys[i].value))
            return "key " + std::to_string(i) + " has a value that is not finite";
        if constexpr (requires { keys[i].in_tangent; })
            if (!anim_file_finite(keys[i].in_tangent) || !anim_file_finite(keys[i].out_tangent))
                return "key " + std::to_string(i) + " has a tangent that is not finite";
    }
    // A track without keys skips the loop above, but its range must still be finite.
    if (!std::isfinite(keyed->track.start_time) || !std::isfinite(keyed->track.end_time))
        return "track range is not finite";
    return {};
}

std::string anim_file_controller_problem(Controller* controller)
{
    // The scene objects of a file are deleted once read, so a controller
    // that follows one would be left pointing at nothing.
    if (controller->is_a(type_ids::look_at_rotation_controller) ||
        controller->is_a(type_ids::look_at_constr_rotation_controller))
        return "it follows a scene object, which an animation file does not keep";
    // Catches the other controllers that refer to a scene object. Null references are accepted,
    // while the two types tested above are refused whatever they point at.
    std::vector<Object3D*> followed;
    controller->collect_references(followed);
    for (Object3D* node : followed)
        if (node != nullptr)
            return "it follows a scene object, which an animation file does not keep";
    std::string why;
    // Each assignment continues the chain only while the text is empty, so the first problem found
    // stops it. The constant controllers are looked at only when all the keyed checks found
    // nothing.
    if ((why = anim_file_track_problem<Vector3Controller, Vector3Key>(controller)).empty() &&
        (why = anim_file_track_problem<Vector3Controller, BezierVector3Key>(controller)).empty() &&
        (why = anim_file_track_problem<FloatController, FloatKey>(controller)).empty() &&
        (why = anim_file_track_problem<FloatController, BezierFloatKey>(controller)).empty() &&
        (why = anim_file_track_problem<Vector2Controller, Vector2Key>(controller)).empty() &&
        (why = anim_file_track_problem<RotationController, QuatKey>(controller)).empty() &&
        (why = anim_file_track_problem<RotationController, QuatBezKey>(controller)).empty() &&
        (why = anim_file_track_problem<RotationController, PackedQuatKey>(controller)).empty()) {
        if (auto* constant = dynamic_cast<ConstVector3Controller*>(controller);
            constant != nullptr && !anim_file_finite(constant->constant))
            why = "constant position is not finite";
        if (auto* constant = dynamic_cast<ConstRotationController*>(controller);
            constant != nullptr && !anim_file_finite(constant->constant))
            why = "constant rotation is not finite";
    }
    return why;
}

bool anim_file_matrix_finite(const Matrix4& m)
{
    for (float f : m.m)
        if (!std::isfinite(f))
            return false;
    return true;
}

} // namespace

AnimationFile::AnimationFile(script::idstring name, int read_priority, const animation::AnimatableSet* set,
                             bool loop_seam, int blend_keys, bool keep_high_quality, AsyncFileReader* reader)
    : file_name(name), animatable_set(set), loop(loop_seam), blend(blend_keys),
      high_quality(keep_high_quality), priority(read_priority)
{
    if (reader == nullptr)
        return;
    reader_ = reader;
    // The request's queue is limited to 0 to 7, so a priority of 12 reads in queue 7 and -3 in
    // queue 0. The priority member keeps the unclamped number.
    const auto queue = static_cast<std::uint32_t>(std::clamp(read_priority, 0, 7));
    // The completion callback holds a pointer to this object, so the file must stay at one address
    // while the request lives; copying is deleted and the cache keeps it behind a unique_ptr.
    read_request = std::make_unique<AsyncFileReader::ReadRequest>(file_name.str(), queue, reader);
    // Handed over on the main thread at the start of a frame.
    read_request->on_complete = [this](AsyncFileReader::ReadRequest*, void*) { load_file(); };
}

AnimationFile::~AnimationFile() = default;

bool AnimationFile::packs_rotations() const
{
    // High quality overrides both reasons to pack. Without compress, 699 MiB packs and 700 does
    // not. The answer is used during parsing, so changing these settings afterwards has no effect
    // on the loaded keys.
    return (compress || physical_memory_mib < 700) && !high_quality;
}

void AnimationFile::fail(const std::string& what) const
{
    // A file that cannot be read is named alone; damaged content says what
    // was wrong after the name.
    throw ErrorWithCStack("Animation load error " + file_name.str() + (what.empty() ? "" : ": " + what));
}

void AnimationFile::load_file()
{
    if (parsed)
        return;
    // Set before anything that can throw: a failed file throws once, and later calls return
    // quietly with no channel sets instead of reading again.
    parsed = true;
    if (read_request) {
        // Completes the read now when its bytes have not come yet; the hand-
        // over that follows finds the file parsed.
        if (!read_request->completed)
            reader_->read_now(read_request.get());
        // The bytes are freed once parsed, however parsing ends. The request
        // itself stays (this may run inside its own completion) and is
        // destroyed with the file.
        struct FreeBytes
        {
            AsyncFileReader::ReadRequest& request;
            ~FreeBytes()
            {
                request.free_data();
                request.data.reset();
                request.size = 0;
            }
        } free_bytes{*read_request};
        // A failed read is reported by name alone. The throw still runs the guard above, so the
        // request's bytes are released on this path too.
        if (read_request->failed || !read_request->completed)
            fail({});
        // Declared after the guard, so the archive is destroyed before the bytes it was made from
        // are freed. Keep this order.
        Archive archive = read_request->archive();
        parse(archive);
        return;
    }
    Archive archive;
    if (Singleton<VirtualFileSystem>::exists())
        archive = VirtualFileSystem::open_file(file_name.str(), "r");
    // Covers both a missing virtual file system, where the archive was never opened, and a file
    // that could not be opened.
    if (!archive.has_store())
        fail({});
    parse(archive);
}

void AnimationFile::load_from(Archive& archive)
{
    // Shares the flag with load_file, so whichever of the two runs first decides the content and
    // the other does nothing.
    if (parsed)
        return;
    parsed = true;
    parse(archive);
}

void AnimationFile::parse(Archive& archive)
{
    ObjectFactoryRegistry* registry = ObjectFactoryRegistry::instance();
    if (registry == nullptr)
        fail("no object types are registered");
    ObjectDatabase database;
    try {
        // Packed rotation controllers read the plain controller's records;
        // the override puts the plain factory back however reading ends.
        std::unique_ptr<ScopedFactoryOverride> packed;
        if (packs_rotations())
            packed = std::make_unique<ScopedFactoryOverride>(
                *registry, type_ids::quat_linear_rotation_controller,
                persistent_factory<QuatLinearRotationControllerPacked>);
        // Any standard exception from loading becomes the load error with its text appended. The
        // override is local to the try block, so the plain factory is already back when the
        // handler runs.
        database.load_content(archive);
    } catch (const std::exception& error) {
        fail(error.what());
    }

    std::vector<std::unique_ptr<PersistentObject>> kept;
    std::vector<std::unique_ptr<PersistentObject>> scene_objects;
    std::vector<std::unique_ptr<PersistentObject>> constants;
    std::vector<AnimationChannelSet> sets;
    std::vector<std::pair<script::idstring, std::int32_t>> index;
    std::vector<script::idstring> names;
    float file_length = 0.0f;
    // Holds the latest problem, not the first. The loop carries on after one, so every object
    // still leaves the database and gets an owner before the failure is thrown.
    std::string why;
    for (PersistentObject*& slot : database.objects) {
        // Takes ownership and empties the slot at once, so the object has one owner and is deleted
        // at the end of the pass unless it is moved into one of the lists.
        std::unique_ptr<PersistentObject> object(slot);
        slot = nullptr;
        if (!object)
            continue;
        if (object->is_a(type_ids::animation_data)) {
            // The length is stored as the bit pattern of a float in an integer word, so it is
            // reinterpreted, not converted.
            file_length = std::bit_cast<float>(static_cast<AnimationData*>(object.get())->header[1]);
            if (!std::isfinite(file_length) || file_length < 0.0f)
                why = "length is not a finite, non-negative number";
            continue;
        }
        if (auto* node = dynamic_cast<Object3D*>(object.get())) {
            if (!anim_file_matrix_finite(node->local)) {
                why = "object '" + node->name.str() + "' has a local matrix that is not finite";
                continue;
            }
            // A repeated object name redirects its index entry to the newest set. With the same
            // name at sets 0 and 3, lookups give 3; set 0 stays in the list but can't be found by
            // name.
            const auto set_index = static_cast<std::int32_t>(sets.size());
            bool known = false;
            for (auto& entry : index)
                if (entry.first == node->name) {
                    entry.second = set_index;
                    known = true;
                }
            if (!known)
                index.emplace_back(node->name, set_index);
            AnimationChannelSet channels;
            // Slot 0 is position and slot 1 rotation. The list is padded to two so both slots can
            // be filled below, and any further slots are carried along unchanged.
            channels.controllers = node->state.controllers;
            if (channels.controllers.size() < 2)
                channels.controllers.resize(2, nullptr);
            if (channels.controllers[0] == nullptr) {
                // The local matrix was checked above, so the constants made from it start from
                // finite numbers. They are collected apart and join the kept objects after the
                // loop.
                auto constant = std::make_unique<ConstVector3Controller>(node->local.translation());
                channels.controllers[0] = constant.get();
                constants.push_back(std::move(constant));
            }
            if (channels.controllers[1] == nullptr) {
                auto constant = std::make_unique<ConstRotationController>(node->local);
                channels.controllers[1] = constant.get();
                constants.push_back(std::move(constant));
            }
            // A slot holding a controller of another kind leaves the typed pointer null, although
            // the raw pointer stays in the list.
            channels.position = dynamic_cast<Vector3Controller*>(channels.controllers[0]);
            channels.rotation = dynamic_cast<RotationController*>(channels.controllers[1]);
            sets.push_back(std::move(channels));
            // Names run parallel to the sets, one per set with duplicates included; the loop
            // blending below relies on matching positions.
            names.push_back(node->name);
            // Deleted after the loop: its neighbours may still point at it.
            scene_objects.push_back(std::move(object));
            continue;
        }
        if (auto* controller = dynamic_cast<Controller*>(object.get())) {
            const std::string problem = anim_file_controller_problem(controller);
            if (!problem.empty())
                why = "controller '" + controller->name.str() + "': " + problem;
            kept.push_back(std::move(object));
            continue;
        }
        bool model_only = false;
        // Compares the exact type id, so a type merely derived from a listed one is kept.
        for (std::uint32_t id : model_only_type_ids)
            model_only = model_only || object->type_id() == id;
        if (!model_only)
            kept.push_back(std::move(object));
    }
    scene_objects.clear();
    for (auto& constant : constants)
        kept.push_back(std::move(constant));
    objects = std::move(kept);
    if (!why.empty()) {
        // Keep nothing playable from a damaged file.
        objects.clear();
        fail(why);
    }

    // Runs only after the checks have passed, since it changes the keys. Without an animatable set
    // no bone can be told from a root, so nothing is blended. Objects the set does not name are
    // left alone as well.
    if (loop && blend != 0 && animatable_set != nullptr) {
        for (std::size_t i = 0; i < sets.size(); ++i) {
            const std::int32_t entry = animatable_set->index_of(names[i]);
            if (entry < 0 || animatable_set->is_root(entry))
                continue;
            for (std::size_t channel = 0; channel < 2 && channel < sets[i].controllers.size(); ++channel)
                if (sets[i].controllers[channel] != nullptr)
                    sets[i].controllers[channel]->blend_loop_ends(blend);
        }
    }
    // The members are filled only now, so a file that failed earlier keeps length 0 and empty
    // channel lists. The controllers these sets point to are owned by the objects list.
    length = file_length;
    channel_sets = std::move(sets);
    channel_index = std::move(index);
    object_names = std::move(names);
    channel_sets.shrink_to_fit();
    channel_index.shrink_to_fit();
    object_names.shrink_to_fit();
}

std::int32_t AnimationFile::find_channel_set(script::idstring object_name) const
{
    for (const auto& entry : channel_index)
        if (entry.first == object_name)
            return entry.second;
    return -1;
}

AnimationFile* AnimationFileCache::acquire(script::idstring file_name, int priority,
                                           const animation::AnimatableSet* set, bool loop, int blend,
                                           bool high_quality)
{
    // Lookup is by name alone: a second request with other loop, blend or quality settings gets
    // the existing file and those settings are ignored.
    Entry& entry = entries_[file_name];
    if (entry.file) {
        ++entry.count;
        return entry.file.get();
    }
    entry.file = std::make_unique<AnimationFile>(file_name, priority, set, loop, blend, high_quality, reader);
    // Copied when the file is made; later changes to the cache's settings reach only files made
    // afterwards.
    entry.file->compress = compress;
    entry.file->physical_memory_mib = physical_memory_mib;
    entry.count = 1;
    return entry.file.get();
}

void AnimationFileCache::release(AnimationFile* file)
{
    if (file == nullptr)
        return;
    // The file must still be alive, as its name is read here. The pointer comparison ignores a
    // file that this cache does not hold, even if the cache has another one under the same name.
    const auto found = entries_.find(file->file_name);
    if (found == entries_.end() || found->second.file.get() != file)
        return;
    if (found->second.count > 1)
        --found->second.count;
    else
        entries_.erase(found);
}

int AnimationFileCache::count(script::idstring file_name) const
{
    const auto found = entries_.find(file_name);
    return found == entries_.end() ? 0 : found->second.count;
}

AnimationFileWriter::Bone& AnimationFileWriter::add_bone(const std::string& name)
{
    // The returned reference points into the vector, so adding another bone can invalidate it.
    // Fill in one bone before adding the next.
    bones.emplace_back();
    bones.back().name = name;
    return bones.back();
}

void AnimationFileWriter::write(Archive& archive) const
{
    // Owns everything until the save is done, because nodes and the header refer to controllers
    // and nodes by raw pointer.
    std::vector<std::unique_ptr<PersistentObject>> made;
    auto data = std::make_unique<AnimationData>();
    // The inverse of the read in parse: a length of 2.0 is stored as 0x40000000 and comes back as
    // 2.0.
    data->header[1] = std::bit_cast<std::uint32_t>(length_);
    AnimationData* header = data.get();
    made.push_back(std::move(data));
    for (const Bone& bone : bones) {
        auto node = std::make_unique<Object3D>(script::idstring(bone.name));
        node->local = bone.local;
        if (!bone.positions.empty()) {
            auto track = std::make_unique<LinearVector3Controller>();
            track->track.keys = bone.positions;
            track->track.empty = false;
            // The range is taken from the first and last key, not from a search: keys at 0, 0.5
            // and 1.2 give 0 to 1.2. It covers all keys only if they are in time order.
            track->track.start_time = bone.positions.front().time;
            track->track.end_time = bone.positions.back().time;
            node->state.set_controller(0, track.get());
            made.push_back(std::move(track));
        }
        if (!bone.rotations.empty()) {
            auto track = std::make_unique<QuatLinearRotationController>();
            track->track.keys = bone.rotations;
            track->track.empty = false;
            track->track.start_time = bone.rotations.front().time;
            track->track.end_time = bone.rotations.back().time;
            node->state.set_controller(1, track.get());
            made.push_back(std::move(track));
        }
        header->objects.push_back(node.get());
        made.push_back(std::move(node));
    }
    std::vector<const PersistentObject*> list;
    for (const auto& object : made)
        list.push_back(object.get());
    ObjectDatabaseWriter::save_content(archive, list);
}

std::vector<std::uint8_t> AnimationFileWriter::bytes() const
{
    Archive archive("animation", new MemoryDataStore(), 0, 0, true);
    write(archive);
    // The cast relies on the store being the memory store made two lines above. The bytes are
    // copied out while the archive is still alive.
    auto* store = static_cast<MemoryDataStore*>(archive.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + archive.size());
}

bool AnimationFileWriter::save(const std::string& path) const
{
    if (!Singleton<VirtualFileSystem>::exists())
        return false;
    Archive archive = VirtualFileSystem::open_file(path, "w");
    if (!archive.has_store())
        return false;
    write(archive);
    return true;
}

} // namespace tvx
