/*
 * Reads and writes ambient cube records as a count followed by plain floats, field by field.
 * Reader and writer must keep the same field order; each record is 28 floats, which is where the
 * size of 112 bytes comes from.
 */
#include "world/scene/ambient_cube_file.h"

#include "utility/archive.h"

#include <stdexcept>

namespace tvx {

std::vector<AmbientCubeRecord> read_ambient_cube_records(Archive& archive, const std::string& file_name)
{
    const std::uint32_t count = archive.read_u32();
    const std::int64_t left = archive.size() - archive.position();
    // The negative case is tested first because the cast would turn it into a huge size. The
    // product is taken in 64 bits: 40,000,000 records need 4,480,000,000 bytes, which would wrap
    // to 185,032,704 in 32 bits and could pass. Checking here also keeps a damaged count from
    // driving the allocation below.
    if (left < 0 || std::uint64_t(count) * ambient_cube_record_size > std::uint64_t(left))
        throw std::range_error("[SceneManager::load_ambient_cubes] " + file_name + " holds " +
                               std::to_string(left) + " bytes of records, too few for " +
                               std::to_string(count) + " ambient cubes");
    std::vector<AmbientCubeRecord> records(count);
    for (AmbientCubeRecord& record : records) {
        record.far_range = archive.read_f32();
        record.position.x = archive.read_f32();
        record.position.y = archive.read_f32();
        record.position.z = archive.read_f32();
        for (Color4& face : record.faces) {
            face.r = archive.read_f32();
            face.g = archive.read_f32();
            face.b = archive.read_f32();
            face.a = archive.read_f32();
        }
    }
    return records;
}

void write_ambient_cube_records(Archive& archive, const std::vector<AmbientCubeRecord>& records)
{
    archive.write_u32(std::uint32_t(records.size()));
    for (const AmbientCubeRecord& record : records) {
        archive.write_f32(record.far_range);
        archive.write_f32(record.position.x);
        archive.write_f32(record.position.y);
        archive.write_f32(record.position.z);
        for (const Color4& face : record.faces) {
            archive.write_f32(face.r);
            archive.write_f32(face.g);
            archive.write_f32(face.b);
            archive.write_f32(face.a);
        }
    }
}

} // namespace tvx
