/*
 * Turns XML elements into extension descriptions through creators keyed by element name, gathers
 * warnings and errors as text, and tests parameter names. A creator must be registered before
 * create_description can find it; an element name without one gives null, not a report. Reports
 * pile up on the description that raised them, and neither kind stops the caller.
 */
#include "world/unit_extension.h"

#include "utility/xml_node.h"
#include "world/unit_controller.h"

namespace tvx {

namespace {

std::string unit_extension_report_text(const XMLNode& element, const char* kind, const std::string& message)
{
    std::string text = element.source_path();
    if (text.empty())
        text = "(unit type)";
    text +=
        ":" + std::to_string(element.line()) + ": " + kind + " in <" + element.name_text() + ">: " + message;
    return text;
}

} // namespace

void UE_Description::warning_in_xml(const XMLNode& element, const std::string& message) const
{
    reports_.push_back(unit_extension_report_text(element, "warning", message));
}

void UE_Description::error_in_xml(const XMLNode& element, const std::string& message) const
{
    reports_.push_back(unit_extension_report_text(element, "error", message));
}

UnitExtensionFactory::~UnitExtensionFactory() = default;

void UnitExtensionFactory::register_creator(script::idstring element_name, Creator creator)
{
    // emplace leaves an existing entry alone, so a second creator for the same element name is
    // dropped and the first stays in force.
    creators_.emplace(element_name.index(), std::move(creator));
}

void UnitExtensionFactory::register_builtin()
{
    register_creator(script::idstring("controller"),
                     [](const XMLNode& element, UnitExtensionFactory&) -> std::unique_ptr<UE_Description> {
                         return std::make_unique<UED_UnitController>(element);
                     });
}

std::unique_ptr<UE_Description> UnitExtensionFactory::create_description(script::idstring element_name,
                                                                         const XMLNode& element)
{
    const auto found = creators_.find(element_name.index());
    // A name registered with an empty creator counts as unknown, since there is nothing to call.
    if (found == creators_.end() || !found->second)
        return nullptr;
    return found->second(element, *this);
}

bool is_valid_parameter_name(const std::string& text)
{
    if (text.empty())
        return false;
    // Plain ASCII ranges keep the answer independent of the locale; bytes from 128 up, as in
    // accented UTF-8 letters, fail.
    auto letter = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // Digits may follow but not lead: unit_2 passes, 2unit fails here.
    if (!letter(static_cast<unsigned char>(text[0])))
        return false;
    for (unsigned char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

bool is_valid_parameter_name(script::idstring name)
{
    return is_valid_parameter_name(name.str());
}

} // namespace tvx
