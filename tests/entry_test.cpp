// The entry phase as the user meets it: record lines, the question whether
// to go on, the data file, the end of the input and the fatal errors.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    Reader, RecordLine,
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

TEST(Run, OneRecordGoesFromItsLineToTheColorReport)
{
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok\nContinue[y/n]? " + alderBlock +
                           "Color=" + report("red", {{"Alder", "Kilo", "red", "AB-1"}}));
    EXPECT_EQ(run.err, "");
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

class Session : public testing::TestWithParam<SessionCase> {};

TEST_P(Session, PrintsAndStoresExactlyWhatItShould)
{
    const SessionCase& c = GetParam();
    const RunResult run = runCarreg(c.input);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.dat, c.dat);
}

const std::string ask = "Continue[y/n]? ";

// The answer is the first lower-case "y" or "n", and the scan swallows the
// white space after it.
INSTANTIATE_TEST_SUITE_P(
    AnswerScan, Session,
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
    EXPECT_EQ(run.dat->substr(286), alder);
}

TEST(DataFile, IsEmptiedAtStartEvenWhenNoLineIsAccepted)
{
    RunOptions options;
    options.prepare = [](const std::filesystem::path& cwd) {
        const int fd = open((cwd / "car.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string old = record("Old", "Run", "red", "OLD");
        ASSERT_EQ(write(fd, old.data(), old.size()), 143);
        close(fd);
    };
    const RunResult run = runCarreg("Alder\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, rejection("owner") + ask + "Color=" + report("red", {}));
    EXPECT_EQ(run.dat, "");
}

// Wherever the input ends, the entry stops as an "n" would, the listing and
// "Color=" follow, and without a query the prompt's line is simply ended.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, Session,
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

TEST(FatalError, ADataFileThatCannotBeOpenedEndsTheRunBeforeAnyInput)
{
    RunOptions options;
    options.prepare = [](const std::filesystem::path& cwd) {
        std::filesystem::create_directory(cwd / "car.dat");
    };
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
TEST(FatalError, AWriteCutShortLeavesOnlyWholeRecordsAndTheRunGoesOn)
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
    std::string entry;
    for (int i = 0; i < 4; ++i)
        entry += "ok\n" + ask;
    EXPECT_EQ(run.out, entry + block("Alder", "Kilo", "red", "AB-1") +
                           block("Birch", "Echo", "red", "X-2") +
                           "Color=" + report("red", {cars[1], cars[0]}));
}

// The color report's array grows with the matches: 300,000 of them need
// about 19 MB, more than an address space of 12 MiB leaves beside the
// program's own few.
TEST(FatalError, AnAllocationThatFailsEndsTheRunWithNoMemory)
{
#ifdef CARREG_SANITIZED
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind needs more address space than the limit leaves";
    constexpr int matches = 300000;
    std::string input;
    for (int i = 0; i < matches; ++i)
        input += "A;O;red;X\ny\n";
    input.replace(input.size() - 2, 1, "n");
    input += "red\n";

    RunOptions options;
    options.limitResource = RLIMIT_AS;
    options.limitValue = 12 << 20;
    const RunResult run = runCarreg(input, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "No memory: Cannot allocate memory\n");
    ASSERT_TRUE(run.dat);
    EXPECT_EQ(run.dat->size(), 143U * matches);
    // The listing was printed in full; the report never began.
    EXPECT_TRUE(run.out.ends_with("-----------\nColor=")) << run.out.substr(run.out.size() - 100);
}

TEST(FatalError, StandardOutputThatCannotBeWrittenEndsInFailure)
{
    RunOptions options;
    options.stdoutPath = "/dev/full";
    const RunResult run = runCarreg("Alder;Kilo;red;AB-1\nn\nred\n", options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stdout: No space left on device\n");
    EXPECT_EQ(run.dat, alder);
}

// A connection on the loopback address whose peer has sent `bytes` and then
// reset it: reading it yields those bytes, then ECONNRESET. Returns the
// reading end.
int connectionResetAfter(std::string_view bytes)
{
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* name = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(bind(server, name, len), 0);
    EXPECT_EQ(listen(server, 1), 0);
    EXPECT_EQ(getsockname(server, name, &len), 0);
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(peer, name, len), 0);
    const int conn = accept(server, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    close(server);
    EXPECT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing with a zero linger time sends a reset in place of the end.
    const linger now{1, 0};
    EXPECT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    close(peer);
    return conn;
}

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

// car.dat never takes a console descriptor that carreg was started
// without: its text would land between the records.
TEST(ClosedConsole, StandardOutputClosedFailsAndCarDatHoldsOnlyItsRecords)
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
TEST(ClosedConsole, StandardErrorClosedLosesOnlyTheMessage)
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
// with every record stored.
struct RejectionCase {
    std::string name;
    std::string faults;
    int status;
    std::string err;
    bool lineShown;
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
    const RunResult run = runCarreg(line({"Alder", "Kilo", "red", "AB-1"}) + "\ny\nAlder\ny\n" +
                                        line({"Birch", "Echo", "blue", "X-2"}) + "\nn\nred\n",
                                    options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, (c.lineShown ? rejection("owner") : "") + "ok\n" + ask + ask + "ok\n" + ask +
                           alderBlock + block("Birch", "Echo", "blue", "X-2") +
                           "Color=" + report("red", {{"Alder", "Kilo", "red", "AB-1"}}));
    EXPECT_EQ(run.dat, alder + record("Birch", "Echo", "blue", "X-2"));
}

INSTANTIATE_TEST_SUITE_P(Output, RejectionLine,
                         testing::Values(RejectionCase{"cut_short", "stdout:1:short", 0, "", true},
                                         RejectionCase{"interrupted", "stdout:1:eintr", 0, "",
                                                       true},
                                         RejectionCase{"failing", "stdout:1", 1,
                                                       "stdout: Input/output error\n", false}));

} // namespace
