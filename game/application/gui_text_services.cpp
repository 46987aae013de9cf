#include "application/gui_text_services.h"

#include "application/localizer.h"
#include "gui/text.h"
#include "input/input.h"

namespace tvx {

namespace {

class InputTypedText : public gui::TextInputSource
{
  public:
    std::string typed_text() override { return Input::exists() ? Input::instance()->text : std::string(); }
    script::idstring edit_key() override
    {
        return Input::exists() ? Input::instance()->edit_key : script::idstring();
    }
};

} // namespace

void install_gui_text_services()
{
    static InputTypedText source;
    gui::set_text_input_source(&source);
    gui::set_text_localizer([](script::idstring key) { return Localizer::instance()->lookup(key); });
}

} // namespace tvx
