// carreg at a real pseudo-terminal: every text is on screen the moment it
// is printed, in the order printed, and a Ctrl-D ends the entry but still
// lets the user type the color.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

constexpr char ctrlD = '\x04';

// A run of carreg whose console is a pseudo-terminal, on the one harness:
// its wait for the screen and its end are bounded by the run's deadline.
class Terminal : public testing::Test {
protected:
    // Starts carreg at the terminal; with `input`, its standard input is a
    // file of those bytes instead. `options` may name other files.
    void start(const std::string* input = nullptr, RunOptions options = {})
    {
        options.atTerminal = true;
        options.deadline = std::chrono::seconds(30);
        if (input) {
            options.stdinPath = "input";
            options.prepare = [input](const fs::path& cwd) { writeFile(cwd / "input", *input); };
        }
        run.emplace(startCarreg(options));
    }

    // Reads the screen until `text` appears after what was already seen.
    // A prompt that stays in a buffer never appears, and the wait gives up.
    bool awaitScreen(const std::string& text) { return awaitOutput(*run, text); }

    void type(const std::string& keys) const { typeInto(*run, keys); }

    // The folder that the run works in.
    const fs::path& dir() const { return run->cwd; }

    // Reads the screen to its end, when carreg has ended by itself, and
    // returns its exit status: -1 when it did not exit by itself within
    // its deadline, and was killed.
    int finish()
    {
        ended = finishCarreg(*run);
        return ended->timedOut ? -1 : ended->status;
    }

    // What the screen has shown so far, or in all once the run finished.
    const std::string& shown() const { return ended ? ended->out : run->shown; }

    std::optional<RunningCarreg> run;
    std::optional<RunResult> ended; // once finished
};

TEST_F(Terminal, ShowsEachPromptBeforeTheInputItAsksFor)
{
    start();
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitScreen(onScreen(entryOf(1)))) << shown();
    type("y\n");
    type(line(cedar) + "\n");
    ASSERT_TRUE(awaitScreen(onScreen(entryOf(1)))) << shown();
    type("n\n");
    type("red\n");
    ASSERT_TRUE(
        awaitScreen(onScreen(blocks({alder, cedar}) + colorPrompt + report("red", {cedar, alder}))))
        << shown();
    EXPECT_EQ(finish(), 0);
}

// With its input from a file and nobody typing, the screen shows the texts
// in the order printed, and nothing is added for an echo that never came.
struct InputFileCase {
    std::string name;
    std::string input;
    std::string shown; // all that the screen shows
};

class InputFile : public Terminal, public testing::WithParamInterface<InputFileCase> {};

