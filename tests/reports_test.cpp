// The full listing and the color report, through whole sessions.

#include <gtest/gtest.h>

#include "carreg_run.h"

namespace {

TEST(Reports, ListingShowsEveryRecordInEntryOrderAsRecordBlocks)
{
    const RunResult run = runCarreg(session({alder, birch}, "zz"));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, entryOf(2) + block(alder) + block(birch) + colorPrompt + report("zz", {}));
}

TEST(Reports, ListingLeavesNoGapForRejectedLinesAndShowsDuplicatesTwice)
{
    const RunResult run = runCarreg(line(alder) + "\ny\nAlder;;red;AB-1\ny\n" + line(alder) +
                                    "\ny\n" + line(birch) + "\nn\nzz\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, rejection("owner") + entryOf(1) + ask + entryOf(2) +
                           blocks({alder, alder, birch}) + colorPrompt + report("zz", {}));
}

struct ReportCase {
    std::string name;
    std::vector<Car> cars;
    std::string typed; // the query as typed at the prompt
    std::string query; // the query that the report uses
    std::vector<Car> matches;
};

class ColorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ColorReport, ListsTheOwnersOfTheColorInOrderThenTheirRecords)
{
    const ReportCase& c = GetParam();
    const RunResult run = runCarreg(session(c.cars, c.typed));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              entryOf(c.cars.size()) + blocks(c.cars) + colorPrompt + report(c.query, c.matches));
}

const std::string color40(40, 'c');

// Forty red cars whose owners are three names, out of owner order.
std::vector<Car> manyTies()
{
    std::vector<Car> cars;
    cars.reserve(40);
    for (int i = 0; i < 40; ++i)
        cars.push_back({"B" + std::to_string(i),
                        i % 3 == 0   ? "Kilo"
                        : i % 3 == 1 ? "Echo"
                                     : "Bravo",
                        "red", std::to_string(i)});
    return cars;
}

// Those cars by owner, each owner's in file order.
std::vector<Car> manyTiesSorted()
{
    return matchesOf(manyTies(), "red");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ColorReport,
    testing::Values(ReportCase{"worked_run", {alder, birch, cedar}, "red", "red", {cedar, alder}},
                    ReportCase{"no_match", {alder, birch}, "green", "green", {}},
                    ReportCase{"case_counts", {alder, cedar}, "Red", "Red", {}},
                    // Upper case sorts before lower case, and bytes over 127 after both.
                    ReportCase{"byte_order",
                               {{"A", "Kilo", "red", "1"},
                                {"B", "alpha", "red", "2"},
                                {"C", "\xc3\x84rger", "red", "3"},
                                {"D", "Bravo", "red", "4"},
                                {"E", "Kil", "red", "5"}},
                               "red",
                               "red",
                               {{"D", "Bravo", "red", "4"},
                                {"E", "Kil", "red", "5"},
                                {"A", "Kilo", "red", "1"},
                                {"B", "alpha", "red", "2"},
                                {"C", "\xc3\x84rger", "red", "3"}}},
                    // Equal owners keep their file order, in both lists.
                    ReportCase{"ties_in_file_order",
                               {{"A", "Kilo", "red", "1"},
                                {"B", "Echo", "red", "2"},
                                {"C", "Kilo", "red", "3"},
                                {"D", "Echo", "blue", "4"},
                                {"E", "Kilo", "red", "5"}},
                               "red",
                               "red",
                               {{"B", "Echo", "red", "2"},
                                {"A", "Kilo", "red", "1"},
                                {"C", "Kilo", "red", "3"},
                                {"E", "Kilo", "red", "5"}}},
                    // Past a few matches the sort partitions, which keeps no
                    // order of its own: ties still stand in file order.
                    ReportCase{"many_ties_in_file_order", manyTies(), "red", "red",
                               manyTiesSorted()},
                    // The query ends at its first blank: "dark blue" is never matched.
                    ReportCase{"query_cut_at_white_space",
                               {{"A", "Kilo", "dark blue", "1"}, {"B", "Echo", "dark", "2"}},
                               "  dark blue",
                               "dark",
                               {{"B", "Echo", "dark", "2"}}},
                    // A query is cut to its first 40 characters.
                    ReportCase{"query_cut_at_forty",
                               {{"A", "Kilo", color40, "1"}, {"B", "Echo", color40.substr(1), "2"}},
                               color40 + "ccccc",
                               color40,
                               {{"A", "Kilo", color40, "1"}}}),
    ByName());

TEST(Reports, ColorReportShowsOnlyItsHeadingsWhenNoCarWasStored)
{
    const RunResult run = runCarreg("\nn\nred\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              rejection("brand") + ask + colorPrompt + ownersHeading + carsHeading + "red\n");
    EXPECT_EQ(run.dat, "");
}

// The color report's array is the one allocation that grows with the
// data: where it fails, the run ends there, after the listing.
TEST(Reports, AnAllocationThatFailsEndsTheRunWithNoMemory)
{
    const std::string input = session({alder, cedar}, "red");
    RunOptions options;
    // The last allocation of the run.
    options.faults = fromTheEnd("calloc:-1", input);
    const RunResult run = runCarreg(input, options);
    EXPECT_TRUE(
        showed(run, {1, "No memory: Cannot allocate memory\n",
                     entryOf(2) + blocks({alder, cedar}) + colorPrompt, records({alder, cedar})}));
}

// Another program appends a red car between the report's counting pass and
// its collecting pass (the lock is advisory): the report shows what the
// counting pass counted, and no more.
struct AppendedCase {
    std::string name;
    std::vector<Car> cars;
};

class AppendedBetweenThePasses : public testing::TestWithParam<AppendedCase> {};

TEST_P(AppendedBetweenThePasses, ShowsWhatTheCountingPassCounted)
{
    const std::vector<Car>& cars = GetParam().cars;
    RunOptions options;
    // The collecting pass starts with the report's one rewind.
    options.faults = "rewind:1:append";
    options.inputGrowth = line(cedar);
    const RunResult run = runCarreg(session(cars, "red"), options);
    EXPECT_TRUE(showed(run, {0, "", wholeRun(cars, "red"), records(cars) + record(cedar)}));
}

INSTANTIATE_TEST_SUITE_P(Reports, AppendedBetweenThePasses,
                         testing::Values(AppendedCase{"with_no_match_counted", {birch}},
                                         AppendedCase{"with_one_match_counted", {alder, birch}}),
                         ByName());

} // namespace
