#include "gui/button_name_set.h"

#include "input/input_controller.h"

namespace gui {

void ButtonNameSet::set_names(std::vector<tvx::script::idstring> names)
{
    names_ = std::move(names);
    clear_controller();
}

void ButtonNameSet::resolve(InputController* controller)
{
    controller_ = controller;
    resolved_ = true;
    bits_.clear();
    if (controller == nullptr)
        return;
    for (const tvx::script::idstring name : names_) {
        const std::int32_t index = controller->button_index(name);
        // An index without a button record can never be pressed; skipping
        // it also bounds the bit set by the controller's button count.
        if (index < 0 || index >= controller->num_buttons())
            continue;
        const auto word = static_cast<std::size_t>(index) / 32u;
        if (word >= bits_.size())
            bits_.resize(word + 1, 0u);
        bits_[word] |= 1u << (static_cast<std::uint32_t>(index) % 32u);
    }
}

} // namespace gui
