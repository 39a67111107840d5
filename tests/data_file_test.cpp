// car.dat as a run holds it: one run at a time, only a regular file that
// is none of the console's, and nothing but whole records on the 143-byte
// grid, whatever fails while they are written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

const Car alder{"Alder", "Kilo", "red", "AB-1"};
const Car birch{"Birch", "Echo", "blue", "X-2"};
const Car cedar{"Cedar", "Bravo", "red", "C-3"};
const Car dogwood{"Dogwood", "Alpha", "red", "D-4"};

TEST(DataFile, IsCreatedWithModeSixHundredAndHoldsRecordsBackToBack)
{
    const std::string brand40(40, 'B');
    const RunResult run = runCarreg(session({{"Alder", "Kilo", "red", "AB-1"},
                                             {brand40, "Echo", "blue", "X-2"},
                                             {"Alder", "Kilo", "red", "AB-1"}},
                                            "zz"));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.datMode, 0600U);
    ASSERT_TRUE(run.dat);
    ASSERT_EQ(run.dat->size(), 3U * 143U);
    // Alder, 36 zeros; Kilo, 47 zeros; red, 38 zeros; AB-1, 6 zeros.
    EXPECT_EQ(run.dat->substr(0, 143), "Alder" + std::string(36, '\0') + "Kilo" +
                                           std::string(47, '\0') + "red" + std::string(38, '\0') +
                                           "AB-1" + std::string(6, '\0'));
    // A full brand leaves only its zero byte before the owner at offset 41.
    EXPECT_EQ(run.dat->substr(143, 41), brand40 + '\0');
    EXPECT_EQ(run.dat->substr(143 + 41, 5), std::string("Echo\0", 5));
    EXPECT_EQ(run.dat->substr(286), records({alder}));
}

// An existing car.dat is emptied, and keeps the mode it had.
TEST(DataFile, IsEmptiedAtStartEvenWhenNoLineIsAccepted)
{
    RunOptions options;
    options.prepare = [](const fs::path& cwd) {
        writeFile(cwd / "car.dat", record("Old", "Run", "red", "OLD"));
        fs::permissions(cwd / "car.dat", fs::perms(0644));
    };
    const RunResult run = runCarreg("Alder\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, rejection("owner") + "Continue[y/n]? Color=" + report("red", {}));
    EXPECT_EQ(run.dat, "");
    EXPECT_EQ(run.datMode, 0644U);
}

TEST(DataFile, ThatCannotBeOpenedEndsTheRunBeforeAnyInput)
{
    RunOptions options;
    options.prepare = [](const fs::path& cwd) { fs::create_directory(cwd / "car.dat"); };
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "car.dat: Is a directory\n");
}

