#pragma once
// Workspace polylines: a band of a given width through a list of 2D points,
// open or closed, with mitred joins (no mitre limit). Neighbours are taken
// modulo the point count even for an open line, so the ends of an open line
// see the other end as their neighbour. Each segment is two triangles of
// coloured vertices.

#include "render/workspace_object.h"

#include <vector>

namespace tvx {

// The intersection of the lines p1 + t d1 and p2 + s d2; the midpoint of p1
// and p2 when the lines are parallel.
Vector2 line_intersection_2d(const Vector2& p1, const Vector2& d1, const Vector2& p2, const Vector2& d2);

class WorkspacePolyline : public WorkspaceObject
{
  public:
    class Producer : public GeometryProducer
    {
      public:
        explicit Producer(WorkspacePolyline* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        WorkspacePolyline* owner;
    };

    WorkspacePolyline(const Vector2& size, const Color& colour);

    void render(RenderDevice& device) override;
    void set_render_template(script::idstring name) override;
    void geometry_changed() override { ++producer.version; }

    // n points give n segments closed, n - 1 open (none below 2 points).
    std::uint32_t segment_count() const;
    // Writes 6 coloured vertices a segment into `out`.
    void fill_strip(std::vector<WorkspaceColouredVertex>& out) const;

    Producer producer{this};
    RenderAtom atom;
    std::vector<Vector2> points;
    bool closed = false;
    float width = 0.0f;
};

} // namespace tvx
