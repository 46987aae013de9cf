// The producers that only arrange other producers: the combined effect
// (`effect_group`, or an `effect` body of several children), the random
// choice (`effect_randomizer`) and the rule-based choice (`effect_selector`).
#pragma once

#include "effects/effect_classes.h"

#include <memory>
#include <string>
#include <vector>

namespace tvx {

class XMLNode;

namespace EffectClasses {

class EffectCombiner : public EffectProducer
{
  public:
    // One play of the combined effect. It keeps a plain pointer to its combiner and returns to
    // that combiner's pool, so the combiner must outlive it.
    class Instance : public EffectInstance
    {
      public:
        Instance(EffectCombiner& combiner, Timer* timer) : EffectInstance(timer), combiner(&combiner) {}
        void render(RenderDevice& device) override;
        void update() override;
        bool is_alive() override;
        void release() override;
        void pause() override;
        void resume() override;
        void rewind() override;

        // Not owned through these pointers: each child is given back by its own release().
        std::vector<EffectInstance*> children;
        EffectCombiner* combiner;
        // Timer seconds, scaled by the clock's speed, counted towards the combiner's delay; stays
        // 0 when there is no delay.
        float delay_clock = 0.0f;
        // Set once the delay has paused the children, so that they are paused once and rewound
        // only when it ends.
        bool children_paused = false;
    };

    EffectCombiner(std::vector<std::unique_ptr<EffectProducer>> children, float delay)
        : children(std::move(children)), delay(delay)
    {}
    ~EffectCombiner() override;
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    // Released instances waiting for reuse, owned here; live ones are not in it.
    std::vector<std::unique_ptr<Instance>> pool;
    std::vector<std::unique_ptr<EffectProducer>> children;
    float delay = 0.0f;
};

class EffectRandomizer : public EffectProducer
{
  public:
    // Null (and a problem noted) when a child makes no producer.
    static EffectRandomizer* parse(const XMLNode& element, EffectManager* manager);
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    std::vector<std::unique_ptr<EffectProducer>> children;
};

// Tries its rules in order and answers with the first whose tests all hold, or null when none
// does.
class EffectSelector : public EffectProducer
{
  public:
    struct StatsBlockRule
    {
        script::idstring statsblock;
        script::idstring var_name;
        std::string var_value;
    };
    struct Rule
    {
        // The effect to play in the selector's place.
        script::idstring name;
        // Set for a rule that holds only when the manager reports physx_hardware.
        bool physx = false;
        // Greatest distance from camera to spawn position; a negative value means no distance
        // test.
        float max_dist = -1.0f;
        std::vector<StatsBlockRule> statsblock_rules;
    };

    static EffectSelector* parse(const XMLNode& element, EffectManager* manager);
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    // The answer to every successful spawn, rewritten each time, so it must not be kept as a
    // record of one play.
    EmptyInstance empty;
    std::vector<Rule> rules;
    EffectManager* manager = nullptr;
};

} // namespace EffectClasses

} // namespace tvx
