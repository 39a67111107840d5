// car.dat as a run holds it: one run at a time, only a regular file that
// is none of the console's, and nothing but whole records on the 143-byte
// grid, whatever fails while they are written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

TEST(DataFile, IsCreatedWithModeSixHundredAndHoldsRecordsBackToBack)
{
    const std::string brand40(40, 'B');
    const RunResult run =
        runCarreg(session({alder, {brand40, "Echo", "blue", "X-2"}, alder}, "zz"));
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
    EXPECT_EQ(run.dat->substr(recordBytes, ownerField.offset), brand40 + '\0');
    EXPECT_EQ(run.dat->substr(recordBytes + ownerField.offset, 5), std::string("Echo\0", 5));
    EXPECT_EQ(run.dat->substr(286), records({alder}));
}

// An existing car.dat is emptied, and keeps the mode it had.
TEST(DataFile, IsEmptiedAtStartEvenWhenNoLineIsAccepted)
{
    RunOptions options;
    options.prepare = [](const fs::path& cwd) {
        writeFile(cwd / "car.dat", record({"Old", "Run", "red", "OLD"}));
        fs::permissions(cwd / "car.dat", fs::perms(0644));
    };
    const RunResult run = runCarreg("Alder\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, rejection("owner") + ask + colorPrompt + report("red", {}));
    EXPECT_EQ(run.dat, "");
    EXPECT_EQ(run.datMode, 0644U);
}

TEST(DataFile, ThatCannotBeOpenedEndsTheRunBeforeAnyInput)
{
    RunOptions options;
    options.prepare = [](const fs::path& cwd) { fs::create_directory(cwd / "car.dat"); };
    const RunResult run = runCarreg(session({alder}, "red"), options);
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
    const Car redBirch{"Birch", "Echo", "red", "X-2"};
    const RunResult run = runCarreg(session({alder, redBirch, cedar, dogwood}, "red"), options);
    EXPECT_TRUE(
        showed(run, {1, "car.dat: File too large\ncar.dat: File too large\n",
                     entryOf(2) + wholeRun({alder, redBirch}, "red"), records({alder, redBirch})}));
}

const std::string eio = "car.dat: Input/output error\n";

// A read of car.dat that fails ends the run where it is met, with the
// file's name and the read's own reason; what was printed before it stays.
// One row a phase, each at the read that a failure there could pass for
// the end of the file or of the pass; the fault sweep fails every read in
// its turn.
struct ReadFaultCase {
    std::string name;
    std::string faults; // which read of car.dat fails, counting from 1
    std::string out;
};

class FailedRead : public testing::TestWithParam<ReadFaultCase> {};

TEST_P(FailedRead, EndsTheRunNamingTheDataFileAndLeavesItWhole)
{
    const ReadFaultCase& c = GetParam();
    RunOptions options;
    options.faults = fromTheEnd(c.faults, session({alder, birch, cedar}, "red"));
    const RunResult run = runCarreg(session({alder, birch, cedar}, "red"), options);
    EXPECT_TRUE(showed(run, {1, eio, c.out, records({alder, birch, cedar})}));
}

// Three records give these reads: the listing's 1 to 3 and its end at 4;
// the counting pass's 5 to 7 and its end at 8; the rewind; the collecting
// pass's 9 to 11, which stops at the second match; and last the display's
// two, counted from the end.
const std::string beforeReport = entryOf(3) + blocks({alder, birch, cedar}) + colorPrompt;
const std::string owners = ownerList({cedar, alder}) + carsHeading + "red\n";

INSTANTIATE_TEST_SUITE_P(DataFile, FailedRead,
                         testing::Values(ReadFaultCase{"listing_end", "read:4",
                                                       entryOf(3) + blocks({alder, birch, cedar})},
                                         ReadFaultCase{"counting_end", "read:8", beforeReport},
                                         ReadFaultCase{"rewind", "rewind:1", beforeReport},
                                         ReadFaultCase{"collecting_last", "read:11", beforeReport},
                                         ReadFaultCase{"display_second", "read:-1",
                                                       beforeReport + owners + blocks({cedar})}),
                         ByName());

const std::string inUse = "car.dat: in use by another run or program\n";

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

class HeldByAnotherRun : public testing::TestWithParam<HeldCase> {};

// The second run is refused at once, leaves car.dat as it is, and the
// first goes on to its end with its own cars alone.
TEST_P(HeldByAnotherRun, ASecondRunIsRefusedAtOnceAndTheFirstKeepsItsOwnCars)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const HeldCase& c = GetParam();
    RunningCarreg first = startCarreg();
    typeInto(first, c.before);
    ASSERT_TRUE(awaitInput(first));

    EXPECT_TRUE(showed(secondRunBeside(first), {1, inUse, "", records(c.storedBefore)}));

    typeInto(first, c.after);
    EXPECT_TRUE(showed(finishCarreg(first),
                       {0, "", wholeRun({alder, cedar}, "red"), records({alder, cedar})}));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, HeldByAnotherRun,
    testing::Values(
        HeldCase{"in_its_entry", line(alder) + "\ny\n", line(cedar) + "\nn\nred\n", {alder}},
        // The scan for the query has taken "re" and waits for the rest.
        HeldCase{"after_its_listing",
                 line(alder) + "\ny\n" + line(cedar) + "\nn\nre",
                 "d\n",
                 {alder, cedar}}),
    ByName());

// Two runs started at once in a folder with no car.dat: the second's look
// finds nothing, but the first makes the file before the second's open
// can. The second looks again, finds the first's file, and is told that it
// is in use; the first goes on with its own cars.
TEST(DataFile, TwoRunsStartedAtOnceTellTheSecondThatTheFileIsInUse)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const Outside folder;
    RunOptions stopped;
    stopped.cwd = folder.path;
    stopped.faults = "open:1:stop";
    stopped.deadline = promptly();
    RunningCarreg second = startCarreg(stopped);
    ASSERT_TRUE(awaitStopped(second));
    RunOptions beside;
    beside.cwd = folder.path;
    beside.deadline = promptly();
    RunningCarreg first = startCarreg(beside);
    ASSERT_TRUE(awaitInput(first));
    resume(second);
    EXPECT_TRUE(showed(finishCarreg(second), {1, inUse, "", ""}));
    typeInto(first, session({alder}, "red"));
    EXPECT_TRUE(showed(finishCarreg(first), {0, "", wholeRun({alder}, "red"), records({alder})}));
}

// Each record is written in one write at its own place, and every read of
// car.dat asks for one whole record.
TEST(DataFile, EachRecordIsOneWriteAndEachReadOneRecord)
{
    const std::vector<Car> cars = {alder, birch, cedar};
    RunOptions options;
    options.traceData = true;
    const RunResult run = runCarreg(session(cars, "red"), options);
    ASSERT_TRUE(showed(run, {0, "", wholeRun(cars, "red"), records(cars)}));
    std::vector<std::string> writes;
    long reads = 0;
    for (const std::string& call : run.trace) {
        if (call.starts_with("write "))
            writes.push_back(call);
        // The reads of car.dat alone: valgrind's are others'.
        if (call.starts_with("read ") && call.ends_with("/car.dat")) {
            ++reads;
            EXPECT_TRUE(call.starts_with("read " + std::to_string(recordBytes) + " ")) << call;
        }
    }
    ASSERT_EQ(writes.size(), cars.size());
    for (std::size_t k = 0; k < cars.size(); ++k) {
        std::string hex;
        for (const char c : record(cars[k])) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
            hex += pair;
        }
        EXPECT_EQ(writes[k], "write " + std::to_string(k * recordBytes) + " " + hex);
    }
    EXPECT_GT(reads, 0);
}

// A run killed while it waits for the next line keeps every record stored
// until then whole, and holds car.dat no longer: the next run may take it.
TEST(DataFile, ARunThatWasKilledHoldsItNoLonger)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    RunningCarreg first = startCarreg();
    typeInto(first, line(alder) + "\ny\n");
    ASSERT_TRUE(awaitInput(first));
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    // Once it is a zombie its descriptors are closed; it is reaped later,
    // with its folder.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(readFile(first.cwd / "car.dat"), records({alder}));

    const RunResult second = secondRunBeside(first);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, wholeRun({birch}, "blue"));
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

class Refused : public testing::TestWithParam<RefusedCase> {};

