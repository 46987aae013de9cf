/*
 * Sorts items into grid cells by x and y and answers range queries by reading just the cells near
 * the centre. Storing, removing and querying share column_of and row_of, so an item is found where
 * it was put as long as its position still maps to that cell. The queries hand visit_cells an
 * exact test for each item, and it handles the choice of cells. write and read use the same field
 * order, and read replaces the grid after the whole record has passed its checks.
 */
#include "navigation/position_grid.h"

#include "utility/archive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

// Truncation toward zero as the x86 conversion does it: NaN and values
// beyond the 32-bit range give INT32_MIN.
std::int32_t truncate_like_x86(float value)
{
    // Floats just below -2147483648 are 256 apart, so the open lower bound -2147483904 still
    // admits -2147483648 itself. NaN fails both comparisons.
    if (!(value > -2147483904.0f && value < 2147483648.0f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Needs a count of at least 1. The INT32_MIN that stands for NaN ends up at index 0.
std::int32_t clamp_index(std::int32_t index, std::int32_t count)
{
    if (index < 0)
        return 0;
    return index >= count ? count - 1 : index;
}

bool grid_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

Vector3 read_vector(Archive& archive)
{
    Vector3 v;
    v.x = archive.read_f32();
    v.y = archive.read_f32();
    v.z = archive.read_f32();
    return v;
}

[[noreturn]] void refuse(const Archive& archive, const std::string& what)
{
    throw std::runtime_error("Position grid in " + archive.name() + ": " + what);
}

} // namespace

PositionGrid::PositionGrid() : min_{0.0f, 0.0f, 0.0f}, max_{1.0f, 1.0f, 1.0f}, cells_(1) {}

// For a box 100 by 50 and 1000 expected items, side is sqrt(5000 * 20 / 1000) = 10, giving 10
// columns and 5 rows, or 20 items a cell. Adding 0.5 before truncation rounds to the nearest
// count. A box without width or depth makes the sums infinite or NaN, and the lower limits then
// leave one cell.
PositionGrid::PositionGrid(const Vector3& min, const Vector3& max, std::int32_t expected)
    : min_(min), max_(max)
{
    const float w = max.x - min.x;
    const float d = max.y - min.y;
    const float side = std::sqrt(w * d * 20.0f / static_cast<float>(expected));
    const float k = 1.0f / side;
    columns_ = truncate_like_x86(w * k + 0.5f);
    rows_ = truncate_like_x86(d * k + 0.5f);
    if (columns_ < 1)
        columns_ = 1;
    if (rows_ < 1)
        rows_ = 1;
    // A long thin box can ask for tens of millions of cells: scale both
    // counts down alike.
    while (std::int64_t(columns_) * rows_ > max_built_cells) {
        const double scale = std::sqrt(double(max_built_cells) / (double(columns_) * double(rows_)));
        columns_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(columns_ * scale));
        rows_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(rows_ * scale));
    }
    cells_.resize(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_));
}

// With x from 0 to 100 and 10 columns, 37 gives column 3. The upper edge 100 gives 10, which is
// clamped to 9, and -5 gives 0.
std::int32_t PositionGrid::column_of(float x) const
{
    return clamp_index(truncate_like_x86((x - min_.x) / (max_.x - min_.x) * static_cast<float>(columns_)),
                       columns_);
}

std::int32_t PositionGrid::row_of(float y) const
{
    return clamp_index(truncate_like_x86((y - min_.y) / (max_.y - min_.y) * static_cast<float>(rows_)),
                       rows_);
}

PositionGrid::Cell& PositionGrid::cell_of(const Vector3& p)
{
    // Cells lie row after row. The row is widened before the multiplication so that a large grid
    // does not overflow 32 bits.
    return cells_[static_cast<std::size_t>(row_of(p.y)) * columns_ + column_of(p.x)];
}

const PositionGrid::Cell& PositionGrid::cell_of(const Vector3& p) const
{
    return cells_[static_cast<std::size_t>(row_of(p.y)) * columns_ + column_of(p.x)];
}

