#pragma once
// gui::ButtonNameSet: a list of controller button names and the set of button
// indices they stand for on one controller. Movies (their activating
// buttons), triggers and buttons keep one each. The names are resolved
// lazily: whoever tests an index against the set first resolves it for the
// controller that sent the press when that differs from the one it was last
// resolved for. Names a controller does not know are skipped.
//
// The controller is kept only to compare against; it is never dereferenced
// outside resolve().

#include <cstdint>
#include <vector>

#include "script/strings/id_string.h"

namespace tvx {
class InputController;
}

namespace gui {

using tvx::InputController;

class ButtonNameSet
{
  public:
    // The names, in the order given.
    const std::vector<tvx::script::idstring>& names() const { return names_; }
    bool empty() const { return names_.empty(); }
    // Replaces the names and forgets the controller the set was resolved for.
    void set_names(std::vector<tvx::script::idstring> names);

    // The controller the bits were last resolved for, null when none.
    const InputController* controller() const { return controller_; }
    // Stores the controller, clears the bits and sets the bit of every name
    // the controller knows. A null controller leaves no bit set.
    void resolve(InputController* controller);
    // resolve() unless the set is already resolved for this controller.
    void resolve_for(InputController* controller)
    {
        if (controller != controller_ || !resolved_)
            resolve(controller);
    }
    // Forgets the controller: the next resolve_for resolves again.
    void clear_controller()
    {
        controller_ = nullptr;
        resolved_ = false;
        bits_.clear();
    }

    // Bit i of the resolved set (word i / 32, bit i % 32); an index beyond
    // the stored words, or negative, is not set.
    bool has(std::int32_t index) const { return has_bit(bits_, index); }
    const std::vector<std::uint32_t>& bits() const { return bits_; }

    // The same test on a bare bit set.
    static bool has_bit(const std::vector<std::uint32_t>& bits, std::int32_t index)
    {
        if (index < 0)
            return false;
        const auto word = static_cast<std::size_t>(index) / 32u;
        return word < bits.size() && ((bits[word] >> (static_cast<std::uint32_t>(index) % 32u)) & 1u) != 0;
    }

  private:
    std::vector<tvx::script::idstring> names_;
    InputController* controller_ = nullptr;
    bool resolved_ = false;
    std::vector<std::uint32_t> bits_;
};

} // namespace gui