// A car.dat that cannot hold this run's records is refused at once, before
// any input is read or anything is printed, and is left as it was.
TEST_P(Refused, EndsTheRunAtOnceAndLeavesCarDatAsItWas)
{
    const RefusedCase& c = GetParam();
    if (c.notUnderValgrind && underValgrind())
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
    EXPECT_TRUE(showed(run, {1, c.err, "", c.dat}));
    // Started in an empty folder, the run leaves at most the car.dat that
    // its open created, empty.
    if (!c.prepare) {
        EXPECT_EQ(run.entries, std::vector<std::string>{"car.dat"});
    }
}

// car.dat, the runner's own link to an earlier file in a folder below.
void layOldThroughALink(const fs::path& cwd)
{
    fs::create_directory(cwd / "sub");
    writeFile(cwd / "sub" / "cars", oldBytes);
    fs::create_symlink("sub/cars", cwd / "car.dat");
}

// A descriptor limit of `limit` for the run.
std::function<void(RunOptions&)> descriptorLimit(rlim_t limit)
{
    return [limit](RunOptions& o) {
        o.limitResource = RLIMIT_NOFILE;
        o.limitValue = limit;
    };
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, Refused,
    testing::Values(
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
        // Past a file-size limit the run is to be told of a write that
        // fails, not killed: where that cannot be set up, it does not start.
        RefusedCase{"the_file_size_signal_that_cannot_be_set_aside", layOld,
                    [](RunOptions& o) { o.faults = "signal:1:einval"; },
                    "SIGXFSZ: Invalid argument\n", oldBytes},
        // A name that cannot be looked at is no name to create: the open
        // gives the reason.
        RefusedCase{"a_link_that_loops",
                    [](const fs::path& cwd) { fs::create_symlink("car.dat", cwd / "car.dat"); },
                    nullptr, "car.dat: Too many levels of symbolic links\n", std::nullopt},
        // Held before it is emptied, so an emptying that fails is told and
        // leaves the earlier run's records.
        RefusedCase{"one_that_cannot_be_emptied", layOld,
                    [](RunOptions& o) { o.faults = "ftruncate:1"; },
                    "car.dat: Input/output error\n", oldBytes},
        // Emptied but not put on the device so: the run ends before it
        // reads any input, rather than let a cut show the old records.
        RefusedCase{"one_whose_emptying_cannot_be_put_on_the_device", layOld,
                    [](RunOptions& o) { o.faults = "fdatasync:1"; },
                    "car.dat: Input/output error\n", ""},
        // Held on a second descriptor, which the limit leaves no room for.
        RefusedCase{"no_descriptor_left_for_the_hold", layOld, descriptorLimit(4),
                    "car.dat: Too many open files\n", oldBytes, valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors},
        // Started without standard input, the open lands on descriptor 0,
        // and the limit allows none above the console to move it to.
        RefusedCase{"no_descriptor_allowed_above_the_console", layOld,
                    [](RunOptions& o) {
                        o.closed = {STDIN_FILENO};
                        o.limitResource = RLIMIT_NOFILE;
                        o.limitValue = 3;
                    },
                    "car.dat: Too many open files\n", oldBytes, valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors},
        // Only a limit that allows no descriptor above 2 is one file too
        // many; any other failure of the move is told by its own reason.
        RefusedCase{"the_move_above_the_console_failing_for_another_reason", layOld,
                    [](RunOptions& o) {
                        o.closed = {STDOUT_FILENO};
                        o.faults = "dup:1:enomem";
                    },
                    "car.dat: Cannot allocate memory\n", oldBytes},
        // In an empty folder: one descriptor short at the read-back, and
        // the hold's second descriptor not had.
        RefusedCase{"no_descriptor_left_for_the_read_back_of_a_new_file", nullptr,
                    descriptorLimit(5), "car.dat: Too many open files\n", "",
                    valgrindNeedsDescriptors, sanitizersNeedDescriptors},
        // The hold's own second descriptor not had, where the new file
        // takes the last one.
        RefusedCase{"no_descriptor_left_for_the_hold_of_a_new_file", nullptr, descriptorLimit(4),
                    "car.dat: Too many open files\n", "", valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors},
        // One short of the read-back's: the folder through the link is held
        // twice then, the run's and the walk's.
        RefusedCase{"no_descriptor_left_for_the_read_back_through_a_link_into_a_folder",
                    layOldThroughALink, descriptorLimit(8), "car.dat: Too many open files\n",
                    oldBytes, valgrindNeedsDescriptors, sanitizersNeedDescriptors},
        RefusedCase{"no_descriptor_left_for_the_read_back_of_an_earlier_file", layOld,
                    descriptorLimit(6), "car.dat: Too many open files\n", oldBytes,
                    valgrindNeedsDescriptors, sanitizersNeedDescriptors},
        RefusedCase{"a_new_file_whose_hold_cannot_be_kept", nullptr,
                    [](RunOptions& o) { o.faults = "dup:1:emfile"; },
                    "car.dat: Too many open files\n", ""},
        RefusedCase{"a_new_file_that_cannot_be_looked_at_once_made", nullptr,
                    [](RunOptions& o) { o.faults = "fstat:1"; }, "car.dat: Input/output error\n",
                    ""},
        // Made on descriptor 0, which cannot be moved above the console.
        RefusedCase{"no_descriptor_allowed_above_the_console_for_a_new_file", nullptr,
                    [](RunOptions& o) {
                        o.closed = {STDIN_FILENO};
                        descriptorLimit(3)(o);
                    },
                    "car.dat: Too many open files\n", "", valgrindNeedsDescriptors,
                    sanitizersNeedDescriptors},
        RefusedCase{"a_new_file_that_cannot_be_emptied", nullptr,
                    [](RunOptions& o) { o.faults = "ftruncate:1"; },
                    "car.dat: Input/output error\n", ""}),
    ByName());

struct UnreadableCase {
    std::string name;
    std::function<void(const fs::path& cwd)> prepare;
    std::optional<mode_t> umask;
    std::optional<std::string> dat; // car.dat after the run, as before it
    std::string faults;
    std::string err;
    std::vector<std::string> entries; // the folder's after the run
};

const std::string permissionDenied = "car.dat: Permission denied\n";

class Unreadable : public testing::TestWithParam<UnreadableCase> {};

// A car.dat that the run could write but not read back would fail the
// listing only after the whole session had been typed: it is refused at
// the start with the reason of the reading open, and left as it was.
TEST_P(Unreadable, IsRefusedBeforeAnyInputAndLeftAsItWas)
{
    if (const char* why = unprivilegedUserMissing())
        GTEST_SKIP() << why;
    const UnreadableCase& c = GetParam();
    RunOptions options;
    options.unprivileged = true;
    options.prepare = c.prepare;
    options.umask = c.umask;
    options.faults = c.faults;
    options.deadline = promptly();
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, {1, c.err, "", c.dat}));
    EXPECT_EQ(run.entries, c.entries);
}

// car.dat a link to a file not there yet, in a folder of the run's user.
void layLinkToNothing(const fs::path& cwd)
{
    fs::create_directory(cwd / "other");
    struct stat folder {};
    ASSERT_EQ(stat(cwd.c_str(), &folder), 0);
    ASSERT_EQ(chown((cwd / "other").c_str(), folder.st_uid, folder.st_gid), 0);
    fs::create_symlink("other/target", cwd / "car.dat");
}

