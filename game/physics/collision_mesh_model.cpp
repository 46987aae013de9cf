/*
 * Picks the geometry of a model that bodies collide with and returns its welded mesh from the
 * store. It walks atoms and their producers by description alone, and opens an accessor on the
 * data only when the chosen pair is not stored yet.
 */
#include "physics/collision_mesh_db.h"

#include "render/geometry_accessor.h"
#include "render/model.h"
#include "scene/producers.h"
#include "scene/vertex_layout.h"

#include <algorithm>

namespace tvx {

namespace {

// A position channel the welder can read: three floats or more.
bool collision_mesh_model_positions(const ChannelList& channels)
{
    // The first position channel decides, even if a later one would have a type that fits.
    for (const ChannelDescription& c : channels)
        if (c.channel == vertex_channel::position)
            return c.type == 3 || c.type == 4 || c.type == 8;
    return false;
}

} // namespace

CollisionMeshDB::MeshGeometry* CollisionMeshDB::get_mesh(Model* model)
{
    if (!model)
        return nullptr;
    for (const RenderAtom& atom : model->atoms)
        for (GeometryProducer* producer : atom.geometry) {
            if (!producer)
                continue;
            ChannelList channels;
            std::uint32_t vertex_count = 0;
            producer->description(channels, vertex_count);
            if (!collision_mesh_model_positions(channels))
                continue;
            IndexProducer* indices = atom.index_producer;
            const Key key{producer, indices};
            // Looked up before the accessor is made, so a stored pair costs no reading of vertex
            // data.
            if (MeshGeometry* known = find(key))
                return known;
            GeometryAccessor* accessor = new GeometryAccessor(producer, indices);
            // Releases the accessor on each way out, including when weld throws inside store.
            struct Held
            {
                GeometryAccessor* a;
                ~Held() { a->release(); }
            } held{accessor};
            const ChannelRecord position = accessor->channels().find_channel(vertex_channel::position);
            const GeometryAccessor::IndexData index_data = accessor->index_data();
            CollisionMeshSource source;
            source.name = model->name.str();
            source.indices = index_data.indices;
            source.index_count = index_data.count;
            source.positions = position.present ? position.element(0) : nullptr;
            source.stride = position.stride;
            // Takes the smaller count so that no index reaches past either: 100 positions and 80
            // vertices give 80. With no position channel the count is 0, and weld refuses any
            // index.
            source.vertex_count = position.present ? std::min(position.count, accessor->vertex_count()) : 0;
            // Welded while the accessor's data lives.
            return store(key, source);
        }
    return nullptr;
}

} // namespace tvx
