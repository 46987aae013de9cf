#pragma once
// The decal-receiving shapes of one decal mesh: each a bounding-box tree
// over triangles of a model (all of them, or those of named render atoms),
// in the model's own frame. Decal projections ask the list for the
// triangles that meet a world box; picking asks for the first hit along a
// world segment. Shapes are shared: a list holds one reference to each.
#include "render_setup/decal_producer.h"

#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Model;
class Object3D;

class DecalShapeList
{
  public:
    struct Entry
    {
        // The model's name followed by "." and each mesh name in order.
        std::string name;
        std::shared_ptr<DecalSurfaceShape> shape;
    };

    // Appends a shape over the model's triangles: with no mesh names every
    // triangle-list atom, else the atoms of the names (their materials'
    // names) in order. A name the model has no atom of adds nothing and
    // answers false. The shape's collision tree goes through the tree cache:
    // the ".mopp" file of the shape's name beside the cache path (the decal
    // mesh's name, the file its model comes from) is read when it is
    // current, else the tree is built and the file written.
    bool add_mesh(const std::string& cache_path, Model& model,
                  const std::vector<script::idstring>& mesh_names);
    // Appends a shape made elsewhere (null adds nothing).
    void add_shape(std::string name, std::shared_ptr<DecalSurfaceShape> shape);

    // Hands every triangle of every shape, in list order, that meets the
    // world box to the collector, in the object's own frame.
    void produce_triangles(const Vector3& minimum, const Vector3& maximum,
                           Collector<decal_producer::Triangle>& collector, const Object3D& object) const;
    // The smallest fraction of the world segment at which a shape is hit;
    // 1.0 when none is hit on the segment.
    float raycast(const Vector3& from, const Vector3& to, const Object3D& object) const;
    // Drops the list's reference to every shape.
    void clear() { entries_.clear(); }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

} // namespace tvx