// Write-only for the user that the run is made as: its owner, mode 0200.
void layWriteOnly(const fs::path& cwd)
{
    layOld(cwd);
    const fs::path dat = cwd / "car.dat";
    ASSERT_EQ(chmod(dat.c_str(), 0200), 0);
    struct stat folder {};
    ASSERT_EQ(stat(cwd.c_str(), &folder), 0);
    ASSERT_EQ(chown(dat.c_str(), folder.st_uid, folder.st_gid), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, Unreadable,
    testing::Values(UnreadableCase{"an_existing_file_its_user_may_only_write",
                                   layWriteOnly,
                                   std::nullopt,
                                   oldBytes,
                                   "",
                                   permissionDenied,
                                   {"car.dat"}},
                    // Created by the open, and left there, empty.
                    UnreadableCase{"a_new_file_under_a_umask_that_leaves_no_reading",
                                   nullptr,
                                   mode_t{0777},
                                   "",
                                   "",
                                   permissionDenied,
                                   {"car.dat"}},
                    // The kernel follows the link and creates its target;
                    // the link stays a link.
                    UnreadableCase{"a_new_file_through_a_link",
                                   layLinkToNothing,
                                   mode_t{0777},
                                   "",
                                   "",
                                   permissionDenied,
                                   {"car.dat -> other/target", "other", "other/target"}}),
    ByName());

// What the session of alder alone, queried for red, shows without a fault.
const Shown alderAlone{0, "", wholeRun({alder}, "red"), records({alder})};

// Who owns car.dat, a link to a file of the runner's, and who runs carreg.
enum class Owner { root, nobody, other };

struct LinkOwnerCase {
    std::string name;
    bool runAsNobody; // or as root
    Owner linkOwner;
    bool followed;
};

// The user id of `owner`: nobody's is looked up, and the other user is
// daemon's id, neither root nor nobody.
uid_t idOf(Owner owner)
{
    if (owner == Owner::root)
        return 0;
    if (owner == Owner::other)
        return 1;
    // One thread: the static result of getpwnam is safe here.
    // cppcheck-suppress getpwnamCalled
    const passwd* nobody = getpwnam("nobody");
    return nobody ? nobody->pw_uid : 0;
}

class LinkOwner : public testing::TestWithParam<LinkOwnerCase> {};

// A link that another user planted could lead to any file of the runner's,
// which the start would empty: only the runner's own link, or root's, is
// followed. Another user's folder, where the runner cannot even write,
// makes no difference.
TEST_P(LinkOwner, DecidesWhetherTheLinkIsFollowed)
{
    if (const char* why = rootWithNobodyMissing("give a folder and a link to other users"))
        GTEST_SKIP() << why;
    const LinkOwnerCase& c = GetParam();
    RunOptions options;
    options.unprivileged = c.runAsNobody;
    options.deadline = promptly();
    options.prepare = [&c](const fs::path& cwd) {
        struct stat runner {};
        ASSERT_EQ(stat(cwd.c_str(), &runner), 0);
        const fs::path home = cwd / "home";
        fs::create_directory(home);
        writeFile(home / "cars", oldBytes);
        ASSERT_EQ(chown(home.c_str(), runner.st_uid, runner.st_gid), 0);
        ASSERT_EQ(chown((home / "cars").c_str(), runner.st_uid, runner.st_gid), 0);
        fs::create_symlink("home/cars", cwd / "car.dat");
        const uid_t owner = idOf(c.linkOwner);
        ASSERT_EQ(lchown((cwd / "car.dat").c_str(), owner, owner), 0);
        // The other user's own folder, which the runner may enter but not
        // write in.
        if (c.linkOwner == Owner::other) {
            ASSERT_EQ(chown(cwd.c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
        }
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    if (c.followed)
        EXPECT_TRUE(showed(run, alderAlone));
    else
        EXPECT_TRUE(showed(run, {1, "car.dat: a link that another user owns\n", "", oldBytes}));
    EXPECT_EQ(run.entries, (std::vector<std::string>{"car.dat -> home/cars", "home", "home/cars"}));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, LinkOwner,
    testing::Values(
        LinkOwnerCase{"another_users_link_for_a_plain_runner", true, Owner::other, false},
        LinkOwnerCase{"a_users_link_for_root", false, Owner::nobody, false},
        LinkOwnerCase{"the_runners_own_link_for_a_plain_runner", true, Owner::nobody, true},
        LinkOwnerCase{"roots_link_for_a_plain_runner", true, Owner::root, true}),
    ByName());

// Faults that a run meets and goes on from without a word: it prints and
// stores what it does without them.
struct UnharmedCase {
    std::string name;
    std::string faults;
    std::optional<rlim_t> descriptors; // a descriptor limit, where one is set
    std::vector<int> closed{};         // console descriptors that carreg starts without
    std::function<void(const fs::path& cwd)> prepare{};
};

class Unharmed : public testing::TestWithParam<UnharmedCase> {};

TEST_P(Unharmed, TheRunGoesOnAsWithoutTheFault)
{
    const UnharmedCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    options.closed = c.closed;
    options.prepare = c.prepare;
    if (c.descriptors) {
        if (underValgrind())
            GTEST_SKIP() << valgrindNeedsDescriptors;
#ifdef CARREG_SANITIZED
        GTEST_SKIP() << sanitizersNeedDescriptors;
#endif
        options.limitResource = RLIMIT_NOFILE;
        options.limitValue = *c.descriptors;
    }
    EXPECT_TRUE(showed(runCarreg(session({alder}, "red"), options), alderAlone));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, Unharmed,
    testing::Values(
        // Where the file system cannot lock, the run goes on unguarded.
        UnharmedCase{"a_file_system_that_cannot_lock", "flock:1:enolck", std::nullopt},
        // One that cannot sync a folder keeps its entries by its own means.
        UnharmedCase{"a_folder_that_cannot_be_synced", "fsync:1:einval", std::nullopt},
        UnharmedCase{"a_folder_whose_sync_its_file_system_does_not_offer", "fsync:1:eopnotsupp",
                     std::nullopt},
        // The descriptors that a run needs: the console's three, the
        // writing one and the hold, and at the read-back the walk's look
        // and the reopened one; through a link, the folder that holds the
        // file twice, the run's and the walk's.
        UnharmedCase{"seven_descriptors_for_a_new_file", "", 7},
        UnharmedCase{"seven_descriptors_for_an_earlier_file", "", 7, {}, layOld},
        UnharmedCase{
            "nine_descriptors_through_a_link_into_a_folder", "", 9, {}, layOldThroughALink},
        // Without a lock there is no hold to keep on a descriptor of its own.
        UnharmedCase{"a_file_system_that_cannot_lock_and_no_descriptor_to_spare", "flock:1:enolck",
                     6},
        // car.dat made on the free descriptor 2 moves to 3, the first one
        // above the console, and there is none to spare for the hold.
        UnharmedCase{"no_lock_no_descriptor_to_spare_and_no_standard_error",
                     "flock:1:enolck",
                     6,
                     {STDERR_FILENO}}),
    ByName());

// Runs `input` with `faults`, each counted from the end where negative,
// beside an earlier car.dat where `earlier` says so, in an empty folder
// otherwise.
RunResult runWithFaults(const std::string& input, const std::string& faults, bool earlier)
{
    RunOptions options;
    options.deadline = promptly();
    if (earlier)
        options.prepare = layOld;
    options.faults = fromTheEnd(faults, input, options);
    return runCarreg(input, options);
}

// A reason left in errno by an earlier failure is never taken for a later
// call's: not for a report's open that succeeds, nor for a lock that is
// had. Each failure is told with its own reason alone.
struct StaleCase {
    std::string name;
    std::string input;
    std::string faults; // counted from the end where negative
    Shown shown;
    bool earlier = false; // an earlier car.dat stands there, or none
};

class StaleReason : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleReason, IsNotTakenForALaterCallsFailure)
{
    const StaleCase& c = GetParam();
    EXPECT_TRUE(showed(runWithFaults(c.input, c.faults, c.earlier), c.shown));
}

const std::string rejectedThenAlder = "Alder\ny\n" + line(alder) + "\nn\nred\n";

INSTANTIATE_TEST_SUITE_P(
    DataFile, StaleReason,
    testing::Values(
        // The rejection line, written straight to standard output, fails
        // with ENXIO before the listing's open.
        StaleCase{"no_such_device_from_standard_output_before_a_reports_open",
                  rejectedThenAlder,
                  "stdout:1:enxio",
                  {1, "stdout: No such device or address\n",
                   ask + entryOf(1) + blocks({alder}) + colorPrompt + report("red", {alder}),
                   records({alder})}},
        // The entry's close fails with EEXIST before the listing's open.
        StaleCase{"file_exists_from_a_close_before_a_reports_open",
                  session({alder}, "red"),
                  "close:1:eexist",
                  {1, "car.dat: File exists\n", wholeRun({alder}, "red"), records({alder})}},
        // The last look at a console stream, which an earlier file gets
        // just before its open and lock, fails with EAGAIN; the lock is had.
        StaleCase{"try_again_from_a_look_at_a_console_stream_before_the_lock",
                  session({alder}, "red"), "console:-1:eagain", alderAlone, true}),
    ByName());

// What becomes of the records when their writes are cut short, are
// interrupted, store nothing or fail, and when the cut-back after a failed
// write fails too, at times with the next record's write as well.
struct RecordWriteCase {
    std::string name;
    std::string faults;
    int status;
    std::string err;
    std::vector<Car> stored; // the records that stand whole in car.dat
    std::size_t fragment;    // the bytes of a lost last record that stay
};

class RecordWrite : public testing::TestWithParam<RecordWriteCase> {};

// Every record stored stands whole at 143 * k: what the faults left of a
// lost record is written over by the next, or stays as a final fragment
// that the reports pass over. The run goes on to its end, and fails when
// a record was lost.
TEST_P(RecordWrite, LeavesOnlyWholeRecordsOnTheGridAndTellsEveryLoss)
{
    const RecordWriteCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    options.deadline = promptly();
    const RunResult run = runCarreg(session({alder, birch, cedar, dogwood}, "red"), options);
    // Every line was answered "ok", stored or not.
    EXPECT_TRUE(
        showed(run, {c.status, c.err, entryOf(4 - c.stored.size()) + wholeRun(c.stored, "red"),
                     records(c.stored) + records({dogwood}).substr(0, c.fragment)}));
}

const std::vector<Car> allFour = {alder, birch, cedar, dogwood};

// Write K is the K-th record's while every write is whole; ftruncate 1
// empties car.dat at the start, so 2 is the first cut-back.
INSTANTIATE_TEST_SUITE_P(
    DataFile, RecordWrite,
    testing::Values(
        RecordWriteCase{"a_short_write_is_continued", "write:1:short", 0, "", allFour, 0},
        // With no record after it, whatever the continuation wrote stays.
        RecordWriteCase{"the_last_records_short_write_is_continued_with_its_rest_alone",
                        "write:4:short", 0, "", allFour, 0},
        RecordWriteCase{"a_short_continuation_is_continued", "write:2:short,write:3:short", 0, "",
                        allFour, 0},
        RecordWriteCase{"an_interrupted_write_is_repeated", "write:3:eintr", 0, "", allFour, 0},
        // A refused write would be refused again, forever.
        RecordWriteCase{"a_refused_write_is_not_tried_again",
                        "write:2:eperm",
                        1,
                        "car.dat: Operation not permitted\n",
                        {alder, cedar, dogwood},
                        0},
        // Tried again, a write that stores nothing and gives no error would
        // go round forever.
        RecordWriteCase{"a_write_that_stores_nothing_loses_its_record",
                        "write:2:zero",
                        1,
                        "car.dat: nothing written, and no reason given\n",
                        {alder, cedar, dogwood},
                        0},
        // The interruption's reason is no reason to try a write that
        // stored nothing again.
        RecordWriteCase{"an_interrupted_write_repeated_that_stores_nothing_loses_its_record",
                        "write:1:eintr,write:2:zero",
                        1,
                        "car.dat: nothing written, and no reason given\n",
                        {birch, cedar, dogwood},
                        0},
        RecordWriteCase{"a_continuation_that_stores_nothing_loses_its_record",
                        "write:2:short,write:3:zero",
                        1,
                        "car.dat: nothing written, and no reason given\n",
                        {alder, cedar, dogwood},
                        0},
        RecordWriteCase{"first_cut_back_fails",
                        "write:1:short,write:2,ftruncate:2",
                        1,
                        eio + eio,
                        {birch, cedar, dogwood},
                        0},
        RecordWriteCase{"first_cut_back_fails_and_the_next_write",
                        "write:1:short,write:2,ftruncate:2,write:3,ftruncate:3",
                        1,
                        eio + eio + eio + eio,
                        {cedar, dogwood},
                        0},
        RecordWriteCase{"middle_cut_back_fails",
                        "write:2:short,write:3,ftruncate:2",
                        1,
                        eio + eio,
                        {alder, cedar, dogwood},
                        0},
        RecordWriteCase{"middle_cut_back_fails_and_the_next_write",
                        "write:2:short,write:3,ftruncate:2,write:4,ftruncate:3",
                        1,
                        eio + eio + eio + eio,
                        {alder, dogwood},
                        0},
        RecordWriteCase{"last_cut_back_fails",
                        "write:4:short,write:5,ftruncate:2",
                        1,
                        eio + eio,
                        {alder, birch, cedar},
                        72}),
    ByName());

// A write-back that fails may have lost every record of the run, not
// one: its message is not a failed write's.
const std::string mayBeLost = "car.dat: the records of this run may be lost: ";

struct EndOfEntryCase {
    std::string name;
    std::string faults;
    std::string err;
};

class EndOfEntry : public testing::TestWithParam<EndOfEntryCase> {};

// Success means the records are on the device: a write-back or a close
// that fails there (a failing disk, a full thin or network volume) is told
// with its reason, and the run goes on to its end, which fails.
TEST_P(EndOfEntry, AWriteBackThatFailsIsToldAndFailsTheRun)
{
    const EndOfEntryCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    const RunResult run = runCarreg(session({alder, cedar}, "red"), options);
    EXPECT_TRUE(showed(run, {1, c.err, wholeRun({alder, cedar}, "red"), records({alder, cedar})}));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, EndOfEntry,
    testing::Values(
        EndOfEntryCase{"the_write_back", "fdatasync:1", mayBeLost + "Input/output error\n"},
        // A close can fail where the file system reports a write
        // late, as some network file systems do.
        EndOfEntryCase{"the_close", "close:1", eio},
        EndOfEntryCase{"the_write_back_and_the_close", "fdatasync:1:enospc,close:1",
                       mayBeLost + "No space left on device\n" + eio},
        // A new file's folder entry is as much the records' as
        // their bytes.
        EndOfEntryCase{"the_new_files_folder_sync", "fsync:1", mayBeLost + "Input/output error\n"},
        EndOfEntryCase{"the_new_files_folder_not_opened_for_its_sync", "folder:1:eacces",
                       mayBeLost + "Permission denied\n"}),
    ByName());

struct FolderSyncCase {
    std::string name;
    // Lays out the way to the new file; returns the folder that holds it.
    std::function<fs::path(const fs::path& cwd)> lay;
};

class FolderSync : public testing::TestWithParam<FolderSyncCase> {};

// The folder synced for a new file's entry is the one that holds the file:
// where the last link leads.
TEST_P(FolderSync, IsOfTheFolderThatHoldsTheNewFile)
{
    const fs::path synced = makeTempFile();
    fs::path holder;
    RunOptions options;
    options.faults = "fsync:1:name";
    options.inputGrowth = synced.string();
    options.prepare = [&](const fs::path& cwd) { holder = fs::canonical(GetParam().lay(cwd)); };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, alderAlone));
    EXPECT_EQ(readFile(synced), holder.string() + "\n");
    fs::remove(synced);
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, FolderSync,
    testing::Values(FolderSyncCase{"in_the_working_folder",
                                   [](const fs::path& cwd) { return cwd; }},
                    FolderSyncCase{"through_a_link",
                                   [](const fs::path& cwd) {
                                       fs::create_directory(cwd / "elsewhere");
                                       fs::create_symlink("elsewhere/cars", cwd / "car.dat");
                                       return cwd / "elsewhere";
                                   }},
                    // car.dat -> hop -> via/cars, via a link to far/away.
                    FolderSyncCase{"through_a_chain",
                                   [](const fs::path& cwd) {
                                       fs::create_directories(cwd / "far" / "away");
                                       fs::create_symlink(cwd / "far" / "away", cwd / "via");
                                       fs::create_symlink("via/cars", cwd / "hop");
                                       fs::create_symlink("hop", cwd / "car.dat");
                                       return cwd / "far" / "away";
                                   }}),
    ByName());

struct AboveCase {
    std::string name;
    // The faults, given the number of folders above the run's on its file
    // system.
    std::function<std::string(int above)> faults;
    std::string err;    // what the run tells, where it tells a loss
    int notSynced = 0;  // folders above that the run passes over
    bool climbs = true; // the run goes on up past the fault
};

class FoldersAbove : public testing::TestWithParam<AboveCase> {};

// Each folder above the new file's, up to the root of its file system, is
// synced at the end: one that cannot be read, or whose file system cannot
// sync a folder, is passed over, and the climb goes on; one that cannot be
// passed through ends it; any other failure is a loss. The run's folder is
// one of the test's own, whose depth it knows. Where the climb fails, the
// run is told with the failure's own reason.
TEST_P(FoldersAbove, AreSyncedUpToTheRootOfTheFileSystemOrPassedOverOrTold)
{
    const AboveCase& c = GetParam();
    const Outside outside;
    const int above = foldersAbove(outside.path);
    ASSERT_GE(above, 1) << "the temporary folder is the root of its file system";
    RunOptions options;
    options.cwd = outside.path;
    options.countCalls = true;
    options.faults = fromTheEnd(c.faults(above), session({alder}, "red"), options);
    // The count's run left its car.dat there: the run is of a new file.
    fs::remove(outside.path / "car.dat");
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(
        showed(run, {c.err.empty() ? 0 : 1, c.err, wholeRun({alder}, "red"), records({alder})}));
    if (c.err.empty()) {
        EXPECT_EQ(run.calls.at("fsync"), 1 + (c.climbs ? above - c.notSynced : 0));
    }
}

// The climb looks at each folder above, and once more where it ends; then
// each report looks at car.dat: the climb's first look is the one before
// those.
std::string firstLookAbove(int above, const std::string& effect)
{
    return "look:-" + std::to_string(above + 3) + ":" + effect;
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, FoldersAbove,
    testing::Values(
        AboveCase{"all_synced", [](int) { return ""; }, ""},
        AboveCase{"one_that_cannot_be_read", [](int) { return "folder:2:eacces"; }, "", 1},
        AboveCase{"one_whose_file_system_cannot_sync_a_folder",
                  [](int) { return "fsync:2:einval"; }, ""},
        AboveCase{"one_whose_file_system_does_not_offer_its_sync",
                  [](int) { return "fsync:2:eopnotsupp"; }, ""},
        AboveCase{"one_that_cannot_be_passed_through",
                  [](int above) { return firstLookAbove(above, "eacces"); }, "", 0, false},
        AboveCase{"one_whose_sync_fails", [](int) { return "fsync:2:edquot"; },
                  mayBeLost + "Disk quota exceeded\n"},
        AboveCase{"one_that_cannot_be_opened", [](int) { return "folder:2:eio"; },
                  mayBeLost + "Input/output error\n"},
        AboveCase{"one_that_cannot_be_looked_at",
                  [](int above) { return firstLookAbove(above, "eio"); },
                  mayBeLost + "Input/output error\n"}),
    ByName());

// A file at the root of the file system is in the root folder, which is
// synced once, with no folder above it: the walk judges the root folder by
// its own look once it has come to it.
TEST(DataFile, ANewFileAtTheRootHasTheRootFolderSynced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may make a file at the root";
    const fs::path atRoot = "/carreg-test-" + std::to_string(getpid()) + ".dat";
    const fs::path synced = makeTempFile();
    RunOptions options;
    options.countCalls = true;
    options.faults = "fsync:1:name";
    options.inputGrowth = synced.string();
    options.prepare = [&atRoot](const fs::path& cwd) {
        fs::create_symlink(atRoot, cwd / "car.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    const std::optional<std::string> stored = readFile(atRoot);
    fs::remove(atRoot);
    EXPECT_TRUE(showed(run, alderAlone));
    EXPECT_EQ(stored, records({alder}));
    EXPECT_EQ(readFile(synced), "/\n");
    EXPECT_EQ(run.calls.at("fsync"), 1);
    fs::remove(synced);
}

// A folder that its user may write and pass through but not read cannot
// be opened for its sync: the new file's entry may not be on the device,
// and the run says so. The folder is that user's to read again once the
// run has ended, so that the harness can look at it.
TEST(DataFile, AFolderThatCannotBeReadLeavesANewFileUnsyncedAndSaysSo)
{
    if (const char* why = unprivilegedUserMissing())
        GTEST_SKIP() << why;
    RunOptions options;
    options.unprivileged = true;
    options.shellCommand = "chmod 0300 . && carreg; status=$?; chmod 0700 .; exit $status";
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(
        run, {1, mayBeLost + "Permission denied\n", wholeRun({alder}, "red"), records({alder})}));
}

// From a pipe the folder is synced at the end of the entry, not before its
// first record: a sync that fails there is told once every line has been
// answered, its rejection line too.
TEST(DataFile, FromAPipeTheFoldersSyncIsToldAtTheEndOfTheEntry)
{
    if (const char* why = unprivilegedUserMissing())
        GTEST_SKIP() << why;
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const Outside outside;
    const fs::path cwd = outside.path / "w";
    fs::create_directory(cwd);
    RunOptions options;
    options.unprivileged = true;
    options.cwd = cwd;
    options.prepare = [](const fs::path& dir) { ASSERT_EQ(chmod(dir.c_str(), 0300), 0); };
    RunningCarreg running = startCarreg(options);
    typeInto(running, line(alder) + "\ny\nAlder\ny\n");
    ASSERT_TRUE(awaitInput(running));
    pollfd err{running.err, POLLIN, 0};
    EXPECT_EQ(poll(&err, 1, 0), 0) << "told before the end of the entry";
    typeInto(running, line(cedar) + "\nn\nred\n");
    const RunResult run = finishCarreg(running);
    ASSERT_EQ(chmod(cwd.c_str(), 0700), 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, mayBeLost + "Permission denied\n");
    EXPECT_TRUE(run.out.starts_with(rejection("owner"))) << run.out;
    EXPECT_EQ(readFile(cwd / "car.dat"), records({alder, cedar}));
}

class Looks : public testing::TestWithParam<bool> {};

// From a file, car.dat's name is looked at twice at the start, before its
// open and before its read-back, and once before each report reads a byte;
// the folder is synced once, for the folder's entry of the file, and so is
// each folder above it up to the root of its file system.
TEST_P(Looks, AtTheNameAndAtTheFolderAreEachMadeOnceANeed)
{
    int above = 0;
    RunOptions options;
    options.countCalls = true;
    options.prepare = [&](const fs::path& cwd) {
        above = foldersAbove(cwd);
        if (GetParam())
            layOld(cwd);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, alderAlone));
    EXPECT_EQ(run.calls.at("step"), 4);
    EXPECT_EQ(run.calls.at("fsync"), 1 + above);
}

INSTANTIATE_TEST_SUITE_P(DataFile, Looks, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "of_an_earlier_file" : "of_a_new_file";
                         });