TEST_P(InputFile, ShowsTheTextsAsPrinted)
{
    start(&GetParam().input);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(shown(), onScreen(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Terminal, InputFile,
                         testing::Values(
                             // The rejection line after the prompt before it.
                             InputFileCase{
                                 "in_the_order_printed",
                                 line(alder) + "\ny\nbad\ny\n" + session({cedar}, "red"),
                                 entryOf(1) + rejection("owner") + ask +
                                     wholeRun({alder, cedar}, "red").substr(entryOf(1).size())},
                             // Its end at the question leaves no line open: the listing follows
                             // the prompt as it does into a pipe.
                             InputFileCase{"ending_at_the_question", line(alder) + "\n",
                                           entryOf(1) + blocks({alder}) + colorPrompt + "\n"}),
                         ByName());

// Each print at a terminal is a write of its own. The last one failing, as
// when the terminal goes away, is told with the system's reason once the
// run is through, and every record stays.
TEST_F(Terminal, AFailedLastWriteIsToldWithItsReason)
{
    const std::string input = session({alder, cedar}, "red");
    // Outside the run's folder, which goes with the run.
    const fs::path errors = makeTempFile();
    RunOptions options;
    options.stderrPath = errors.string();
    options.hangupIgnored = true;
    // The last read of car.dat is that of the last record block.
    options.faults = fromTheEnd("read:-1:stop", input);
    start(&input, options);
    ASSERT_TRUE(awaitStopped(*run));
    hangUp(*run);
    resume(*run);
    const int status = finish();
    const std::optional<std::string> err = readFile(errors);
    fs::remove(errors);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "stdout: Input/output error\n");
    EXPECT_EQ(ended->dat, records({alder, cedar}));
}

// At a terminal each record is put on the device once, as it is stored,
// and the end of the entry syncs nothing again.
TEST_F(Terminal, EachRecordIsSyncedOnceAndTheEndAddsNoSync)
{
    RunOptions options;
    options.countCalls = true;
    start(nullptr, options);
    type(session({alder, birch, cedar}, "red"));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(ended->dat, records({alder, birch, cedar}));
    EXPECT_EQ(ended->calls.at("fdatasync"), 3);
}

// Through the runner's own link into a folder below, that folder and those
// above it are synced once, at the start, and not again at the end.
TEST_F(Terminal, TheFoldersSyncedAtTheStartAreNotSyncedAgain)
{
    int above = 0;
    RunOptions options;
    options.countCalls = true;
    options.prepare = [&above](const fs::path& cwd) {
        fs::create_directory(cwd / "sub");
        fs::create_symlink("sub/cars", cwd / "car.dat");
        above = foldersAbove(cwd / "sub");
    };
    start(nullptr, options);
    type(session({alder}, "red"));
    EXPECT_EQ(finish(), 0) << shown();
    EXPECT_EQ(ended->dat, records({alder}));
    EXPECT_EQ(ended->calls.at("fsync"), 1 + above);
}

struct UnstoredCase {
    std::string name;
    std::string faults;
    std::string reason;
    long syncs; // the fdatasync calls of the run
};

class UnstoredRecord : public Terminal, public testing::WithParamInterface<UnstoredCase> {};

// At a terminal each record is put on the device as it is stored: one whose
// write or sync fails is told after its "ok" with that call's own reason
// and cut back, and the entry goes on to the next. A record whose write
// failed is not synced.
TEST_P(UnstoredRecord, IsToldWithItsReasonAndTheEntryGoesOn)
{
    const UnstoredCase& c = GetParam();
    RunOptions options;
    options.countCalls = true;
    options.faults = c.faults;
    start(nullptr, options);
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitScreen(
        onScreen(line(alder) + "\nok\ncar.dat: " + c.reason + "\n" + "Continue[y/n]? ")))
        << shown();
    type("y\n" + line(birch) + "\nn\nblue\n");
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(ended->dat, records({birch}));
    EXPECT_EQ(ended->calls.at("fdatasync"), c.syncs);
}

INSTANTIATE_TEST_SUITE_P(Terminal, UnstoredRecord,
                         testing::Values(UnstoredCase{"whose_sync_fails", "fdatasync:1",
                                                      "Input/output error", 2},
                                         UnstoredCase{"whose_write_fails", "write:1:enospc",
                                                      "No space left on device", 1}),
                         ByName());

// A last record whose sync fails is cut back, and the end of the entry puts
// the cut-back on the device, where no later record's sync has.
TEST_F(Terminal, ACutBackOfTheLastRecordIsSyncedAtTheEnd)
{
    RunOptions options;
    options.countCalls = true;
    options.faults = "fdatasync:2";
    start(nullptr, options);
    type(session({alder, birch}, "red"));
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(ended->dat, records({alder}));
    EXPECT_EQ(ended->calls.at("fdatasync"), 3);
}

// Started as a background job of a shell that ignores SIGTTIN, carreg's
// first read of the terminal fails: the screen shows the reason, on the
// line where it stood, and nothing before it.
TEST_F(Terminal, AFailedReadOfTheTerminalEndsTheRunNamingStdin)
{
    RunOptions options;
    options.shellCommand = "set -m; trap '' TTIN; carreg & wait $!";
    start(nullptr, options);
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(shown(), onScreen("stdin: Input/output error\n"));
    EXPECT_EQ(ended->dat, "");
}

struct SwapCase {
    std::string name;
    std::function<void(const fs::path& dat)> swap;
};

class SwappedWhileTyping : public Terminal, public testing::WithParamInterface<SwapCase> {};

