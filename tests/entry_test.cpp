// The entry as the user meets it: record lines, the question whether to
// go on, the end of the input, and a standard input that cannot be read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "carreg_run.h"

namespace {

using namespace std::string_literals;

const std::string alderRecord = record(alder);
const std::string emptyReport = colorPrompt + report("zz", {});

struct LineCase {
    std::string name;
    std::string line;
    std::string rejected; // the field that the rejection line names, if any
    Car stored;           // the record stored when the line is accepted
};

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
        EXPECT_EQ(run.out, entryOf(1) + block(c.stored) + emptyReport);
        EXPECT_EQ(run.dat, record(c.stored));
    } else {
        EXPECT_EQ(run.out, rejection(c.rejected) + ask + emptyReport);
        EXPECT_EQ(run.dat, "");
    }
}

const std::string b40(40, 'b');
const std::string o50(50, 'o');
const std::string c40(40, 'c');

INSTANTIATE_TEST_SUITE_P(
    Entry, RecordLine,
    testing::Values(
        LineCase{"plain", "Alder;Kilo;red;AB-1", "", alder},
        LineCase{"blanks_inside_the_fields",
                 "Silver Birch;Foxtrot Lima;dark blue;X-1",
                 "",
                 {"Silver Birch", "Foxtrot Lima", "dark blue", "X-1"}},
        LineCase{"a_leading_blank_of_the_first_line",
                 " Alder;Kilo;red;AB-1",
                 "",
                 {" Alder", "Kilo", "red", "AB-1"}},
        LineCase{
            "a_number_ends_at_a_blank", "Alder;Kilo;red;AB 12", "", {"Alder", "Kilo", "red", "AB"}},
        LineCase{"a_number_ends_after_nine",
                 "Alder;Kilo;red;ABCDEFGH1234",
                 "",
                 {"Alder", "Kilo", "red", "ABCDEFGH1"}},
        LineCase{"the_rest_of_the_line_is_ignored", "Alder;Kilo;red;AB-1;and more", "", alder},
        LineCase{"every_text_at_its_limit",
                 b40 + ";" + o50 + ";" + c40 + ";0123456789",
                 "",
                 {b40, o50, c40, "012345678"}},
        LineCase{"bytes_stored_as_typed",
                 "\xc3\x84pfel\xff;K\x01lo;r\ted;Z",
                 "",
                 {"\xc3\x84pfel\xff", "K\x01lo", "r\ted", "Z"}},
        // A NUL byte would leave a text empty or cut in two: its field fails.
        // A trailing one is indistinguishable from the zero fill.
        LineCase{"a_nul_in_the_brand", "\0lder;Kilo;red;AB-1"s, "brand", {}},
        LineCase{"a_nul_in_the_owner", "Alder;Ki\0o;red;AB-1"s, "owner", {}},
        LineCase{"a_nul_in_the_color", "Alder;Kilo;r\0d;AB-1"s, "color", {}},
        LineCase{"a_trailing_nul_is_dropped", "Alder\0;Kilo;red;AB-1"s, "", alder},
        LineCase{"a_brand_of_nuls_alone", "\0\0\0;Kilo;red;AB-1"s, "brand", {}},
        LineCase{"an_owner_of_a_nul_alone", "Alder;\0;red;AB-1"s, "owner", {}},
        LineCase{"an_empty_line", "", "brand", {}},
        LineCase{"an_empty_brand", ";Kilo;red;AB-1", "brand", {}},
        LineCase{"no_owner", "Alder", "owner", {}},
        LineCase{"an_empty_owner", "Alder;;red;AB-1", "owner", {}},
        LineCase{"only_the_first_failure_is_named", "Alder;;;ab", "owner", {}},
        LineCase{"a_brand_over_its_limit", b40 + "b;Kilo;red;AB-1", "owner", {}},
        LineCase{"no_color", "Alder;Kilo", "color", {}},
        LineCase{"an_empty_color", "Alder;Kilo;;AB-1", "color", {}},
        LineCase{"an_owner_over_its_limit", "Alder;" + o50 + "o;red;AB-1", "color", {}},
        LineCase{"no_number", "Alder;Kilo;red", "number", {}},
        LineCase{"an_empty_number", "Alder;Kilo;red;", "number", {}},
        LineCase{"a_lower_case_number", "Alder;Kilo;red;ab-1", "number", {}},
        LineCase{"a_color_over_its_limit", "Alder;Kilo;" + c40 + "c;AB-1", "number", {}}),
    ByName());

