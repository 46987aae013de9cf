// Camera-shake definitions files: any text is read as the application reads
// its camera-shake file at start-up, which either stores the `shake`
// definitions or fails with the expression compiler's error (the start then
// stops with that message). Every stored shake is then played on a mixer
// under a stepped clock, with its parameters changed directly, softly and by
// ramps, and stopped: never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "cameras/camera_shake.h"
#include "utility/error_with_c_stack.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "support/xml_fuzz_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::CameraShakeDatabase database;
    try {
        database.parse(document.root());
    } catch (const tvx::ErrorWithCStack&) {
        // An expression that does not compile: the start reports it.
        return 0;
    }

    std::vector<std::string> names;
    for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
        std::string name;
        if (child->read_string_parameter(name, "name") && names.size() < 16)
            names.push_back(name);
    }
    tvx::Timer clock;
    tvx::CameraShakeMixer mixer(&database, &clock);
    std::vector<int> ids;
    for (const std::string& name : names) {
        ids.push_back(mixer.play(name, 1.5f, 2.0f, 0.25f));
        ids.push_back(mixer.play(name));
    }
    const char* const parameters[] = {"sustain", "attack", "decay", "amplitude", "frequency", "offset", "x"};
    for (int frame = 0; frame < 12; ++frame) {
        clock.update(frame % 3 == 0 ? 0.25f : 1.0f / 30.0f);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const char* parameter = parameters[(std::size_t(frame) + i) % 7];
            switch ((std::size_t(frame) + i) % 5) {
            case 0:
                mixer.set_parameter(ids[i], parameter, 0.5f);
                break;
            case 1:
                mixer.set_parameter_soft(ids[i], parameter, 2.0f, 0.5f);
                break;
            case 2:
                mixer.set_parameter_ramp(ids[i], parameter, 0.0f, 1.0f, 0.5f);
                break;
            case 3:
                mixer.get_parameter(ids[i], parameter);
                break;
            default:
                if (frame == 8)
                    mixer.stop(ids[i]);
                break;
            }
        }
        mixer.evaluate();
    }
    mixer.stop_all();
    mixer.evaluate();
    return 0;
}
