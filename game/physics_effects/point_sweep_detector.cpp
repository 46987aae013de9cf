#include "physics_effects/point_sweep_detector.h"

#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "scene/debug_switches.h"
#include "utility/xml_node.h"

#include <cmath>
#include <cstdio>

namespace tvx {

namespace {

// Three numbers as "%f%f%f" reads them; what cannot be read stays 0.
Vector3 point_sweep_read_point(const std::string& text)
{
    float v[3] = {0.0f, 0.0f, 0.0f};
    std::sscanf(text.c_str(), "%f%f%f", &v[0], &v[1], &v[2]);
    return {v[0], v[1], v[2]};
}

} // namespace

bool PointSweepDefinition::load(const XMLNode& element, std::string& error)
{
    name = element.parameter(XMLKey("name")).str();
    velocity_threshold = 0.0f;
    if (element.has_parameter(XMLKey("velocity_threshold"))) {
        const std::string text = element.parameter(XMLKey("velocity_threshold")).str();
        // Taken as read: a threshold beyond a float's range is no speed
        // any path reaches, so such a detector records nothing.
        velocity_threshold = std::strtof(text.c_str(), nullptr);
    }
    points.clear();
    if (element.has_parameter(XMLKey("point"))) {
        points.push_back(point_sweep_read_point(element.parameter(XMLKey("point")).str()));
    } else {
        for (XMLNode* child : element.children_of(XMLNode::elements))
            if (child->name_text() == "pd_point")
                points.push_back(point_sweep_read_point(child->parameter(XMLKey("point")).str()));
    }
    if (points.empty()) {
        error = "names no point to sweep (a \"point\" or \"pd_point\" children)";
        return false;
    }
    return true;
}

PointSweepDetector::PointSweepDetector(const PointSweepDefinition& definition, Body& body,
                                       std::function<double()> clock, std::function<SphereCaster*()> caster)
    : name_(definition.name), points_(definition.points), threshold_(definition.velocity_threshold),
      body_(body), clock_(std::move(clock)), caster_(std::move(caster)),
      body_rays_(BodyTemplateDatabase::body_ray_type_mask)
{}

void PointSweepDetector::update()
{
    collisions_.clear();
    const double now = clock_ ? clock_() : 0.0;
    const Matrix4 current = body_.transform();
    if (!initialized_) {
        previous_transform_ = current;
        previous_time_ = now;
        initialized_ = true;
        return;
    }
    const float dt = static_cast<float>(now - previous_time_);
    if (dt == 0.0f)
        return;
    // Read on every sweep; the swept paths are not drawn.
    static DebugSwitch show_point_detector("show_point_detector", DebugSwitch::Source::settings);
    debug_view_ = show_point_detector.on();
    RayCast query;
    query.caster = caster_ ? caster_() : nullptr;
    query.ray_type_include = body_rays_;
    query.ignore_body = &body_;
    for (const Vector3& point : points_) {
        const Vector3 from = previous_transform_.transform_point(point);
        const Vector3 to = current.transform_point(point);
        const Vector3 d = to - from;
        // A path is swept only when some coordinate moved by more than
        // 0.1; one that is no number (a point beyond a float's range) never
        // did, so no ray is cast along it.
        if (!(std::fabs(d.x) > 0.1f) && !(std::fabs(d.y) > 0.1f) && !(std::fabs(d.z) > 0.1f))
            continue;
        const RayCastHit hit = query.cast_segment(from, to);
        if (!hit.hit || hit.body == nullptr)
            continue;
        CollisionListenerContact contact;
        contact.position = from + d * hit.fraction;
        contact.normal = hit.normal;
        contact.velocity = d * (1.0f / dt);
        contact.own = &body_;
        contact.other = hit.body;
        if (threshold_ * threshold_ < contact.velocity.length_squared()) {
            collisions_.push_back(contact);
            break;
        }
    }
    previous_transform_ = current;
    previous_time_ = now;
}

} // namespace tvx