// Another program removes car.dat, or puts another file in its place,
// while a run holds it. The run's cars are in the held file alone: what
// the name leads to now is not listed as theirs.
const std::string removedOrReplaced = "car.dat: removed or replaced during the run\n";

struct SwapCase {
    std::string name;
    std::string before; // what the run is typed before the swap
    std::string after;  // and after it
    std::function<void(const fs::path& cwd)> swap;
    std::string out;                // all that the run prints
    std::optional<std::string> dat; // what car.dat names then, if a file
    std::string err = removedOrReplaced;
    std::string faults{}; // calls that fail meanwhile
};

class SwappedDuringTheRun : public testing::TestWithParam<SwapCase> {};

TEST_P(SwappedDuringTheRun, EndsTheRunBeforeAnyRecordOfAnotherFile)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const SwapCase& c = GetParam();
    RunOptions options;
    options.deadline = promptly();
    options.faults = c.faults;
    RunningCarreg running = startCarreg(options);
    typeInto(running, c.before);
    ASSERT_TRUE(awaitInput(running));
    c.swap(running.cwd);
    typeInto(running, c.after);
    EXPECT_TRUE(showed(finishCarreg(running), {1, c.err, c.out, c.dat}));
}

const std::string inTheEntry = line(alder) + "\ny\n";
const std::string restOfEntry = line(cedar) + "\nn\nred\n";