struct QueryCase {
    std::string name;
    std::string query;
    bool rejected;
};

class ColorQuery : public testing::TestWithParam<QueryCase> {};

// The query is a text like a record's color: a NUL byte that would cut it
// short, and so report another color, rejects it with the color's own
// rejection line, and there is no report. That line goes out at once,
// ahead of what the buffered stream still holds.
TEST_P(ColorQuery, WithANulInsideIsRejectedAsARecordsColorWouldBe)
{
    const QueryCase& c = GetParam();
    const Car r{"Alder", "Kilo", "r", "AB-1"};
    const Car red{"Birch", "Echo", "red", "X-2"};
    const RunResult run = runCarreg(session({r, red}, c.query));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string listed = entryOf(2) + blocks({r, red}) + colorPrompt;
    if (c.rejected)
        EXPECT_EQ(run.out, rejection("color") + listed);
    else
        EXPECT_EQ(run.out, listed + report("red", {red}));
    EXPECT_EQ(run.dat, records({r, red}));
}

INSTANTIATE_TEST_SUITE_P(Entry, ColorQuery,
                         testing::Values(QueryCase{"a_nul_inside", "r\0ed"s, true},
                                         QueryCase{"a_leading_nul", "\0red"s, true},
                                         QueryCase{"a_nul_alone", "\0"s, true},
                                         // Lost in the zero fill, as after a field's text.
                                         QueryCase{"a_trailing_nul", "red\0"s, false}),
                         ByName());

TEST(Entry, OneRecordGoesFromItsLineToTheColorReport)
{
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n");
    EXPECT_TRUE(
        showed(run, {0, "", entryOf(1) + block(alder) + colorPrompt + report("red", {alder}),
                     alderRecord}));
}

// Each line's record is allocated anew; the first that cannot be ends the
// run there, with what was stored before it whole.
TEST(Entry, ARecordThatCannotBeAllocatedEndsTheRunWithNoMemory)
{
    RunOptions options;
    options.faults = "calloc:2:enomem";
    const RunResult run = runCarreg(session({alder, birch}, "red"), options);
    EXPECT_TRUE(showed(run, {1, "No memory: Cannot allocate memory\n", entryOf(1), alderRecord}));
}

// Just above what carreg needs to load, memory runs out while the C and
// C++ libraries set themselves up, and then at any of carreg's own
// allocations. Under every limit from where a session first runs to a few
// hundred KiB below it, the run cannot load, or tells "No memory", or runs
// whole: none aborts.
TEST(Entry, NoAddressSpaceLimitMakesTheRunAbort)
{
#ifdef CARREG_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than carreg";
#endif
    if (underValgrind())
        GTEST_SKIP() << "valgrind's own memory is in carreg's address space";
    const std::string input = session({alder}, "red");
    const Shown whole{0, "", wholeRun({alder}, "red"), alderRecord};
    const auto runUnder = [&input](rlim_t kib) {
        RunOptions options;
        options.limitResource = RLIMIT_AS;
        options.limitValue = kib * 1024;
        options.deadline = promptly();
        return runCarreg(input, options);
    };
    constexpr rlim_t page = 4;
    rlim_t low = 0;
    rlim_t high = rlim_t{512} * 1024;
    ASSERT_TRUE(showed(runUnder(high), whole));
    while (high - low > page) {
        const rlim_t mid = (low + high) / 2;
        (showed(runUnder(mid), whole) ? high : low) = mid;
    }
    for (rlim_t kib = high; kib + 400 > high && kib >= page; kib -= page) {
        const RunResult run = runUnder(kib);
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        const bool cannotLoad = run.status == 127 && run.out.empty() && !run.dat;
        const bool noMemory = run.status == 1 && run.err == "No memory: Cannot allocate memory\n";
        EXPECT_TRUE(cannotLoad || noMemory || showed(run, whole))
            << "status " << run.status << ", signal " << run.signal << ":\n"
            << run.err;
    }
}

// A whole session: its input, and all that it must print and store.
struct SessionCase {
    std::string name;
    std::string input;
    std::string out;
    std::string dat;
};