// A file-size limit lets the third record in only in part. The rest of it
// fails with the limit's own reason; the file is cut back to two whole
// records, and the fourth fails alike. The run goes on to its end, which
// fails, since records were lost.
TEST(DataFile, AWriteCutShortLeavesOnlyWholeRecordsAndTheRunGoesOn)
{
    RunOptions options;
    options.limitResource = RLIMIT_FSIZE;
    options.limitValue = 2 * 143 + 50;
    const std::vector<Car> cars = {{"Alder", "Kilo", "red", "AB-1"},
                                   {"Birch", "Echo", "red", "X-2"},
                                   {"Cedar", "Bravo", "red", "C-3"},
                                   {"Dogwood", "Alpha", "red", "D-4"}};
    const RunResult run = runCarreg(session(cars, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: File too large\ncar.dat: File too large\n");
    EXPECT_EQ(run.dat,
              record("Alder", "Kilo", "red", "AB-1") + record("Birch", "Echo", "red", "X-2"));
    EXPECT_EQ(run.out, entryOf(4) + block("Alder", "Kilo", "red", "AB-1") +
                           block("Birch", "Echo", "red", "X-2") +
                           "Color=" + report("red", {cars[1], cars[0]}));
}

// A read of car.dat that fails ends the run where it is met, with the
// file's name and the read's own reason; what was printed before it stays.
struct ReadFaultCase {
    std::string name;
    std::string faults; // which read of car.dat fails, counting from 1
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
    options.faults = c.faults;
    const RunResult run = runCarreg(session({alder, birch, cedar}, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: Input/output error\n");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.dat, records({alder, birch, cedar}));
}

// Three records give these reads: the listing's 1 to 3 and its end at 4;
// the counting pass's 5 to 7 and its end at 8; the rewind; the collecting
// pass's 9 to 11, which stops at the second match; the display's 12 and 13.
const std::string beforeReport = entryOf(3) + blocks({alder, birch, cedar}) + "Color=";
const std::string owners = "\nOwners of cars:\n1.Bravo\n2.Kilo\n\nCars of color red\n";

INSTANTIATE_TEST_SUITE_P(
    DataFile, FailedRead,
    testing::Values(
        ReadFaultCase{"listing_first", "read:1", entryOf(3)},
        ReadFaultCase{"listing_second", "read:2", entryOf(3) + blocks({alder})},
        ReadFaultCase{"listing_end", "read:4", entryOf(3) + blocks({alder, birch, cedar})},
        ReadFaultCase{"counting_first", "read:5", beforeReport},
        ReadFaultCase{"counting_end", "read:8", beforeReport},
        ReadFaultCase{"rewind", "rewind:1", beforeReport},
        ReadFaultCase{"collecting_first", "read:9", beforeReport},
        ReadFaultCase{"collecting_last", "read:11", beforeReport},
        ReadFaultCase{"display_first", "read:12", beforeReport + owners},
        ReadFaultCase{"display_second", "read:13", beforeReport + owners + blocks({cedar})}));

const std::string inUse = "car.dat: in use by another run\n";

// A second run, of birch alone, in the folder of a first run.
RunResult secondRunBeside(const RunningCarreg& first)
{
    RunOptions options;
    options.cwd = first.cwd;
    options.deadline = promptly();
    return runCarreg(session({birch}, "blue"), options);
}

struct HeldCase {
    std::string name;
    std::string before; // what the first run is typed before the second starts
    std::string after;  // and after
    std::vector<Car> storedBefore;
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldByAnotherRun : public testing::TestWithParam<HeldCase> {};

// The second run is refused at once, leaves car.dat as it is, and the
// first goes on to its end with its own cars alone.
TEST_P(HeldByAnotherRun, ASecondRunIsRefusedAtOnceAndTheFirstKeepsItsOwnCars)
{
    const HeldCase& c = GetParam();
    RunningCarreg first = startCarreg();
    typeInto(first, c.before);
    ASSERT_TRUE(awaitInput(first));

    const RunResult second = secondRunBeside(first);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, inUse);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.dat, records(c.storedBefore));

    typeInto(first, c.after);
    const RunResult run = finishCarreg(first);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              entryOf(2) + blocks({alder, cedar}) + "Color=" + report("red", {cedar, alder}));
    EXPECT_EQ(run.dat, records({alder, cedar}));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, HeldByAnotherRun,
    testing::Values(
        HeldCase{"in_its_entry", line(alder) + "\ny\n", line(cedar) + "\nn\nred\n", {alder}},
        // The scan for the query has taken "re" and waits for the rest.
        HeldCase{"after_its_listing",
                 line(alder) + "\ny\n" + line(cedar) + "\nn\nre",
                 "d\n",
                 {alder, cedar}}));

TEST(DataFile, ARunThatWasKilledHoldsItNoLonger)
{
    RunningCarreg first = startCarreg();
    typeInto(first, line(alder) + "\ny\n");
    ASSERT_TRUE(awaitInput(first));
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    // Once it is a zombie its descriptors are closed; it is reaped later,
    // with its folder.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first.pid), &info, WEXITED | WNOWAIT), 0);

    const RunResult second = secondRunBeside(first);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, entryOf(1) + blocks({birch}) + "Color=" + report("blue", {birch}));
    EXPECT_EQ(second.dat, records({birch}));

    EXPECT_EQ(finishCarreg(first).signal, SIGKILL);
}

const std::string oldBytes = records({cedar});

// Lays out car.dat as the record of an earlier run.
void layOld(const fs::path& cwd)
{
    writeFile(cwd / "car.dat", oldBytes);
}

// What stands as car.dat, and where the console streams go.
struct RefusedCase {
    std::string name;
    std::function<void(const fs::path& cwd)> prepare;
    std::function<void(RunOptions&)> streams;
    std::string err;
    std::optional<std::string> dat;         // car.dat's bytes after the run, as before it
    const char* notUnderValgrind = nullptr; // why the row cannot run there
    const char* notSanitized = nullptr;     // and why not under the sanitizers
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refused : public testing::TestWithParam<RefusedCase> {};

// A car.dat that cannot hold this run's records is refused at once, before
// any input is read or anything is printed, and is left as it was.
TEST_P(Refused, EndsTheRunAtOnceAndLeavesCarDatAsItWas)
{
    const RefusedCase& c = GetParam();
    if (c.notUnderValgrind && RUNNING_ON_VALGRIND)
        GTEST_SKIP() << c.notUnderValgrind;
#ifdef CARREG_SANITIZED
    if (c.notSanitized)
        GTEST_SKIP() << c.notSanitized;
#endif
    RunOptions options;
    options.deadline = promptly();
    options.prepare = c.prepare;
    if (c.streams)
        c.streams(options);
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.dat, c.dat);
}

const char* const valgrindNeedsDescriptors =
    "valgrind needs more descriptors than the limit leaves";
const char* const sanitizersNeedDescriptors =
    "the sanitizers' runtime needs descriptors of its own, and the limit leaves it none";

void linkTo(const fs::path& cwd, const char* target)
{
    fs::create_symlink(target, cwd / "car.dat");
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, Refused,
    testing::Values(
        // Without a reader the open of a FIFO would wait for one forever.
        RefusedCase{
            "a_fifo_without_a_reader",
            [](const fs::path& cwd) { ASSERT_EQ(mkfifo((cwd / "car.dat").c_str(), 0600), 0); },
            nullptr, "car.dat: not a regular file\n", std::nullopt},
        // Every record would be "ok" and none kept.
        RefusedCase{"a_link_to_dev_null", [](const fs::path& cwd) { linkTo(cwd, "/dev/null"); },
                    nullptr, "car.dat: not a regular file\n", std::nullopt},
        // The listing would never end.
        RefusedCase{"a_link_to_dev_zero", [](const fs::path& cwd) { linkTo(cwd, "/dev/zero"); },
                    nullptr, "car.dat: not a regular file\n", std::nullopt},
        // The listing would read back its own output without end.
        RefusedCase{"standard_output_appending_to_it", layOld,
                    [](RunOptions& o) { o.stdoutPath = "car.dat"; },
                    "car.dat: same file as standard output\n", oldBytes},
        // The run would empty its own input before reading it.
        RefusedCase{
            "standard_input_read_from_it",
            [](const fs::path& cwd) { writeFile(cwd / "car.dat", session({alder}, "red")); },
            [](RunOptions& o) { o.stdinPath = "car.dat"; },
            "car.dat: same file as standard input\n", session({alder}, "red")},
        // The message goes where the user sent standard error: after the
        // records, which stay.
        RefusedCase{"standard_error_appending_to_it", layOld,
                    [](RunOptions& o) { o.stderrPath = "car.dat"; }, "",
                    oldBytes + "car.dat: same file as standard error\n"},
        // Held before it is emptied, so an emptying that fails is told and
        // leaves the earlier run's records.
        RefusedCase{"one_that_cannot_be_emptied", layOld,
                    [](RunOptions& o) { o.faults = "ftruncate:1"; },
                    "car.dat: Input/output error\n", oldBytes},
        // Held on a second descriptor, which the limit leaves no room for.
        RefusedCase{"no_descriptor_left_for_the_hold", layOld,
                    [](RunOptions& o) {
                        o.limitResource = RLIMIT_NOFILE;
                        o.limitValue = 4;
                    },
                    "car.dat: Too many open files\n", oldBytes, valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors},
        // Started without standard input, the open lands on descriptor 0,
        // and the limit allows none above the console to move it to: the
        // system calls asking for one past the limit an invalid argument.
        RefusedCase{"no_descriptor_allowed_above_the_console", layOld,
                    [](RunOptions& o) {
                        o.closed = {STDIN_FILENO};
                        o.limitResource = RLIMIT_NOFILE;
                        o.limitValue = 3;
                    },
                    "car.dat: Invalid argument\n", oldBytes, valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors}));

// Checks that a run of the session of alder alone, queried for red, ended
// as it does without a fault.
void expectAlderAlone(const RunResult& run)
{
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, entryOf(1) + blocks({alder}) + "Color=" + report("red", {alder}));
    EXPECT_EQ(run.dat, records({alder}));
}

