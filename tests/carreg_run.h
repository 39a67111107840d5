// Runs the built carreg as its user does, in a fresh folder with given bytes
// on standard input, and builds the bytes that it is expected to print and
// store.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "expected.h"

// Names each case of a parameterised test by its `name`, so that ctest -R
// and --gtest_filter can pick it.
struct ByName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// The cases live in each test file's unnamed namespace, which is this one
// in that file: there GoogleTest finds this printer, and shows a failing
// case by its name rather than as raw bytes.
namespace { // NOLINT(cert-dcl59-cpp,google-build-namespaces)
template <typename Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}
} // namespace

struct RunOptions {
    // A resource limit set in the child before it starts carreg.
    std::optional<int> limitResource;
    rlim_t limitValue = 0;
    // Files that standard input, output or error are opened on, relative to
    // the working folder; output is appended. Empty for the input bytes
    // and the pipes that the test reads.
    std::string stdinPath;
    std::string stdoutPath;
    std::string stderrPath;
    // A descriptor that becomes standard input in place of the input bytes;
    // the run closes it.
    int stdinFd = -1;
    // Console descriptors (0, 1 or 2) that carreg starts without.
    std::vector<int> closed;
    // The system calls that the preloaded tests/faults.cpp makes fail, as
    // CALL:K[:EFFECT],...; empty for none.
    std::string faults;
    // What the interposer's grow effect appends to standard input's file;
    // for its append effect, the car line whose record it appends to car.dat.
    std::string inputGrowth;
    // The interposer counts the calls of each kind (RunResult::calls), with
    // or without faults.
    bool countCalls = false;
    // The interposer traces what the run hands the device of car.dat and
    // its folder, with each read of standard input (RunResult::trace).
    bool traceData = false;
    // Lays out the working folder before the run.
    std::function<void(const std::filesystem::path& cwd)> prepare;
    // The folder to run in, another run's; empty for a fresh one.
    std::filesystem::path cwd;
    // Standard output is a pipe of one page that does not block: once it is
    // full, the run's writes fail with EAGAIN until blockStdout().
    bool stdoutNonBlocking = false;
    // The file-mode creation mask that carreg starts with; the harness's
    // own where unset.
    std::optional<mode_t> umask;
    // carreg runs as a user whom the permission bits bind: the suite's
    // own, or, where the suite runs as root, nobody, who then owns the
    // working folder. See unprivilegedUserMissing().
    bool unprivileged = false;
    // Standard input, output and error are one new pseudo-terminal, which
    // the test types into and reads as the screen; stdinPath may still
    // name a file for standard input.
    bool atTerminal = false;
    // At a terminal: carreg starts with SIGHUP ignored, as under nohup, so
    // that it outlives a terminal that hangUp closes.
    bool hangupIgnored = false;
    // A command that /bin/sh runs in place of carreg, with the directory
    // of the built carreg first on PATH; empty to run carreg itself.
    std::string shellCommand;
    // Where not empty, carreg runs in a mount namespace of its own whose
    // /proc is a tmpfs that anyone may write, with /proc/self/fd/3 to 40
    // links to this file, as another user could make them there: a /proc
    // that is not the kernel's. Needs root; see fakeProcUnsupported().
    std::filesystem::path fakeProcLeadsTo;
    // A run still going after this long is hung: it is killed, and the
    // result says so.
    std::chrono::milliseconds deadline = std::chrono::minutes(2);
};

struct RunResult {
    std::string out;                // standard output, when it went to a pipe
    std::string err;                // standard error
    int status = -1;                // exit status, or -1 when killed
    int signal = 0;                 // the signal that ended it, if one did
    bool timedOut = false;          // still running at the deadline, then killed
    std::optional<std::string> dat; // the bytes of car.dat, if it is a file
    mode_t datMode = 0;             // its permission bits
    // The working folder's entries after the run, sorted, each a name and,
    // for a link, " -> " and its target; a folder's entries follow as
    // "folder/name".
    std::vector<std::string> entries;
    // With countCalls: each kind's calls, by the interposer's names.
    std::map<std::string, long> calls;
    // With traceData: the interposer's trace, a line each.
    std::vector<std::string> trace;
};

// What a whole run must show: how it ended, standard error, standard
// output and car.dat's bytes (nothing where car.dat is no file).
struct Shown {
    int status = 0;
    std::string err;
    std::string out;
    std::optional<std::string> dat;
};

// Whether `run` ended by itself within its deadline and showed exactly
// `expected`; on failure the message names every part that differs, with
// both its bytes. For EXPECT_TRUE(showed(run, {...})).
testing::AssertionResult showed(const RunResult& run, const Shown& expected);

// Whether the tests run under valgrind, which slows every start and puts
// its own allocator and descriptors in place.
bool underValgrind();

// Why a run under a low descriptor limit skips under valgrind, and in a
// build with the sanitizers.
inline constexpr const char* valgrindNeedsDescriptors =
    "valgrind needs more descriptors than the limit leaves";
inline constexpr const char* sanitizersNeedDescriptors =
    "the sanitizers' runtime needs descriptors of its own, and the limit leaves it none";

// A deadline for a run that must end at once: a few seconds, more where
// valgrind slows every start.
std::chrono::milliseconds promptly();

// Why RunOptions::unprivileged cannot be had here, or null where it can:
// the suite runs as root, and there is no user nobody to become.
const char* unprivilegedUserMissing();

