// Shader-library records (load, save, checks of what they say, applying
// their states) and the registry of loaded libraries.

#include "d3d9/shader_library.h"
#include "d3d9/shader_library_registry.h"
#include "d3d9/support/recording_context.h"
#include "platform/d3d9/recording_layer.h"
#include "render/render_settings.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;
using script::idstring;

// An empty vector skips the write, so no zero-length write through a possibly null data() pointer
// reaches the store; the archive then spans 0 bytes. The last argument is false for reading, where
// save() passes true for writing.
Archive read_archive(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    auto* store = new MemoryDataStore();
    if (!bytes.empty())
        store->write(0, bytes.data(), std::uint32_t(bytes.size()));
    return Archive(name, store, 0, std::int64_t(bytes.size()), false);
}

// The cast is unchecked, so this works only for archives built on a MemoryDataStore, as save()
// builds them. The length comes from the archive, not from the store.
std::vector<std::uint8_t> bytes_of(const Archive& archive)
{
    auto* store = static_cast<MemoryDataStore*>(archive.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + archive.size());
}

// The order of `objects` is the order in which the records come back in ObjectDatabase::objects;
// RecordsSurviveSaveAndLoad finds its library, shader and pass by index 0, 1 and 2.
std::vector<std::uint8_t> save(const std::vector<PersistentObject*>& objects)
{
    Archive out("written", new MemoryDataStore(), 0, 0, true);
    ObjectDatabaseWriter::save_content(out, objects);
    return bytes_of(out);
}

// Little-endian record bytes.
struct Bytes
{
    std::vector<std::uint8_t> data;
    Bytes& u32(std::uint32_t v)
    {
        // Shifting puts the lowest byte first whatever the byte order of the host: 210 (0xD2)
        // becomes D2 00 00 00.
        for (int i = 0; i < 4; ++i)
            data.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& u8(std::uint8_t v)
    {
        data.push_back(v);
        return *this;
    }
    Bytes& text(const std::string& t)
    {
        data.insert(data.end(), t.begin(), t.end());
        data.push_back(0);
        return *this;
    }
};

// One object-database stream of a single pass record with this payload.
std::vector<std::uint8_t> pass_stream(const Bytes& payload)
{
    Bytes b;
    // The fourth word is the payload's true length, for example 8 for a payload of two words. A
    // case is therefore refused for what its payload says, not for a wrong record size.
    b.u32(1).u32(tvx::wd3d::type_ids::shader_pass).u32(1).u32(std::uint32_t(payload.data.size()));
    b.data.insert(b.data.end(), payload.data.begin(), payload.data.end());
    return b.data;
}

// Made shaders are tokens; code starting with 0xEE is refused.
class TokenMaker : public DeviceShaderMaker
{
  public:
    // Keeps the byte code it was made from, so that tag_of() can tell which library file a shader
    // came from.
    struct Token : DeviceShader
    {
        std::vector<std::uint8_t> code;
    };
    std::unique_ptr<DeviceShader> make_vertex_shader(const std::vector<std::uint8_t>& code) override
    {
        return make(code);
    }
    std::unique_ptr<DeviceShader> make_pixel_shader(const std::vector<std::uint8_t>& code) override
    {
        return make(code);
    }
    // Counts successes only, of vertex and pixel shaders together: make() throws for refused code
    // before it gets to the increment.
    int made = 0;

