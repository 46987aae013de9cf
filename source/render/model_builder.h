#pragma once
// Builds the objects of a model file from vertex arrays in code: the tools
// that write model files, tests and benchmarks use it, and write the result
// with ObjectDatabaseWriter.
//
// The mesh is a triangle list with positions and one set of texture
// coordinates; its parts draw ranges of the shared index list with their own
// materials. A skinned mesh adds four bone indices and four weights per
// vertex and a skeleton of nodes below one root; it is drawn through a
// BoneBlendingGP, a rigid one through a NormalManagingGP.

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/persistent_object.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Model;
class Geometry;
class Topology;
class SkinBones;
class Object3D;

struct ModelDescription
{
    struct Part
    {
        std::uint32_t first_index = 0;
        std::uint32_t triangle_count = 0;
        std::uint32_t first_vertex = 0;
        std::uint32_t vertex_count = 0;
        std::uint32_t material = 0;
        std::uint32_t layer = 1;
    };
    struct Bone
    {
        std::string name;
        // Parent bone index, or -1 for a child of the root.
        std::int32_t parent = -1;
        Vector3 position;
    };

    std::string name;
    std::vector<Vector3> positions;
    // Two floats per vertex (u, v); may be empty (all zero then).
    std::vector<float> texcoords;
    std::vector<std::uint16_t> indices;
    // Packed vertex colours, one per vertex; empty: the model has none.
    std::vector<std::uint32_t> colours;
    // One per vertex; empty gives every vertex its own marker (0, 1, 0, ...).
    std::vector<std::uint8_t> weld_markers;
    std::vector<Part> parts;
    std::vector<std::string> materials;

    // Skinning: empty for a rigid model.
    std::vector<Bone> bones;
    std::vector<std::array<std::uint8_t, 4>> bone_indices;
    std::vector<std::array<float, 4>> bone_weights;
};

struct BuiltModel
{
    // In writing order: nodes first, the model last. Owned.
    std::vector<std::unique_ptr<PersistentObject>> objects;
    Model* model = nullptr;
    Geometry* geometry = nullptr;
    Topology* topology = nullptr;
    SkinBones* bones = nullptr;
    Object3D* root = nullptr;

    std::vector<PersistentObject*> object_list() const;
};

// Builds and wires the objects; throws ErrorWithCStack for a description
// whose arrays do not agree (counts, parts past the index list, indices
// past the vertices, material indices past the list).
BuiltModel build_model(const ModelDescription& description);

} // namespace tvx
