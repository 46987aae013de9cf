/*
 * Gives assigned particles lights by keeping one light request per particle slot. Parsing fills
 * value bounds and optional controllers; starting an instance builds the request list, drawing
 * once whatever no controller drives; each update refreshes the requests from the live particles
 * and passes the whole list to the pool. Entry k of the requests belongs to entry k of the
 * assigned particles, so the list keeps its size and order between start and stop.
 */
#include "effects/particles/light_visualizer.h"

#include "effects/effect_manager.h"
#include "effects/particles/particle_math.h"
#include "platform/system/crt_random.h"
#include "scene/controller_xml.h"
#include "utility/xml_node.h"

#include <cmath>
#include <string>

namespace tvx {

namespace EffectClasses {

namespace {

// Reads `both` into both bounds, or else the pair `low` and `high` when both
// are present. Values are taken as written, beyond a float's range too: a
// light only shines with them, and the pool's scores and the scene's light
// boxes order them without comparing (a score of no number steals no light).
template <class T>
void read_bounds(const XMLNode& element, const char* both, const char* low, const char* high, T& min, T& max)
{
    auto read = [&](const char* key, T& out) {
        if constexpr (std::is_same_v<T, Vector3>)
            return element.read_vector3_parameter(out, XMLKey(key));
        else
            return element.read_float_parameter(out, XMLKey(key));
    };
    // Read into a copy, so an absent attribute leaves the default bounds alone.
    T value = min;
    if (read(both, value))
        min = max = value;
    // One of the pair alone is ignored. The pair is read last, so it wins over the single value
    // when an element carries all three.
    if (element.has_parameter(XMLKey(low)) && element.has_parameter(XMLKey(high))) {
        read(low, min);
        read(high, max);
    }
}

} // namespace

EffectLightPool* LightVisualizer::pool() const
{
    return manager != nullptr ? manager->light_pool : nullptr;
}

// Children with other names are skipped, and values not given keep the member defaults. The caller
// takes ownership of the returned pointer.
LightVisualizer* LightVisualizer::parse(ParticleEffect& definition, const XMLNode& element)
{
    auto v = std::make_unique<LightVisualizer>();
    v->manager = definition.manager;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "data") {
            read_bounds(*child, "color", "color_min", "color_max", v->color_min, v->color_max);
            read_bounds(*child, "multiplier", "multiplier_min", "multiplier_max", v->multiplier_min,
                        v->multiplier_max);
            read_bounds(*child, "far_range", "far_range_min", "far_range_max", v->far_range_min,
                        v->far_range_max);
            // Rebuilt for each data element: 4 alone, 12 with specular, 6 with shadowcaster, 14
            // with both. Just the exact text "true" counts.
            v->light_flags = 4;
            std::string text;
            if (child->read_string_parameter(text, XMLKey("specular")) && text == "true")
                v->light_flags += 8;
            if (child->read_string_parameter(text, XMLKey("shadowcaster")) && text == "true")
                v->light_flags += 2;
        } else if (name == "color_controller") {
            v->color_controller.reset(read_vector3_controller(*child, 1.0f));
        } else if (name == "multiplier_controller") {
            v->multiplier_controller.reset(read_float_controller(*child, 1.0f));
        } else if (name == "far_range_controller") {
            v->far_range_controller.reset(read_float_controller(*child, 1.0f));
        }
    }
    return v.release();
}

void LightVisualizer::Instance::start(const EffectSpawn&, const EffectParameters&)
{
    // A restart first gives back the lights of the previous run; otherwise the new requests would
    // be appended to the old ones.
    stop();
    const LightVisualizer& v = *visualizer;
    requests.reserve(v.assigned_particles.size());
    for (std::size_t k = 0; k < v.assigned_particles.size(); ++k) {
        EffectLightRequest request;
        request.light_flags = v.light_flags;
        if (!v.color_controller) {
            Vector3 c = v.color_min;
            if (!(v.color_min == v.color_max)) {
                const Vector3 range = v.color_max - v.color_min;
                // The first draw goes to z and the third to x. With a minimum of 0, a range of 100
                // and draws 0.1, 0.2, 0.3, the colour is (30, 20, 10); reordering changes the
                // colours a given random sequence produces.
                const float r1 = particle_random_fraction();
                const float r2 = particle_random_fraction();
                const float r3 = particle_random_fraction();
                c = {v.color_min.x + r3 * range.x, v.color_min.y + r2 * range.y,
                     v.color_min.z + r1 * range.z};
            }
            const float scale = 1.0f / 255.0f;
            request.color = {c.x * scale, c.y * scale, c.z * scale, 1.0f};
        }
        // Equal bounds use up no random number. Bounds 2 and 4 with a draw of 0.25 give 2.5, which
        // then holds until the next start.
        if (!v.multiplier_controller)
            request.multiplier =
                v.multiplier_min == v.multiplier_max
                    ? v.multiplier_min
                    : v.multiplier_min + particle_random_fraction() * (v.multiplier_max - v.multiplier_min);
        if (!v.far_range_controller)
            request.far_range =
                v.far_range_min == v.far_range_max
                    ? v.far_range_min
                    : v.far_range_min + particle_random_fraction() * (v.far_range_max - v.far_range_min);
        requests.push_back(request);
    }
}

void LightVisualizer::Instance::update()
{
    const LightVisualizer& v = *visualizer;
    const float now = owner->clock.time();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        EffectLightRequest& request = requests[k];
        const std::int32_t index = v.assigned_particles[k];
        const Particle* p =
            index >= 0 && index < owner->particles.count ? &owner->particles.particles[index] : nullptr;
        // The request stays in the list, merely marked inactive, so that later entries keep
        // matching their particles.
        if (p == nullptr || !p->active_at(now)) {
            request.active = false;
            continue;
        }
        request.active = true;
        // Share of the life gone by: birth 2, death 6 and now 3 give 0.25.
        float t = (now - p->birth) / (p->death - p->birth);
        if (v.color_controller) {
            Vector3 c;
            // Each controller gets its own copy, so whatever it does to its argument, the next one
            // still samples at the same t.
            float at = t;
            v.color_controller->value(at, c);
            request.color = {c.x / 255.0f, c.y / 255.0f, c.z / 255.0f, 1.0f};
        }
        if (v.multiplier_controller) {
            float at = t;
            v.multiplier_controller->value(at, request.multiplier);
        }
        if (v.far_range_controller) {
            float at = t;
            v.far_range_controller->value(at, request.far_range);
        }
        request.position = p->world_position;
    }
    // Called once after the loop, so the pool sees the requests together, inactive ones included.
    if (EffectLightPool* pool = visualizer->pool())
        pool->assign(requests);
}

// Also runs from start and from the destructor, so the visualizer must outlive its instances. The
// release has to precede the clear, because it is handed the requests themselves; a second call
// finds the list empty and releases nothing.
void LightVisualizer::Instance::stop()
{
    if (EffectLightPool* pool = visualizer->pool(); pool != nullptr && !requests.empty())
        pool->release_all(requests);
    requests.clear();
}

} // namespace EffectClasses

} // namespace tvx