// The scan for the query has taken "re" after the listing, and waits.
const std::string upToTheQuery = line(alder) + "\ny\n" + line(cedar) + "\nn\nre";
const std::string listed = entryOf(2) + blocks({alder, cedar}) + colorPrompt;

// From a pipe the name is looked at before each record is stored: the
// line read after the swap is answered, but its record goes nowhere.
const std::string answeredNotStored = entryOf(1) + okLine;

void removeDat(const fs::path& cwd)
{
    fs::remove(cwd / "car.dat");
}

// Another file renamed over car.dat, as an editor saves one.
void renameOver(const fs::path& cwd)
{
    writeFile(cwd / "other", records({birch}));
    fs::rename(cwd / "other", cwd / "car.dat");
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, SwappedDuringTheRun,
    testing::Values(
        SwapCase{"removed", inTheEntry, restOfEntry, removeDat, answeredNotStored, std::nullopt},
        // The listing would print blank records without end.
        SwapCase{"replaced_by_a_link_to_dev_zero", inTheEntry, restOfEntry,
                 [](const fs::path& cwd) {
                     removeDat(cwd);
                     fs::create_symlink("/dev/zero", cwd / "car.dat");
                 },
                 answeredNotStored, std::nullopt},
        // The listing's open would wait for a writer forever.
        SwapCase{"replaced_by_a_fifo", inTheEntry, restOfEntry,
                 [](const fs::path& cwd) {
                     removeDat(cwd);
                     ASSERT_EQ(mkfifo((cwd / "car.dat").c_str(), 0600), 0);
                 },
                 answeredNotStored, std::nullopt},
        SwapCase{"renamed_over", inTheEntry, restOfEntry, renameOver, answeredNotStored,
                 records({birch})},
        // The second run is right to go on: the file it finds is new.
        SwapCase{"removed_and_taken_by_a_second_run", inTheEntry, restOfEntry,
                 [](const fs::path& cwd) {
                     removeDat(cwd);
                     RunOptions second;
                     second.cwd = cwd;
                     second.deadline = promptly();
                     const RunResult run = runCarreg(session({birch}, "blue"), second);
                     EXPECT_TRUE(showed(run, {0, "", wholeRun({birch}, "blue"), records({birch})}));
                 },
                 answeredNotStored, records({birch})},
        // The name names nothing that can be looked at: its own reason.
        SwapCase{"replaced_by_a_link_that_loops", inTheEntry, restOfEntry,
                 [](const fs::path& cwd) {
                     removeDat(cwd);
                     fs::create_symlink("car.dat", cwd / "car.dat");
                 },
                 answeredNotStored, std::nullopt, "car.dat: Too many levels of symbolic links\n"},
        // Between the listing and the color report.
        SwapCase{"removed_after_the_listing", upToTheQuery, "d\n", removeDat, listed, std::nullopt},
        SwapCase{"replaced_after_the_listing", upToTheQuery, "d\n",
                 [](const fs::path& cwd) {
                     removeDat(cwd);
                     writeFile(cwd / "car.dat", records({birch}));
                 },
                 listed, records({birch})}),
    ByName());

