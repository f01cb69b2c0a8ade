// The coverage the application's sources must reach: each line and direction run or excused
// by the list, nothing excused that runs, no entry that names nothing; and the comparison
// of a campaign's coverage with the suite's.
#include "emu/coverage/coverage_check.h"

#include <gtest/gtest.h>

namespace beamdraw::coverage {
namespace {

// Files below this folder are judged, and reported by their path relative to it.
const std::string kSources = "/src/firmware";

Tracefile account() {
    Tracefile t("image_ab12");
    FileCoverage& app = t.files()["/src/firmware/Application.cpp"];
    app.lines = {{10, 5}, {11, 0}, {12, 3}, {20, 0}, {21, 0}};
    app.branches[{12, 0, 0}] = 3;
    app.branches[{12, 0, 1}] = 0;
    app.branches[{20, 0, 0}] = std::nullopt;
    app.branches[{20, 0, 1}] = std::nullopt;
    t.files()["/src/libc/strlen.S"].lines = {{1, 0}};  // not the application's
    return t;
}

// Checks the same account against a different list each time, so the list's text alone decides the
// outcome.
std::vector<std::string> problems(const std::string& list) {
    return checkCoverage(account(), kSources, parseUnreachableList(list, "list")).problems;
}

TEST(CoverageCheck, PassesWhenTheListExcusesAllThatNeverRan) {
    const auto verdict = checkCoverage(account(), kSources,
                                       parseUnreachableList("# comment\n"
                                                            "Application.cpp:11 line   never reached on the device\n"
                                                            "Application.cpp:12 branch 0/falls  the other way\n"
                                                            "Application.cpp:20-21 all  nothing calls it  # note\n"
                                                            "Application.cpp:10 condition  its store never happens\n",
                                                            "list"));
    EXPECT_EQ(verdict.problems, std::vector<std::string>{});
    ASSERT_EQ(verdict.files.size(), 1u) << "only the sources' folder";
    EXPECT_EQ(verdict.files[0].first, "Application.cpp");
    const Totals& totals = verdict.files[0].second;
    EXPECT_EQ(totals.lines, 5u);
    EXPECT_EQ(totals.linesRun, 2u);
    EXPECT_EQ(totals.branches, 4u);
    EXPECT_EQ(totals.branchesRun, 1u);
    EXPECT_EQ(totals.listed, 6u);
}

TEST(CoverageCheck, NamesWhatNeverRanAndWhatTheListWronglyExcuses) {
    const auto found = problems("Application.cpp:10 line  said to be unreachable\n"
                                "Application.cpp:20-21 all  nothing calls it\n"
                                "Application.cpp:30 line  no such line\n"
                                "Application.cpp:31 condition  no such line either\n");
    const std::vector<std::string> expected{
        "Application.cpp:10 (line) ran, but the list (line 1) calls it unreachable: take it off the list",
        "Application.cpp:11 (line) never ran in the suite: add a test that runs it, or list why it cannot run on the device",
        "Application.cpp:12 (branch 0/falls) never ran in the suite: add a test that runs it, or list why it cannot run "
        "on the device",
        "the list's line 3 (Application.cpp:30) names no line or branch direction of the image: correct or remove it",
        "the list's line 4 (Application.cpp:31) names no line or branch direction of the image: correct or remove it"};
    EXPECT_EQ(found, expected);
}

struct BadList {
    const char* name;
    const char* text;
    // Part of the error text. Where it starts with "list:1:", it also pins the label passed to the
    // parser and the line number.
    const char* message;
};

class BadLists : public testing::TestWithParam<BadList> {};

// Only the parser runs here, so these lists are refused for their form, before any coverage is
// looked at.
TEST_P(BadLists, AreRefusedWithTheLineAndWhy) {
    try {
        parseUnreachableList(GetParam().text, "list");
        FAIL() << "accepted";
    } catch (const TracefileError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    CoverageCheck, BadLists,
    testing::Values(BadList{"no_line", "Application.cpp line why\n", "list:1: 'Application.cpp' is no FILE:LINE"},
                    BadList{"backwards_range", "\nA.cpp:9-3 line why\n", "list:2: '9-3' is no line or range"},
                    BadList{"line_zero", "A.cpp:0 line why\n", "'0' is no line"},
                    BadList{"unknown_what", "A.cpp:3 lines why\n", "'lines': say line, branch B/taken"},
                    BadList{"bad_direction", "A.cpp:3 branch 0/up why\n", "'0/up' is no branch direction"},
                    BadList{"branch_over_a_range", "A.cpp:3-4 branch 0/taken why\n", "belongs to one line"},
                    BadList{"no_reason", "A.cpp:3 line   # a comment is no reason\n", "say why it cannot run"}),
    [](const testing::TestParamInfo<BadList>& info) { return info.param.name; });

TEST(CoverageCheck, ComparesACampaignWithTheSuite) {
    Tracefile campaign("image_ab12");
    FileCoverage& app = campaign.files()["/src/firmware/Application.cpp"];
    app.lines = {{10, 1}, {11, 7}};  // 11 never ran in the suite: not counted
    app.branches[{12, 0, 0}] = 0;
    const auto verdict = compareCoverage(account(), campaign, kSources);
    ASSERT_EQ(verdict.files.size(), 1u);
    const Totals& totals = verdict.files[0].second;
    EXPECT_EQ(totals.lines, 2u) << "what the suite ran: lines 10 and 12";
    EXPECT_EQ(totals.linesRun, 1u);
    EXPECT_EQ(totals.branches, 1u);
    EXPECT_EQ(totals.branchesRun, 0u);
    EXPECT_EQ(verdict.problems, (std::vector<std::string>{"Application.cpp:12 (line)", "Application.cpp:12 (branch 0/taken)"}));
}

TEST(CoverageCheck, ACampaignsMissesOutOfItsReachAreExcusedAndTheListKeptTrue) {
    Tracefile campaign("image_ab12");
    campaign.files()["/src/firmware/Application.cpp"].lines = {{10, 1}};
    const auto verdict = compareCoverage(account(), campaign, kSources,
                                         parseUnreachableList("Application.cpp:12 all   nothing calls it\n"
                                                              "Application.cpp:10 line  wrongly: the campaign ran it\n"
                                                              "Application.cpp:30 line  names nothing the suite ran\n",
                                                              "reach"));
    // front() is evaluated only when the expectation fails, so it is never called on an empty
    // list.
    EXPECT_TRUE(verdict.problems.empty()) << verdict.problems.front();
    EXPECT_EQ(verdict.excused, (std::vector<std::string>{"Application.cpp:12 (line): nothing calls it",
                                                         "Application.cpp:12 (branch 0/taken): nothing calls it"}));
    EXPECT_EQ(verdict.files.at(0).second.listed, 3u) << "line 12, its direction, and line 10";
    // Faults in the list are kept apart from the campaign's misses, so problems stays empty. The
    // ASSERT guards the two index accesses below.
    ASSERT_EQ(verdict.listWrong.size(), 2u);
    EXPECT_NE(verdict.listWrong[0].find("Application.cpp:10 (line) ran, but the list (line 2)"), std::string::npos);
    EXPECT_NE(verdict.listWrong[1].find("the list's line 3 (Application.cpp:30) names nothing"), std::string::npos);
}

}  // namespace
}  // namespace beamdraw::coverage
