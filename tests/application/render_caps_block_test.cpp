// The render-capability block as scripts see it ("RenderCaps") and as the
// render methods' requirements read it: one block, made from the content's
// "render_caps" template, whose keys the device's probe fills where the
// template gives them the type the probe writes, and whose values scripts
// may change for the requirements tested after.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/device/render_device.h"
#include "render/render_method_database.h"
#include "render/render_settings.h"
#include "render/render_system.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const char* const caps_script =
    "import Application, RenderCaps;\n"
    "init() { }\n"
    "ps() { return RenderCaps.ps_version; }\n"
    "mrt() { return RenderCaps.mrt_support; }\n"
    "big() { return RenderCaps.textures_4096x4096_support; }\n"
    "shadow() { return RenderCaps.nv_shadow_buffer; }\n"
    "chip() { return RenderCaps.nv_chip; }\n"
    "note() { return RenderCaps.vendor_note; }\n"
    "bias() { return RenderCaps.lod_bias; }\n"
    "found(name) { return RenderCaps.find_value(name) >= 0; }\n"
    "missing() { return RenderCaps.ati_depth_texture_16; }\n"
    "no_mrt() { RenderCaps.mrt_support := false; return RenderCaps.mrt_support; }\n"
    "templates(file) { Application.load_render_templates(file); }\n"
    "set_mode(w, h) { Application.set_mode(w, h, false, 60); }\n";

// A template of one technique whose first method needs "mrt_support" and
// whose second needs nothing: the method kept first names what the
// requirements saw when the document was read.
std::string mrt_document(const char* name)
{
    return std::string("<tarvex_render_system><render_templates><template name=\"") + name +
           "\"><technique name=\"default\">"
           "<method name=\"Gouraud\" required_caps=\"mrt_support\"/><method name=\"GouraudDiffuse\"/>"
           "</technique></template></render_templates></tarvex_render_system>";
}

class RenderCapsBlock : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("render_caps");
        write_standard_files(caps_script);
        // The content's template: some of the probed keys, one of them
        // ("nv_chip") with another type than the probe writes, and keys of
        // the content's own.
        write("data/sb_templates/sb_render.xml",
              "<templates><block name=\"render_caps\">"
              "<var name=\"ps_version\" type=\"number\" default=\"0\"/>"
              "<var name=\"mrt_support\" type=\"boolean\" default=\"false\"/>"
              "<var name=\"textures_4096x4096_support\" type=\"boolean\" default=\"false\"/>"
              "<var name=\"nv_shadow_buffer\" type=\"boolean\" default=\"true\"/>"
              "<var name=\"nv_chip\" type=\"number\" default=\"7\"/>"
              "<var name=\"vendor_note\" type=\"string\" default=\"content\"/>"
              "<var name=\"lod_bias\" type=\"number\" default=\"2\"/>"
              "</block></templates>");
        write("data/with_mrt.xml", mrt_document("with_mrt"));
        write("data/without_mrt.xml", mrt_document("without_mrt"));
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(RenderCapsBlock, ScriptsAndRequirementsReadTheProbedTemplate)
{
    struct Case
    {
        const char* function;
        std::vector<tvx::script::ScriptValue> args;
        const char* expected;
    };
    // The OpenGL layer reports pixel shaders 3.0, four simultaneous
    // targets, large textures and no depth textures.
    const Case cases[] = {
        {"ps", {}, "3"},
        {"mrt", {}, "true"},
        {"big", {}, "true"},
        {"shadow", {}, "false"}, // probed over the template's default
        {"chip", {}, "7"},       // a number in the template: not written
        {"note", {}, "content"}, // the content's own keys keep their defaults
        {"bias", {}, "2"},
        {"found", {tvx::script::ScriptValue("ps_version")}, "true"},
        {"found", {tvx::script::ScriptValue("max_anisotropy")}, "false"}, // not in the template
        {"missing", {}, "error: "},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(c.function, c.args);
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.function;
    }
    // The render methods' requirements read the same record.
    const tvx::RenderSettings* settings = app->render_device()->render_settings();
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->caps, nullptr);
    EXPECT_EQ(settings->caps->number("ps_version"), 3.0);
    EXPECT_EQ(settings->caps->number("nv_chip"), 7.0);
    EXPECT_EQ(settings->caps->boolean("max_anisotropy"), std::nullopt);
    EXPECT_EQ(settings->caps->number("max_anisotropy"), std::nullopt);
    EXPECT_TRUE(tvx::requirements_hold(settings->caps, "mrt_support|ps_version=3"));
    EXPECT_FALSE(tvx::requirements_hold(settings->caps, "nv_shadow_buffer"));
}

TEST_F(RenderCapsBlock, WhatScriptsWriteIsWhatRequirementsSeeUntilTheNextProbe)
{
    tvx::RenderMethodDatabase& database = tvx::RenderSystem::instance().database();
    const auto first_method = [&database](const char* name) -> std::string {
        const tvx::RenderTemplate* found = database.find_template_in(name);
        if (!found || found->techniques.empty() || found->techniques[0].empty())
            return "none";
        const tvx::RenderMethod* method = found->techniques[0][0].method;
        return method == database.method(tvx::script::idstring("Gouraud"))          ? "Gouraud"
               : method == database.method(tvx::script::idstring("GouraudDiffuse")) ? "GouraudDiffuse"
                                                                                    : "other";
    };
    EXPECT_EQ(outcome("templates", {tvx::script::ScriptValue("data/with_mrt.xml")}), "nil");
    EXPECT_EQ(first_method("with_mrt"), "Gouraud");
    EXPECT_EQ(outcome("no_mrt"), "false");
    const tvx::RenderSettings* settings = app->render_device()->render_settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(tvx::requirements_hold(settings->caps, "mrt_support"));
    EXPECT_EQ(outcome("templates", {tvx::script::ScriptValue("data/without_mrt.xml")}), "nil");
    EXPECT_EQ(first_method("without_mrt"), "GouraudDiffuse");
    // A mode change resets the device, whose probe answers again.
    outcome("set_mode", {tvx::script::ScriptValue(800.0f), tvx::script::ScriptValue(600.0f)});
    EXPECT_EQ(outcome("mrt"), "true");
    EXPECT_TRUE(tvx::requirements_hold(app->render_device()->render_settings()->caps, "mrt_support"));
}

// Content without a "render_caps" template: the block has no values, but
// it is a statistics block whose members scripts can call.
class RenderCapsWithoutTemplate : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("render_caps_none");
        write_standard_files(caps_script);
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(RenderCapsWithoutTemplate, TheBlockIsEmptyYetAnswersItsMembers)
{
    EXPECT_EQ(outcome("found", {tvx::script::ScriptValue("ps_version")}), "false");
    EXPECT_EQ(outcome("ps").substr(0, 7), "error: ");
    const tvx::RenderSettings* settings = app->render_device()->render_settings();
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->caps, nullptr);
    EXPECT_EQ(settings->caps->number("ps_version"), std::nullopt);
    EXPECT_EQ(settings->caps->boolean("mrt_support"), std::nullopt);
}

} // namespace
