// The lines of elements of loaded documents, for problem texts: a document
// read from its parse cache (which keeps no lines) finds them in its text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_folder_vfs_test.h"
#include "utility/xml_document.h"
#include "utility/xml_source_line.h"

using tvx::XMLDocument;
using tvx::XMLNode;
namespace fs = std::filesystem;

namespace {

class XMLSourceLineTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        XMLDocument::write_cache_enabled = true;
        XMLDocument::throw_errors = true;
    }
    void TearDown() override
    {
        XMLDocument::write_cache_enabled = write_cache_;
        XMLDocument::throw_errors = throw_errors_;
        TempFolderVfsTest::TearDown();
    }
    // Makes the text older than its cache, so that the cache is read.
    void age_text(const std::string& relative)
    {
        fs::last_write_time(tree.host(relative),
                            fs::file_time_type::clock::now() - std::chrono::seconds(200));
    }

  private:
    bool write_cache_ = XMLDocument::write_cache_enabled;
    bool throw_errors_ = XMLDocument::throw_errors;
};

const char* const materials = "<materials>\n"
                              "  <!-- a comment -->\n"
                              "  <material name=\"cloth\">\n"
                              "    <diffuse_texture file=\"cloth\"/>\n"
                              "  </material>\n"
                              "  <material name=\"skin\">\n"
                              "\n"
                              "    <normal_texture file=\"bumps\"/>\n"
                              "    <diffuse_texture file=\"skin\"/>\n"
                              "  </material>\n"
                              "</materials>\n";

// The element child of `node` at `index` (null when there is none).
const XMLNode* element_child(const XMLNode& node, std::size_t index)
{
    for (const XMLNode* child : node.children_of(XMLNode::elements))
        if (index-- == 0)
            return child;
    return nullptr;
}

// The second material's diffuse texture, as an element of the document.
const XMLNode& skin_diffuse(const XMLDocument& document)
{
    return *element_child(*element_child(document, 1), 1);
}

} // namespace

TEST_F(XMLSourceLineTest, LinesComeFromTheTextOrAreReadAgainForACachedDocument)
{
    struct Case
    {
        const char* name;
        // What happens to the files after the first load wrote the cache.
        std::function<void()> change;
        unsigned line;
    };
    const Case cases[] = {
        {"parsed from the text", [] {}, 9},
        {"read from the cache", [this] { age_text("data/m.xml"); }, 9},
        // The text lost an element since, with an old time: the cache is
        // read, but its element is no longer in the text.
        {"text no longer matching",
         [this] {
             std::string text = materials;
             text.erase(text.find("    <normal_texture"),
                        std::string("    <normal_texture file=\"bumps\"/>\n").size());
             tree.write("data/m.xml", text);
             age_text("data/m.xml");
         },
         0},
        {"only the cache left", [this] { fs::remove(tree.host("data/m.xml")); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.write("data/m.xml", materials);
        fs::remove(tree.host("data/m.xml.bin"));
        XMLDocument first;
        ASSERT_TRUE(first.load("data/m.xml"));
        ASSERT_TRUE(tree.exists("data/m.xml.bin"));
        c.change();
        XMLDocument document;
        ASSERT_TRUE(document.load("data/m.xml"));
        const XMLNode& slot = skin_diffuse(document);
        ASSERT_EQ(slot.parameter("file"), "skin");
        EXPECT_EQ(tvx::xml_source_line(document, slot), c.line);
    }
}

TEST_F(XMLSourceLineTest, AnElementOfAnotherDocumentHasNoLine)
{
    tree.write("data/m.xml", materials);
    XMLDocument first;
    ASSERT_TRUE(first.load("data/m.xml"));
    age_text("data/m.xml");
    XMLDocument cached;
    ASSERT_TRUE(cached.load("data/m.xml"));
    XMLDocument other;
    ASSERT_TRUE(other.parse_memory(materials));
    const XMLNode& element = skin_diffuse(cached);
    EXPECT_EQ(tvx::xml_source_line(other, element), 0u);
    EXPECT_EQ(tvx::xml_source_line(cached, element), 9u);
}
