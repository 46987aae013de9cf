/*
 * Turns free text, such as a script source, into a short piece of a test name made of ASCII
 * letters, digits and underscores.
 */
#include "support/case_names.h"

namespace test_support {

namespace {

constexpr std::size_t max_name_part = 48;

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string name_part(const std::string& text)
{
    std::string name;
    bool gap = false;
    for (char c : text) {
        if (!is_name_character(c)) {
            gap = true;
            continue;
        }
        // A gap is written only once another kept character follows, so none leads or trails: "a
        // := 1;" becomes "a_1".
        if (gap && !name.empty())
            name += '_';
        gap = false;
        name += c;
        if (name.size() >= max_name_part)
            break;
    }
    return name;
}

std::string field_text(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace test_support
