// Reading the effect definition files.
#include "effects/effect_arrangers.h"
#include "effects/effect_manager.h"
#include "effects/fluid_effect.h"
#include "effects/leaf_effects.h"
#include "effects/particles/particle_effect.h"
#include "effects/simple_halo_group.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <set>

namespace tvx {

using EffectClasses::EffectProducer;

std::string EffectManager::place_of(const XMLNode& element) const
{
    std::string where =
        line_place(reading_file_.empty() ? std::string("(effect definitions)") : reading_file_,
                   element.line(), LineForm::bracket);
    std::string name = "<" + element.name_text();
    if (element.has_parameter(XMLKey("name")))
        name += " name=\"" + element.parameter(XMLKey("name")).str() + "\"";
    return where + ": " + name + ">";
}

void EffectManager::note_problem(const XMLNode& element, const std::string& text)
{
    problems_.push_back(place_of(element) + ": " + text);
}

// The weights are cleared once per folder, not per file, because billboard_order averages the
// registrations of all files read. Definitions from an earlier load stay, with new ids added
// behind them.
void EffectManager::load_definitions(VirtualFileSystem* files, const std::string& folder)
{
    billboard_weights_.clear();
    for (const std::string& path : definition_files_in(files, folder, "e_*.xml"))
        load_file(path);
}

void EffectManager::load_file(const std::string& path)
{
    XMLDocument document;
    if (!load_xml_noting_problems(document, path, problems_))
        return;
    load_root(document.root(), path);
}

// Parses every effect into kept, then hands out ids, then looks for selector loops. Nothing
// reaches producers_ before the whole file is parsed, so an error thrown by a reader frees what
// was made and registers none of it.
void EffectManager::load_root(const XMLNode& root, const std::string& file)
{
    reading_file_ = file;
    // A reader's error leaves with the definitions of this file unread.
    struct ForgetFile
    {
        std::string& file;
        ~ForgetFile() { file.clear(); }
    } forget{reading_file_};
    const script::idstring effect_tag("effect");
    std::vector<std::pair<script::idstring, std::unique_ptr<EffectProducer>>> kept;
    std::set<script::idstring> seen;
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        if (child->name() != effect_tag)
            continue;
        script::idstring name;
        if (!child->read_idstring_parameter(name, XMLKey("name")) || name.empty()) {
            note_problem(*child, "an effect without a name is skipped");
            continue;
        }
        // The set covers this file only, and the name is taken before the body is parsed: if the
        // first effect of a name makes nothing, a later one is still skipped.
        if (!seen.insert(name).second) {
            note_problem(*child, "a second effect of this name in the file is skipped");
            continue;
        }
        std::unique_ptr<EffectProducer> producer(parse_effect_body(*child, this));
        if (!producer) {
            note_problem(*child, "makes no effect; skipped");
            continue;
        }
        kept.emplace_back(name, std::move(producer));
    }
    // Ids follow the order of reading (files in listing order, each in
    // document order), which the data alone decides: network peers name
    // effects to each other by id, so two processes reading the same files
    // must give every definition the same id, whatever strings each of them
    // interned before.
    for (auto& [name, producer] : kept) {
        // The size before the push is the new index, which keeps producers_ and producer_names_ in
        // step: the first definition read gets id 0, the next 1.
        names_[name] = static_cast<std::int32_t>(producers_.size());
        producers_.push_back(std::move(producer));
        producer_names_.push_back(name);
    }
    // Selectors name the effects they choose: a definition that can choose
    // itself again would play without end.
    for (const auto& entry : kept) {
        // Runs after the ids are set, so a selector can name an effect further down the file. A
        // name from a file not yet read has no id and ends its branch; a loop across two files
        // shows when the second is read.
        const script::idstring name = entry.first;
        std::vector<script::idstring> path;
        std::set<script::idstring> visiting;
        // Walks depth first and answers true on coming back to name, with path holding the way
        // there: if a chooses b and b chooses a, path ends as a, b.
        std::function<bool(script::idstring)> loops = [&](script::idstring at) -> bool {
            const std::int32_t id = effect_id(at);
            if (id < 0)
                return false;
            // Entering each effect once bounds the walk. A visited effect other than the start is
            // no hit: if a chooses b and b chooses itself, only the check of b reports it.
            if (!visiting.insert(at).second)
                return at == name;
            path.push_back(at);
            std::vector<script::idstring> chosen;
            // Selectors may sit inside combiners and randomizers, so those are searched through
            // their children; other kinds of producer add nothing.
            std::function<void(const EffectProducer*)> collect = [&](const EffectProducer* p) {
                if (auto* selector = dynamic_cast<const EffectClasses::EffectSelector*>(p)) {
                    for (const auto& rule : selector->rules)
                        if (!rule.name.empty())
                            chosen.push_back(rule.name);
                } else if (auto* combiner = dynamic_cast<const EffectClasses::EffectCombiner*>(p)) {
                    for (const auto& c : combiner->children)
                        collect(c.get());
                } else if (auto* randomizer = dynamic_cast<const EffectClasses::EffectRandomizer*>(p)) {
                    for (const auto& c : randomizer->children)
                        collect(c.get());
                }
            };
            collect(definition(id));
            for (script::idstring next : chosen)
                if (loops(next))
                    return true;
            path.pop_back();
            return false;
        };
        if (loops(name)) {
            std::string chain;
            for (script::idstring step : path)
                chain += "'" + step.str() + "' -> ";
            // The loop is only noted: the effect keeps its id, and spawn_at_depth cuts the chain
            // when it is played.
            problems_.push_back(file + ": effect '" + name.str() + "' plays itself: " + chain + "'" +
                                name.str() + "'; such plays answer -1 once the chain is " +
                                std::to_string(max_replacement_depth) + " deep");
        }
    }
}

