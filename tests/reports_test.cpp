// The full listing and the color report, through whole sessions.

#include <gtest/gtest.h>

#include "carreg_run.h"

namespace {

const Car alder{"Alder", "Kilo", "red", "AB-1"};
const Car birch{"Birch", "Echo", "blue", "X-2"};
const Car cedar{"Cedar", "Bravo", "red", "C-3"};

TEST(Listing, ShowsEveryRecordInEntryOrderAsRecordBlocks)
{
    const RunResult run = runCarreg(session({alder, birch}, "zz"));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, entryOf(2) +
                           "Brand: Alder\nOwner: Kilo\nColor: red\nNumber: AB-1\n-----------\n"
                           "Brand: Birch\nOwner: Echo\nColor: blue\nNumber: X-2\n-----------\n"
                           "Color=" +
                           report("zz", {}));
}

TEST(Listing, LeavesNoGapForRejectedLinesAndShowsDuplicatesTwice)
{
    const RunResult run = runCarreg(line(alder) + "\ny\nAlder;;red;AB-1\ny\n" + line(alder) +
                                    "\ny\n" + line(birch) + "\nn\nzz\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Data ignored due to reading error:owner\n"
                       "ok\nContinue[y/n]? Continue[y/n]? ok\nContinue[y/n]? ok\nContinue[y/n]? " +
                           blocks({alder, alder, birch}) + "Color=" + report("zz", {}));
}

struct ReportCase {
    std::string name;
    std::vector<Car> cars;
    std::string typed; // the query as typed at the prompt
    std::string query; // the query that the report uses
    std::vector<Car> matches;
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ColorReport, ListsTheOwnersOfTheColorInOrderThenTheirRecords)
{
    const ReportCase& c = GetParam();
    const RunResult run = runCarreg(session(c.cars, c.typed));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              entryOf(c.cars.size()) + blocks(c.cars) + "Color=" + report(c.query, c.matches));
}

const std::string color40(40, 'c');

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
                               {{"A", "Kilo", color40, "1"}}}));

// A read of car.dat that fails ends the run where it is met, with the
// file's name and the read's own reason; what was printed before it stays.
struct ReadFaultCase {
    std::string name;
    int failAt; // which read of car.dat fails, counting from 1
    std::string out;
};

void PrintTo(const ReadFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedRead : public testing::TestWithParam<ReadFaultCase> {};

TEST_P(FailedRead, EndsTheRunNamingTheDataFileAndLeavesItWhole)
{
    const ReadFaultCase& c = GetParam();
    RunOptions options;
    options.faults = "read:" + std::to_string(c.failAt);
    const RunResult run = runCarreg(session({alder, birch, cedar}, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: Input/output error\n");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.dat, records({alder, birch, cedar}));
}

// Three records give these reads: the listing's 1 to 3 and its end at 4;
// the counting pass's 5 to 7 and its end at 8; the collecting pass's 9 to
// 11, which stops at the second match; the display's 12 and 13.
const std::string beforeReport = entryOf(3) + blocks({alder, birch, cedar}) + "Color=";
const std::string owners = "\nOwners of cars:\n1.Bravo\n2.Kilo\n\nCars of color red\n";

INSTANTIATE_TEST_SUITE_P(
    Reports, FailedRead,
    testing::Values(ReadFaultCase{"listing_first", 1, entryOf(3)},
                    ReadFaultCase{"listing_second", 2, entryOf(3) + blocks({alder})},
                    ReadFaultCase{"listing_end", 4, entryOf(3) + blocks({alder, birch, cedar})},
                    ReadFaultCase{"counting_first", 5, beforeReport},
                    ReadFaultCase{"counting_end", 8, beforeReport},
                    ReadFaultCase{"collecting_first", 9, beforeReport},
                    ReadFaultCase{"collecting_last", 11, beforeReport},
                    ReadFaultCase{"display_first", 12, beforeReport + owners},
                    ReadFaultCase{"display_second", 13, beforeReport + owners + blocks({cedar})}));

TEST(ColorReport, ShowsOnlyItsHeadingsWhenNoCarWasStored)
{
    const RunResult run = runCarreg("\nn\nred\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Data ignored due to reading error:brand\nContinue[y/n]? Color=\n"
                       "Owners of cars:\n\nCars of color red\n");
    EXPECT_EQ(run.dat, "");
}

} // namespace