// The cars typed after car.dat was removed or replaced would go into a
// file without a name, lost at the exit: at a terminal the run ends before
// the first of them is stored, not once the whole session has been typed.
TEST_P(SwappedWhileTyping, EndsTheRunBeforeTheNextRecordIsStored)
{
    start();
    type(line(alder) + "\n");
    const std::string first = line(alder) + "\n" + entryOf(1);
    ASSERT_TRUE(awaitScreen(onScreen(first))) << shown();
    GetParam().swap(dir() / "car.dat");
    type("y\n" + line(cedar) + "\n");
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(shown(), onScreen(first + "y\n" + line(cedar) + "\n" + okLine +
                                "car.dat: removed or replaced during the run\n"));
}

INSTANTIATE_TEST_SUITE_P(Terminal, SwappedWhileTyping,
                         testing::Values(SwapCase{"removed",
                                                  [](const fs::path& dat) { fs::remove(dat); }},
                                         SwapCase{"renamed_over",
                                                  [](const fs::path& dat) {
                                                      const fs::path other =
                                                          dat.parent_path() / "other";
                                                      writeFile(other, "");
                                                      fs::rename(other, dat);
                                                  }}),
                         ByName());

// With standard output a file, the line feed that ends the prompt's line
// after a Ctrl-D at the question is no screen's: the file gets the bytes
// that it gets from any other run.
TEST_F(Terminal, CtrlDAtTheQuestionAddsNothingToAnOutputThatIsNoTerminal)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    // Outside the run's folder, which goes with the run.
    const fs::path path = makeTempFile();
    RunOptions options;
    options.stdoutPath = path.string();
    start(nullptr, options);
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitScreen(line(alder) + "\r\n")) << shown();
    // The prompt is in the file, not on the screen: the run is waited for
    // at the question by what it reads.
    ASSERT_TRUE(awaitInput(*run));
    type(std::string(1, ctrlD));
    type("red\n");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(readFile(path), wholeRun({alder}, "red"));
    fs::remove(path);
}

// What the user types, and what the screen then shows, echo included.
struct TypedStep {
    std::string keys;
    std::string shown;
};

struct CtrlDCase {
    std::string name;
    std::vector<TypedStep> steps;
    std::string faults{}; // calls that fail meanwhile
    int status = 0;
    std::string stty{}; // the terminal's settings for the run, where not the usual
};

class CtrlD : public Terminal, public testing::WithParamInterface<CtrlDCase> {};

TEST_P(CtrlD, EndsTheEntryAndLeavesTheColorToBeTyped)
{
    RunOptions options;
    options.faults = GetParam().faults;
    if (!GetParam().stty.empty()) {
        if (const char* why = syscallsUnseen())
            GTEST_SKIP() << why;
        options.shellCommand = "stty " + GetParam().stty + " && exec carreg";
    }
    start(nullptr, options);
    // Typed once the settings stand: carreg waits for its first line.
    if (!GetParam().stty.empty()) {
        ASSERT_TRUE(awaitInput(*run));
    }
    std::string expected;
    for (const TypedStep& step : GetParam().steps) {
        type(step.keys);
        expected += onScreen(step.shown);
        ASSERT_TRUE(awaitScreen(onScreen(step.shown))) << shown();
    }
    EXPECT_EQ(finish(), GetParam().status);
    EXPECT_EQ(shown(), expected);
}

// A pseudo-terminal's master side, opened, granted and unlocked; its
// slave's path in `path`.
int openTerminal(std::string& path)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[64];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, name, sizeof name) != 0)
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    path = name;
    return master;
}

struct OtherTerminalCase {
    std::string name;
    bool numberedAbove; // the output's terminal has the higher number
};

class OutputOnAnotherTerminal : public Terminal,
                                public testing::WithParamInterface<OtherTerminalCase> {};