// Another file put in place of car.dat just before one of its opens, after
// the look at the name: each open is of the file looked at, never of what
// was put there, and the next walk finds the name changed. The opens are
// the entry's, the read-back's at the start, the listing's and the color
// report's; the last two are counted from the end.
struct OpenSwapCase {
    std::string name;
    std::string faults;
    Shown shown;
    bool earlier = false; // an earlier car.dat stands there, or none
};

class SwappedBeforeAnOpen : public testing::TestWithParam<OpenSwapCase> {};

TEST_P(SwappedBeforeAnOpen, OpensTheFileLookedAtAndNeverThatFile)
{
    const OpenSwapCase& c = GetParam();
    EXPECT_TRUE(showed(runWithFaults(session({alder}, "red"), c.faults, c.earlier), c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, SwappedBeforeAnOpen,
    testing::Values(
        // Its status shows no name left; the file is opened all the same,
        // and the read-back's walk finds the name gone.
        OpenSwapCase{"an_earlier_file_removed_between_its_look_and_its_status",
                     "look:2:unlink",
                     {1, removedOrReplaced, "", std::nullopt},
                     true},
        // Refused at once, before any input, by the read-back's walk; the
        // file put there is neither emptied nor written.
        OpenSwapCase{"a_file_renamed_over_an_earlier_one_before_the_entrys_open",
                     "reopen:1:other",
                     {1, removedOrReplaced, "", ""},
                     true},
        // A FIFO's open would wait for a writer, or let a waiting one
        // through.
        OpenSwapCase{"a_fifo_before_the_entrys_open",
                     "reopen:1:fifo",
                     {1, removedOrReplaced, "", std::nullopt},
                     true},
        OpenSwapCase{"a_link_to_dev_null_before_the_entrys_open",
                     "reopen:1:devnull",
                     {1, removedOrReplaced, "", std::nullopt},
                     true},
        // Where the run is root's, the socket is another user's.
        OpenSwapCase{"a_socket_before_the_entrys_open",
                     "reopen:1:socket",
                     {1, removedOrReplaced, "", std::nullopt},
                     true},
        // What the new file's open finds there is taken as the file found:
        // it may be another run's, whose lock tells.
        OpenSwapCase{"a_file_put_where_there_was_none_before_the_entrys_open", "open:1:other",
                     alderAlone},
        // Put there again after the second walk found none: a file that
        // comes and goes is no other run's.
        OpenSwapCase{"a_file_put_there_again_after_the_second_walk_found_none",
                     "open:1:other,step:2:away,open:2:other",
                     {1, removedOrReplaced, "", ""}},
        OpenSwapCase{"a_file_renamed_over_it_before_the_read_back",
                     "reopen:1:other",
                     {1, removedOrReplaced, entryOf(1), ""}},
        OpenSwapCase{
            "a_link_to_dev_null_before_the_listing",
            "reopen:2:devnull",
            {1, removedOrReplaced, entryOf(1) + blocks({alder}) + colorPrompt, std::nullopt}},
        // After the last walk, the report is of the file held, and the FIFO
        // is never opened.
        OpenSwapCase{"a_fifo_before_the_color_report",
                     "reopen:-1:fifo",
                     {0, "", wholeRun({alder}, "red"), std::nullopt}}),
    ByName());

// car.dat renamed away between the start's open and its read-back, as by
// "mv car.dat keep.dat": the read-back's walk finds no car.dat, and the
// file under its new name is not emptied.
TEST(DataFile, RenamedAwayBeforeTheReadBackIsToldAndLeftAsItWas)
{
    const Outside folder;
    layOld(folder.path);
    RunOptions options;
    options.cwd = folder.path;
    options.faults = "step:2:away";
    options.deadline = promptly();
    EXPECT_TRUE(showed(runCarreg(session({alder}, "red"), options),
                       {1, removedOrReplaced, "", std::nullopt}));
    EXPECT_EQ(readFile(folder.path / "car.dat.aside"), oldBytes);
}

// A reopen that gives another file than the one looked at, as a /proc that
// is not the kernel's could though it passed for one, is refused before
// anything is read or written through it: at the entry's open, at the
// read-back and at the listing's.
class ReopenedAsAnotherFile : public testing::TestWithParam<int> {};

TEST_P(ReopenedAsAnotherFile, IsRefusedAndThatFileLeftAsItWas)
{
    const Outside outside;
    const fs::path other = outside.path / "other";
    writeFile(other, records({birch}));
    RunOptions options;
    options.faults = "reopen:" + std::to_string(GetParam()) + ":redirect";
    options.inputGrowth = other.string();
    options.prepare = layOld;
    options.deadline = promptly();
    const RunResult run = runCarreg(session({alder}, "red"), options);
    // Refused at the read-back, before the emptying, or at the listing.
    const std::string out[] = {"", "", entryOf(1)};
    const std::string dat[] = {oldBytes, oldBytes, records({alder})};
    EXPECT_TRUE(showed(run, {1, "car.dat: /proc/self/fd gave another file than the one looked at\n",
                             out[GetParam() - 1], dat[GetParam() - 1]}));
    EXPECT_EQ(readFile(other), records({birch}));
}

std::string reopenName(const testing::TestParamInfo<int>& info)
{
    constexpr const char* opens[] = {"at_the_entrys_open", "at_the_read_back",
                                     "at_the_listings_open"};
    return opens[info.param - 1];
}

INSTANTIATE_TEST_SUITE_P(DataFile, ReopenedAsAnotherFile, testing::Values(1, 2, 3), reopenName);

// Without /proc, as the interposer makes its look find none, car.dat is
// opened by its name in a folder that no other user may change, and
// checked to be the file looked at; in any other folder the run is refused
// before it opens or makes anything.
const std::string withoutProc = "proc:1:enoent";
const std::string notMounted =
    "car.dat: /proc is not mounted, and another user may change its folder\n";

struct NoProcCase {
    std::string name;
    std::function<void(const fs::path& cwd)> prepare;
    std::string faults;
    Shown shown;
    bool asRoot = false; // the folder is given a group that root alone may give it
};

class WithoutProc : public testing::TestWithParam<NoProcCase> {};

TEST_P(WithoutProc, CarDatIsOpenedByNameOnlyWhereNoOtherUserMayChangeItsFolder)
{
    const NoProcCase& c = GetParam();
    if (c.asRoot && geteuid() != 0)
        GTEST_SKIP() << "only root may give a folder any group";
    RunOptions options;
    options.faults = c.faults;
    options.prepare = c.prepare;
    options.deadline = promptly();
    EXPECT_TRUE(showed(runCarreg(session({alder}, "red"), options), c.shown));
}

void layOldInAnOpenFolder(const fs::path& cwd)
{
    layOld(cwd);
    ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, WithoutProc,
    testing::Values(
        NoProcCase{"an_earlier_file_in_the_runners_folder", layOld, withoutProc, alderAlone},
        NoProcCase{"a_new_file_in_the_runners_folder", nullptr, withoutProc, alderAlone},
        NoProcCase{"an_earlier_file_in_a_folder_that_anyone_may_write",
                   layOldInAnOpenFolder,
                   withoutProc,
                   {1, notMounted, "", oldBytes}},
        // Refused before the file is made: nothing is left behind.
        NoProcCase{"a_new_file_in_a_folder_that_anyone_may_write",
                   [](const fs::path& cwd) { ASSERT_EQ(chmod(cwd.c_str(), 0777), 0); },
                   withoutProc,
                   {1, notMounted, "", std::nullopt}},
        // The members of a group other than the runner's own may write it.
        NoProcCase{"a_new_file_in_a_folder_that_another_group_may_write",
                   [](const fs::path& cwd) {
                       ASSERT_EQ(chown(cwd.c_str(), static_cast<uid_t>(-1), getegid() + 1), 0);
                       ASSERT_EQ(chmod(cwd.c_str(), 0775), 0);
                   },
                   withoutProc,
                   {1, notMounted, "", std::nullopt},
                   true},
        // The ACL of a folder that its group may write is read through a
        // descriptor of the folder's own.
        NoProcCase{"an_earlier_file_through_a_link_into_a_folder_that_its_own_group_may_write",
                   [](const fs::path& cwd) {
                       fs::create_directory(cwd / "sub");
                       ASSERT_EQ(chmod((cwd / "sub").c_str(), 0775), 0);
                       writeFile(cwd / "sub" / "cars", oldBytes);
                       fs::create_symlink("sub/cars", cwd / "car.dat");
                   },
                   withoutProc, alderAlone},
        // Another file system mounted in place of /proc is no /proc.
        NoProcCase{"an_earlier_file_with_another_proc_in_the_runners_folder", layOld,
                   "proc:1:tmpfs", alderAlone},
        NoProcCase{"an_earlier_file_with_another_proc_in_a_folder_that_anyone_may_write",
                   layOldInAnOpenFolder,
                   "proc:1:tmpfs",
                   {1,
                    "car.dat: /proc is not the kernel's, and another user may change its folder\n",
                    "", oldBytes}},
        // What the name names at the open is not what was looked at: at
        // the color report's, the last, no later walk would see it.
        NoProcCase{"a_file_renamed_over_it_before_the_color_reports_open",
                   layOld,
                   withoutProc + ",open:4:other",
                   {1, removedOrReplaced, entryOf(1) + blocks({alder}) + colorPrompt, ""}},
        NoProcCase{"an_open_by_the_name_that_fails",
                   layOld,
                   withoutProc + ",open:1:eacces",
                   {1, "car.dat: Permission denied\n", "", oldBytes}},
        // An immutable file, or one on a network file system gone stale.
        NoProcCase{"an_open_by_the_name_that_is_not_permitted",
                   layOld,
                   withoutProc + ",open:1:eperm",
                   {1, "car.dat: Operation not permitted\n", "", oldBytes}},
        NoProcCase{"an_open_by_the_name_of_a_stale_file",
                   layOld,
                   withoutProc + ",open:1:estale",
                   {1, "car.dat: Stale file handle\n", "", oldBytes}},
        NoProcCase{"removed_before_the_open",
                   layOld,
                   withoutProc + ",open:1:away",
                   {1, removedOrReplaced, "", std::nullopt}},
        NoProcCase{"a_link_put_in_place_before_the_open",
                   layOld,
                   withoutProc + ",open:1:devnull",
                   {1, removedOrReplaced, "", std::nullopt}},
        NoProcCase{"a_fifo_put_in_place_before_the_open",
                   layOld,
                   withoutProc + ",open:1:fifo",
                   {1, removedOrReplaced, "", std::nullopt}}),
    ByName());

// A look at the name that fails for another reason than its absence is
// told with that reason; here the color report's, the run's last.
TEST(DataFile, ALookAtTheNameThatFailsIsToldWithItsOwnReason)
{
    RunOptions options;
    options.faults = fromTheEnd("step:-1:eperm", session({alder}, "red"));
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, {1, "car.dat: Operation not permitted\n",
                             entryOf(1) + blocks({alder}) + colorPrompt, records({alder})}));
}