// Why a test that must be root, to do what `rootFor` says, and runs carreg
// as a plain runner too (RunOptions::unprivileged) cannot run here, or
// null where it can.
const char* rootWithNobodyMissing(const char* rootFor);

// The fault list `faults` (RunOptions::faults) with each count from the
// end, CALL:-K for the K-th call of that kind from the last, made a count
// from the start: as many as a run of `input` with `options` and no fault
// makes, so that a row need not know the order of the calls before it.
std::string fromTheEnd(const std::string& faults, std::string_view input, RunOptions options = {});

// Runs carreg with `input` on standard input in a fresh empty folder.
RunResult runCarreg(std::string_view input, const RunOptions& options = {});

// A carreg that goes on running while the test types to it. A run that a
// failed assertion leaves unfinished is killed, and its folder removed,
// when the handle goes.
struct RunningCarreg {
    RunningCarreg() = default;
    RunningCarreg(RunningCarreg&& other) noexcept;
    RunningCarreg& operator=(RunningCarreg&&) = delete;
    RunningCarreg(const RunningCarreg&) = delete;
    RunningCarreg& operator=(const RunningCarreg&) = delete;
    ~RunningCarreg();

    pid_t pid = -1; // -1 once it has been waited for
    int in = -1;    // the writing end of its standard input, a pipe
    int out = -1;   // the reading ends of its standard output and error
    int err = -1;
    int outWriter = -1;           // a writing end of a non-blocking standard output
    int terminal = -1;            // the pseudo-terminal's master side, at a terminal
    std::string shown;            // what awaitOutput has read of standard output so far
    std::size_t seen = 0;         // where in it the last text awaited ends
    std::filesystem::path cwd;    // its working folder
    std::filesystem::path root;   // the folder made for it, removed at its end
    std::filesystem::path counts; // where the interposer writes its call counts
    std::chrono::milliseconds deadline{};
};

// Starts carreg with a pipe for standard input that the test types into.
RunningCarreg startCarreg(const RunOptions& options = {});

// Types `keys` into the run's standard input.
void typeInto(const RunningCarreg& run, std::string_view keys);

// Reads the run's standard output, the screen at a terminal, until `text`
// appears after the text last awaited, within the run's deadline; false
// when the output ends or the deadline passes first.
bool awaitOutput(RunningCarreg& run, std::string_view text);

// Whether process `pid` is blocked in the system call `call` whose first
// argument is `firstArg`, or in any call `call` where that is unset.
bool blockedIn(pid_t pid, long call, std::optional<long> firstArg = std::nullopt);

// Why blockedIn and awaitInput cannot see here which call a process waits
// in, or null where they can: /proc/PID/syscall is missing or closed.
const char* syscallsUnseen();

// Waits until the run has stopped itself, as the interposer's stop effect
// makes it, within the run's deadline; false when it has not.
bool awaitStopped(const RunningCarreg& run);

// Lets a run that stopped itself go on.
void resume(const RunningCarreg& run);

// A folder of the test's own outside any run's, which outlives the runs
// made in it (RunOptions::cwd) or beside it, so that what it holds can be
// read afterwards; every user may pass through. Removed with the handle.
class Outside {
public:
    Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;
    ~Outside();

    std::filesystem::path path;
};

// A new empty file of the suite's own in the temporary folder, outside any
// run's folder; the caller removes it.
std::filesystem::path makeTempFile();

// Waits until the run has taken all that was typed and waits for more on
// standard input, a pipe or a terminal; false when it has not within the
// run's deadline.
bool awaitInput(const RunningCarreg& run);

// Closes the run's terminal, as when its window is closed: the run's later
// writes to it fail with EIO. What it showed until then is kept.
void hangUp(RunningCarreg& run);

// Makes the run's non-blocking standard output block again, as a pipe
// does, so that its later writes wait for the test to read.
void blockStdout(RunningCarreg& run);

// Ends the run's input (at a terminal the input stays open: the run must
// end by itself), waits for its end within its deadline, killing it then,
// and gathers what it printed and stored.
RunResult finishCarreg(RunningCarreg& run);

// A connection on the loopback address whose peer has sent `bytes` and then
// reset it: reading it yields those bytes, then ECONNRESET. Returns the
// reading end, for RunOptions::stdinFd.
int connectionResetAfter(std::string_view bytes);

// The bytes of the regular file `path`, or nothing where it is none.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Writes `bytes` as the file `path`, with mode 0600.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Adds to the access ACL of `path` an entry that lets the user (ACL_USER)
// or the group (ACL_GROUP) `id` read, write and pass through, as
// setfacl -m does; the group's bits of its mode then show the mask. Returns
// why that cannot be done here, or an empty text where it was done.
std::string addAclEntry(const std::filesystem::path& path, unsigned tag, unsigned id);

// The folders above `folder` on its file system, up to its root: as many
// as a run syncs above the folder of its car.dat.
int foldersAbove(const std::filesystem::path& folder);

// Why a folder of the temporary folder's file system cannot be given an
// ACL here, or null where it can.
const char* aclsUnsupported();

// Why RunOptions::fakeProcLeadsTo cannot be had here, or null where it
// can: a mount namespace of carreg's own cannot be made, or the run's
// tools read /proc themselves.
const char* fakeProcUnsupported();
