// Between the tree and the mesh shape: the Bullet objects behind a tree.
// Included by the layer's .cpp files only.
#pragma once

#include "platform/physics/triangle_tree.h"

#include <memory>

class btOptimizedBvh;
class btTriangleIndexVertexArray;

namespace plat::physics {

btOptimizedBvh* tree_bvh(const TriangleTree& tree);
// True when every leaf of the tree names a triangle below triangle_count.
bool tree_leaves_fit(const TriangleTree& tree, int triangle_count);
// Bullet's view of a mesh: one part, 16-bit indices, scaled positions.
std::unique_ptr<btTriangleIndexVertexArray> make_mesh_interface(const TriangleMeshView& mesh, float scale);

} // namespace plat::physics
