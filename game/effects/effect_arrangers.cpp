/*
 * Turns one spawn into plays of other effects. The combiner spawns its children together behind
 * one instance, which forwards the manager's calls to them, can hold them back for a delay and
 * goes back to a pool on release. The randomizer passes the spawn to one child picked by chance.
 * The selector spawns nothing itself: it answers a shared empty instance carrying the name of the
 * first rule that holds, for the manager to play instead.
 */
#include "effects/effect_arrangers.h"

#include "effects/effect_manager.h"
#include "platform/system/crt_random.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "utility/xml_node.h"

#include <cmath>

namespace tvx::EffectClasses {

// --- Combined effect ------------------------------------------------------------

EffectCombiner::~EffectCombiner() = default;

// Children that make nothing are left out, so the result may have no children at all; it is still
// returned, and counts as dead once any delay has run out. The caller holds a raw pointer and
// hands it back through release().
EffectInstance* EffectCombiner::create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                                float start_time, Timer* timer, ViewPort* view_port)
{
    std::unique_ptr<Instance> instance;
    if (!pool.empty()) {
        instance = std::move(pool.back());
        pool.pop_back();
        instance->children.clear();
    } else {
        instance = std::make_unique<Instance>(*this, timer);
        instance->children.reserve(children.size());
    }
    // A reused instance starts as a new one would: nothing of its last use
    // (a paused clock, a replacement effect) carries over.
    instance->start_clock(timer, 0.0f);
    instance->delay_clock = 0.0f;
    instance->children_paused = false;
    instance->replacement = script::idstring();
    instance->visible = true;
    for (const auto& child : children) {
        EffectInstance* made = child->create_instance(spawn, parameters, start_time, timer, view_port);
        if (made == nullptr)
            continue;
        instance->children.push_back(made);
        instance->replacement = made->replacement_effect();
        // The first child naming a replacement ends the loop, since the whole combined play gives
        // way to that effect. Children made before it stay in the list, so that release() still
        // reaches them.
        if (!instance->replacement.empty())
            break;
    }
    return instance.release();
}

void EffectCombiner::Instance::update()
{
    const float delay = combiner->delay;
    if (delay == 0.0f) {
        for (std::size_t i = 0; i < children.size(); ++i)
            children[i]->update();
        return;
    }
    // The delay runs on the instance's own clock settings: pausing it or reaching its target holds
    // the delay, and a speed of 2 halves it.
    const bool stands = clock.paused || clock.target_reached();
    const float step = clock.timer != nullptr && !stands ? clock.timer->delta_time() * clock.speed : 0.0f;
    delay_clock += step;
    // With a delay of 1 and steps of 0.4, the sums 0.4 and 0.8 keep the children paused, and 1.2
    // starts them in that same update. The surplus 0.2 is not passed on to them.
    if (delay_clock < delay) {
        if (!children_paused) {
            for (EffectInstance* child : children)
                child->pause();
            children_paused = true;
        }
        return;
    }
    if (children_paused) {
        // Rewound before resuming, so that the children play from their beginning however they
        // stood during the delay.
        for (EffectInstance* child : children) {
            child->rewind();
            child->resume();
        }
        children_paused = false;
    }
    for (std::size_t i = 0; i < children.size(); ++i)
        children[i]->update();
}

void EffectCombiner::Instance::render(RenderDevice& device)
{
    if (delay_clock < combiner->delay)
        return;
    for (EffectInstance* child : children)
        if (child->visible)
            child->render(device);
}

bool EffectCombiner::Instance::is_alive()
{
    // Counts as alive while waiting, whatever the children answer, so that the play is not ended
    // before they have started.
    if (delay_clock < combiner->delay)
        return true;
    for (EffectInstance* child : children)
        if (child->is_alive())
            return true;
    return false;
}

void EffectCombiner::Instance::release()
{
    // The children go back to their own producers first; the list is then emptied because those
    // pointers may be reused or deleted from here on.
    for (EffectInstance* child : children)
        child->release();
    children.clear();
    // The pool takes ownership of this instance, and the next create_instance may hand it out
    // again, so callers must drop their pointer after release().
    combiner->pool.emplace_back(this);
}

void EffectCombiner::Instance::pause()
{
    EffectInstance::pause();
    for (EffectInstance* child : children)
        child->pause();
}

void EffectCombiner::Instance::resume()
{
    EffectInstance::resume();
    for (EffectInstance* child : children)
        child->resume();
}