TEST(DataFile, ALinkToARegularFileElsewhereIsFollowed)
{
    RunOptions options;
    options.prepare = [](const fs::path& cwd) {
        fs::create_directory(cwd / "elsewhere");
        writeFile(cwd / "elsewhere" / "cars", oldBytes);
        fs::create_symlink("elsewhere/cars", cwd / "car.dat");
    };
    expectAlderAlone(runCarreg(session({alder}, "red"), options));
}

// Where the file system cannot lock, the register still works, unguarded
// and without a word about it.
TEST(DataFile, OnAFileSystemThatCannotLockTheRunGoesOnUnguarded)
{
    RunOptions options;
    options.faults = "flock:1:enolck";
    expectAlderAlone(runCarreg(session({alder}, "red"), options));
}

// A close can fail where the file system reports a write late, as some
// network file systems do: the records may be lost, so the run fails.
TEST(DataFile, AFailedCloseOfTheEntryFailsTheRunAtItsEnd)
{
    RunOptions options;
    options.faults = "close:1";
    const RunResult run = runCarreg(session({alder, cedar}, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: Input/output error\n");
    EXPECT_EQ(run.out,
              entryOf(2) + blocks({alder, cedar}) + "Color=" + report("red", {cedar, alder}));
    EXPECT_EQ(run.dat, records({alder, cedar}));
}

// A record's write stores only half of it and its rest fails; then the
// cut-back fails too, and at times the next record's write as well.
struct DoubleFaultCase {
    std::string name;
    std::string faults;
    std::vector<Car> stored; // the records that stand whole in car.dat
    std::size_t fragment;    // the bytes of a lost last record that stay
    std::size_t messages;    // "car.dat: Input/output error" lines
};

void PrintTo(const DoubleFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class DoubleFault : public testing::TestWithParam<DoubleFaultCase> {};

// Every record stored stands whole at 143 * k: what the faults left of a
// lost record is written over by the next, or stays as a final fragment
// that the reports pass over. The run goes on to its end and fails.
TEST_P(DoubleFault, LeavesOnlyWholeRecordsOnTheGridAndTheRunFails)
{
    const DoubleFaultCase& c = GetParam();
    const std::vector<Car> cars = {alder, birch, cedar, dogwood};
    RunOptions options;
    options.faults = c.faults;
    const RunResult run = runCarreg(session(cars, "red"), options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    std::string err;
    for (std::size_t i = 0; i < c.messages; ++i)
        err += "car.dat: Input/output error\n";
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.dat, records(c.stored) + records({dogwood}).substr(0, c.fragment));
    std::vector<Car> red;
    std::copy_if(c.stored.begin(), c.stored.end(), std::back_inserter(red),
                 [](const Car& car) { return car.color == "red"; });
    std::stable_sort(red.begin(), red.end(),
                     [](const Car& a, const Car& b) { return a.owner < b.owner; });
    EXPECT_EQ(run.out, entryOf(4) + blocks(c.stored) + "Color=" + report("red", red));
}

// Write K is the K-th record's while every write is whole; ftruncate 1
// empties car.dat at the start, so 2 is the first cut-back.
INSTANTIATE_TEST_SUITE_P(
    DataFile, DoubleFault,
    testing::Values(
        DoubleFaultCase{"first_cut_back_fails",
                        "write:1:short,write:2,ftruncate:2",
                        {birch, cedar, dogwood},
                        0,
                        2},
        DoubleFaultCase{
            "first_seek_fails", "write:1:short,write:2,lseek:1", {birch, cedar, dogwood}, 0, 1},
        DoubleFaultCase{"first_both_fail",
                        "write:1:short,write:2,ftruncate:2,lseek:1",
                        {birch, cedar, dogwood},
                        0,
                        2},
        DoubleFaultCase{"first_both_fail_and_the_next_write",
                        "write:1:short,write:2,ftruncate:2,lseek:1,write:3,ftruncate:3",
                        {cedar, dogwood},
                        0,
                        4},
        DoubleFaultCase{"middle_both_fail",
                        "write:2:short,write:3,ftruncate:2,lseek:1",
                        {alder, cedar, dogwood},
                        0,
                        2},
        DoubleFaultCase{"middle_both_fail_and_the_next_write",
                        "write:2:short,write:3,ftruncate:2,lseek:1,write:4,ftruncate:3",
                        {alder, dogwood},
                        0,
                        4},
        DoubleFaultCase{"last_both_fail",
                        "write:4:short,write:5,ftruncate:2,lseek:1",
                        {alder, birch, cedar},
                        72,
                        2}));

} // namespace
