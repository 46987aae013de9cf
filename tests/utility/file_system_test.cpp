#include "utility/file_system.h"

#include "utility/string_utils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The quick test of lookup form reads eight bytes at a time; it must agree
// with the normalisation it stands for, wherever in a word (or across two)
// the telling byte falls.
TEST(LookupForm, QuickTestAgreesWithTheNormalisation)
{
    std::vector<std::string> paths = {"",
                                      "a",
                                      "data\\levels\\x.xml",
                                      "data\\bench\\d12\\f1234.txt",
                                      "\\data",
                                      "data\\",
                                      "data\\\\levels",
                                      "data/levels",
                                      "Data\\levels",
                                      "data\\levelsZ",
                                      "@[`{",
                                      "\xc3\x84rger\\\xc3\xa4.txt",
                                      "\xc1\xda\xdb\\x",
                                      "\\",
                                      "\\\\",
                                      ".",
                                      ".\\.."};
    // Each telling byte at every position of paths up to three words long.
    const std::string bytes[] = {"/", "A", "Z", "M", "\\\\", "@", "[", "\xc1", "\xda", "\\"};
    for (size_t length = 1; length <= 24; ++length)
        for (size_t at = 0; at < length; ++at)
            for (const std::string& b : bytes) {
                std::string p(length, 'q');
                p.replace(at, std::min(b.size(), length - at), b.substr(0, length - at));
                paths.push_back(p);
                // The same behind a backslash that ends the word before.
                if (at > 0) {
                    p[at - 1] = '\\';
                    paths.push_back(p);
                }
            }
    for (const std::string& p : paths) {
        const bool unchanged = normalize_path(p, false, false) == p;
        EXPECT_EQ(tvx::is_lookup_form(p), unchanged) << '"' << p << '"';
        EXPECT_EQ(tvx::lookup_form(p), normalize_path(p, false, false)) << '"' << p << '"';
    }
}

} // namespace
