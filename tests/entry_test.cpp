// The entry as the user meets it: record lines, the question whether to
// go on, the end of the input, and a standard input that cannot be read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <functional>

#include "carreg_run.h"

namespace {

using namespace std::string_literals;

const std::string alder = record("Alder", "Kilo", "red", "AB-1");
const std::string alderBlock = block("Alder", "Kilo", "red", "AB-1");
const std::string emptyReport = report("zz", {});
const std::string ask = "Continue[y/n]? ";

struct LineCase {
    std::string line;
    std::string rejected; // the field that the rejection line names, if any
    Car stored;           // the record stored when the line is accepted
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << '"' << c.line << '"';
}

class RecordLine : public testing::TestWithParam<LineCase> {};

// Each line is the first of its run, so nothing has eaten its leading blanks.
TEST_P(RecordLine, IsAcceptedOrNamesItsFirstFailingField)
{
    const LineCase& c = GetParam();
    const RunResult run = runCarreg(c.line + "\nn\nzz\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (c.rejected.empty()) {
        const Car& car = c.stored;
        EXPECT_EQ(run.out, "ok\nContinue[y/n]? " +
                               block(car.brand, car.owner, car.color, car.number) +
                               "Color=" + emptyReport);
        EXPECT_EQ(run.dat, record(car.brand, car.owner, car.color, car.number));
    } else {
        EXPECT_EQ(run.out, rejection(c.rejected) + "Continue[y/n]? Color=" + emptyReport);
        EXPECT_EQ(run.dat, "");
    }
}

const std::string b40(40, 'b');
const std::string o50(50, 'o');
const std::string c40(40, 'c');

INSTANTIATE_TEST_SUITE_P(
    Entry, RecordLine,
    testing::Values(
        LineCase{"Alder;Kilo;red;AB-1", "", {"Alder", "Kilo", "red", "AB-1"}},
        LineCase{"Silver Birch;Foxtrot Lima;dark blue;X-1",
                 "",
                 {"Silver Birch", "Foxtrot Lima", "dark blue", "X-1"}},
        LineCase{" Alder;Kilo;red;AB-1", "", {" Alder", "Kilo", "red", "AB-1"}},
        LineCase{"Alder;Kilo;red;AB 12", "", {"Alder", "Kilo", "red", "AB"}},
        LineCase{"Alder;Kilo;red;ABCDEFGH1234", "", {"Alder", "Kilo", "red", "ABCDEFGH1"}},
        LineCase{"Alder;Kilo;red;AB-1;and more", "", {"Alder", "Kilo", "red", "AB-1"}},
        LineCase{b40 + ";" + o50 + ";" + c40 + ";0123456789", "", {b40, o50, c40, "012345678"}},
        LineCase{
            "\xc3\x84pfel\xff;K\x01lo;r\ted;Z", "", {"\xc3\x84pfel\xff", "K\x01lo", "r\ted", "Z"}},
        // A NUL byte would leave a text empty or cut in two: its field fails.
        // A trailing one is indistinguishable from the zero fill.
        LineCase{"\0lder;Kilo;red;AB-1"s, "brand", {}},
        LineCase{"Alder;Ki\0o;red;AB-1"s, "owner", {}},
        LineCase{"Alder;Kilo;r\0d;AB-1"s, "color", {}},
        LineCase{"Alder\0;Kilo;red;AB-1"s, "", {"Alder", "Kilo", "red", "AB-1"}},
        LineCase{"", "brand", {}}, LineCase{";Kilo;red;AB-1", "brand", {}},
        LineCase{"Alder", "owner", {}}, LineCase{"Alder;;red;AB-1", "owner", {}},
        LineCase{"Alder;;;ab", "owner", {}}, LineCase{b40 + "b;Kilo;red;AB-1", "owner", {}},
        LineCase{"Alder;Kilo", "color", {}}, LineCase{"Alder;Kilo;;AB-1", "color", {}},
        LineCase{"Alder;" + o50 + "o;red;AB-1", "color", {}},
        LineCase{"Alder;Kilo;red", "number", {}}, LineCase{"Alder;Kilo;red;", "number", {}},
        LineCase{"Alder;Kilo;red;ab-1", "number", {}},
        LineCase{"Alder;Kilo;" + c40 + "c;AB-1", "number", {}}));

TEST(Entry, OneRecordGoesFromItsLineToTheColorReport)
{
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok\nContinue[y/n]? " + alderBlock +
                           "Color=" + report("red", {{"Alder", "Kilo", "red", "AB-1"}}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.dat, alder);
}

// Each line's record is allocated anew; the first that cannot be ends the
// run there, with what was stored before it whole.
TEST(Entry, ARecordThatCannotBeAllocatedEndsTheRunWithNoMemory)
{
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind puts its own operator new in place of the interposer's";
    RunOptions options;
    options.faults = "new:2:enomem";
    const RunResult run = runCarreg(
        session({{"Alder", "Kilo", "red", "AB-1"}, {"Birch", "Echo", "blue", "X-2"}}, "red"),
        options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "No memory: Cannot allocate memory\n");
    EXPECT_EQ(run.out, "ok\n" + ask);
    EXPECT_EQ(run.dat, alder);
}

// A whole session: its input, and all that it must print and store.
struct SessionCase {
    std::string name;
    std::string input;
    std::string out;
    std::string dat;
};

void PrintTo(const SessionCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs the session and checks all that it printed and stored.
void checkSession(const SessionCase& c)
{
    const RunResult run = runCarreg(c.input);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.dat, c.dat);
}

class AnswerScan : public testing::TestWithParam<SessionCase> {};

TEST_P(AnswerScan, TakesTheFirstLowerCaseLetterAndTheWhiteSpaceAfterIt)
{
    checkSession(GetParam());
}

class EndOfInput : public testing::TestWithParam<SessionCase> {};

TEST_P(EndOfInput, EndsTheEntryAsAnAnswerNWould)
{
    checkSession(GetParam());
}

// The answer is the first lower-case "y" or "n", and the scan swallows the
// white space after it.
INSTANTIATE_TEST_SUITE_P(
    Entry, AnswerScan,
    testing::Values(
        // The e and s of "yes" start the next record line; the line then
        // ends where the owner should begin. The rejection line goes straight
        // out, ahead of the "ok" and the prompt still in the stream's buffer.
        SessionCase{"yes", "Alder;Kilo;red;AB-1\nyes\nn\nzz\n",
                    rejection("owner") + "ok\n" + ask + ask + alderBlock + "Color=" + emptyReport,
                    alder},
        // The o of "no" is left over and becomes the color query.
        SessionCase{"no", "Alder;Kilo;red;AB-1\nno\n",
                    "ok\n" + ask + alderBlock + "Color=" + report("o", {}), alder},
        // Capital letters do not count: the y of Royal answers.
        SessionCase{"capital_Y", "Alder;Kilo;red;AB-1\nY\nRoyal;Kilo;red;AB-1\nn\nzz\n",
                    "ok\n" + ask + "ok\n" + ask + alderBlock + block("al", "Kilo", "red", "AB-1") +
                        "Color=" + emptyReport,
                    alder + record("al", "Kilo", "red", "AB-1")},
        // Junk is passed over without a new prompt.
        SessionCase{"junk", "Alder;Kilo;red;AB-1\n??\nq\n\tN\nn\nzz\n",
                    "ok\n" + ask + alderBlock + "Color=" + emptyReport, alder},
        // Blanks and blank lines after the letter are swallowed, and with
        // them the leading blanks of the next line.
        SessionCase{"blanks_after", "Alder;Kilo;red;AB-1\ny  \n\n\n   Birch;Echo;blue;X-2\nn\nzz\n",
                    "ok\n" + ask + "ok\n" + ask + alderBlock +
                        block("Birch", "Echo", "blue", "X-2") + "Color=" + emptyReport,
                    alder + record("Birch", "Echo", "blue", "X-2")},
        // A blank before the letter is one more character passed over.
        SessionCase{"blank_before", "Alder;Kilo;red;AB-1\n n\nzz\n",
                    "ok\n" + ask + alderBlock + "Color=" + emptyReport, alder},
        // The empty line right after an answer never reaches the reader.
        SessionCase{"rejected_then_ok", "\ny\n\nAlder;Kilo;red;AB-1\nn\nzz\n",
                    rejection("brand") + ask + "ok\n" + ask + alderBlock + "Color=" + emptyReport,
                    alder}));

// Wherever the input ends, the entry stops as an "n" would, the listing and
// "Color=" follow, and without a query the prompt's line is simply ended.
INSTANTIATE_TEST_SUITE_P(
    Entry, EndOfInput,
    testing::Values(SessionCase{"at_the_first_line", "", "Color=\n", ""},
                    SessionCase{"inside_a_record_line", "Alder;Ki", rejection("color") + "Color=\n",
                                ""},
                    SessionCase{"before_the_line_feed", "Alder;Kilo;red;AB-1",
                                "ok\n" + alderBlock + "Color=\n", alder},
                    SessionCase{"at_the_answer", "Alder;Kilo;red;AB-1\n",
                                "ok\n" + ask + alderBlock + "Color=\n", alder},
                    SessionCase{"after_a_capital_answer", "Alder;Kilo;red;AB-1\nY\n \n",
                                "ok\n" + ask + alderBlock + "Color=\n", alder},
                    SessionCase{"at_the_color_prompt", "Alder;Kilo;red;AB-1\nn\n\n  \n",
                                "ok\n" + ask + alderBlock + "Color=\n", alder}));

struct InputFaultCase {
    std::string name;
    std::string sent; // what arrives before the connection is reset
    std::string out;
    std::string dat;
};

void PrintTo(const InputFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailingInput : public testing::TestWithParam<InputFaultCase> {};

// Wherever a read of standard input fails, the run ends there, naming
// stdin with the reason; it is never taken for the end of the input.
TEST_P(FailingInput, EndsTheRunWhereItFailsAndKeepsTheStoredRecords)
{
    const InputFaultCase& c = GetParam();
    RunOptions options;
    options.stdinFd = connectionResetAfter(c.sent);
    const RunResult run = runCarreg("", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdin: Connection reset by peer\n");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.dat, c.dat);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, FailingInput,
    testing::Values(
        InputFaultCase{"at_the_first_line", "", "", ""},
        // Two fields were read when the error struck: no rejection line.
        InputFaultCase{"inside_a_record_line", "Alder;Kilo;red;AB-1\ny\nBirch;Ec", "ok\n" + ask,
                       alder},
        InputFaultCase{"at_the_line_discard", "Alder;Kilo;red;AB-1 and more", "ok\n", alder},
        InputFaultCase{"at_the_answer", "Alder;Kilo;red;AB-1\n", "ok\n" + ask, alder},
        // The letter was read, and the error struck in the white space after it.
        InputFaultCase{"after_the_letter_y", "Alder;Kilo;red;AB-1\ny\n", "ok\n" + ask, alder},
        InputFaultCase{"after_the_letter_n", "Alder;Kilo;red;AB-1\nn\n", "ok\n" + ask, alder},
        // A query cut short by an error is no query.
        InputFaultCase{"inside_the_query", "Alder;Kilo;red;AB-1\nn\nre",
                       "ok\n" + ask + alderBlock + "Color=", alder}));

struct UnreadableInputCase {
    std::string name;
    std::function<void(RunOptions&)> arrange;
    std::string err;
};

void PrintTo(const UnreadableInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableInput : public testing::TestWithParam<UnreadableInputCase> {};

TEST_P(UnreadableInput, EndsTheRunBeforeAnyOutput)
{
    const UnreadableInputCase& c = GetParam();
    RunOptions options;
    c.arrange(options);
    const RunResult run = runCarreg("", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.dat, "");
}

INSTANTIATE_TEST_SUITE_P(
    Entry, UnreadableInput,
    testing::Values(UnreadableInputCase{"a_directory",
                                        [](RunOptions& o) {
                                            o.stdinFd = open("/", O_RDONLY | O_DIRECTORY);
                                        },
                                        "stdin: Is a directory\n"},
                    UnreadableInputCase{"closed", [](RunOptions& o) { o.closed = {STDIN_FILENO}; },
                                        "stdin: Bad file descriptor\n"}));

} // namespace
