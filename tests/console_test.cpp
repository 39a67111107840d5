// Standard output and error as carreg meets them: an output that cannot
// be written, a console descriptor closed, and the rejection line, which
// goes past the stream.

#include <gtest/gtest.h>

#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "carreg_run.h"

namespace {

const std::string alder = record("Alder", "Kilo", "red", "AB-1");
const std::string alderBlock = block("Alder", "Kilo", "red", "AB-1");
const std::string ask = "Continue[y/n]? ";

TEST(Console, StandardOutputThatCannotBeWrittenEndsInFailure)
{
    RunOptions options;
    options.stdoutPath = "/dev/full";
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdout: No space left on device\n");
    EXPECT_EQ(run.dat, alder);
}

// car.dat never takes a console descriptor that carreg was started
// without: its text would land between the records.
TEST(Console, StandardOutputClosedFailsAndCarDatHoldsOnlyItsRecords)
{
    RunOptions options;
    options.closed = {STDOUT_FILENO};
    const RunResult run = runCarreg(
        line({"Alder", "Kilo", "red", "AB-1"}) + "\ny\nAlder\ny\n" +
            session({{"Birch", "Echo", "blue", "X-2"}, {"Cedar", "Bravo", "red", "C-3"}}, "red"),
        options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdout: Bad file descriptor\n");
    EXPECT_EQ(run.dat, alder + record("Birch", "Echo", "blue", "X-2") +
                           record("Cedar", "Bravo", "red", "C-3"));
}

// Without standard error only the message is lost: the status still tells.
TEST(Console, StandardErrorClosedLosesOnlyTheMessage)
{
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind cannot start a program without standard error";
    RunOptions options;
    options.closed = {STDERR_FILENO};
    options.stdinFd = connectionResetAfter("Alder;Kilo;red;AB-1\ny\nBirch;Ec");
    const RunResult run = runCarreg("", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "ok\n" + ask);
    EXPECT_EQ(run.dat, alder);
}

// The rejection line goes past the stream, straight to descriptor 1. The
// rest of a line cut short follows it, an interrupted write is repeated,
// and a write that fails ends the run in failure once the run is through,
// with every record stored and the reason of the first lost line.
struct RejectionCase {
    std::string name;
    std::string faults; // the rejection lines' writes, counting from 1
    int status;
    std::string err;
    std::string shown; // the rejection lines that reached standard output
};

void PrintTo(const RejectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class RejectionLine : public testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionLine, ReachesStandardOutputWholeOrTheRunFails)
{
    const RejectionCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    const RunResult run =
        runCarreg(line({"Alder", "Kilo", "red", "AB-1"}) + "\ny\nAlder\ny\n" +
                      line({"Birch", "Echo", "blue", "X-2"}) + "\ny\nAlder;Kilo\nn\nred\n",
                  options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Both rejection lines overtake the text that waits in the stream.
    EXPECT_EQ(run.out, c.shown + "ok\n" + ask + ask + "ok\n" + ask + ask + alderBlock +
                           block("Birch", "Echo", "blue", "X-2") +
                           "Color=" + report("red", {{"Alder", "Kilo", "red", "AB-1"}}));
    EXPECT_EQ(run.dat, alder + record("Birch", "Echo", "blue", "X-2"));
}

const std::string both = rejection("owner") + rejection("color");

INSTANTIATE_TEST_SUITE_P(
    Console, RejectionLine,
    testing::Values(RejectionCase{"cut_short", "stdout:1:short", 0, "", both},
                    RejectionCase{"interrupted", "stdout:1:eintr", 0, "", both},
                    RejectionCase{"failing", "stdout:1", 1, "stdout: Input/output error\n",
                                  rejection("color")},
                    RejectionCase{"failing_twice", "stdout:1,stdout:2:enospc", 1,
                                  "stdout: Input/output error\n", ""}));

} // namespace