// What a run of the session must show: all that it prints and stores.
Shown shownBy(const SessionCase& c)
{
    return {0, "", c.out, c.dat};
}

class Session : public testing::TestWithParam<SessionCase> {};

TEST_P(Session, PrintsAndStoresWhatItsInputMeans)
{
    EXPECT_TRUE(showed(runCarreg(GetParam().input), shownBy(GetParam())));
}

// Wherever the input ends, the entry stops as an "n" would, the listing and
// "Color=" follow, and without a query the prompt's line is simply ended.
const std::vector<SessionCase> endsOfInput = {
    SessionCase{"at_the_first_line", "", colorPrompt + "\n", ""},
    SessionCase{"inside_a_record_line", "Alder;Ki", rejection("color") + colorPrompt + "\n", ""},
    SessionCase{"before_the_line_feed", "Alder;Kilo;red;AB-1",
                okLine + block(alder) + colorPrompt + "\n", alderRecord},
    SessionCase{"at_the_answer", "Alder;Kilo;red;AB-1\n",
                entryOf(1) + block(alder) + colorPrompt + "\n", alderRecord},
    SessionCase{"after_a_y", "Alder;Kilo;red;AB-1\ny\n",
                entryOf(1) + block(alder) + colorPrompt + "\n", alderRecord},
    SessionCase{"after_a_capital_answer", "Alder;Kilo;red;AB-1\nY\n \n",
                entryOf(1) + block(alder) + colorPrompt + "\n", alderRecord},
    SessionCase{"at_the_color_prompt", "Alder;Kilo;red;AB-1\nn\n\n  \n",
                entryOf(1) + block(alder) + colorPrompt + "\n", alderRecord}};

INSTANTIATE_TEST_SUITE_P(EntryEndOfInput, Session, testing::ValuesIn(endsOfInput), ByName());

class EndOfInput : public testing::TestWithParam<SessionCase> {};

// Not even a "y" makes another record once the input has ended: a record
// that could not be allocated there would end a run that had ended well.
TEST_P(EndOfInput, MakesNoFurtherRecord)
{
    RunOptions options;
    options.faults = "calloc:2:enomem";
    EXPECT_TRUE(showed(runCarreg(GetParam().input, options), shownBy(GetParam())));
}

// From a file the end is final: bytes appended once the entry has met it,
// as the listing looks at car.dat's name, are never read.
TEST_P(EndOfInput, StaysFinalThoughTheFileGrowsAfterIt)
{
    const SessionCase& c = GetParam();
    RunOptions options;
    options.faults = "step:3:grow";
    options.inputGrowth = "y\n" + line(birch) + "\nn\nred\n";
    options.countCalls = true;
    const RunResult run = runCarreg(c.input, options);
    ASSERT_GE(run.calls.at("step"), 2) << "the input never grew";
    EXPECT_TRUE(showed(run, shownBy(c)));
}

// The answer is the first lower-case "y" or "n", and the scan swallows the
// white space after it.
INSTANTIATE_TEST_SUITE_P(
    EntryAnswerScan, Session,
    testing::Values(
        // The e and s of "yes" start the next record line; the line then
        // ends where the owner should begin. The rejection line goes straight
        // out, ahead of the "ok" and the prompt still in the stream's buffer.
        SessionCase{"yes", "Alder;Kilo;red;AB-1\nyes\nn\nzz\n",
                    rejection("owner") + entryOf(1) + ask + block(alder) + emptyReport,
                    alderRecord},
        // The o of "no" is left over and becomes the color query.
        SessionCase{"no", "Alder;Kilo;red;AB-1\nno\n",
                    entryOf(1) + block(alder) + colorPrompt + report("o", {}), alderRecord},
        // Capital letters do not count: the y of Royal answers.
        SessionCase{"capital_Y", "Alder;Kilo;red;AB-1\nY\nRoyal;Kilo;red;AB-1\nn\nzz\n",
                    entryOf(1) + entryOf(1) + block(alder) + block({"al", "Kilo", "red", "AB-1"}) +
                        emptyReport,
                    alderRecord + record({"al", "Kilo", "red", "AB-1"})},
        // Junk is passed over without a new prompt.
        SessionCase{"junk", "Alder;Kilo;red;AB-1\n??\nq\n\tN\nn\nzz\n",
                    entryOf(1) + block(alder) + emptyReport, alderRecord},
        // So are the bytes above "y", and those above 127, which a signed
        // char holds as negative numbers.
        SessionCase{"bytes_above_y", "Alder;Kilo;red;AB-1\nz{|}~\x7f\x80\xff\nn\nzz\n",
                    entryOf(1) + block(alder) + emptyReport, alderRecord},
        // Blanks and blank lines after the letter are swallowed, and with
        // them the leading blanks of the next line.
        SessionCase{"blanks_after", "Alder;Kilo;red;AB-1\ny  \n\n\n   Birch;Echo;blue;X-2\nn\nzz\n",
                    entryOf(1) + entryOf(1) + block(alder) + block(birch) + emptyReport,
                    alderRecord + record(birch)},
        // A blank before the letter is one more character passed over.
        SessionCase{"blank_before", "Alder;Kilo;red;AB-1\n n\nzz\n",
                    entryOf(1) + block(alder) + emptyReport, alderRecord},
        // The empty line right after an answer never reaches the reader.
        SessionCase{"rejected_then_ok", "\ny\n\nAlder;Kilo;red;AB-1\nn\nzz\n",
                    rejection("brand") + ask + entryOf(1) + block(alder) + emptyReport,
                    alderRecord}),
    ByName());

