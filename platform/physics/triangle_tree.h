// The bounding-volume tree over a triangle mesh that collision queries
// walk (Bullet's quantised BVH), built from a mesh or read back from bytes.
//
// The bytes are the layer's own layout (little-endian): the tree's box
// minimum, maximum and quantisation (nine f32), the traversal mode, the
// node count and the subtree count (three i32), then 16 bytes per node and
// 20 per subtree header. Reading checks every count against the bytes
// there are and every node against the mesh it is meant for (triangle
// indices below the triangle count, escape indices inside the tree), so
// damaged or foreign bytes are refused and never reach Bullet.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstdint>
#include <string>
#include <vector>

class btOptimizedBvh;

namespace plat::physics {

class TriangleTree;
btOptimizedBvh* tree_bvh(const TriangleTree& tree);
bool tree_leaves_fit(const TriangleTree& tree, int triangle_count);

class TriangleTree
{
  public:
    TriangleTree(const TriangleTree&) = delete;
    TriangleTree& operator=(const TriangleTree&) = delete;

    // Builds the tree of a sound mesh (TriangleMeshView::check() passed)
    // with at least one triangle, positions scaled by scale. One reference.
    static TriangleTree* build(const TriangleMeshView& mesh, float scale);
    // Reads a tree for a mesh of triangle_count triangles; null with the
    // reason in error when the bytes are short, long or inconsistent.
    static TriangleTree* read(const std::uint8_t* bytes, std::size_t size, int triangle_count,
                              std::string& error);

    // The version of the library whose tree layout bytes() writes; a tree
    // written by another version is rebuilt rather than read.
    static int library_version();

    std::vector<std::uint8_t> bytes() const;
    // The minimum corner of the tree's box (its quantisation origin).
    Vec3 box_min() const;
    int node_count() const;

    void add_ref() { ++references_; }
    void release();

  private:
    friend btOptimizedBvh* tree_bvh(const TriangleTree& tree);
    friend bool tree_leaves_fit(const TriangleTree& tree, int triangle_count);
    struct Tree;
    explicit TriangleTree(Tree* tree);
    ~TriangleTree();

    int references_ = 1;
    Tree* tree_;
};

} // namespace plat::physics
