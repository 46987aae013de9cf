// tvx::PositionGrid: a uniform grid over the x-y extent of a box holding
// items {position, id}; z plays no part in choosing a cell. Owners size it
// for the count they expect (about 20 items a cell), keep it in step by
// removing and re-inserting moved items, and ask for the ids inside a
// sphere, a ring or an upright cylinder. Points outside the box belong to
// the nearest border cell.
#pragma once

#include "utility/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx {

class Archive;

class PositionGrid
{
  public:
    struct Item
    {
        Vector3 position;
        std::uint32_t id = 0;
    };
    using Cell = std::vector<Item>;

    // The most cells build makes. Read takes as many as the record holds
    // (each cell stores at least its item count).
    static constexpr std::int64_t max_built_cells = std::int64_t(1) << 20;
    // The version write stores (read takes any).
    static constexpr std::uint32_t file_version = 1;

    // The box (0,0,0) to (1,1,1) with one empty cell.
    PositionGrid();
    // A grid over the box sized for `expected` items: cell side
    // sqrt(w * d * 20 / expected), each count at least 1; a very long thin
    // box is scaled down to at most max_built_cells cells.
    PositionGrid(const Vector3& min, const Vector3& max, std::int32_t expected);

    std::int32_t column_of(float x) const;
    std::int32_t row_of(float y) const;
    Cell& cell_of(const Vector3& p);
    const Cell& cell_of(const Vector3& p) const;

    void insert(const Item& item);
    // Removes the first item with the id from the point's cell; the cell's
    // last item takes its place.
    void remove(const Vector3& p, std::uint32_t id);
    void replace_id(const Vector3& p, std::uint32_t old_id, std::uint32_t new_id);
    // Moves every item held in another cell than its position's into that
    // cell (at the cell's end), where removal and queries look for it.
    // Returns how many items moved.
    std::size_t resettle();
    // Outside the box in x, y or z; the surface counts as inside.
    bool is_outside(const Vector3& p) const;

    // The queries append ids to `out` (distances compared strictly below
    // the radius). A NaN or negative radius finds nothing.
    void query_sphere(const Vector3& centre, float radius, std::vector<std::uint32_t>& out) const;
    // inner <= distance < outer.
    void query_ring(const Vector3& centre, float inner, float outer, std::vector<std::uint32_t>& out) const;
    // Horizontal distance below the radius, centre.z <= z <= centre.z + height.
    void query_cylinder(const Vector3& centre, float radius, float height,
                        std::vector<std::uint32_t>& out) const;

    // Version 1 layout, little-endian, field by field.
    void write(Archive& archive) const;
    // Replaces the grid by the one read. A bad version, counts that do not
    // fit the rest of the archive or the box, or a non-finite box or item
    // position throws std::runtime_error naming the archive and leaves this
    // grid as it was.
    void read(Archive& archive);

    const Vector3& min() const { return min_; }
    const Vector3& max() const { return max_; }
    std::int32_t columns() const { return columns_; }
    std::int32_t rows() const { return rows_; }
    const std::vector<Cell>& cells() const { return cells_; }

  private:
    template <class Accept>
    void visit_cells(const Vector3& centre, float radius, std::vector<std::uint32_t>& out,
                     Accept accept) const;

    Vector3 min_;
    Vector3 max_;
    std::int32_t columns_ = 1;
    std::int32_t rows_ = 1;
    std::vector<Cell> cells_;
};

} // namespace tvx
