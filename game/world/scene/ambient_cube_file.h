#pragma once
// Ambient-cube files: a little-endian u32 record count N, then N records of
// 112 bytes: the light's far range (f32), its position (3 x f32) and its six
// face colours (6 x 4 x f32: red, green, blue, alpha), so 4 + 112 N bytes.

#include "scene/light.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

class Archive;

struct AmbientCubeRecord
{
    float far_range = 0.0f;
    Vector3 position;
    Color4 faces[6];
};

inline constexpr std::uint32_t ambient_cube_record_size = 112;

// Reads every record from the archive's position. A count whose records do
// not fit in the bytes left throws std::range_error naming the file before
// anything is read.
std::vector<AmbientCubeRecord> read_ambient_cube_records(Archive& archive, const std::string& file_name);
void write_ambient_cube_records(Archive& archive, const std::vector<AmbientCubeRecord>& records);

} // namespace tvx