// Standard output on another terminal, which shows none of the typing:
// the Ctrl-D that ends a car line leaves no line open there. Terminals
// are numbered in the order opened, the lowest free number first: a
// terminal opened and closed again before the run's leaves its number to
// the run's.
TEST_P(OutputOnAnotherTerminal, GetsNoLineEndForTheTyping)
{
    std::string path;
    std::string spare;
    const int before = GetParam().numberedAbove ? openTerminal(spare) : -1;
    const int screen = openTerminal(path);
    if (before >= 0)
        close(before);
    RunOptions options;
    options.stdoutPath = path;
    start(nullptr, options);
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitInput(*run));
    type(std::string(1, ctrlD) + "red\n");
    EXPECT_EQ(finish(), 0);
    // carreg has ended, and with it the other terminal's one user: the
    // screen is all there, and its end reads as an error.
    std::string other;
    char buf[4096];
    for (ssize_t n = 0; (n = read(screen, buf, sizeof buf)) > 0;)
        other.append(buf, static_cast<std::size_t>(n));
    close(screen);
    EXPECT_EQ(other, onScreen(entryOf(1) + blocks({alder}) + colorPrompt + report("red", {alder})));
    EXPECT_EQ(shown(), line(alder) + "\r\nred\r\n");
}

INSTANTIATE_TEST_SUITE_P(Terminal, OutputOnAnotherTerminal,
                         testing::Values(OtherTerminalCase{"numbered_below", false},
                                         OtherTerminalCase{"numbered_above", true}),
                         ByName());

// A message that comes while the prompt's line is open, as after a
// Ctrl-D at the question, starts a line of its own.
TEST_F(Terminal, AnErrorAtAnOpenPromptStartsALineOfItsOwn)
{
    start();
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitScreen(onScreen(line(alder) + "\n" + entryOf(1)))) << shown();
    fs::remove(dir() / "car.dat");
    type(std::string(1, ctrlD));
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(shown(), onScreen(line(alder) + "\n" + entryOf(1) +
                                "\ncar.dat: removed or replaced during the run\n"));
}

// The terminal's own stream is made at the start, before car.dat: without
// memory for it the run ends there.
TEST_F(Terminal, NoMemoryForTheTerminalsOwnStreamEndsTheRunAtOnce)
{
    RunOptions options;
    options.faults = "cookie:1:enomem";
    start(nullptr, options);
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(shown(), onScreen("No memory: Cannot allocate memory\n"));
    EXPECT_EQ(ended->entries, std::vector<std::string>{});
}

// The terminal echoes no line feed for a Ctrl-D: carreg ends the prompt's
// line itself before the listing.
const std::string listed = "\n" + blocks({alder}) + colorPrompt;

// Two Ctrl-Ds: the first hands over what the line holds, the second, on an
// empty line, is the end of the input.
const std::string ctrlDs = {ctrlD, ctrlD};