// Reads nested groups too: make_producer comes back here for an effect_group. The caller takes
// ownership of the returned producer.
EffectProducer* EffectManager::parse_effect_body(const XMLNode& element, EffectManager* manager)
{
    float weight = 0.0f;
    float delay = 0.0f;
    // Below 1 means no limit: spawn_at_depth counts instances only for values above 0.
    std::int32_t max_instances = -1;
    element.read_float_parameter(weight, XMLKey("visualizer_order_weight"));
    element.read_float_parameter(delay, XMLKey("delay"));
    element.read_int_parameter(max_instances, XMLKey("max_nr_instances"));
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(delay) || delay < 0.0f) {
        manager->note_problem(element, "delay must be a number of 0 or more; taken as 0");
        delay = 0.0f;
    }
    // Billboard weights registered by the children use this weight and a count starting at 0. A
    // nested group pushes its own pair, so the outer count does not advance meanwhile.
    manager->push_order_weight(weight);
    struct PopWeight
    {
        EffectManager* manager;
        // Runs on the early return and on a throw as well; a weight left behind would be applied
        // to the rest of an enclosing body.
        ~PopWeight() { manager->pop_order_weight(); }
    } pop{manager};

    std::vector<std::unique_ptr<EffectProducer>> made;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        std::unique_ptr<EffectProducer> producer(manager->create_producer(*child, manager));
        if (!producer) {
            // Elements that make nothing are passed over only at the front: nothing and then a
            // sound gives the sound, while a sound and then nothing drops both.
            if (made.empty())
                continue;
            manager->note_problem(*child, "makes no effect after effects were made; the body is dropped");
            return nullptr;
        }
        made.push_back(std::move(producer));
    }
    std::unique_ptr<EffectProducer> result;
    if (made.size() == 1)
        result = std::move(made.front());
    else if (made.size() > 1)
        result = std::make_unique<EffectClasses::EffectCombiner>(std::move(made), delay);
    if (result)
        result->max_nr_instances = max_instances;
    return result.release();
}

EffectProducer* EffectManager::create_producer(const XMLNode& element, EffectManager* manager)
{
    // A reader that cannot go on (a required attribute missing) ends the
    // reading of the definitions; its error names the file, the line and the
    // element. An error already placed by an inner element passes as it is.
    try {
        return make_producer(element, manager);
    } catch (const EffectDefinitionError&) {
        // Rethrown unchanged, so the message keeps the place of the innermost element; wrapping it
        // again would put the place of each enclosing group in front.
        throw;
    } catch (const std::exception& error) {
        throw EffectDefinitionError(manager->place_of(element) + ": " + error.what());
    }
}

EffectProducer* EffectManager::make_producer(const XMLNode& element, EffectManager* manager)
{
    const std::string& kind = element.name_text();
    if (kind == "particle_effect")
        return EffectClasses::ParticleEffect::parse(element, manager);
    // Without hardware the answer is an EmptyEffect and not null, because a null after other
    // effects would make parse_effect_body drop the whole body.
    if (kind == "fluid") {
        // Without PhysX hardware (or a simulation to run it) a fluid plays
        // nothing.
        if (!manager->physx_hardware || !manager->fluid_worlds)
            return new EffectClasses::EmptyEffect();
        return new EffectClasses::FluidEffect(element, manager);
    }
    if (kind == "sound3d")
        return EffectClasses::SoundEffect3D::parse(element, manager);
    if (kind == "effect_group")
        return parse_effect_body(element, manager);
    if (kind == "effect_randomizer")
        return EffectClasses::EffectRandomizer::parse(element, manager);
    if (kind == "effect_selector")
        return EffectClasses::EffectSelector::parse(element, manager);
    if (kind == "empty_effect")
        return new EffectClasses::EmptyEffect();
    if (kind == "decal_effect")
        return new EffectClasses::DecalEffect(element, manager);
    if (kind == "simple_halo_group") {
        EffectProducer* made = EffectClasses::SimpleHaloGroup::parse(element, manager);
        if (made == nullptr)
            manager->note_problem(element, "no halo lasts any time; left out");
        return made;
    }
    if (kind == "landscape_effect")
        return new EffectClasses::LandscapeEffect(element);
    manager->note_problem(element, "unknown effect kind");
    return nullptr;
}

} // namespace tvx
