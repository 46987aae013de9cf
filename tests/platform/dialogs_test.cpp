// Whether a message or error box is put on the screen, what happens when the
// system cannot show it, and that its text always reaches standard error.
#include "platform/window/dialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct DialogCase
{
    const char* name;
    bool enabled;
    bool owned;
    // What the shower answers on its first, second, ... call.
    std::vector<std::string> answers;
    // The owners it was called with, in order (true: the owner window).
    std::vector<bool> calls;
    bool reported_not_shown;
};

void PrintTo(const DialogCase& c, std::ostream* out)
{
    *out << c.name;
}

class Dialogs : public ::testing::TestWithParam<DialogCase>
{
};

TEST_P(Dialogs, ShownWhereEnabledAndSaidWhenItCannotBe)
{
    const DialogCase& c = GetParam();
    int owner_window = 0;
    std::vector<bool> calls;
    const plat::DialogShower shower = [&](const plat::DialogRequest& request) {
        EXPECT_EQ(request.caption, "Crash");
        EXPECT_EQ(request.text, "line one\nline two");
        EXPECT_TRUE(request.error);
        calls.push_back(request.owner_sdl_window != nullptr);
        return calls.size() <= c.answers.size() ? c.answers[calls.size() - 1] : std::string();
    };
    // The game's window leaves the screen before the box is tried, as the
    // box may take seconds to fail.
    int hidden = 0;
    const auto hide = [&](void* window) {
        EXPECT_EQ(window, &owner_window);
        EXPECT_TRUE(calls.empty()) << "hidden after the box was tried";
        ++hidden;
    };
    ::testing::internal::CaptureStderr();
    plat::show_dialog({"Crash", "line one\nline two", c.owned ? &owner_window : nullptr, true}, c.enabled,
                      shower, hide);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(hidden, c.enabled && c.owned ? 1 : 0);
    EXPECT_EQ(err.rfind("Crash\nline one\nline two\n", 0), 0u) << err;
    const std::size_t said =
        err.find("The dialog \"Crash\" could not be shown (no fonts); its text is above.");
    EXPECT_EQ(said != std::string::npos, c.reported_not_shown) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dialogs,
    ::testing::Values(
        DialogCase{"disabled", false, true, {}, {}, false},
        DialogCase{"shown_with_owner", true, true, {""}, {true}, false},
        DialogCase{
            "shown_without_owner_after_owner_refused", true, true, {"no owner", ""}, {true, false}, false},
        DialogCase{"not_shown_at_all", true, true, {"no owner", "no fonts"}, {true, false}, true},
        DialogCase{"unowned_not_shown", true, false, {"no fonts"}, {false}, true}),
    [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// A message box leaves its owner window on the screen: the game goes on.
TEST(DialogsOwner, AMessageBoxKeepsItsWindow)
{
    int owner_window = 0;
    int hidden = 0;
    ::testing::internal::CaptureStderr();
    plat::show_dialog(
        {"Note", "text", &owner_window, false}, true,
        [](const plat::DialogRequest&) { return std::string(); }, [&](void*) { ++hidden; });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hidden, 0);
}

} // namespace
