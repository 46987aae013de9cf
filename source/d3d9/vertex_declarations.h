#pragma once
// Vertex formats of geometry producers for the graphics layer: the
// declaration usage of each vertex channel, the flexible-vertex-format code
// of a layout (with the channel order that such codes need), and the cache
// of the layer's vertex declarations by element list, so that equal layouts
// share one declaration whatever drawable asked for it.

#include "platform/d3d9/layer.h"
#include "scene/vertex_layout.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tvx::wd3d {

// Channels 22 to 29 carry values for vertex programs only (the landscape's
// height pixel is channel 25): they are the texture-coordinate sets 8 to 15,
// which no fixed-function stage reads.
inline constexpr std::uint32_t first_extra_channel = 22;
inline constexpr std::uint32_t extra_channel_count = 8;

// Declaration usage and index of a channel; false for channels that have
// none (0, and ids from 30 on).
bool channel_usage(std::uint32_t channel, std::uint8_t* usage, std::uint8_t* usage_index);

// The layer's declaration type of an element type (floats, packed colour,
// 16-bit pairs and quads); false for types without one.
bool declaration_type(std::uint32_t element_type, std::uint8_t* type);

// Flexible vertex formats allow a fixed channel order (position, blend
// weight, normal, colours, texture sets): drops the channels they cannot
// hold and sorts the rest; `changed` tells whether the layout was altered.
void order_channels(ChannelList& layout, bool* changed);

// The code of a layout already in that order. Every texture set is counted
// (TEXCOUNT = the number of texture-coordinate elements) and carries its
// size code (1 float 3, 3 floats 1, 4 floats 2, 2 floats 0) at bits
// 16 + 2 × set.
std::uint32_t fvf_code(const ChannelList& layout);

// The elements of streams laid side by side in one vertex: stream s's
// elements at the offset of the streams before it, with declaration_end
// last. Elements without a usage still take their bytes.
std::vector<plat::d3d9::VertexElement> combined_elements(const std::vector<const ChannelList*>& streams);

// A number that no earlier call in the process answered (never 0): each
// fill of a producer's vertices and each state of a declaration cache gets
// one, so that a declaration kept with them can tell whether it still fits.
std::uint64_t next_vertex_stamp();

// The declaration the last draw led by a producer's vertices used, kept
// with those vertices so that the next draw of the same streams needs no
// lookup. It fits while the cache that made it is in the same state
// (`cache_stamp`) and the draw's streams are the same fills (one stamp a
// stream, in order).
struct CachedDeclaration
{
    std::uint32_t handle = 0;
    std::uint64_t cache_stamp = 0;
    std::vector<std::uint64_t> layout_stamps;
};

// The layer's declarations by element list, made on first request and
// kept until `release_all`.
class VertexDeclarationCache
{
  public:
    VertexDeclarationCache() : stamp_(next_vertex_stamp()) {}
    // Declarations kept with producers' vertices are valid only while this
    // matches the stamp they were kept with: it changes with every
    // `release_all`.
    std::uint64_t stamp() const { return stamp_; }
    // 0 when the layer refuses the list.
    std::uint32_t declaration(plat::d3d9::GraphicsDevice& layer,
                              const std::vector<plat::d3d9::VertexElement>& elements);
    // Lookups that found the list.
    std::uint32_t use_count(const std::vector<plat::d3d9::VertexElement>& elements) const;
    std::size_t size() const { return entries_.size(); }
    void release_all(plat::d3d9::GraphicsDevice* layer);

  private:
    struct Less
    {
        bool operator()(const std::vector<plat::d3d9::VertexElement>& a,
                        const std::vector<plat::d3d9::VertexElement>& b) const;
    };
    struct Entry
    {
        std::uint32_t handle = 0;
        std::uint32_t uses = 0;
    };
    std::map<std::vector<plat::d3d9::VertexElement>, Entry, Less> entries_;
    std::uint64_t stamp_;
};

} // namespace tvx::wd3d
