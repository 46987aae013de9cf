/*
 * Connects the GUI's text input and localisation to the application through one process-wide
 * source object. Installing stores the input getter in that object and hands its address to the
 * GUI. Each query then calls the getter afresh, so a replaced or absent Input is noticed at the
 * next read.
 */
#include "application/gui_text_services.h"

#include "application/localizer.h"
#include "gui/text.h"
#include "input/input.h"

#include <utility>

namespace tvx {

namespace {

class InputTypedText : public gui::TextInputSource
{
  public:
    std::string typed_text() override
    {
        Input* input = input_ ? input_() : nullptr;
        return input != nullptr ? input->text : std::string();
    }
    script::idstring edit_key() override
    {
        Input* input = input_ ? input_() : nullptr;
        return input != nullptr ? input->edit_key : script::idstring();
    }
    void set_input(std::function<Input*()> input) { input_ = std::move(input); }

  private:
    std::function<Input*()> input_;
};

InputTypedText& gui_typed_text()
{
    static InputTypedText source;
    return source;
}

} // namespace

void install_gui_text_services(std::function<Input*()> input, Localizer& localizer)
{
    gui_typed_text().set_input(std::move(input));
    gui::set_text_input_source(&gui_typed_text());
    gui::set_text_localizer([&localizer](script::idstring key) { return localizer.lookup(key); });
}

void uninstall_gui_text_services()
{
    // A source that someone else set in the meantime stays in place.
    if (gui::text_input_source() == &gui_typed_text())
        gui::set_text_input_source(nullptr);
    // Drops the getter too, since the static object outlives the application.
    gui_typed_text().set_input(nullptr);
    gui::set_text_localizer(nullptr);
}

} // namespace tvx