INSTANTIATE_TEST_SUITE_P(
    Terminal, CtrlD,
    testing::Values(
        CtrlDCase{"at_the_question",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {std::string(1, ctrlD), listed},
                   {"red\n", "red\n" + report("red", {alder})}}},
        CtrlDCase{"at_the_first_line",
                  {{std::string(1, ctrlD), colorPrompt}, {"red\n", "red\n" + report("red", {})}}},
        // A second Ctrl-D, at the color, ends the run without a report.
        CtrlDCase{"twice",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {std::string(1, ctrlD), listed},
                   {std::string(1, ctrlD), "\n"}}},
        // The first Ctrl-D hands the letter over, the second ends
        // the input: the letter's line is ended for it.
        CtrlDCase{"after_a_y",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"y" + ctrlDs, "y" + listed},
                   {"red\n", "red\n" + report("red", {alder})}}},
        // Nor at the color, reached after a Ctrl-D at a car line.
        CtrlDCase{"after_an_enter_at_the_color",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"y\n", "y\n"},
                   {std::string(1, ctrlD), blocks({alder}) + colorPrompt},
                   {"\n", "\n"},
                   {std::string(1, ctrlD), ""}}},
        // With echo off nothing typed is on the screen, and no line is
        // left open by it.
        CtrlDCase{"ending_a_car_line_with_echo_off",
                  {{line(alder) + ctrlDs, okLine + blocks({alder}) + colorPrompt},
                   {"red\n", report("red", {alder})}},
                  "",
                  0,
                  "-echo"},
        // A terminal whose modes cannot be read, or a console stream that
        // cannot be looked at, is taken for one that shows no typing: no
        // line end is added for it.
        CtrlDCase{"ending_a_car_line_where_the_modes_cannot_be_read",
                  {{line(alder) + ctrlDs, line(alder) + okLine + blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}},
                  "tcgetattr:1"},
        CtrlDCase{"ending_a_car_line_where_the_input_cannot_be_looked_at",
                  {{line(alder) + ctrlDs, line(alder) + okLine + blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}},
                  "console:1"},
        CtrlDCase{"ending_a_car_line_where_the_output_cannot_be_looked_at",
                  {{line(alder) + ctrlDs, line(alder) + okLine + blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}},
                  "console:2"},
        // Enter ended the line already: no blank line follows.
        CtrlDCase{"after_an_enter",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"\n" + ctrlDs.substr(1), listed},
                   {"red\n", "red\n" + report("red", {alder})}}},
        // A car line ended by Ctrl-D in place of Enter is read
        // whole, and its answer starts on the next line.
        CtrlDCase{
            "ending_a_car_line",
            {{line(alder) + ctrlDs, line(alder) + "\n" + okLine + blocks({alder}) + colorPrompt},
             {"red\n", "red\n" + report("red", {alder})}}},
        CtrlDCase{"ending_a_rejected_line",
                  {{"Alder" + ctrlDs, "Alder\n" + rejection("owner") + colorPrompt},
                   {"red\n", "red\n" + report("red", {})}}},
        // The scan stops before the end of what a Ctrl-D handed
        // over: its answer still starts a line of its own.
        CtrlDCase{"after_a_blank_behind_the_number",
                  {{line(alder) + " " + ctrlD, line(alder) + " \n" + okLine},
                   {std::string(1, ctrlD), blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}}},
        CtrlDCase{
            "ending_a_line_whose_owner_is_empty",
            {{std::string("Alder;;red;AB-1") + ctrlD, "Alder;;red;AB-1\n" + rejection("owner")},
             {std::string(1, ctrlD), colorPrompt},
             {"red\n", "red\n" + report("red", {})}}},
        // The color typed before the listing, and ended by a
        // Ctrl-D: the listing starts below it.
        CtrlDCase{"ending_the_color_typed_after_an_n",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"n\n", "n\n"},
                   {"red" + std::string(1, ctrlD), "red\n" + blocks({alder}) + colorPrompt},
                   {"\n", "\n" + report("red", {alder})}}},
        CtrlDCase{"ending_the_color_begun_after_an_n_and_a_ctrl_d",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"n" + std::string(1, ctrlD), "n"},
                   {"re" + std::string(1, ctrlD), "re\n" + blocks({alder}) + colorPrompt},
                   {"d\n", "d\n" + report("red", {alder})}}},
        // Enter after the answer ended its line: no blank line.
        CtrlDCase{"after_an_n_and_an_enter",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"n\n", "n\n"},
                   {std::string(1, ctrlD), blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}}},
        CtrlDCase{"after_a_car_typed_on_the_answers_line",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"y " + line(birch) + "\n", "y " + line(birch) + "\n" + entryOf(1)},
                   {std::string(1, ctrlD), "\n" + blocks({alder, birch}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder})}}},
        // White space after the answer.
        CtrlDCase{"after_an_n_and_a_tab",
                  {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                   {"n\t" + ctrlDs, "n\t" + listed},
                   {"red\n", "red\n" + report("red", {alder})}}},
        // An error message is text of carreg's too; the listing after it
        // starts right below it.
        CtrlDCase{
            "an_error_after_an_n",
            {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
             {"n" + ctrlDs, "n\ncar.dat: Input/output error\n" + blocks({alder}) + colorPrompt},
             {"red\n", "red\n" + report("red", {alder})}},
            // The entry's end's close.
            "close:1",
            1},
        // The line end before "ok" fails: the screen lacks it, and the run
        // ends telling that failure's own reason.
        CtrlDCase{"a_failed_line_end",
                  {{line(alder) + ctrlDs, line(alder) + okLine + blocks({alder}) + colorPrompt},
                   {"red\n", "red\n" + report("red", {alder}) + "stdout: Input/output error\n"}},
                  "lineend:1",
                  1}),
    ByName());

} // namespace
