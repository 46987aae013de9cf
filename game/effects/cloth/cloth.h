// Cloth: a mesh whose vertices a Verlet simulator moves, one particle per
// vertex, under gravity and wind, kept in shape by distance constraints
// along the triangle edges. A cloth takes over the first atom of a model:
// from then on the atom draws the cloth's vertices (56-byte records of
// position, normal, texture coordinate and the two tangent-frame vectors)
// through the cloth's geometry producer, and gets its own producer back
// when the cloth goes. The simulation runs when the cloth is drawn.
//
// Set-up rules: a vertex's mass is the low byte of its colour divided by
// 255 (0 fixes it); each triangle (a, b, c) adds the constraints a-b and
// a-c (b-c only when another triangle adds it), each pair once, with the
// rest length the edge's first length divided by the stiffness. The
// cloth's model is drawn whatever its own view test says: the cloth tests
// the view itself, and a cloth out of view neither moves nor draws.
//
// Bad meshes: triangles naming a vertex that does not exist are skipped, a
// trailing partial triangle is ignored, missing vertex-group bytes count as
// group 0; a mesh left without a triangle is refused with a problem.
#pragma once

#include "effects/cloth/verlet_simulator.h"
#include "scene/producers.h"
#include "script/strings/id_string.h"
#include "utility/math/vector2.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Model;
class RenderDevice;
class RenderSettings;
class XMLNode;
struct RenderAtom;

// One `cloth` element of a scene-model description.
struct ClothParameters
{
    script::idstring model;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    // In the cloth's own frame.
    Vector3 wind;
    float stiffness = 1.0f;

    // False, leaving the record as it was, without a "model" parameter;
    // otherwise the defaults, then each parameter present. Values that are
    // not finite are refused (false, record at its defaults): the problem
    // names the parameter.
    bool load(const XMLNode& element, std::string* problem = nullptr);
};

// What a cloth is built from.
struct ClothMesh
{
    std::vector<Vector3> positions;
    // Only the low byte (the mass) is read; missing entries count as 255.
    std::vector<std::uint32_t> colours;
    std::vector<Vector2> uvs;
    // Triangle lists.
    std::vector<std::uint16_t> indices;
    // One smoothing group byte per vertex.
    std::vector<std::uint8_t> vertex_groups;
};

class Cloth;

// The cloth's vertices as the device pulls them (data changing every draw).
class ClothGeometry : public GeometryProducer
{
  public:
    explicit ClothGeometry(Cloth& owner) : owner_(owner) {}
    std::uint32_t usage() const override { return producer_usage::dynamic_data; }
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

  private:
    Cloth& owner_;
};

class Cloth
{
  public:
    static constexpr std::uint32_t vertex_bytes = 56;

    // Null, with the problem, for a mesh without a usable triangle.
    static std::unique_ptr<Cloth> create(ClothMesh mesh, const ClothParameters& parameters,
                                         std::string& problem);
    // Reads the first atom of the model (positions, colours, first texture
    // coordinates, its triangle list and weld markers) and puts the cloth's
    // producer in its place. Null, with the problem, for a model without
    // atoms, vertex data or triangles.
    static std::unique_ptr<Cloth> take_over(Model& model, const ClothParameters& parameters,
                                            std::string& problem);
    // Gives the model's atom its producers back.
    ~Cloth();
    Cloth(const Cloth&) = delete;
    Cloth& operator=(const Cloth&) = delete;

    // One draw's simulation: the wind along the last normals, gravity
    // turned into the cloth's frame (the rigid inverse of `world`), the
    // simulator's update of dt seconds, then the bounds. Answers the steps.
    int simulate(float dt, const Matrix4& world);
    // The draw of a taken-over model: nothing while the model is hidden or
    // its bounding sphere (about its origin) lies wholly outside a plane of
    // the global camera's view volume; otherwise simulate by dt and draw the
    // model. Answers whether it did.
    bool render(RenderDevice& device, float dt);

    // Recomputes normals and tangent frames from the present positions,
    // smoothed over runs of equal vertex-group bytes.
    void compute_frames();
    // Writes the vertices first..first+count-1 (clamped to the cloth) as
    // 56-byte records after compute_frames.
    void write_vertices(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) const;
    std::uint32_t vertex_count() const { return static_cast<std::uint32_t>(simulator.particles.size()); }

    VerletParticleSimulator simulator;
    ClothGeometry geometry{*this};
    std::vector<Vector3> normals;
    std::vector<Vector3> tangents;
    std::vector<Vector3> binormals;
    Vector3 wind;
    Vector3 bounds_min;
    Vector3 bounds_max;
    float bounds_radius = 0.0f;
    ClothMesh mesh;

  private:
    Cloth() = default;
    // Whether the model's sphere reaches the view volume of the record's
    // camera (true without a record or a camera).
    bool in_view(const RenderSettings* settings) const;
    void update_bounds();
    Model* model_ = nullptr;
    std::vector<GeometryProducer*> original_producers_;
};

} // namespace tvx