INSTANTIATE_TEST_SUITE_P(Entry, EndOfInput, testing::ValuesIn(endsOfInput), ByName());

struct InputFaultCase {
    std::string name;
    std::string sent; // what arrives before the connection is reset
    std::string out;
    std::string dat;
};

class FailingInput : public testing::TestWithParam<InputFaultCase> {};

// Wherever a read of standard input fails, the run ends there, naming
// stdin with the reason; it is never taken for the end of the input.
TEST_P(FailingInput, EndsTheRunWhereItFailsAndKeepsTheStoredRecords)
{
    const InputFaultCase& c = GetParam();
    RunOptions options;
    options.stdinFd = connectionResetAfter(c.sent);
    const RunResult run = runCarreg("", options);
    EXPECT_TRUE(showed(run, {1, "stdin: Connection reset by peer\n", c.out, c.dat}));
}

INSTANTIATE_TEST_SUITE_P(
    Entry, FailingInput,
    testing::Values(
        InputFaultCase{"at_the_first_line", "", "", ""},
        // Two fields were read when the error struck: no rejection line.
        InputFaultCase{"inside_a_record_line", "Alder;Kilo;red;AB-1\ny\nBirch;Ec", entryOf(1),
                       alderRecord},
        InputFaultCase{"at_the_line_discard", "Alder;Kilo;red;AB-1 and more", okLine, alderRecord},
        InputFaultCase{"at_the_answer", "Alder;Kilo;red;AB-1\n", entryOf(1), alderRecord},
        // The letter was read, and the error struck in the white space after it.
        InputFaultCase{"after_the_letter_y", "Alder;Kilo;red;AB-1\ny\n", entryOf(1), alderRecord},
        InputFaultCase{"after_the_letter_n", "Alder;Kilo;red;AB-1\nn\n", entryOf(1), alderRecord},
        // A query cut short by an error is no query.
        InputFaultCase{"inside_the_query", "Alder;Kilo;red;AB-1\nn\nre",
                       entryOf(1) + block(alder) + colorPrompt, alderRecord}),
    ByName());

struct UnreadableInputCase {
    std::string name;
    std::function<void(RunOptions&)> arrange;
    std::string err;
};

class UnreadableInput : public testing::TestWithParam<UnreadableInputCase> {};

TEST_P(UnreadableInput, EndsTheRunBeforeAnyOutput)
{
    const UnreadableInputCase& c = GetParam();
    RunOptions options;
    c.arrange(options);
    const RunResult run = runCarreg("", options);
    EXPECT_TRUE(showed(run, {1, c.err, "", ""}));
}

INSTANTIATE_TEST_SUITE_P(
    Entry, UnreadableInput,
    testing::Values(UnreadableInputCase{"a_directory",
                                        [](RunOptions& o) {
                                            o.stdinFd = open("/", O_RDONLY | O_DIRECTORY);
                                        },
                                        "stdin: Is a directory\n"},
                    UnreadableInputCase{"closed", [](RunOptions& o) { o.closed = {STDIN_FILENO}; },
                                        "stdin: Bad file descriptor\n"}),
    ByName());

} // namespace