  private:
    std::unique_ptr<DeviceShader> make(const std::vector<std::uint8_t>& code)
    {
        if (!code.empty() && code[0] == 0xEE)
            throw std::runtime_error("refused code");
        ++made;
        auto token = std::make_unique<Token>();
        token->code = code;
        return token;
    }
};

// GoogleTest builds a new fixture for each test, so the types are registered afresh every time.
// RegistryTest passes this registry on to the ShaderLibraryRegistry it makes.
class ShaderLibraryTest : public ::testing::Test
{
  protected:
    ObjectFactoryRegistry registry;
    void SetUp() override { register_shader_library_types(registry); }
};

TEST_F(ShaderLibraryTest, RecordsSurviveSaveAndLoad)
{
    D3DShaderPass pass;
    // A state is its index, kind, value and name. Kind 0 carries the value itself, kind 1 a name
    // to look the value up by; kind 2 is neither, but has to survive the round trip unchanged all
    // the same.
    pass.render_states = {
        {27, 0, 1, {}}, {19, 1, 0, idstring("blend_source")}, {20, 2, 0, idstring("odd_kind")}};
    pass.samplers = {{3, {{5, 0, 2, {}}, {6, 1, 0, idstring("filter")}}}};
    pass.vertex_code = {1, 2, 3, 4};
    pass.pixel_code = {9, 8};
    D3DShader shader;
    // The null pass, the technique without passes and the null shader below must come back as they
    // are. If the null pass were dropped, pass_count and the indices of later passes would shift.
    shader.techniques = {{idstring("solids"), {&pass, nullptr}}, {idstring("empty"), {}}};
    D3DShaderLibrary library;
    library.shaders[idstring("water")] = &shader;
    library.shaders[idstring("missing")] = nullptr;

    const std::vector<std::uint8_t> bytes = save({&library, &shader, &pass});
    Archive in = read_archive(bytes, "lib.tarvex");
    ObjectDatabase db;
    db.load_content(in);
    ASSERT_EQ(db.objects.size(), 3u);
    auto* l = dynamic_cast<D3DShaderLibrary*>(db.objects[0]);
    auto* s = dynamic_cast<D3DShader*>(db.objects[1]);
    auto* p = dynamic_cast<D3DShaderPass*>(db.objects[2]);
    // dynamic_cast gives null for a record of another type, and the assertion ends the test before
    // any of the three is dereferenced.
    ASSERT_TRUE(l && s && p);
    EXPECT_EQ(l->shaders.at(idstring("water")), s);
    EXPECT_EQ(l->shaders.at(idstring("missing")), nullptr);
    ASSERT_EQ(s->techniques.size(), 2u);
    EXPECT_EQ(s->find_pass(idstring("solids"), 0), p);
    // find_pass gives null in three cases a caller cannot tell apart: a stored null pass (index
    // 1), an index past the end (index 2 of two passes) and an unknown technique.
    EXPECT_EQ(s->find_pass(idstring("solids"), 1), nullptr);
    EXPECT_EQ(s->find_pass(idstring("solids"), 2), nullptr);
    EXPECT_EQ(s->find_pass(idstring("nothing"), 0), nullptr);
    EXPECT_EQ(s->pass_count(idstring("empty")), 0u);
    ASSERT_EQ(p->render_states.size(), 3u);
    EXPECT_EQ(p->render_states[1].name, idstring("blend_source"));
    EXPECT_EQ(p->render_states[2].kind, 2u);
    ASSERT_EQ(p->samplers.size(), 1u);
    EXPECT_EQ(p->samplers[0].sampler, 3u);
    EXPECT_EQ(p->samplers[0].states[1].name, idstring("filter"));
    EXPECT_EQ(p->vertex_code, pass.vertex_code);
    EXPECT_EQ(p->pixel_code, pass.pixel_code);
    // Saved again, the same bytes.
    EXPECT_EQ(save({l, s, p}), bytes);
}

struct BadPass
{
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within the suite.
    const char* name;
    Bytes payload;
};

class BadPassTest : public ShaderLibraryTest, public ::testing::WithParamInterface<BadPass>
{
};

TEST_P(BadPassTest, IsRefusedWithARangeErrorNamingTheFile)
{
    Archive in = read_archive(pass_stream(GetParam().payload), "bad_library.tarvex");
    ObjectDatabase db;
    // Only std::range_error is caught. An exception of another type leaves the test body and
    // GoogleTest reports it as a failure, so the type is checked as well as the message.
    try {
        db.load_content(in);
        FAIL() << "loaded";
    } catch (const std::range_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad_library.tarvex"), std::string::npos) << e.what();
    }
}

// A payload is the render-state count and states (index word, kind byte, value word for kind 0),
// the sampler count and samplers (index, state count, states), then the two code lengths. The
// first three cases are complete and wrong in one index only. The huge counts and the short record
// end after eight bytes, far before what they announce, so they must be refused from the bytes
// left rather than by allocating first.
INSTANTIATE_TEST_SUITE_P(
    Records, BadPassTest,
    ::testing::Values(
        BadPass{"render_state_past_the_table", Bytes().u32(1).u32(210).u8(0).u32(1).u32(0).u32(0).u32(0)},
        BadPass{"sampler_16", Bytes().u32(0).u32(1).u32(16).u32(0).u32(0).u32(0)},
        BadPass{"sampler_state_16", Bytes().u32(0).u32(1).u32(0).u32(1).u32(16).u8(0).u32(0).u32(0).u32(0)},
        BadPass{"huge_state_count", Bytes().u32(0x40000000).u32(7)},
        BadPass{"huge_sampler_count", Bytes().u32(0).u32(0x10000000)},
        BadPass{"code_past_the_record", Bytes().u32(0).u32(0).u32(0x7FFFFFFF).u32(0)},
        BadPass{"short_record", Bytes().u32(1).u32(7)}),
    [](const ::testing::TestParamInfo<BadPass>& info) { return std::string(info.param.name); });

// A drawable whose custom variables answer state values by name.
class Source : public ShaderParameterSource, public CustomSP
{
  public:
    CustomSP* custom() override { return this; }
    std::uint32_t word_value(idstring name) const override
    {
        return name == idstring("blend_source") ? 5u : 0u;
    }
    // Answers the word kind for every name, so that a lookup goes on to word_value(), which gives
    // 5 for "blend_source" and 0 for other names.
    std::uint32_t variable_kind(idstring) const override { return kind_word; }
};

TEST_F(ShaderLibraryTest, PassesApplyTheirStatesThroughTheCache)
{
    d3d9_test::RecordingContext recording;
    ASSERT_NE(recording.layer, nullptr);
    DeviceStateCache& cache = recording.cache;
    ShaderContext& context = recording.context;
    D3DShaderPass pass;
    // One state of each kind: 27 takes its own value 1, and 19 takes 5 from the source by name.
    // State 20 carries a 7 that would show up in the cache if kind 2 were applied by value.
    pass.render_states = {{27, 0, 1, {}}, {19, 1, 0, idstring("blend_source")}, {20, 2, 7, idstring("odd")}};
    pass.samplers = {{2, {{5, 0, 3, {}}}}};
    Source source;
    pass.apply_render_states(context, &source);
    pass.apply_sampler_states(context, &source);
    EXPECT_EQ(cache.render_states.desired(27), 1u);
    EXPECT_EQ(cache.render_states.desired(19), 5u);
    EXPECT_EQ(cache.render_states.desired(20), 0u); // kind 2 is never applied
    // Sampler states lie in one flat table, 16 to a sampler: sampler 2, state 5 is entry 37. A
    // state index of 16 on sampler 0 would land on entry 16, which is state 0 of sampler 1;
    // BadPassTest expects such an index to be refused at load.
    EXPECT_EQ(cache.sampler_states.desired(2 * 16 + 5), 3u);
    // Sends the first round. Without it those changes would still be pending, and the counts below
    // could not show that the second round added nothing.
    context.flush();
    // The same pass again: nothing pending, nothing sent.
    pass.apply_render_states(context, &source);
    pass.apply_sampler_states(context, &source);
    EXPECT_EQ(cache.render_states.pending_count(), 0u);
    EXPECT_EQ(cache.sampler_states.pending_count(), 0u);
}

// A library file with shaders of the given names, each a one-pass shader
// whose vertex code is the library's tag.
std::vector<std::uint8_t> library_file(const std::vector<std::string>& names, std::uint8_t tag,
                                       bool null_entry = false)
{
    // The records refer to each other by raw pointer. Holding each through a unique_ptr keeps its
    // address fixed while the vectors grow, and both vectors live until save() has run.
    std::vector<std::unique_ptr<D3DShaderPass>> passes;
    std::vector<std::unique_ptr<D3DShader>> shaders;
    D3DShaderLibrary library;
    std::vector<PersistentObject*> objects = {&library};
    // The library comes first, then a shader and its pass for each name: {"water", "only_a"} gives
    // five records.
    for (const std::string& name : names) {
        passes.push_back(std::make_unique<D3DShaderPass>());
        passes.back()->vertex_code = {tag};
        shaders.push_back(std::make_unique<D3DShader>());
        shaders.back()->techniques = {{idstring("solids"), {passes.back().get()}}};
        library.shaders[idstring(name)] = shaders.back().get();
        objects.push_back(shaders.back().get());
        objects.push_back(passes.back().get());
    }
    if (null_entry)
        library.shaders[idstring("nothing_here")] = nullptr;
    return save(objects);
}

// 0 means no shader, no token or empty code, so library files need tags other than 0. A shader
// that is not null must have a first pass in "solids", as those of library_file() do, because the
// result of find_pass is dereferenced directly.
std::uint8_t tag_of(const D3DShader* shader)
{
    if (!shader)
        return 0;
    auto* token =
        dynamic_cast<TokenMaker::Token*>(shader->find_pass(idstring("solids"), 0)->vertex_shader.get());
    return token && !token->code.empty() ? token->code[0] : 0;
}

class RegistryTest : public ShaderLibraryTest
{
  protected:
    // Keyed by the full path the registry asks for: backslashes, a leading one included, and the
    // extension. "shaders/a" is looked up as "\shaders\a.tarvex".
    std::map<std::string, std::vector<std::uint8_t>> files;
    // The name-to-number map last handed to the registry's callback; tests compare it with
    // shader_numbers() to see that listeners are kept up to date.
    std::map<idstring, std::uint32_t> numbered;
    int opened = 0;
    TokenMaker maker;
    std::unique_ptr<ShaderLibraryRegistry> registry_of()
    {
        return std::make_unique<ShaderLibraryRegistry>(
            &maker, &registry,
            [this](const std::string& path) {
                // Counts every request, also for a path that is not in `files`; an unchanged count
                // shows that a library was not read again.
                ++opened;
                auto found = files.find(path);
                // A default-made Archive stands for a file that does not exist.
                return found == files.end() ? Archive() : read_archive(found->second, path);
            },
            [this](const std::map<idstring, std::uint32_t>& numbers) { numbered = numbers; });
    }
    // Goes from name to number to shader to tag. The result is 0 both for a name without a number
    // and for a number whose shader is null.
    std::uint8_t resolved(const ShaderLibraryRegistry& r, const std::string& name)
    {
        auto found = r.shader_numbers().find(idstring(name));
        return found == r.shader_numbers().end() ? 0 : tag_of(r.shader(std::int32_t(found->second)));
    }
};

TEST_F(RegistryTest, TheNewestLibraryWinsAName)
{
    files["\\shaders\\a.tarvex"] = library_file({"water", "only_a"}, 0xA);
    files["\\shaders\\b.tarvex"] = library_file({"water"}, 0xB, true);
    auto r = registry_of();
    r->load("shaders/a");
    r->load("shaders/b");
    // Both libraries have "water" and B was loaded last, so B's is used; a name only A has still
    // resolves to A.
    EXPECT_EQ(resolved(*r, "water"), 0xB);
    EXPECT_EQ(resolved(*r, "only_a"), 0xA);
    // A name listed without a shader has a number and a null element.
    ASSERT_TRUE(r->shader_numbers().count(idstring("nothing_here")));
    EXPECT_EQ(r->shader(std::int32_t(r->shader_numbers().at(idstring("nothing_here")))), nullptr);
    // Loading A again (another spelling of its name) only reorders.
    const int made = maker.made;
    // Case, doubled separators and a trailing one make no difference to which library is meant.
    // Nothing is opened or made again, but A becomes the newest and takes "water" back.
    r->load("\\SHADERS\\\\A\\");
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(maker.made, made);
    EXPECT_EQ(resolved(*r, "water"), 0xA);
    // With A gone "water" falls back to B's shader, which stayed loaded all along, and "only_a"
    // loses its number.
    r->remove("shaders/a");
    EXPECT_EQ(resolved(*r, "water"), 0xB);
    EXPECT_EQ(resolved(*r, "only_a"), 0);
    EXPECT_EQ(numbered, r->shader_numbers());
    // Removing a library that was never loaded does nothing and raises nothing.
    r->remove("unknown");
    r->clear();
    EXPECT_TRUE(numbered.empty());
    // After clear() a stale number gives null instead of reading past the end.
    EXPECT_EQ(r->shader(0), nullptr);
}

TEST_F(RegistryTest, MissingFilesBadFilesAndEmptyNames)
{
    auto r = registry_of();
    // An empty name is a caller's error and throws, while a file that is not there is passed over
    // quietly and adds no library.
    EXPECT_THROW(r->load(""), std::out_of_range);
    r->load("absent");
    EXPECT_EQ(r->library_count(), 0u);
    // A stream without a library record is an error naming the file.
    D3DShaderPass pass;
    files["\\passes_only.tarvex"] = save({&pass});
    try {
        r->load("passes_only");
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("passes_only.tarvex"), std::string::npos) << e.what();
    }
    EXPECT_EQ(r->library_count(), 0u);
    // Code the device refuses: the error passes through and nothing is kept,
    // so that a later request reads the file again.
    files["\\refused.tarvex"] = library_file({"bad"}, 0xEE);
    EXPECT_THROW(r->load("refused"), std::runtime_error);
    EXPECT_EQ(r->library_count(), 0u);
    // The same path now holds good code. The load succeeds only if the refused attempt left no
    // entry behind that would be taken for the loaded library.
    files["\\refused.tarvex"] = library_file({"good"}, 0x11);
    r->load("refused");
    EXPECT_EQ(r->library_count(), 1u);
    EXPECT_EQ(resolved(*r, "good"), 0x11);
}

} // namespace
