#pragma once
// Animation files: object-database files holding one scene object per
// animated bone (its channels: 0 position, 1 rotation), the keyframe
// controllers those channels use and one animation-data record whose second
// leading word is the length (an f32).
//
// AnimationFileCache shares one AnimationFile per file name among the
// animations naming it (each definition database has its own), counted; the
// first acquirer's loop, blend and high_quality settings win. Given a file
// reader, a new file asks it at once for the file's bytes (at the
// animation's priority) and is parsed on the main thread when the reader
// hands the bytes over at the start of a frame, or on first use if that comes
// first (the read is then done on the spot). Parsing deletes objects only
// models use, gives bones without a position or rotation controller constant
// ones from their local matrix and, with loop set, smooths the tracks of
// non-root bones at the seam. Rotation keys are packed unless the animation
// asks for high quality, when the cache's compress is set or the machine has
// less than 700 MiB of physical memory.
//
// A file that cannot be read throws tvx::ErrorWithCStack "Animation load
// error <file>". The file is untrusted: any failure while parsing it (a
// damaged object database, key times out of order, keys or matrices that are
// not finite, a length that is not finite or negative) throws
// "Animation load error <file>: <what was wrong>". A file that failed stays
// parsed with no channel sets, so its animations evaluate to nothing.

#include "scene/controller.h"
#include "scene/rotation_controller.h"
#include "script/strings/id_string.h"
#include "utility/async_file_reader.h"
#include "utility/math/matrix4.h"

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
    // With a reader, the file's bytes are asked for at once at that
    // priority; without one they are read through the virtual file system on
    // first use.
    AnimationFile(script::idstring file_name, int priority, const animation::AnimatableSet* set, bool loop,
                  int blend, bool high_quality, AsyncFileReader* reader = nullptr);
    ~AnimationFile();
    AnimationFile(const AnimationFile&) = delete;
    AnimationFile& operator=(const AnimationFile&) = delete;

    // Parses the file once (the read request is completed on the spot when
    // its bytes have not come yet; without a request the file is read through
    // the virtual file system); later calls return at once. Throws the load
    // error described above.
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
    // The context's `compress` setting: rotation keys are packed unless the
    // file is high quality.
    bool compress = false;
    // The machine's physical memory in MiB; below 700 rotation keys are
    // packed as with compress.
    std::uint32_t physical_memory_mib = 0xffffffffu;
    bool parsed = false;
    std::vector<std::unique_ptr<PersistentObject>> objects;
    std::vector<std::pair<script::idstring, std::int32_t>> channel_index;
    std::vector<AnimationChannelSet> channel_sets;
    std::vector<script::idstring> object_names;
    float length = 0.0f;
    // The read of the file's bytes until the file is parsed, or null.
    std::unique_ptr<AsyncFileReader::ReadRequest> read_request;

  private:
    void parse(Archive& archive);
    [[noreturn]] void fail(const std::string& what) const;

    AsyncFileReader* reader_ = nullptr;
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

    // What files made from now on are read with and packed by: the
    // application's file reader (null: read on first use), the context's
    // `compress` and the machine's physical memory in MiB.
    AsyncFileReader* reader = nullptr;
    bool compress = false;
    std::uint32_t physical_memory_mib = 0xffffffffu;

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
