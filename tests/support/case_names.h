// Readable names for the cases of parameterised tests, in place of the byte
// dumps GoogleTest prints for case structs: name generators for the last
// argument of INSTANTIATE_TEST_SUITE_P, made from a field of the case table.
//
//   INSTANTIATE_TEST_SUITE_P(Table, ParserMessages, ::testing::Values(...),
//                            test_support::NumberAndText<&MessageCase::source>());
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// Text as a test name: letters and digits kept, every other run of
// characters one '_', at most 48 characters; "" stays "".
std::string name_part(const std::string& text);

// The text of a case field: words are joined by spaces.
inline std::string field_text(const char* text)
{
    return text ? text : "";
}
inline std::string field_text(const std::string& text)
{
    return text;
}
std::string field_text(const std::vector<std::string>& words);

// Names each case after a field that names it ("plain", "quiet"). The
// names must differ: GoogleTest refuses a table with two equal names.
template <auto Field> struct NameFrom
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        const std::string name = name_part(field_text(info.param.*Field));
        return name.empty() ? std::to_string(info.index) : name;
    }
};

// Names each case by its number and a field that describes it (a source, a
// message): "3_object_a_1". The number keeps the names different.
template <auto Field> struct NumberAndText
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        const std::string text = name_part(field_text(info.param.*Field));
        return text.empty() ? std::to_string(info.index) : std::to_string(info.index) + "_" + text;
    }
};

} // namespace test_support
