/*
 * Builds Bullet's quantised bounding-volume tree from a mesh, writes it as bytes and reads such
 * bytes back. bytes() and read() must agree on the order and size of the fields. read() hands the
 * data to Bullet only after its checks, because Bullet's walks rely on the layout being right.
 * Built or read, the tree sits in memory from physics_allocate, owned by a counted TriangleTree
 * whose last release() frees it.
 */
#include "platform/physics/triangle_tree.h"

#include "platform/physics/physics_memory.h"
#include "platform/physics/triangle_tree_internal.h"

#include <BulletCollision/CollisionShapes/btOptimizedBvh.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace plat::physics {

namespace {

// The protected fields of Bullet's tree, opened for writing them out.
class TriangleTreeBvh : public btOptimizedBvh
{
  public:
    const btVector3& box_min() const { return m_bvhAabbMin; }
    const btVector3& box_max() const { return m_bvhAabbMax; }
    const btVector3& quantization() const { return m_bvhQuantization; }
    int traversal_mode() const { return static_cast<int>(m_traversalMode); }
    int node_count() const { return m_curNodeIndex; }
    const QuantizedNodeArray& nodes() const { return m_quantizedContiguousNodes; }
    const BvhSubtreeInfoArray& subtrees() const { return m_SubtreeHeaders; }
};

// Sizes in the byte layout, not sizeof Bullet's types: 48 bytes of header, and 6 * 2 + 4 = 16 per
// node. Three nodes and one subtree take 48 + 48 + 20 = 116 bytes.
constexpr std::size_t kTriangleTreeHeader = 9 * 4 + 3 * 4;
constexpr std::size_t kTriangleTreeNode = 16;
constexpr std::size_t kTriangleTreeSubtree = 20;
// The leaf word keeps the triangle in its low 21 bits, the part above.
constexpr int kTriangleTreeTriangleBits = 31 - MAX_NUM_PARTS_IN_BITS;

// Appends values as they lie in memory, so the little-endian layout relies on a little-endian
// host.
struct TriangleTreeWriter
{
    std::vector<std::uint8_t>& out;
    void raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void f32(float v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void u16(std::uint16_t v) { raw(&v, 2); }
};

// Copies with memcpy because the fields may lie unaligned in the input. It knows no end: read()
// compares the size with the counts before it goes past the header.
struct TriangleTreeReader
{
    const std::uint8_t* at;
    template <class T> T get()
    {
        T v;
        std::memcpy(&v, at, sizeof v);
        at += sizeof v;
        return v;
    }
};

// The nodes of a tree are laid out depth first: an inner node's word is
// minus the size of its subtree (itself included), its left child follows it
// and its right child follows the left child's subtree. Bullet's traversals
// step through that layout without bounds checks (the recursive one reads
// both children of every inner node it enters), so a tree read from a file
// must have exactly that shape. Answers a node that breaks it, or -1.
std::int32_t first_misplaced_node(const std::vector<btQuantizedBvhNodeData>& nodes)
{
    const auto count = static_cast<std::int64_t>(nodes.size());
    const auto word = [&](std::int64_t i) {
        return nodes[static_cast<std::size_t>(i)].m_escapeIndexOrTriangleIndex;
    };
    // Number of entries a node covers, itself included. Widening before the minus keeps the
    // negation from overflowing.
    const auto span = [&](std::int64_t i) -> std::int64_t {
        return word(i) >= 0 ? 1 : -static_cast<std::int64_t>(word(i));
    };
    // The nodes are a row of such trees (Bullet writes one spare leaf after
    // its root's); each node's span was checked to end within the row.
    std::vector<std::int64_t> inner;
    for (std::int64_t top = 0; top < count; top += span(top))
        if (word(top) < 0)
            inner.push_back(top);
    // An explicit stack, so a very deep tree cannot exhaust the call stack. The words -5, leaf,
    // -3, leaf, leaf pass: node 0 ends at 5, its left child is 1 and its right child 2 spans 3,
    // ending at 5 exactly; node 2 then has children 3 and 4.
    while (!inner.empty()) {
        const std::int64_t i = inner.back();
        inner.pop_back();
        const std::int64_t end = i + span(i);
        const std::int64_t left = i + 1;
        // A word of -1 leaves no room for a child: end is i + 1, which is also left.
        if (left >= end)
            return static_cast<std::int32_t>(i);
        const std::int64_t right = left + span(left);
        // The order of the two tests matters: the first keeps span(right) from reading beyond the
        // node's range.
        if (right >= end || right + span(right) != end)
            return static_cast<std::int32_t>(i);
        for (const std::int64_t child : {left, right})
            if (word(child) < 0)
                inner.push_back(child);
    }
    return -1;
}

} // namespace

struct TriangleTree::Tree
{
    TriangleTreeBvh bvh;
};

TriangleTree::TriangleTree(Tree* tree) : tree_(tree) {}

TriangleTree::~TriangleTree()
{
    // The tree was made by placement new, so plain delete would not match: destroy it first, then
    // hand the block back.
    tree_->~Tree();
    physics_free(tree_);
}

// The count starts at 1 for whoever built or read the tree. It is a plain int, so add_ref and
// release need outside locking if threads share a tree.
void TriangleTree::release()
{
    if (--references_ <= 0)
        delete this;
}

std::unique_ptr<btTriangleIndexVertexArray> make_mesh_interface(const TriangleMeshView& mesh, float scale)
{
    install_memory_hooks();
    auto array = std::make_unique<btTriangleIndexVertexArray>();
    btIndexedMesh part;
    part.m_numTriangles = mesh.triangle_count;
    // Bullet keeps these pointers and copies nothing, so the mesh's indices and positions must
    // outlive the array.
    part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(mesh.indices);
    part.m_triangleIndexStride = 6;
    part.m_numVertices = mesh.vertex_count;
    part.m_vertexBase = mesh.positions;
    part.m_vertexStride = mesh.stride;
    part.m_indexType = PHY_SHORT;
    part.m_vertexType = PHY_FLOAT;
    array->addIndexedMesh(part, PHY_SHORT);
    // Bullet applies the scale as it reads vertices, so the box that build() computes is already
    // scaled.
    array->setScaling(btVector3(scale, scale, scale));
    return array;
}

TriangleTree* TriangleTree::build(const TriangleMeshView& mesh, float scale)
{
    std::unique_ptr<btTriangleIndexVertexArray> array = make_mesh_interface(mesh, scale);
    btVector3 lo, hi;
    array->calculateAabbBruteForce(lo, hi);
    Tree* tree = new (physics_allocate(sizeof(Tree), 16)) Tree;
    // The tree stores quantised boxes and triangle numbers, not vertices, so array may go when
    // build() returns. The true asks for quantised nodes, the kind that bytes() writes.
    tree->bvh.build(array.get(), true, lo, hi);
    return new TriangleTree(tree);
}

int TriangleTree::library_version()
{
    return BT_BULLET_VERSION;
}

std::vector<std::uint8_t> TriangleTree::bytes() const
{
    const TriangleTreeBvh& b = tree_->bvh;
    std::vector<std::uint8_t> out;
    out.reserve(kTriangleTreeHeader + b.nodes().size() * kTriangleTreeNode +
                b.subtrees().size() * kTriangleTreeSubtree);
    TriangleTreeWriter w{out};
    for (const btVector3* v : {&b.box_min(), &b.box_max(), &b.quantization()})
        for (int k = 0; k < 3; ++k)
            w.f32((*v)[k]);
    w.i32(b.traversal_mode());
    // The array's size, not node_count(): when building from t triangles Bullet sizes the array at
    // 2t although 2t - 1 nodes are in use, and the spare goes out too. That is why read() accepts
    // up to 2t nodes.
    w.i32(b.nodes().size());
    w.i32(b.subtrees().size());
    for (int i = 0; i < b.nodes().size(); ++i) {
        const btQuantizedBvhNode& n = b.nodes()[i];
        for (int k = 0; k < 3; ++k)
            w.u16(n.m_quantizedAabbMin[k]);
        for (int k = 0; k < 3; ++k)
            w.u16(n.m_quantizedAabbMax[k]);
        w.i32(n.m_escapeIndexOrTriangleIndex);
    }
    for (int i = 0; i < b.subtrees().size(); ++i) {
        const btBvhSubtreeInfo& s = b.subtrees()[i];
        w.i32(s.m_rootNodeIndex);
        w.i32(s.m_subtreeSize);
        for (int k = 0; k < 3; ++k)
            w.u16(s.m_quantizedAabbMin[k]);
        for (int k = 0; k < 3; ++k)
            w.u16(s.m_quantizedAabbMax[k]);
    }
    return out;
}

TriangleTree* TriangleTree::read(const std::uint8_t* bytes, std::size_t size, int triangle_count,
                                 std::string& error)
{
    // Must precede the first get(), which does not check for the end.
    if (size < kTriangleTreeHeader) {
        error = "collision tree header cut short";
        return nullptr;
    }
    TriangleTreeReader r{bytes};
    btQuantizedBvhFloatData data{};
    btVector3FloatData* boxes[3] = {&data.m_bvhAabbMin, &data.m_bvhAabbMax, &data.m_bvhQuantization};
    for (btVector3FloatData* v : boxes) {
        for (int k = 0; k < 3; ++k) {
            v->m_floats[k] = r.get<float>();
            if (!std::isfinite(v->m_floats[k])) {
                error = "collision tree box is not finite";
                return nullptr;
            }
        }
        v->m_floats[3] = 0.0f;
    }
    // Bullet divides by the quantisation to turn node boxes back into positions, so it must be
    // above zero. A box may be flat: equal minimum and maximum pass.
    for (int k = 0; k < 3; ++k)
        if (!(data.m_bvhQuantization.m_floats[k] > 0.0f) ||
            data.m_bvhAabbMin.m_floats[k] > data.m_bvhAabbMax.m_floats[k]) {
            error = "collision tree box or quantisation is invalid";
            return nullptr;
        }
    const std::int32_t mode = r.get<std::int32_t>();
    const std::int32_t nodes = r.get<std::int32_t>();
    const std::int32_t subtrees = r.get<std::int32_t>();
    if (mode < btQuantizedBvh::TRAVERSAL_STACKLESS || mode > btQuantizedBvh::TRAVERSAL_RECURSIVE) {
        error = "collision tree traversal mode " + std::to_string(mode) + " is unknown";
        return nullptr;
    }
    // A tree of t triangles has 2t - 1 nodes; subtrees cover parts of it.
    if (triangle_count <= 0 || nodes <= 0 || nodes > 2 * static_cast<std::int64_t>(triangle_count) ||
        subtrees < 0 || subtrees > nodes) {
        error = "collision tree counts do not fit the mesh";
        return nullptr;
    }
    // An exact match is required, so neither missing nor trailing bytes get through and the loops
    // below stay inside the input.
    const std::size_t expected = kTriangleTreeHeader + static_cast<std::size_t>(nodes) * kTriangleTreeNode +
                                 static_cast<std::size_t>(subtrees) * kTriangleTreeSubtree;
    if (size != expected) {
        error = "collision tree is " + std::to_string(size) + " bytes, its counts say " +
                std::to_string(expected);
        return nullptr;
    }
    std::vector<btQuantizedBvhNodeData> node_data(static_cast<std::size_t>(nodes));
    for (std::int32_t i = 0; i < nodes; ++i) {
        btQuantizedBvhNodeData& n = node_data[static_cast<std::size_t>(i)];
        for (int k = 0; k < 3; ++k)
            n.m_quantizedAabbMin[k] = r.get<std::uint16_t>();
        for (int k = 0; k < 3; ++k)
            n.m_quantizedAabbMax[k] = r.get<std::uint16_t>();
        const std::int32_t word = r.get<std::int32_t>();
        n.m_escapeIndexOrTriangleIndex = word;
        // Zero or more is a leaf. With 21 triangle bits, 2097157 is 2097152 + 5: part 1, triangle
        // 5, refused because make_mesh_interface adds a single part, number 0.
        if (word >= 0) {
            const int part = word >> kTriangleTreeTriangleBits;
            const int triangle = word & ((1 << kTriangleTreeTriangleBits) - 1);
            if (part != 0 || triangle >= triangle_count) {
                error = "collision tree node " + std::to_string(i) + " names triangle " +
                        std::to_string(triangle) + " of part " + std::to_string(part);
                return nullptr;
            }
        } else if (word == INT_MIN || static_cast<std::int64_t>(i) - word > nodes) {
            // Node 4 with word -3 ends at 4 + 3 = 7, which is too far in a tree of 6 nodes.
            error = "collision tree node " + std::to_string(i) + " skips past the end";
            return nullptr;
        }
    }
    // Has to follow the loop above: it indexes by the nodes' spans and relies on each ending
    // inside the array.
    if (const std::int32_t bad = first_misplaced_node(node_data); bad >= 0) {
        error = "collision tree node " + std::to_string(bad) + " does not frame its children";
        return nullptr;
    }
    std::vector<btBvhSubtreeInfoData> subtree_data(static_cast<std::size_t>(subtrees));
    for (std::int32_t i = 0; i < subtrees; ++i) {
        btBvhSubtreeInfoData& s = subtree_data[static_cast<std::size_t>(i)];
        s.m_rootNodeIndex = r.get<std::int32_t>();
        s.m_subtreeSize = r.get<std::int32_t>();
        for (int k = 0; k < 3; ++k)
            s.m_quantizedAabbMin[k] = r.get<std::uint16_t>();
        for (int k = 0; k < 3; ++k)
            s.m_quantizedAabbMax[k] = r.get<std::uint16_t>();
        if (s.m_rootNodeIndex < 0 || s.m_subtreeSize < 1 ||
            static_cast<std::int64_t>(s.m_rootNodeIndex) + s.m_subtreeSize > nodes) {
            error = "collision subtree " + std::to_string(i) + " lies outside the tree";
            return nullptr;
        }
    }
    data.m_curNodeIndex = nodes;
    data.m_useQuantization = 1;
    data.m_numContiguousLeafNodes = 0;
    data.m_numQuantizedContiguousNodes = nodes;
    data.m_quantizedContiguousNodesPtr = node_data.data();
    data.m_traversalMode = mode;
    data.m_numSubtreeHeaders = subtrees;
    data.m_subTreeInfoPtr = subtree_data.data();
    install_memory_hooks();
    Tree* tree = new (physics_allocate(sizeof(Tree), 16)) Tree;
    // Bullet copies the nodes and subtree headers here, so the local vectors behind data may go
    // afterwards.
    tree->bvh.deSerializeFloat(data);
    return new TriangleTree(tree);
}

Vec3 TriangleTree::box_min() const
{
    const btVector3& v = tree_->bvh.box_min();
    return {v.x(), v.y(), v.z()};
}

int TriangleTree::node_count() const
{
    return tree_->bvh.node_count();
}

btOptimizedBvh* tree_bvh(const TriangleTree& tree)
{
    // Still owned by the tree, so the pointer is good only while a reference is held.
    return &tree.tree_->bvh;
}

bool tree_leaves_fit(const TriangleTree& tree, int triangle_count)
{
    const TriangleTreeBvh& b = tree.tree_->bvh;
    for (int i = 0; i < b.nodes().size(); ++i) {
        const int word = b.nodes()[i].m_escapeIndexOrTriangleIndex;
        // Negative words are inner nodes and name no triangle. Masking drops the part bits; with a
        // count of 10, a leaf naming triangle 9 fits and one naming 10 does not.
        if (word >= 0 && (word & ((1 << kTriangleTreeTriangleBits) - 1)) >= triangle_count)
            return false;
    }
    return true;
}

} // namespace plat::physics