void PositionGrid::insert(const Item& item)
{
    cell_of(item.position).push_back(item);
}

// The point must map to the cell that holds the item, so pass the position it was inserted with;
// otherwise nothing is removed. The order within the cell is not kept.
void PositionGrid::remove(const Vector3& p, std::uint32_t id)
{
    Cell& cell = cell_of(p);
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i].id == id) {
            cell[i] = cell.back();
            cell.pop_back();
            return;
        }
    }
}

// Changes every match in the cell, where remove stops at the first.
void PositionGrid::replace_id(const Vector3& p, std::uint32_t old_id, std::uint32_t new_id)
{
    for (Item& item : cell_of(p))
        if (item.id == old_id)
            item.id = new_id;
}

std::size_t PositionGrid::resettle()
{
    // Strays wait here until the walk ends, so a moved item is not visited again in a later cell.
    std::vector<Item> strays;
    for (Cell& cell : cells_) {
        std::erase_if(cell, [&](const Item& item) {
            if (&cell_of(item.position) == &cell)
                return false;
            strays.push_back(item);
            return true;
        });
    }
    for (const Item& item : strays)
        insert(item);
    return strays.size();
}

// Height counts here, although it plays no part in choosing a cell.
bool PositionGrid::is_outside(const Vector3& p) const
{
    return p.x < min_.x || p.y < min_.y || p.z < min_.z || p.x > max_.x || p.y > max_.y || p.z > max_.z;
}

// Walks the rectangle of cells around the circle and drops those whose low corner is too far away,
// then lets accept decide on each item. Ids are appended row by row, and what out already holds
// stays.
template <class Accept>
void PositionGrid::visit_cells(const Vector3& c, float r, std::vector<std::uint32_t>& out,
                               Accept accept) const
{
    const float width = max_.x - min_.x;
    const float depth = max_.y - min_.y;
    const float cw = width / static_cast<float>(columns_);
    const float cd = depth / static_cast<float>(rows_);
    // An item inside the box lies at most one cell diagonal from the low corner of its cell, so a
    // corner farther away than diagonal plus radius rules the cell out. Cells of 3 by 4 and a
    // radius of 2 give a reach of 5 + 2 = 7.
    const float reach = std::sqrt(cw * cw + cd * cd) + r;
    const float reach_squared = reach * reach;
    const std::int32_t first_column = column_of(c.x - r);
    const std::int32_t last_column = column_of(c.x + r);
    const std::int32_t first_row = row_of(c.y - r);
    const std::int32_t last_row = row_of(c.y + r);
    for (std::int32_t row = first_row; row <= last_row; ++row) {
        const float corner_y = min_.y + static_cast<float>(row) / static_cast<float>(rows_) * depth;
        for (std::int32_t column = first_column; column <= last_column; ++column) {
            const float corner_x = min_.x + static_cast<float>(column) / static_cast<float>(columns_) * width;
            const float dx = corner_x - c.x;
            const float dy = corner_y - c.y;
            if (!(dx * dx + dy * dy < reach_squared))
                continue;
            for (const Item& item : cells_[static_cast<std::size_t>(row) * columns_ + column])
                if (accept(item.position))
                    out.push_back(item.id);
        }
    }
}

void PositionGrid::query_sphere(const Vector3& c, float r, std::vector<std::uint32_t>& out) const
{
    // Written as a negation so that NaN is refused too. A negative radius has to stop here,
    // because squaring would make it positive.
    if (!(r >= 0.0f))
        return;
    const float rr = r * r;
    visit_cells(c, r, out, [&](const Vector3& p) {
        const float dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
        return dx * dx + dy * dy + dz * dz < rr;
    });
}

void PositionGrid::query_ring(const Vector3& c, float inner, float outer,
                              std::vector<std::uint32_t>& out) const
{
    if (!(outer >= 0.0f) || std::isnan(inner))
        return;
    // A negative inner radius counts as 0; squared, -3 would cut out everything nearer than 3.
    const float inner_squared = inner > 0.0f ? inner * inner : 0.0f;
    const float outer_squared = outer * outer;
    // Cells are chosen by the outer radius alone, and the test on each item cuts out the hole.
    visit_cells(c, outer, out, [&](const Vector3& p) {
        const float dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
        const float d = dx * dx + dy * dy + dz * dz;
        return d >= inner_squared && d < outer_squared;
    });
}

