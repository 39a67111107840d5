// Standard output and error as carreg meets them: an output that cannot
// be written, a console descriptor closed, and the rejection line, which
// goes past the stream.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "carreg_run.h"

namespace {

// Into a file standard output goes out in blocks of 64 KiB, and the
// rejection line, written past the stream, lands right behind the last
// block that went out before it.
TEST(Console, ARejectionLineOvertakesWhatTheBufferOf64KiBHolds)
{
    const std::vector<Car> cars(4000, birch);
    std::string input;
    for (const Car& car : cars)
        input += line(car) + "\ny\n";
    input += "Alder\nn\nred\n";
    // Outside the run's folder, which goes with the run.
    const std::filesystem::path out = makeTempFile();
    RunOptions options;
    options.stdoutPath = out.string();
    const RunResult run = runCarreg(input, options);
    const std::optional<std::string> written = readFile(out);
    std::filesystem::remove(out);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string stream =
        entryOf(cars.size()) + ask + blocks(cars) + colorPrompt + report("red", {});
    constexpr std::size_t bufferSize = std::size_t{64} * 1024;
    const std::size_t before = entryOf(cars.size()).size() / bufferSize * bufferSize;
    ASSERT_GT(before, 0U);
    EXPECT_TRUE(written == stream.substr(0, before) + rejection("owner") + stream.substr(before))
        << "the rejection line is not where the 64 KiB buffer puts it";
}

// Standard output on a full device: every record is stored, and the run
// fails with the reason of the first output that was lost.
struct FullDeviceCase {
    std::string name;
    std::string faults; // of the rejection line's write, the first loss
    std::string err;
    // With a rejection line, written straight; without one, every byte of
    // a short session waits for the flush at the run's end.
    std::string input = line(alder) + "\ny\nAlder\ny\n" + session({birch}, "red");
};

class OutputOnAFullDevice : public testing::TestWithParam<FullDeviceCase> {};

TEST_P(OutputOnAFullDevice, FailsTheRunWithTheFirstLoss)
{
    RunOptions options;
    options.stdoutPath = "/dev/full";
    options.faults = GetParam().faults;
    const RunResult run = runCarreg(GetParam().input, options);
    EXPECT_TRUE(showed(run, {1, GetParam().err, "", records({alder, birch})}));
}

INSTANTIATE_TEST_SUITE_P(
    Console, OutputOnAFullDevice,
    testing::Values(FullDeviceCase{"told_by_the_device", "", "stdout: No space left on device\n"},
                    // The rejection line's write is the first output lost.
                    FullDeviceCase{"after_a_rejection_line_that_wrote_nothing", "stdout:1:zero",
                                   "stdout: nothing written, and no reason given\n"},
                    FullDeviceCase{"written_by_the_last_flush_alone", "",
                                   "stdout: No space left on device\n",
                                   session({alder, birch}, "red")}),
    ByName());

// A network file system may tell a lost write-back only at the close of
// standard output: the run fails with it, and the records stay whole.
TEST(Console, AFailedCloseOfStandardOutputFailsTheRun)
{
    RunOptions options;
    options.prepare = [](const std::filesystem::path& cwd) { writeFile(cwd / "out", ""); };
    options.stdoutPath = "out";
    options.faults = "fclose:1";
    const RunResult run = runCarreg(session({alder, birch}, "red"), options);
    EXPECT_TRUE(showed(run, {1, "stdout: Input/output error\n", "", records({alder, birch})}));
}

// Into a full device the last flush loses the output, and a close that
// fails after it fails too: the first loss is the one told.
TEST(Console, TheFirstLossOfTheLastFlushIsToldThoughTheCloseFailsToo)
{
    RunOptions options;
    options.stdoutPath = "/dev/full";
    options.faults = "fclose:1";
    const RunResult run = runCarreg(session({alder, birch}, "red"), options);
    EXPECT_TRUE(showed(run, {1, "stdout: No space left on device\n", "", records({alder, birch})}));
}

// car.dat never takes a console descriptor that carreg was started
// without: its text would land between the records.
TEST(Console, StandardOutputClosedFailsAndCarDatHoldsOnlyItsRecords)
{
    RunOptions options;
    options.closed = {STDOUT_FILENO};
    const RunResult run =
        runCarreg(line(alder) + "\ny\nAlder\ny\n" + session({birch, cedar}, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdout: Bad file descriptor\n");
    EXPECT_EQ(run.dat, records({alder, birch, cedar}));
}

// Without standard error only the message is lost: the status still tells.
TEST(Console, StandardErrorClosedLosesOnlyTheMessage)
{
    if (underValgrind())
        GTEST_SKIP() << "valgrind cannot start a program without standard error";
    RunOptions options;
    options.closed = {STDERR_FILENO};
    options.stdinFd = connectionResetAfter(line(alder) + "\ny\nBirch;Ec");
    const RunResult run = runCarreg("", options);
    EXPECT_TRUE(showed(run, {1, "", entryOf(1), records({alder})}));
}

// Started without standard input and error, car.dat is opened on 0 and
// must move above 2 too: on 2 it would be refused as standard error, and
// the refusal written into it. The run empties it, fails to read its
// input, and can tell nobody.
TEST(Console, WithoutStandardInputAndErrorCarDatTakesNeither)
{
    if (underValgrind())
        GTEST_SKIP() << "valgrind cannot start a program without standard error";
    RunOptions options;
    options.closed = {STDIN_FILENO, STDERR_FILENO};
    options.prepare = [](const std::filesystem::path& cwd) {
        writeFile(cwd / "car.dat", records({cedar}));
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.dat, "");
}

// A write of the output stream fails while the reader lags behind, and the
// later ones go through: the run still fails, with the reason of the
// write that lost the output, not that of any call made since, such as
// the report of a record that could not be stored.
TEST(Console, OutputLostOnceFailsTheRunWithItsOwnReason)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    // More than the stream's 64 KiB buffer of entry text, so that it is
    // written once before the entry ends; the record that is lost stands
    // well before their end, so that later ones go through.
    constexpr std::size_t count = 4000;
    constexpr std::size_t lost = 3900; // counting from 1
    std::vector<Car> cars;
    for (std::size_t i = 0; i < count; ++i)
        cars.push_back({"B" + std::to_string(i), "O" + std::to_string(i % 7), "red", "N"});
    RunOptions options;
    options.stdoutNonBlocking = true;
    options.faults = "write:" + std::to_string(lost) + ":enospc";
    options.deadline = std::chrono::minutes(5);
    RunningCarreg running = startCarreg(options);
    std::string entry;
    for (const Car& car : cars)
        entry += line(car) + "\ny\n";
    typeInto(running, entry);
    ASSERT_TRUE(awaitInput(running));
    // The pipe took one page of that write; the rest failed.
    blockStdout(running);
    typeInto(running, line(alder) + "\nn\nred\n");
    const RunResult run = finishCarreg(running);

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "car.dat: No space left on device\nstdout: Resource temporarily unavailable\n");
    cars.erase(cars.begin() + (lost - 1));
    cars.push_back(alder);
    EXPECT_EQ(run.dat, records(cars));
    // The lost record's "ok" stands, one more than the records stored.
    const std::string whole = entryOf(1) + wholeRun(cars, "red");
    const std::string afterEntry = whole.substr(entryOf(cars.size() + 1).size());
    EXPECT_LT(run.out.size(), whole.size());
    EXPECT_TRUE(run.out.ends_with(afterEntry)) << "the output after the loss is not all there";
}

// The formatted print of the owner list is where the 64 KiB buffer first
// goes out, into a pipe that has no room: that print's own reason is the
// one told, though every later write goes through.
TEST(Console, OutputLostInAFormattedPrintFailsTheRunWithItsOwnReason)
{
    // Enough cars, all of them matches, that the stream's first 64 KiB end
    // inside the owner list, not at one of its lines' ends.
    constexpr std::size_t bufferSize = std::size_t{64} * 1024;
    std::vector<Car> cars;
    for (std::size_t i = 0; i < 800; ++i)
        cars.push_back({"B", "Owner" + std::to_string(1000 + i), "red", "N"});
    const std::string before = entryOf(cars.size()) + blocks(cars) + colorPrompt + ownersHeading;
    const std::string owners = ownerList(cars).substr(ownersHeading.size());
    ASSERT_LT(before.size(), bufferSize);
    ASSERT_GT(before.size() + owners.size(), bufferSize);
    ASSERT_NE(owners[bufferSize - before.size() - 1], '\n');

    const std::string input = session(cars, "red");
    // Stopped at the first read of a record block, after the owner list.
    RunOptions options;
    options.stdoutNonBlocking = true;
    options.faults = fromTheEnd("read:-" + std::to_string(cars.size()) + ":stop", input);
    options.deadline = std::chrono::minutes(2);
    RunningCarreg running = startCarreg(options);
    typeInto(running, input);
    ASSERT_TRUE(awaitStopped(running));
    blockStdout(running);
    resume(running);
    const RunResult run = finishCarreg(running);

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdout: Resource temporarily unavailable\n");
    EXPECT_EQ(run.dat, records(cars));
    EXPECT_TRUE(run.out.ends_with(carsHeading + "red\n" + blocks(cars)))
        << "the output after the loss is not all there";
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

class RejectionLine : public testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionLine, ReachesStandardOutputWholeOrTheRunFails)
{
    const RejectionCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    options.deadline = promptly();
    const RunResult run = runCarreg(
        line(alder) + "\ny\nAlder\ny\n" + line(birch) + "\ny\nAlder;Kilo\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Both rejection lines overtake the text that waits in the stream.
    EXPECT_EQ(run.out, c.shown + okLine + ask + ask + entryOf(1) + ask + blocks({alder, birch}) +
                           colorPrompt + report("red", {alder}));
    EXPECT_EQ(run.dat, records({alder, birch}));
}

const std::string both = rejection("owner") + rejection("color");

INSTANTIATE_TEST_SUITE_P(
    Console, RejectionLine,
    testing::Values(
        RejectionCase{"cut_short", "stdout:1:short", 0, "", both},
        RejectionCase{"cut_short_twice", "stdout:1:short,stdout:2:short", 0, "", both},
        RejectionCase{"interrupted", "stdout:1:eintr", 0, "", both},
        RejectionCase{"failing", "stdout:1", 1, "stdout: Input/output error\n", rejection("color")},
        // Only an interrupted write is tried again: one that is refused,
        // as a sealed file refuses it, would be refused forever.
        RejectionCase{"refused", "stdout:1:eperm", 1, "stdout: Operation not permitted\n",
                      rejection("color")},
        RejectionCase{"failing_twice", "stdout:1,stdout:2:enospc", 1,
                      "stdout: Input/output error\n", ""},
        // A write that stores nothing and gives no error would
        // be tried again forever.
        RejectionCase{"writing_nothing", "stdout:1:zero", 1,
                      "stdout: nothing written, and no reason given\n", rejection("color")}),
    ByName());

} // namespace
