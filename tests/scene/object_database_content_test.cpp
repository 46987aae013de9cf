// Model files read through the engine's own factories: a small model written
// with the engine's writer, then corrupted. Every corruption either loads or
// fails with an error that names the file; triangles that name vertices the
// geometry lacks are left out and reported.
#include "render/model.h"
#include "render/model_builder.h"
#include "render/render_system.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "scene/support/test_objects.h"
#include "utility/problem_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

using namespace scene_test;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const char* const content_file_name = "models/corrupt_figure.tarvex";

// A two-triangle quad in one material, rigid.
tvx::ModelDescription content_quad()
{
    tvx::ModelDescription d;
    d.name = "quad";
    d.materials = {"paint"};
    d.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2, 2, 1, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    return d;
}

std::vector<std::uint8_t> write_content(const std::vector<tvx::PersistentObject*>& objects)
{
    tvx::Archive out = write_archive(content_file_name);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    return bytes_of(out);
}

std::uint32_t content_u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The payload offset of the first record of the type, walking the headers.
std::size_t content_payload_of(const std::vector<std::uint8_t>& bytes, std::uint32_t type)
{
    const std::uint32_t count = content_u32_at(bytes, 0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t size = content_u32_at(bytes, at + 8);
        if (content_u32_at(bytes, at) == type)
            return at + 12;
        at += 12 + size;
    }
    ADD_FAILURE() << "no record of type " << type;
    return 0;
}

class ObjectDatabaseContentTest : public testing::Test
{
  protected:
    ObjectDatabaseContentTest() { tvx::register_render_factories(registry); }

    // Loads the bytes; answers "" or the error's text.
    std::string load_error(const std::vector<std::uint8_t>& bytes)
    {
        tvx::ObjectDatabase db;
        tvx::Archive in = read_archive(bytes, content_file_name);
        try {
            db.load_content(in);
        } catch (const std::exception& e) {
            return std::string(e.what()).empty() ? "(empty message)" : e.what();
        }
        return {};
    }

    tvx::ObjectFactoryRegistry registry;
};

TEST_F(ObjectDatabaseContentTest, WrittenModelLoads)
{
    const tvx::BuiltModel built = tvx::build_model(content_quad());
    EXPECT_EQ(load_error(write_content(built.object_list())), "");
}

TEST_F(ObjectDatabaseContentTest, HugeObjectCountNamesTheCountAndTheFile)
{
    const tvx::BuiltModel built = tvx::build_model(content_quad());
    std::vector<std::uint8_t> bytes = write_content(built.object_list());
    std::memset(bytes.data(), 0xff, 4);
    tvx::ObjectDatabase db;
    tvx::Archive in = read_archive(bytes, content_file_name);
    try {
        db.load_content(in);
        FAIL() << "a count of 0xffffffff loaded";
    } catch (const std::length_error& e) {
        EXPECT_THAT(e.what(), StartsWith("vector<T> too long"));
        EXPECT_THAT(e.what(), HasSubstr("object count 4294967295"));
        EXPECT_THAT(e.what(), HasSubstr(content_file_name));
    }
    EXPECT_TRUE(db.objects.empty());
}

// Every single byte of the file flipped: the stream loads, or its error names
// the file (the node's pivot error keeps its fixed text, which names the
// node). Never a crash, never an anonymous error.
TEST_F(ObjectDatabaseContentTest, EveryFlippedByteLoadsOrNamesTheFile)
{
    const tvx::BuiltModel built = tvx::build_model(content_quad());
    const std::vector<std::uint8_t> good = write_content(built.object_list());
    for (std::size_t at = 0; at < good.size(); ++at)
        for (std::uint8_t flip : {std::uint8_t(0xff), std::uint8_t(0x80), std::uint8_t(0x01)}) {
            std::vector<std::uint8_t> bytes = good;
            bytes[at] ^= flip;
            const std::string error = load_error(bytes);
            if (!error.empty() && error.rfind("Non-identity pivot in object quad", 0) != 0) {
                EXPECT_THAT(error, HasSubstr(content_file_name)) << "byte " << at << " ^ " << int(flip);
            }
        }
}