// The height runs upward from the centre, not to both sides of it. A height of 0 accepts only
// items level with the centre, and a negative one finds nothing.
void PositionGrid::query_cylinder(const Vector3& c, float r, float h, std::vector<std::uint32_t>& out) const
{
    if (!(r >= 0.0f))
        return;
    const float rr = r * r;
    const float top = c.z + h;
    visit_cells(c, r, out, [&](const Vector3& p) {
        const float dx = p.x - c.x, dy = p.y - c.y;
        return dx * dx + dy * dy < rr && p.z >= c.z && p.z <= top;
    });
}

void PositionGrid::write(Archive& archive) const
{
    archive.write_u32(file_version);
    for (const Vector3* v : {&min_, &max_}) {
        archive.write_f32(v->x);
        archive.write_f32(v->y);
        archive.write_f32(v->z);
    }
    archive.write_i32(columns_);
    archive.write_i32(rows_);
    // Repeats columns times rows, which read uses as a cross-check.
    archive.write_u32(static_cast<std::uint32_t>(cells_.size()));
    for (const Cell& cell : cells_) {
        archive.write_u32(static_cast<std::uint32_t>(cell.size()));
        for (const Item& item : cell) {
            archive.write_f32(item.position.x);
            archive.write_f32(item.position.y);
            archive.write_f32(item.position.z);
            archive.write_u32(item.id);
        }
    }
}

void PositionGrid::read(Archive& archive)
{
    try {
        // The version word is read past unchecked.
        archive.read_u32();
        const Vector3 min = read_vector(archive);
        const Vector3 max = read_vector(archive);
        if (!grid_finite(min) || !grid_finite(max))
            refuse(archive, "the box is not finite");
        const std::int32_t columns = archive.read_i32();
        const std::int32_t rows = archive.read_i32();
        const std::uint32_t cell_count = archive.read_u32();
        if (columns < 1 || rows < 1)
            refuse(archive, "bad cell counts " + std::to_string(columns) + " x " + std::to_string(rows));
        // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and could match a false
        // count.
        const std::int64_t cells = std::int64_t(columns) * rows;
        if (cells != std::int64_t(cell_count))
            refuse(archive, "cell count " + std::to_string(cell_count) + " does not match " +
                                std::to_string(columns) + " x " + std::to_string(rows));
        // Each cell needs at least its count word.
        if (std::int64_t(cell_count) * 4 > archive.size() - archive.position())
            refuse(archive, "cell count " + std::to_string(cell_count) + " is past the end of the data");
        std::vector<Cell> read_cells(cell_count);
        for (std::uint32_t i = 0; i < cell_count; ++i) {
            const std::uint32_t count = archive.read_u32();
            // An item takes 16 bytes, three floats and an id. Checking before the resize keeps a
            // bad count from asking for a huge allocation.
            if (std::int64_t(count) > (archive.size() - archive.position()) / 16)
                refuse(archive, "cell " + std::to_string(i) + " claims " + std::to_string(count) +
                                    " items, past the end of the data");
            // Items stay in the cell the record lists them under, even if their position maps
            // elsewhere; resettle moves such items.
            Cell& cell = read_cells[i];
            cell.resize(count);
            for (Item& item : cell) {
                item.position = read_vector(archive);
                item.id = archive.read_u32();
                if (!grid_finite(item.position))
                    refuse(archive, "cell " + std::to_string(i) + " holds a non-finite position");
            }
        }
        // Nothing was written to the members before this point, so a refused record leaves them
        // untouched.
        min_ = min;
        max_ = max;
        columns_ = columns;
        rows_ = rows;
        cells_ = std::move(read_cells);
    } catch (const std::range_error&) {
        refuse(archive, "the data ends early");
    }
}

} // namespace tvx
