// The input recording reader on arbitrary bytes, played into a test-shaped
// controller and a mouse: a damaged file is a std::runtime_error, and every
// record index accepted lies inside the played controller's records.
#include "input/input_recorder.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<InputRecorder::ControllerShape> shapes = {{"test", 2, 3},
                                                                       {"win32_mouse", 1, 10}};
    try {
        std::vector<InputRecorder::Frame> frames = InputRecorder::parse(data, size, "fuzz.rec", shapes);
        for (const InputRecorder::Frame& frame : frames) {
            if (frame.controllers.size() != shapes.size())
                std::abort();
            for (std::size_t c = 0; c < shapes.size(); ++c) {
                for (const auto& axis : frame.controllers[c].axes) {
                    if (axis.first < 0 || axis.first >= shapes[c].axes)
                        std::abort();
                }
                for (const auto& button : frame.controllers[c].buttons) {
                    if (button.first < 0 || button.first >= shapes[c].buttons)
                        std::abort();
                }
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