void EffectCombiner::Instance::rewind()
{
    EffectInstance::rewind();
    for (EffectInstance* child : children)
        child->rewind();
}

// --- Random effect ----------------------------------------------------------------

EffectRandomizer* EffectRandomizer::parse(const XMLNode& element, EffectManager* manager)
{
    // Held by a unique_ptr until the end, so that the early return also frees the producers
    // already made. On success the caller owns the result.
    auto made = std::make_unique<EffectRandomizer>();
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        EffectProducer* producer = manager->create_producer(*child, manager);
        if (producer == nullptr) {
            manager->note_problem(element, "a child makes no effect; the randomizer is dropped");
            return nullptr;
        }
        made->children.emplace_back(producer);
    }
    return made.release();
}

EffectInstance* EffectRandomizer::create_instance(const EffectSpawn& spawn,
                                                  const EffectParameters& parameters, float start_time,
                                                  Timer* timer, ViewPort* view_port)
{
    // Also keeps the modulo below from dividing by zero.
    if (children.empty())
        return nullptr;
    // With 3 children, a draw of 7 picks index 1. If the picked child makes nothing, the answer is
    // null; no other child is tried.
    const std::size_t index = static_cast<std::size_t>(plat::crt_rand()) % children.size();
    return children[index]->create_instance(spawn, parameters, start_time, timer, view_port);
}

// --- Selector ------------------------------------------------------------------------

EffectSelector* EffectSelector::parse(const XMLNode& element, EffectManager* manager)
{
    // Rules are kept in document order, which is their order of preference when an effect is
    // spawned.
    auto made = std::make_unique<EffectSelector>();
    made->manager = manager;
    const script::idstring effect_tag("effect");
    const script::idstring statsblock_tag("statsblock_rule");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != effect_tag)
            continue;
        Rule rule;
        child->read_idstring_parameter(rule.name, XMLKey("name"));
        child->read_bool_parameter(rule.physx, XMLKey("physx"));
        child->read_float_parameter(rule.max_dist, XMLKey("max_dist"));
        if (std::isnan(rule.max_dist)) {
            manager->note_problem(*child, "max_dist is not a number; taken as no distance test");
            rule.max_dist = -1.0f;
        }
        for (XMLNode* test : child->children_of(XMLNode::elements)) {
            if (test->name() != statsblock_tag)
                continue;
            StatsBlockRule statsblock_rule;
            statsblock_rule.statsblock = script::idstring(std::string(test->parameter(XMLKey("statsblock"))));
            statsblock_rule.var_name = script::idstring(std::string(test->parameter(XMLKey("var_name"))));
            statsblock_rule.var_value = std::string(test->parameter(XMLKey("var_value")));
            rule.statsblock_rules.push_back(std::move(statsblock_rule));
        }
        made->rules.push_back(std::move(rule));
    }
    return made.release();
}

EffectInstance* EffectSelector::create_instance(const EffectSpawn& spawn, const EffectParameters&, float,
                                                Timer* timer, ViewPort* view_port)
{
    // Without a view port or camera the distance stays 0, so every rule passes its distance test.
    float distance = 0.0f;
    if (view_port != nullptr) {
        if (const Camera* camera = view_port->camera())
            distance = (camera->world.translation() - spawn.position).length();
    }
    for (const Rule& rule : rules) {
        if (rule.physx && (manager == nullptr || !manager->physx_hardware))
            continue;
        // The limit is inclusive. At distance 800, a rule with max_dist 500 is passed over and a
        // following one with 2000 can hold. Written as a negation so that a NaN distance fails the
        // test.
        if (rule.max_dist >= 0.0f && !(distance <= rule.max_dist))
            continue;
        bool holds = true;
        for (const StatsBlockRule& test : rule.statsblock_rules) {
            const std::string* text = manager != nullptr && manager->statsblock_text
                                          ? manager->statsblock_text(test.statsblock, test.var_name)
                                          : nullptr;
            // Only a text that is found and differs fails the rule; a null answer, or having no
            // lookup, leaves it standing.
            if (text != nullptr && *text != test.var_value) {
                holds = false;
                break;
            }
        }
        if (!holds)
            continue;
        empty.clock.timer = timer;
        empty.replacement = rule.name;
        // Each play shares this one instance, so the replacement name must be read before the next
        // spawn overwrites it. Its release() does nothing, as the selector owns it.
        return &empty;
    }
    return nullptr;
}

} // namespace tvx::EffectClasses
