/*
 * Feeds small XML documents to the render method database of a live render system and checks the
 * templates, methods and distance ranges it builds from them. Loading or unloading a document
 * rebuilds the set, raises the revision by one and tells the current device, which may then number
 * the custom methods. Most cases load a document under a name, look at template T and unload it
 * again, so that each starts from the built-in set. The later tests cover the single global
 * instances of the render system and its settings, the class registry and a record type that
 * streams do not accept.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "render/billboard_group.h"
#include "render/halo.h"
#include "render/recording_render_device.h"
#include "render/render_method_database.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/support/test_objects.h"
#include "utility/disk_file_system.h"
#include "utility/error_with_c_stack.h"
#include "utility/virtual_file_system.h"

using tvx::RenderMethodDatabase;
using tvx::script::idstring;

namespace {

// Marks the open ends of a distance range: -largest below the first method and largest above the
// last.
constexpr float largest = std::numeric_limits<float>::max();

// Wraps the body in the root element the database expects. A document with another root is ignored
// as a whole, as a later test shows.
std::string document(const std::string& body)
{
    return "<tarvex_render_system>" + body + "</tarvex_render_system>";
}

// The type test comes before the cast, so a null or a method of the other kind gives null. Tests
// use the null result to tell the two kinds apart.
const tvx::DefaultRenderMethod* as_default(const tvx::RenderMethod* method)
{
    return method && method->is_a(tvx::type_ids::default_render_method)
               ? static_cast<const tvx::DefaultRenderMethod*>(method)
               : nullptr;
}

const tvx::CustomRenderMethod* as_custom(const tvx::RenderMethod* method)
{
    return method && method->is_a(tvx::type_ids::custom_render_method)
               ? static_cast<const tvx::CustomRenderMethod*>(method)
               : nullptr;
}

// A render system with the recording device in its holder.
class RenderSystemTest : public ::testing::Test
{
  protected:
    // The device is built before the system and so before there is a holder to enter; it has to be
    // handed over here. The rebuild for the built-in document has already run by then.
    RenderSystemTest() { system.device_holder().set_device(&device); }
    // Members are destroyed in reverse order, the system first. Taking the device out here means
    // the system goes down with no device in its holder.
    ~RenderSystemTest() override { system.device_holder().set_device(nullptr); }

    RenderMethodDatabase& db() { return system.database(); }
    // An unknown name fails the test but does not stop it. The caller then gets an empty template,
    // on which techniques.at(0) throws.
    const tvx::RenderTemplate& find(const char* name)
    {
        const tvx::RenderTemplate* found = db().find_template_in(name);
        EXPECT_NE(found, nullptr) << name;
        // It is static because the function returns a reference, which must stay valid after the
        // call.
        static const tvx::RenderTemplate none;
        return found ? *found : none;
    }

    tvx::RecordingRenderDevice device;
    tvx::RenderSystem system;
};

} // namespace

TEST_F(RenderSystemTest, BuiltInDocumentDefinesTemplatesAndMethods)
{
    EXPECT_EQ(&tvx::RenderSystem::instance(), &system);
    EXPECT_EQ(db().templates().size(), 14u);
    // The built-in document counts as the first rebuild. Later tests compare with a revision they
    // have read, not with fixed numbers.
    EXPECT_EQ(db().revision(), 1u);

    const tvx::RenderTemplate& diffuse = find("Diffuse");
    ASSERT_EQ(diffuse.techniques.size(), 1u);
    ASSERT_EQ(diffuse.techniques[0].size(), 2u);
    const auto* gouraud_diffuse = as_default(diffuse.techniques[0][0].method);
    ASSERT_NE(gouraud_diffuse, nullptr);
    EXPECT_EQ(gouraud_diffuse->shader_id, 2);
    // An entry with no distance of its own reaches from one open end to the other and so covers
    // every distance.
    EXPECT_EQ(diffuse.techniques[0][0].lod_from, -largest);
    EXPECT_EQ(diffuse.techniques[0][0].lod_to, largest);
    EXPECT_FALSE(diffuse.techniques[0][0].has_lod_distance);
    EXPECT_NE(as_custom(diffuse.techniques[0][1].method), nullptr);
    // The second entry starts where the first ended. As the first ended at largest, nothing is
    // left but the single point from largest to largest.
    EXPECT_EQ(diffuse.techniques[0][1].lod_from, largest);
    EXPECT_EQ(diffuse.techniques[0][1].lod_to, largest);

    const auto* gouraud = as_default(db().method(idstring("Gouraud")));
    ASSERT_NE(gouraud, nullptr);
    EXPECT_EQ(gouraud->shader_id, 1);
    EXPECT_EQ(gouraud->providers, (std::vector<std::uint32_t>{0, 2, 1, 1, 1}));
    ASSERT_EQ(find("Gouraud").techniques.size(), 1u);
    EXPECT_EQ(find("Gouraud").techniques[0].size(), 1u);
    EXPECT_EQ(db().find_template_in("NoSuchTemplate"), nullptr);

    // Every rebuild tells the device, which numbers the custom methods.
    db().load_text(document(""), "empty.xml", false);
    // The count is 1 although the revision is now 2, because the first rebuild ran before the
    // fixture set the device.
    EXPECT_EQ(device.methods_changed_count(), 1u);
}

TEST_F(RenderSystemTest, MethodDefinitionsWithBadWordsBecomeCustomMethods)
{
    struct Case
    {
        const char* text;
        bool defined;
    };
    // A definition needs the word shader followed by a known shader name, and every other word
    // must be known too. An unknown word, a missing shader, an unknown name or a shader at the
    // very end makes the whole text void. Extra spaces, line breaks and a repeated word do no
    // harm.
    const Case cases[] = {
        {"shader Gouraud transform light", true},
        {"shader Gouraud transform sparkle", false},
        {"transform light", false},
        {"shader NoShader transform", false},
        {"transform shader", false},
        {"  shader\n\tGouraudDiffuse  light light  ", true},
    };
    for (const Case& c : cases) {
        db().load_text(
            document(std::string("<render_methods><method name=\"M\">") + c.text +
                     "</method></render_methods><render_templates><template name=\"T\"><technique "
                     "name=\"default\"><method name=\"M\"/></technique></template></render_templates>"),
            "case.xml", false);
        const tvx::RenderMethod* method = find("T").techniques.at(0).at(0).method;
        // The two checks together show that a bad definition does not lose the method: it is still
        // found in the template, but as the custom kind.
        EXPECT_EQ(as_default(method) != nullptr, c.defined) << c.text;
        EXPECT_EQ(as_custom(method) != nullptr, !c.defined) << c.text;
        // Unloading under the same name takes M and T away again, so a case cannot pass on what
        // the case before it left.
        db().unload_document("case.xml");
    }
}

TEST_F(RenderSystemTest, LodDistancesChainIntoRanges)
{
    // Each lod_distance is the upper end of its method, and the lower end comes from the method
    // before it. The distances 50 and 100 thus give three ranges, split at 50 and at 100, with the
    // outer ends open.
    db().load_text(document(R"(<render_templates><template name="T" sort_value="3"><technique name="default">
        <method name="Gouraud" lod_distance="50"/><method name="GouraudDiffuse" lod_distance="100"/>
        <method name="Reflection"/></technique></template></render_templates>)"),
                   "lod.xml", false);
    const auto& entries = find("T").techniques.at(0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].lod_from, -largest);
    EXPECT_EQ(entries[0].lod_to, 50.0f);
    EXPECT_EQ(entries[1].lod_from, 50.0f);
    EXPECT_EQ(entries[1].lod_to, 100.0f);
    EXPECT_TRUE(entries[1].has_lod_distance);
    EXPECT_EQ(entries[2].lod_from, 100.0f);
    EXPECT_EQ(entries[2].lod_to, largest);
    EXPECT_FALSE(entries[2].has_lod_distance);
    EXPECT_EQ(find("T").sort_value, 3);
    // Highest sort value last.
    EXPECT_EQ(db().templates().back().name, idstring("T"));

    // The device picks by viewing distance.
    const struct
    {
        float distance;
        const char* method;
    } picks[] = {{0.0f, "Gouraud"}, {50.0f, "Gouraud"}, {50.5f, "GouraudDiffuse"}, {1e6f, "Reflection"}};
    for (const auto& pick : picks) {
        // A distance equal to an upper end still belongs to the nearer method: 50 picks the first
        // and 50.5 the second.
        const tvx::RenderMethodEntry* entry = tvx::select_render_method(find("T"), 0, pick.distance);
        ASSERT_NE(entry, nullptr);
        // Templates refer to the methods held by the database, so comparing addresses is enough to
        // tell which one was picked.
        EXPECT_EQ(entry->method, db().method(idstring(pick.method))) << pick.distance;
    }
}

TEST_F(RenderSystemTest, RequirementsSelectMethodsByCapsAndSettings)
{
    // Building this makes it the global record, which the end of the test relies on. The caps and
    // wanted records are linked by address and must live as long as they are in use.
    tvx::RenderSettings settings;
    tvx::RequirementRecord caps;
    // A name that is present with the value false counts as not met, just like a name that is
    // missing.
    caps.booleans = {{"pixel_shaders", true}, {"cube_maps", true}, {"stencil", false}};
    caps.numbers = {{"shader_version", 2.7}};
    caps.strings = {{"vendor", "acme"}};
    tvx::RequirementRecord wanted;
    wanted.numbers = {{"quality", 2.0}};
    settings.caps = &caps;
    settings.settings = &wanted;
    // The database tests against the record the current device draws with.
    device.set_render_settings(&settings);

    struct Case
    {
        const char* caps;
        const char* settings;
        bool kept;
    };
    // Terms are split at the bar, empty terms are skipped and all the rest must hold. Numbers are
    // compared as whole numbers: 2.7 meets 2 but not 3, and 2x is read as 2. A comparison with
    // text fails on a yes or no value. Caps and settings are tested separately, and both must
    // pass.
    const Case cases[] = {
        {"", "", true},
        {"pixel_shaders", "", true},
        {"pixel_shaders|cube_maps", "", true},
        {"pixel_shaders|stencil", "", false},
        {"|pixel_shaders||", "", true},
        {"missing", "", false},
        {"shader_version=2", "", true},
        {"shader_version=3", "", false},
        {"shader_version=2x", "", true},
        {"vendor=acme", "", true},
        {"vendor=other", "", false},
        {"pixel_shaders=acme", "", false},
        {"", "quality=2", true},
        {"", "quality=1", false},
        {"pixel_shaders", "quality=2|quality=3", false},
    };
    for (const Case& c : cases) {
        db().load_text(
            document(std::string("<render_templates><template name=\"T\"><technique name=\"default\">"
                                 "<method name=\"Gouraud\" required_caps=\"") +
                     c.caps + "\" required_settings=\"" + c.settings +
                     "\"/></technique></template></render_templates>"),
            "req.xml", false);
        // A method that fails its requirements is left out, but its technique stays with no
        // entries. That is why at(0) is valid in both cases.
        EXPECT_EQ(find("T").techniques.at(0).size(), c.kept ? 1u : 0u) << c.caps << " / " << c.settings;
        db().unload_document("req.xml");
    }
    device.set_render_settings(nullptr);

    // The records come from the global render settings, with or without a
    // device that draws with them.
    const std::pair<const char*, bool> without_device[] = {{"missing", false}, {"pixel_shaders", true}};
    for (const auto& [expression, kept] : without_device) {
        db().load_text(document(std::string("<render_templates><template name=\"T\"><technique "
                                            "name=\"default\"><method name=\"Gouraud\" required_caps=\"") +
                                expression + "\"/></technique></template></render_templates>"),
                       "req.xml", false);
        EXPECT_EQ(find("T").techniques.at(0).size(), kept ? 1u : 0u) << expression;
        db().unload_document("req.xml");
    }
}

TEST_F(RenderSystemTest, LaterDocumentsOverrideAndUnloadingRestores)
{
    // The address is kept across two rebuilds to show at the end that the template is back on the
    // same method object.
    const tvx::RenderMethod* built_in = find("Gouraud").techniques[0][0].method;
    const std::uint32_t revision = db().revision();
    // The later document replaces the built-in template of the same name and brings in a second
    // technique name.
    db().load_text(document(R"(<render_templates><template name="Gouraud"><technique name="default">
        <method name="Reflection"/></technique><technique name="cheap"><method name="Gouraud"/></technique>
        </template><template name="OnlyCheap"><technique name="cheap"><method name="White"/></technique></template>
        </render_templates>)"),
                   "over.xml", false);
    EXPECT_EQ(db().revision(), revision + 1);
    EXPECT_EQ(find("Gouraud").techniques[0][0].method, db().method(idstring("Reflection")));
    // Technique names are numbered across the whole database. The default one has index 0, so the
    // new name gets 1.
    EXPECT_EQ(db().technique_index(idstring("cheap")), 1);
    // A template without the default technique has an empty slot for it.
    ASSERT_EQ(find("OnlyCheap").techniques.size(), 2u);
    EXPECT_TRUE(find("OnlyCheap").techniques[0].empty());
    EXPECT_NE(as_custom(find("OnlyCheap").techniques[1][0].method), nullptr);

    db().unload_document("over.xml");
    // Loading and unloading cost one rebuild each.
    EXPECT_EQ(db().revision(), revision + 2);
    EXPECT_EQ(find("Gouraud").techniques.at(0).at(0).method, built_in);
    EXPECT_EQ(db().find_template_in("OnlyCheap"), nullptr);

    // Permanent and unknown documents stay.
    db().unload_document("render_methods.h");
    db().unload_document("never-loaded.xml");
    // An unload that removes nothing does not rebuild, so the revision stands still and the device
    // is not told.
    EXPECT_EQ(db().revision(), revision + 2);
    EXPECT_NE(db().find_template_in("Gouraud"), nullptr);

    // A root of another name is ignored entirely.
    db().load_text("<something><render_templates/></something>", "other.xml", false);
    EXPECT_EQ(db().revision(), revision + 2);
    // The ignored document is not even recorded by name.
    EXPECT_FALSE(db().has_document(idstring("other.xml")));
}

TEST_F(RenderSystemTest, DocumentFilesAreReadOnceAndMovedToTheEnd)
{
    // The test builds a virtual file system of its own below, and there can be just one at a time.
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
        GTEST_SKIP() << "another virtual file system is alive";
    // The process id in the folder name keeps test runs that go on at the same time from writing
    // over each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pelm_render_db_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the database loads it.
    auto write = [&](const char* name, const char* method) {
        std::ofstream(folder / name) << document(
            std::string("<render_templates><template name=\"T\"><technique "
                        "name=\"default\"><method name=\"") +
            method + "\"/></technique></template></render_templates>");
    };
    write("a.xml", "Gouraud");
    write("b.xml", "Reflection");
    {
        // The inner block ends the file system's life before the folder under it is removed.
        tvx::VirtualFileSystem vfs;
        vfs.mount("", new tvx::DiskFileSystem(folder.string()), true);
        db().load_document("a.xml", false);
        db().load_document("b.xml", false);
        // Both files define T, and the one loaded later wins.
        EXPECT_EQ(find("T").techniques[0][0].method, db().method(idstring("Reflection")));
        // Changing the file does not matter: a loaded document is not read again.
        write("a.xml", "White");
        const std::uint32_t revision = db().revision();
        // The second load moves a.xml behind b.xml and rebuilds once. T then uses Gouraud:
        // Reflection would mean that the order had not changed, and White that the file had been
        // read again.
        db().load_document("a.xml", false);
        EXPECT_EQ(db().revision(), revision + 1);
        EXPECT_EQ(find("T").techniques[0][0].method, db().method(idstring("Gouraud")));
        // A missing file does nothing.
        db().load_document("missing.xml", false);
        EXPECT_EQ(db().revision(), revision + 1);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(RenderSystemTest, CustomMethodsAreNumberedByTheDevice)
{
    std::map<idstring, std::uint32_t> numbers{{idstring("Diffuse"), 7}};
    // The hook must be set before the load, because the rebuild inside load_text calls it.
    device.on_methods_changed = [&] { db().number_methods(numbers); };
    db().load_text(document(R"(<render_templates><template name="Glow"><technique name="default">
        <method name="Glow"/></technique></template></render_templates>)"),
                   "glow.xml", false);
    const auto* diffuse = as_custom(db().method(idstring("Diffuse")));
    const auto* glow = as_custom(db().method(idstring("Glow")));
    ASSERT_NE(diffuse, nullptr);
    ASSERT_NE(glow, nullptr);
    EXPECT_EQ(diffuse->shader_number, 7u);
    // A custom method whose name is not in the table gets the largest 32-bit value. It was still
    // visited by the numbering, as its count below shows.
    EXPECT_EQ(glow->shader_number, 0xffffffffu);
    EXPECT_GE(glow->numbering_count, 1u);
    // The hook holds a reference to the local table, while the device belongs to the fixture and
    // lives longer. Clearing it keeps a later rebuild from reaching a table that is gone.
    device.on_methods_changed = nullptr;
}

TEST_F(RenderSystemTest, TechniqueNamesSetTheCurrentTechnique)
{
    tvx::RenderSettings settings;
    // The name is turned into an index at once. An unknown name gives -1 and does not leave an
    // earlier technique in place.
    settings.set_technique(idstring("no-such-technique"));
    EXPECT_EQ(settings.technique, -1);
    settings.set_technique(idstring("default"));
    EXPECT_EQ(settings.technique, 0);
}

TEST(RenderSystem, OnlyOneAtATime)
{
    // This also checks that the fixtures of earlier tests took their render system down with them.
    EXPECT_EQ(tvx::RenderSystem::instance_or_null(), nullptr);
    {
        tvx::RenderSystem system;
        // The failed construction must not disturb the first system, which is still the instance
        // on the next line.
        EXPECT_THROW(tvx::RenderSystem second, std::exception);
        EXPECT_EQ(tvx::RenderSystem::instance_or_null(), &system);
    }
    EXPECT_EQ(tvx::RenderSystem::instance_or_null(), nullptr);
    EXPECT_EQ(tvx::RenderDeviceHolder::instance(), nullptr);
    // With no system alive, instance() throws, while instance_or_null() gives null.
    EXPECT_THROW(tvx::RenderSystem::instance(), std::exception);
}

TEST(RenderSettings, GlobalRecordIsSavedAndRestoredAroundNestedDraws)
{
    tvx::RenderSettings global;
    tvx::RequirementRecord caps;
    global.caps = &caps;
    global.technique = 2;
    global.fog_enabled = true;
    // The cast just supplies an address that is not null. It is compared and copied but never
    // followed.
    auto* camera = reinterpret_cast<tvx::Camera*>(&caps);

    // The Local tag builds a plain record that does not become the global one. Without the tag the
    // constructor throws while a global record exists, as the last check shows.
    tvx::RenderSettings saved{tvx::RenderSettings::Local{}};
    tvx::RenderSettings::get_global(saved);
    EXPECT_EQ(saved.technique, 2);
    EXPECT_EQ(saved.caps, nullptr);
    global.camera = camera;
    global.technique = 5;
    global.caps = nullptr;
    tvx::RenderSettings::set_global(saved);
    // The camera was null when the record was saved, so restoring clears the one set in between.
    // The technique goes back from 5 to 2 in the same way.
    EXPECT_EQ(global.camera, nullptr);
    EXPECT_EQ(global.technique, 2);
    EXPECT_EQ(global.caps, nullptr) << "the caps record is not part of the copy";

    // Fog facets answer only while fog is on.
    tvx::FogShaderParameterSource source;
    global.fog_colour = 0xff102030;
    // The source looks at the global record on each call and returns itself while fog is on.
    // Switching fog off changes the answer of the same source object.
    EXPECT_EQ(source.linear_fog(), &source);
    EXPECT_EQ(source.linear_fog()->fog_colour(), 0xff102030u);
    global.fog_enabled = false;
    EXPECT_EQ(source.linear_fog(), nullptr);
    EXPECT_EQ(source.exponential_fog(), nullptr);
    EXPECT_THROW(tvx::RenderSettings second, std::exception);
}

namespace {

// The render system registers a factory for every loadable class but the
// Direct3D 9 device's own three, each making an object of its id, and no
// other.
TEST_F(RenderSystemTest, RegistersTheFactoriesOfEveryLoadableClass)
{
    const std::uint32_t loadable[] = {
        0x0ffcd100, 0x33552583, 0x62212d88, 0x145350d0, 0x7623c465, 0x7ab072d3, 0x072b4d37, 0x2c5d6201,
        0x1d0b1808, 0x03532976, 0x3c54609c, 0x29276b1d, 0x2c1f096f, 0x5ed2532f, 0x32741afd, 0x65cc1825,
        0x72d27441, 0x1bd84428, 0x261701f4, 0x4c507a13, 0x03b634bd, 0x45367e67, 0x46bf31a7, 0xffa13b80,
        0x21421908, 0x003b15e1, 0x3b444659, 0x02f35520, 0x2060697e, 0x76bf5b66, 0x29743550, 0x5b0168d0,
        0x26a5128c, 0x28db639a, 0x33da0fc4, 0x2e540f3c, 0x033606e8, 0x648a206c, 0x197345a5, 0x22126dc0,
        0x679d695b, 0x5dc011b8, 0x74f7363f};
    // Guards the table against a lost or doubled line. The size check at the end depends on this
    // number.
    static_assert(std::size(loadable) == 43);
    for (std::uint32_t id : loadable) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        std::unique_ptr<tvx::PersistentObject> object(system.registry().create(id));
        // Ends the test at the first id without a factory, as the next line follows the pointer.
        // The trace above adds the id in hex to the message.
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->type_id(), id);
    }
    for (std::uint32_t device_id : {0x12812c1au, 0x7f3552d1u, 0x214b1aafu})
        EXPECT_EQ(system.registry().factory(device_id), nullptr);
    // Every id in the table is different and has made an object, so an equal size means that the
    // registry holds no further class.
    EXPECT_EQ(system.registry().size(), std::size(loadable));
}

// Billboard groups are made in code: a stream cannot hold one, even one
// the group's own save wrote, and the records before it stay read.
TEST_F(RenderSystemTest, ABillboardGroupRecordIsAnUnknownType)
{
    EXPECT_EQ(system.registry().factory(tvx::type_ids::billboard_group), nullptr);
    // The halo goes in first as record 0 and the group second as record 1. The order matters for
    // the record number in the message and for what is left in the database.
    tvx::Halo halo;
    halo.name = idstring("glow");
    tvx::BillboardGroup group;
    group.name = idstring("sparks");
    tvx::Archive out = scene_test::write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<const tvx::PersistentObject*>{&halo, &group});
    tvx::Archive in = scene_test::read_archive(scene_test::bytes_of(out), "effects/sparks.tarvex");
    tvx::ObjectDatabase database;
    // A plain throw check would not let the test read the message, so the exception is caught by
    // hand.
    try {
        database.load_content(in);
        FAIL() << "a billboard group was read";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "ObjectDatabase::load_content() unknown object type (type id 0x02814227, "
                               "record 1 in stream 'effects/sparks.tarvex')");
    }
    // Reading stops at record 1. The halo from record 0 was already in the list and stays there
    // after the throw.
    ASSERT_EQ(database.objects.size(), 1u);
    EXPECT_EQ(database.objects[0]->type_id(), tvx::type_ids::halo);
}

} // namespace
