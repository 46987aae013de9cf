// Feeds arbitrary text to the physics-effect definition reader, then plays
// every definition from a position with two parameters and steps the
// manager over a few seconds of physics steps: any input gives
// definitions (with problems noted), an XML error or a reading error that
// names the file and the line, never a crash, a hang or unbounded memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "physics_effects/physic_effect_manager.h"
#include "support/xml_fuzz_document.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::ProblemReporter previous = tvx::set_problem_reporter([](const std::string&) {});
    {
        double now = 0.0;
        tvx::physics_effects::PhysicEffectManager manager(nullptr, [&now] { return now; });
        bool loaded = true;
        try {
            manager.load_root(document.root(), "p_fuzz.xml");
        } catch (const tvx::ErrorWithCStack&) {
            // An expression that does not compile stops the reading, as it
            // stops a start.
            loaded = false;
        }
        tvx::physics_effects::EffectSource source;
        source.position = {1.0f, 2.0f, 3.0f};
        source.has_position = true;
        tvx::physics_effects::EffectParameter parameter;
        parameter.value = {4.0f, 5.0f, 6.0f};
        const std::size_t count = loaded ? std::min<std::size_t>(manager.definition_count(), 64) : 0;
        for (std::size_t id = 0; id < count; ++id)
            manager.play(manager.effect_name(static_cast<std::int32_t>(id)), source, {parameter, parameter});
        for (int step = 0; step < 200; ++step) {
            now += 1.0 / 30.0;
            manager.update(1.0f / 30.0f);
        }
        manager.unload_definitions();
    }
    tvx::set_problem_reporter(std::move(previous));
    return 0;
}
