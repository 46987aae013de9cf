// Content problems: a list keeps what its reader records and hands each
// problem to the reporter once, as it is recorded; a file that does not load
// is recorded with its name and the reader's reason; the forms in which
// problems name a line of a file.
#include "support/problem_capture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

namespace {

TEST(ProblemList, RecordingReportsEachProblemOnce)
{
    ProblemCapture capture;
    tvx::ProblemList list;
    list.push_back("a.xml: first");
    // A problem another list reported already is only kept.
    list.keep_reported("b.xml: gathered");
    list.push_back("a.xml: second");
    EXPECT_EQ(capture.reported, (std::vector<std::string>{"a.xml: first", "a.xml: second"}));
    EXPECT_EQ(list.texts(), (std::vector<std::string>{"a.xml: first", "b.xml: gathered", "a.xml: second"}));
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(capture.reported.size(), 2u);
}

TEST(ProblemList, TheDefaultReporterWritesALineOnStandardError)
{
    ::testing::internal::CaptureStderr();
    {
        tvx::ProblemList list;
        list.push_back("units/u_tank.xml: cannot be read as XML");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "units/u_tank.xml: cannot be read as XML\n");
}

TEST(ProblemList, LinePlacesInEachForm)
{
    struct Case
    {
        std::size_t line;
        tvx::LineForm form;
        const char* place;
    };
    const Case cases[] = {
        {4, tvx::LineForm::colon, "units/tank.xml: line 4"},
        {4, tvx::LineForm::bracket, "units/tank.xml (line 4)"},
        {4, tvx::LineForm::number, "units/tank.xml (4)"},
        // An element made in code has no line.
        {0, tvx::LineForm::colon, "units/tank.xml"},
        {0, tvx::LineForm::bracket, "units/tank.xml"},
        {0, tvx::LineForm::number, "units/tank.xml"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tvx::line_place("units/tank.xml", c.line, c.form), c.place) << c.place;
    EXPECT_EQ(tvx::line_place("units/tank.xml", 12), "units/tank.xml: line 12");
}

class ProblemListFiles : public test_support::TempFolderVfsTest
{
};

TEST_F(ProblemListFiles, AFileThatDoesNotLoadIsRecordedWithItsNameAndReason)
{
    tree.write("cut.xml", "<unit name=\"walker\"><model file=\"a.xml\"/");
    tree.write("whole.xml", "<unit name=\"walker\"/>");
    ProblemCapture capture;
    tvx::ProblemList problems;
    tvx::XMLDocument document;
    EXPECT_TRUE(tvx::load_xml_noting_problems(document, "whole.xml", problems));
    EXPECT_FALSE(tvx::load_xml_noting_problems(document, "cut.xml", problems));
    EXPECT_FALSE(tvx::load_xml_noting_problems(document, "gone.xml", problems));
    ASSERT_EQ(problems.size(), 2u) << capture.text();
    EXPECT_EQ(problems[0].rfind("cut.xml: cannot be read as XML (", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1], "gone.xml: cannot be read as XML");
    EXPECT_EQ(capture.reported, problems.texts());
}

} // namespace
