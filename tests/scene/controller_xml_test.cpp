/*
 * Parses small XML snippets into nodes and has the read functions build controllers from them,
 * then samples each controller at a time and compares the result. The output variable is filled
 * with a sentinel first, which tells a controller that writes nothing from one that writes zero.
 * The caller owns the returned controllers.
 */
#include "scene/controller_xml.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <memory>

TEST(ControllerXml, FloatForms)
{
    struct Case
    {
        const char* xml;
        float time;
        float expected;
    };
    // A v attribute wins over keys. Time 3.5 with cycle='true' wraps over the length 3 to 0.5,
    // halfway from 0 to 2; 'True' does not cycle and holds the last key. Keys are sorted, and the
    // later of two at one time wins.
    const Case cases[] = {
        {"<c v='0.5'><key t='0' v='9'/></c>", 3.0f, 0.5f},
        {"<c><key t='0' v='0'/><key t='1' v='2'/><key t='3' v='0'/></c>", 0.5f, 1.0f},
        {"<c cycle='true'><key t='0' v='0'/><key t='1' v='2'/><key t='3' v='0'/></c>", 3.5f, 1.0f},
        {"<c cycle='True'><key t='0' v='0'/><key t='1' v='2'/><key t='3' v='0'/></c>", 3.5f, 0.0f},
        {"<c><key t='3' v='3'/><key t='1' v='1'/><key t='1' v='5'/></c>", 1.0f, 5.0f},
        {"<c><key t='1'/><key v='3'/><other t='0' v='1'/></c>", 0.0f, -7.0f},
        {"<c/>", 0.0f, -7.0f},
    };
    for (const Case& c : cases) {
        tvx::XMLDocument doc;
        ASSERT_TRUE(doc.parse_memory(c.xml)) << c.xml;
        std::unique_ptr<tvx::FloatController> controller(tvx::read_float_controller(doc.root(), 1.0f));
        float value = -7.0f;
        float time = c.time;
        controller->value(time, value);
        EXPECT_FLOAT_EQ(value, c.expected) << c.xml;
    }
}

TEST(ControllerXml, TimeScaleAndVectors)
{
    tvx::XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r><a><key t='0' v='0'/><key t='1.5' v='3'/></a><b v='3'/><c v='3 4'/>"
                                 "<d v='1 2'/></r>"));
    tvx::XMLNode::ChildIterator it(&doc.root(), 0, tvx::XMLNode::elements);
    std::unique_ptr<tvx::FloatController> a(tvx::read_float_controller(**it, 2.0f));
    // The second argument scales key times: 1.5 * 2 = 3.
    EXPECT_EQ(a->end_time(), 3.0f);
    ++it;
    std::unique_ptr<tvx::Vector2Controller> b(tvx::read_vector2_controller(**it, 1.0f));
    ++it;
    std::unique_ptr<tvx::Vector2Controller> c(tvx::read_vector2_controller(**it, 1.0f));
    ++it;
    std::unique_ptr<tvx::Vector3Controller> d(tvx::read_vector3_controller(**it, 1.0f));
    float t = 0.0f;
    tvx::Vector2 v2;
    b->value(t, v2);
    EXPECT_EQ(v2, (tvx::Vector2{3.0f, 3.0f}));
    c->value(t, v2);
    EXPECT_EQ(v2, (tvx::Vector2{3.0f, 4.0f}));
    // The nines show that the missing third number is written as 0, not left alone.
    tvx::Vector3 v3{9.0f, 9.0f, 9.0f};
    d->value(t, v3);
    EXPECT_EQ(v3, (tvx::Vector3{1.0f, 2.0f, 0.0f}));
}
