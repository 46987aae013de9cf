// Cache files of the collision trees of triangle meshes.
//
// Building a mesh's tree is slow, so the tree is kept in a ".mopp" file
// beside the file the mesh comes from and reused while that file is not
// older than its source. The file is little-endian: an offset vector of four
// f32 (the tree's box minimum, w 0), the u32 count N of code bytes, then the
// N code bytes; anything after them is ignored. The code bytes start with a
// header of our own (tag "PELMBVH1", the tree library's version, the pointer
// size, the mesh's triangle and vertex counts, a fingerprint of its
// positions and indices, the scale) followed by the tree. A file that is
// short, damaged, from another build or another tool, or made for another
// mesh is stale: the tree is built again and the file rewritten (when the
// context allows writing them).
//
// All file access goes through the virtual file system; a cache path that
// leaves its mount or cannot be written is skipped silently.
#pragma once

#include "platform/physics/physics_shape.h"
#include "platform/physics/triangle_tree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// A collision tree with the offset vector and code bytes of its cache form.
// Reference-counted; a new one holds one reference for its caller.
class MoppCode
{
  public:
    MoppCode(const float offset[4], std::vector<std::uint8_t> code, plat::physics::TriangleTree* tree);
    MoppCode(const MoppCode&) = delete;
    MoppCode& operator=(const MoppCode&) = delete;

    void add_ref() { ++references_; }
    void release();

    float offset[4];
    std::vector<std::uint8_t> code;
    // The tree read from or built for the code; held by this object.
    plat::physics::TriangleTree* tree;

  private:
    ~MoppCode();
    int references_ = 1;
};

// The 32-bit hash that shortens long mesh names.
std::uint32_t mopp_name_hash(const std::string& name);

class MoppCache
{
  public:
    // The mesh must pass TriangleMeshView::check(); its positions are scaled
    // by scale in the tree.
    MoppCache(const std::string& source_path, const std::string& mesh_name,
              const plat::physics::TriangleMeshView& mesh, float scale);

    // The cache path: the source's native name cut before its first '.',
    // then "." + the mesh name (at most 30 characters, else its first 20,
    // "_" and the hash in hexadecimal) + ".mopp".
    std::string make_file_name() const;
    // The same rule on a native name.
    static std::string file_name(const std::string& native_name, const std::string& mesh_name);
    const std::string& cache_path() const { return cache_path_; }

    // True when the source and the cache exist and the cache is not older.
    bool is_current() const;
    // The cached code; null when the file cannot be opened or holds no
    // usable tree for this mesh (never throws for bad bytes).
    MoppCode* read() const;
    // Reads code from bytes laid out as a cache file; null with the reason
    // in error when they hold no usable tree for this mesh.
    MoppCode* read_bytes(const std::uint8_t* bytes, std::size_t size, std::string& error) const;
    // Writes the code to the cache path; does nothing when it cannot be
    // opened for writing.
    void write(const MoppCode& code) const;
    // The file form of the code.
    static std::vector<std::uint8_t> file_bytes(const MoppCode& code);
    // Reads a current cache, else builds the tree (and writes it back when
    // allowed). Null only for a mesh without triangles.
    MoppCode* load_or_build() const;

    // The context's switch (`compile` element, `mopps` attribute): whether
    // built trees are written to cache files. On at start.
    static void set_write_allowed(bool allowed);
    static bool write_allowed();

  private:
    MoppCode* build() const;

    std::string source_path_;
    std::string mesh_name_;
    std::string cache_path_;
    plat::physics::TriangleMeshView mesh_;
    float scale_;
};

} // namespace tvx