struct UnopenedCase {
    std::string name;
    // Lays the file out; a reason where this system does not let it.
    std::function<std::string(const fs::path& dat)> lay;
};

class RefusedByItsName : public testing::TestWithParam<UnopenedCase> {};

// Each of these is refused by what its name names, before any open: the
// first open of car.dat fails here, and a refusal after an open would
// give that failure's reason instead.
TEST_P(RefusedByItsName, WithoutBeingOpened)
{
    const UnopenedCase& c = GetParam();
    std::string why;
    RunOptions options;
    options.faults = "reopen:1";
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) { why = c.lay(cwd / "car.dat"); };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    if (!why.empty())
        GTEST_SKIP() << why;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: not a regular file\n");
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, RefusedByItsName,
    testing::Values(UnopenedCase{"a_fifo",
                                 [](const fs::path& dat) {
                                     return mkfifo(dat.c_str(), 0600) == 0 ? "" : "no FIFO";
                                 }},
                    UnopenedCase{"a_socket",
                                 [](const fs::path& dat) -> std::string {
                                     const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                                     sockaddr_un addr{};
                                     addr.sun_family = AF_UNIX;
                                     if (dat.native().size() >= sizeof addr.sun_path)
                                         return "the folder's path is too long for a socket";
                                     std::memcpy(addr.sun_path, dat.c_str(),
                                                 dat.native().size() + 1);
                                     const bool bound =
                                         fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr),
                                                         sizeof addr) == 0;
                                     close(fd);
                                     return bound ? "" : "no socket could be bound";
                                 }},
                    UnopenedCase{"a_character_device",
                                 [](const fs::path& dat) {
                                     fs::create_symlink("/dev/null", dat);
                                     return "";
                                 }},
                    UnopenedCase{"a_block_device",
                                 [](const fs::path& dat) {
                                     return mknod(dat.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0
                                                ? ""
                                                : "no block device node may be made here";
                                 }}),
    ByName());

// Mounts a fresh tmpfs of 1 MiB on `dir`, in a mount namespace of this
// process's own, made at the first mount and private, so that the kernel
// removes every such mount with the namespace's last process, however the
// suite ends. Returns 0, or the reason that it cannot be mounted.
int mountTmpfs(const fs::path& dir)
{
    static const int unshared = [] {
        // The type names no file system: a change of propagation takes none,
        // but valgrind reads it all the same.
        if (unshare(CLONE_NEWNS) < 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) < 0)
            return errno;
        return 0;
    }();
    if (unshared != 0)
        return unshared;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") < 0 ? errno : 0;
}

// Two fresh tmpfs file systems, whose files can have the same inode
// numbers: a file is told by its device and its inode number together,
// whichever device is the higher. The parameter puts car.dat on the lower
// device or on the higher one, and the other file on the other.
class DataFileOnTwoFileSystems : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "carreg-mounts.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        for (const char* name : {"a", "b"}) {
            const fs::path dir = root / name;
            fs::create_directory(dir);
            if (const int err = mountTmpfs(dir); err != 0)
                GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(err);
            mounted.push_back(dir);
        }
        struct stat a {};
        struct stat b {};
        ASSERT_EQ(stat(mounted[0].c_str(), &a), 0);
        ASSERT_EQ(stat(mounted[1].c_str(), &b), 0);
        ASSERT_NE(a.st_dev, b.st_dev);
        const bool aIsLower = a.st_dev < b.st_dev;
        const bool onLower = GetParam();
        held = mounted[aIsLower == onLower ? 0 : 1];
        other = mounted[aIsLower == onLower ? 1 : 0];
    }

    void TearDown() override
    {
        for (const fs::path& dir : mounted)
            umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(root);
    }

    // A new file on the other file system with the inode number of `path`;
    // empty when it gives none that number within a few hundred files.
    fs::path twinElsewhere(const fs::path& path) const
    {
        struct stat want {};
        if (stat(path.c_str(), &want) < 0)
            return {};
        for (int i = 0; i < 300; ++i) {
            fs::path twin = other / std::to_string(i);
            writeFile(twin, "");
            struct stat st {};
            if (stat(twin.c_str(), &st) == 0 && st.st_ino == want.st_ino)
                return twin;
        }
        return {};
    }

    fs::path root;
    std::vector<fs::path> mounted;
    fs::path held;  // where car.dat is
    fs::path other; // where its twin is
};