// The demo's model file: every byte of the count and of every record header
// flipped. The error names the file (or the node whose pivot it broke).
TEST_F(ObjectDatabaseContentTest, DemoModelWithFlippedHeaderBytesNamesTheFile)
{
    std::ifstream file(std::string(PELM_SOURCE_DIR) + "/data/demo/data/models/figure.tarvex", std::ios::binary);
    const std::vector<std::uint8_t> good((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 4u);
    ASSERT_EQ(load_error(good), "");
    std::vector<std::size_t> header_bytes = {0, 1, 2, 3};
    for (std::size_t at = 4; at + 12 <= good.size(); at += 12 + content_u32_at(good, at + 8))
        for (std::size_t i = 0; i < 12; ++i)
            header_bytes.push_back(at + i);
    ASSERT_GT(header_bytes.size(), 4u + 12u * 5u);
    for (std::size_t at : header_bytes)
        for (std::uint8_t flip : {std::uint8_t(0xff), std::uint8_t(0x80), std::uint8_t(0x01)}) {
            std::vector<std::uint8_t> bytes = good;
            bytes[at] ^= flip;
            const std::string error = load_error(bytes);
            if (!error.empty() && error.rfind("Non-identity pivot in object ", 0) != 0) {
                EXPECT_THAT(error, HasSubstr(content_file_name)) << "byte " << at << " ^ " << int(flip);
            }
        }
}

// A triangle that names a vertex the geometry does not hold is left out (made
// degenerate on its first good corner, or on vertex 0 without one) and said
// once per atom, naming the model, the first bad index and the file; the
// other triangles and the rest of the stream load as written.
TEST_F(ObjectDatabaseContentTest, TrianglesPastTheVerticesAreLeftOutAndReported)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes; // element, new value
        std::vector<std::uint16_t> indices;                       // after loading
        std::string problem;                                       // "" for none
    };
    const std::string in_file = " in stream '" + std::string(content_file_name) + "'";
    const Case cases[] = {
        {"last vertex itself", {{4, 3}}, {0, 1, 2, 2, 3, 3}, ""},
        {"one past the vertices", {{4, 4}}, {0, 1, 2, 2, 2, 2},
         "[Model] 'quad': atom 0: 1 triangle with an index past the 4 vertices of its geometry left out"
         " (first: index 4 at element 4)" + in_file},
        {"first corner bad", {{3, 200}}, {0, 1, 2, 1, 1, 1},
         "[Model] 'quad': atom 0: 1 triangle with an index past the 4 vertices of its geometry left out"
         " (first: index 200 at element 3)" + in_file},
        {"two triangles, one wholly bad", {{0, 9}, {1, 9}, {2, 9}, {5, 7}}, {0, 0, 0, 2, 2, 2},
         "[Model] 'quad': atom 0: 2 triangles with an index past the 4 vertices of its geometry left out"
         " (first: index 9 at element 0)" + in_file},
    };
    const tvx::BuiltModel built = tvx::build_model(content_quad());
    const std::vector<std::uint8_t> good = write_content(built.object_list());
    // Topology payload: u32 kind, u32 count, then the u16 indices.
    const std::size_t indices_at = content_payload_of(good, tvx::type_ids::topology) + 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        for (const auto& [element, value] : c.changes)
            bytes[indices_at + 2 * element] = value;
        std::vector<std::string> problems;
        const tvx::ProblemReporter earlier =
            tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
        tvx::ObjectDatabase db;
        tvx::Archive in = read_archive(bytes, content_file_name);
        EXPECT_NO_THROW(db.load_content(in));
        tvx::set_problem_reporter(earlier);

        EXPECT_EQ(db.objects.size(), built.object_list().size());
        EXPECT_EQ(problems, c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
        const tvx::Model* model = nullptr;
        for (tvx::PersistentObject* object : db.objects)
            if (model == nullptr)
                model = dynamic_cast<const tvx::Model*>(object);
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->atoms.size(), 1u);
        EXPECT_EQ(model->atoms[0].primitive_count, 2u);
        std::vector<std::uint16_t> indices(6, 0xffff);
        model->atoms[0].index_producer->produce(indices.data(), 0, 6);
        EXPECT_EQ(indices, c.indices);
    }
    // Outside a stream's loading nothing names a stream.
    EXPECT_EQ(tvx::ObjectDatabase::stream_in_after_load(), "");
}

