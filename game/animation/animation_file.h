#pragma once
// Animation files: object-database files holding one scene object per
// animated bone (its channels: 0 position, 1 rotation), the keyframe
// controllers those channels use and one animation-data record whose second
// leading word is the length (an f32).
//
// AnimationFileCache shares one AnimationFile per file name among the
// animations naming it (each definition database has its own), counted; the first acquirer's loop, blend and
// high_quality settings win. A file is parsed once, on first use: objects
// only models use are deleted, bones without a position or rotation
// controller get constant ones from their local matrix, and with loop set the
// tracks of non-root bones are smoothed at the seam.
//
// The file is untrusted: any failure while reading it (a damaged object
// database, key times out of order, keys or matrices that are not finite, a
// length that is not finite or negative) throws tvx::ErrorWithCStack
// "Animation load error <file>: <what was wrong>". A file that failed stays
// parsed with no channel sets, so its animations evaluate to nothing.

#include "scene/controller.h"
#include "utility/math/matrix4.h"
#include "scene/rotation_controller.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class Archive;
class PersistentObject;

namespace animation {
class AnimatableSet;
}

// The channels of one animated bone; the controllers belong to the file.
struct AnimationChannelSet
{
    std::vector<Controller*> controllers;
    Vector3Controller* position = nullptr;
    RotationController* rotation = nullptr;
};

class AnimationFile
{
  public:
    // The context's `compress` setting: rotation keys are packed unless an
    // animation asks for high quality.
    static inline bool compress = false;
    // Physical memory in MiB; below 700 rotation keys are packed as with
    // compress. Set by the application from the system information.
    static inline std::uint32_t physical_memory_mib = 0xffffffffu;

    AnimationFile(script::idstring file_name, int priority, const animation::AnimatableSet* set, bool loop,
                  int blend, bool high_quality);
    ~AnimationFile();
    AnimationFile(const AnimationFile&) = delete;
    AnimationFile& operator=(const AnimationFile&) = delete;

    // Reads and parses the file through the virtual file system once; later
    // calls return at once. Throws the load error described above.
    void load_file();
    // Parses the file's bytes from an archive (load_file's second half).
    void load_from(Archive& archive);

    bool packs_rotations() const;
    // The channel set of the object of that name (first match); -1 when none.
    std::int32_t find_channel_set(script::idstring object_name) const;

    script::idstring file_name;
    const animation::AnimatableSet* animatable_set;
    bool loop;
    std::int32_t blend;
    bool high_quality;
    std::int32_t priority;
    bool parsed = false;
    std::vector<std::unique_ptr<PersistentObject>> objects;
    std::vector<std::pair<script::idstring, std::int32_t>> channel_index;
    std::vector<AnimationChannelSet> channel_sets;
    std::vector<script::idstring> object_names;
    float length = 0.0f;

  private:
    void parse(Archive& archive);
    [[noreturn]] void fail(const std::string& what) const;
};

class AnimationFileCache
{
  public:
    // The shared file of that name; a known name gets its count raised and
    // keeps its first settings.
    AnimationFile* acquire(script::idstring file_name, int priority, const animation::AnimatableSet* set,
                           bool loop, int blend, bool high_quality);
    // Drops one reference; the last one destroys the file.
    void release(AnimationFile* file);
    // The reference count of a name; 0 when not cached.
    int count(script::idstring file_name) const;

  private:
    struct Entry
    {
        int count = 0;
        std::unique_ptr<AnimationFile> file;
    };
    std::map<script::idstring, Entry> entries_;
};

// Writes animation files, as the tools, the demo generator and the tests make
// them. Keys are written as given (a writer may make bad files on purpose);
// a bone without position or rotation keys gets no controller in that
// channel and animates as its local matrix.
class AnimationFileWriter
{
  public:
    struct Bone
    {
        std::string name;
        Matrix4 local;
        std::vector<Vector3Key> positions;
        std::vector<QuatKey> rotations;
    };

    explicit AnimationFileWriter(float length) : length_(length) {}
    Bone& add_bone(const std::string& name);
    // The object-database stream of the file.
    std::vector<std::uint8_t> bytes() const;
    void write(Archive& archive) const;
    // Writes the file to a virtual path; false when it cannot be opened.
    bool save(const std::string& path) const;

    std::vector<Bone> bones;

  private:
    float length_;
};

} // namespace tvx