const char* const noTwin = "this kernel gives no file on another tmpfs the same inode number";

// A link to the twin put in place of the held car.dat names another file.
TEST_P(DataFileOnTwoFileSystems, AFileWithTheHeldFilesInodeNumberElsewhereIsAnotherFile)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    RunOptions options;
    options.cwd = held;
    RunningCarreg running = startCarreg(options);
    typeInto(running, line(alder) + "\ny\n");
    ASSERT_TRUE(awaitInput(running));
    const fs::path twin = twinElsewhere(held / "car.dat");
    if (twin.empty())
        GTEST_SKIP() << noTwin;
    fs::remove(held / "car.dat");
    fs::create_symlink(twin, held / "car.dat");
    typeInto(running, line(cedar) + "\nn\nred\n");
    const RunResult run = finishCarreg(running);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, removedOrReplaced);
    EXPECT_EQ(run.out, answeredNotStored);
}

// Standard input, output or error on the twin is not car.dat's own file.
TEST_P(DataFileOnTwoFileSystems, AConsoleStreamWithCarDatsInodeNumberElsewhereIsNotCarDat)
{
    writeFile(held / "car.dat", "");
    const fs::path twin = twinElsewhere(held / "car.dat");
    if (twin.empty())
        GTEST_SKIP() << noTwin;
    for (const auto stream : {&RunOptions::stdoutPath, &RunOptions::stderrPath}) {
        RunOptions options;
        options.cwd = held;
        options.*stream = twin.string();
        const RunResult run = runCarreg(session({alder}, "red"), options);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.dat, records({alder}));
    }
    RunOptions options;
    options.cwd = held;
    writeFile(twin, session({alder}, "red"));
    options.stdinPath = twin.string();
    const RunResult run = runCarreg("", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, wholeRun({alder}, "red"));
}

// The folders above a file's are synced up to the root of its file system
// alone: here the folder that holds car.dat, and the tmpfs's root above it,
// but no folder of the file system on which the tmpfs is mounted.
TEST_P(DataFileOnTwoFileSystems, TheFoldersSyncedEndAtTheRootOfTheFilesFileSystem)
{
    fs::create_directory(held / "sub");
    RunOptions options;
    options.cwd = held / "sub";
    options.countCalls = true;
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, {0, "", wholeRun({alder}, "red"), records({alder})}));
    EXPECT_EQ(run.calls.at("fsync"), 2);
}

INSTANTIATE_TEST_SUITE_P(DataFile, DataFileOnTwoFileSystems, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "car_dat_on_the_lower_device"
                                               : "car_dat_on_the_higher_device";
                         });

// On a fresh tmpfs the first file of a new folder has /dev/null's inode
// number: a run whose standard input is /dev/null still holds its own file.
TEST(DataFile, ACarDatWithTheInodeNumberOfDevNullIsNotStandardInput)
{
    std::string tmpl = (fs::temp_directory_path() / "carreg-mount.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    if (const int err = mountTmpfs(root); err != 0) {
        fs::remove(root);
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(err);
    }
    fs::create_directory(root / "cwd");
    RunOptions options;
    options.cwd = root / "cwd";
    options.stdinPath = "/dev/null";
    const RunResult run = runCarreg("", options);
    struct stat dat {};
    struct stat null {};
    const bool twins = stat((root / "cwd" / "car.dat").c_str(), &dat) == 0 &&
                       stat("/dev/null", &null) == 0 && dat.st_ino == null.st_ino;
    umount2(root.c_str(), MNT_DETACH);
    fs::remove(root);
    if (!twins)
        GTEST_SKIP() << "car.dat did not get /dev/null's inode number on this kernel";
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, colorPrompt + "\n");
}

// A FIFO whose reader waits for a writer is refused by its name, and never
// opened: the reader would be handed an end of file, as if carreg had
// written it, and go on.
TEST(DataFile, AFifoWithAWaitingReaderIsRefusedWithoutBeingOpened)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    RunOptions options;
    options.deadline = promptly();
    pid_t reader = -1;
    options.prepare = [&](const fs::path& cwd) {
        const fs::path fifo = cwd / "car.dat";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            const int fd = open(fifo.c_str(), O_RDONLY);
            char byte = 0;
            _exit(fd >= 0 && read(fd, &byte, 1) == 0 ? 0 : 1);
        }
        const auto until = std::chrono::steady_clock::now() + promptly();
        while (!blockedIn(reader, SYS_openat) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(blockedIn(reader, SYS_openat)) << "the reader never waited";
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: not a regular file\n");
    EXPECT_EQ(run.out, "");

    // An open for writing would have ended the reader's open: it still waits.
    ASSERT_GT(reader, 0);
    EXPECT_TRUE(blockedIn(reader, SYS_openat)) << "the reader was let go";
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
}

// How many descriptors of process `pid` lead to the file `path` names.
int descriptorsOf(pid_t pid, const fs::path& path)
{
    struct stat want {};
    if (stat(path.c_str(), &want) < 0)
        return -1;
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino)
            ++count;
    }
    return count;
}

// The file status flags of each descriptor of process `pid` that leads to
// the file `path` names, as /proc/PID/fdinfo gives them.
std::vector<long> flagsOfDescriptorsOf(pid_t pid, const fs::path& path)
{
    struct stat want {};
    std::vector<long> flags;
    if (stat(path.c_str(), &want) < 0)
        return flags;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) < 0 || st.st_dev != want.st_dev ||
            st.st_ino != want.st_ino)
            continue;
        const std::optional<std::string> info = readFile(proc / "fdinfo" / entry.path().filename());
        const auto at = info ? info->find("flags:") : std::string::npos;
        if (at != std::string::npos)
            flags.push_back(std::strtol(info->c_str() + at + 6, nullptr, 8));
    }
    return flags;
}

// Without /proc, an earlier car.dat is opened by its name with O_NONBLOCK,
// so that a FIFO put in its place cannot make the open wait; once it is
// the file looked at, its descriptors wait as any file's do.
TEST(DataFile, WithoutProcTheFileOpenedByItsNameIsLeftBlocking)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    RunOptions options;
    options.faults = "proc:1:enoent";
    options.prepare = layOld;
    RunningCarreg running = startCarreg(options);
    typeInto(running, line(alder) + "\ny\n");
    ASSERT_TRUE(awaitInput(running));
    const std::vector<long> flags = flagsOfDescriptorsOf(running.pid, running.cwd / "car.dat");
    EXPECT_FALSE(flags.empty());
    for (const long f : flags)
        EXPECT_EQ(f & O_NONBLOCK, 0) << "a descriptor of car.dat does not wait";
    typeInto(running, line(cedar) + "\nn\nred\n");
    EXPECT_TRUE(showed(finishCarreg(running),
                       {0, "", wholeRun({alder, cedar}, "red"), records({alder, cedar})}));
}

// Once the entry has ended, the run keeps one descriptor of car.dat, its
// hold: the listing's is closed when it waits for the color, and the
// report's when its last output waits for a reader.
TEST(DataFile, OnlyTheHoldIsOpenOnceEachReportIsDone)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    RunOptions options;
    options.stdoutNonBlocking = true;
    RunningCarreg running = startCarreg(options);
    // A pipe of one page that blocks: the whole output waits in the
    // buffer until the exit, and its flush then waits for the test.
    blockStdout(running);
    // More than the page, less than the buffer. The "r" ends the answer
    // scan, and the query waits for the rest.
    const std::vector<Car> cars(60, alder);
    std::string input;
    for (const Car& car : cars)
        input += line(car) + "\ny\n";
    typeInto(running, input.substr(0, input.size() - 2) + "n\nr");
    ASSERT_TRUE(awaitInput(running));
    EXPECT_EQ(descriptorsOf(running.pid, running.cwd / "car.dat"), 1) << "at Color=";
    typeInto(running, "ed\n");
    const auto until = std::chrono::steady_clock::now() + promptly();
    while (!blockedIn(running.pid, SYS_write, STDOUT_FILENO) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blockedIn(running.pid, SYS_write, STDOUT_FILENO));
    EXPECT_EQ(descriptorsOf(running.pid, running.cwd / "car.dat"), 1) << "at the final flush";
    const RunResult run = finishCarreg(running);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, wholeRun(cars, "red"));
}

} // namespace