// A palette group that names a bone the palette does not have would point
// the skinning at a matrix that does not exist: the stream is refused, and
// the error names the group, the bone and the stream.
TEST_F(ObjectDatabaseContentTest, PaletteGroupNamingAMissingBoneIsRefused)
{
    tvx::ModelDescription d = content_quad();
    d.bones = {{"hip", -1, {0, 0, 0}}, {"knee", 0, {1, 0, 0}}};
    for (std::size_t v = 0; v < d.positions.size(); ++v) {
        d.bone_indices.push_back({std::uint8_t(v % 2), 0, 0, 0});
        d.bone_weights.push_back({1, 0, 0, 0});
    }
    tvx::BuiltModel built = tvx::build_model(d);
    ASSERT_NE(built.bones, nullptr);
    EXPECT_EQ(load_error(write_content(built.object_list())), "");
    ASSERT_FALSE(built.bones->palette_groups.empty());
    ASSERT_FALSE(built.bones->palette_groups[0].empty());
    for (std::uint32_t bone : {2u, 0xffffffffu}) {
        built.bones->palette_groups[0][0] = bone;
        EXPECT_EQ(load_error(write_content(built.object_list())),
                  "[Bones] palette group 0 names bone " + std::to_string(bone) + " of 2 in stream '" +
                      content_file_name + "'");
    }
}

TEST_F(ObjectDatabaseContentTest, VerticesWithoutChannelsLoadWithVertexSizeZero)
{
    // A geometry that claims vertices but holds no channel loads (with the
    // rest of its stream) as vertex size 0 and no vertex bytes.
    tvx::Geometry empty;
    empty.name = tvx::script::idstring("hollow");
    empty.vertex_count = 6;
    tvx::InterleavedArchiveGP interleaved;
    interleaved.name = tvx::script::idstring("hollow_interleaved");
    interleaved.vertex_count = 3;
    const tvx::BuiltModel built = tvx::build_model(content_quad());
    std::vector<tvx::PersistentObject*> objects = {&empty, &interleaved};
    for (tvx::PersistentObject* object : built.object_list())
        objects.push_back(object);

    tvx::ObjectDatabase db;
    tvx::Archive in = read_archive(write_content(objects), content_file_name);
    ASSERT_NO_THROW(db.load_content(in));
    ASSERT_EQ(db.objects.size(), objects.size());
    const auto* geometry = dynamic_cast<const tvx::Geometry*>(db.objects[0]);
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->vertex_count, 6u);
    EXPECT_EQ(geometry->vertex_size, 0u);
    EXPECT_TRUE(geometry->channels.empty());
    EXPECT_TRUE(geometry->data.empty());
    EXPECT_EQ(geometry->name, tvx::script::idstring("hollow"));
    const auto* archived = dynamic_cast<const tvx::InterleavedArchiveGP*>(db.objects[1]);
    ASSERT_NE(archived, nullptr);
    EXPECT_EQ(archived->vertex_count, 3u);
    EXPECT_EQ(archived->vertex_size, 0u);
    EXPECT_TRUE(archived->saved_vertices.empty());

    // No vertices and no channels is an empty geometry as well.
    tvx::Geometry none;
    EXPECT_EQ(load_error(write_content({&none})), "");
}

} // namespace
