// Every call that carreg makes on car.dat, its name and the console, and
// every allocation of a record, fails in its turn, one run for each: the
// K-th call of a kind, for K = 1, 2, ... until a run no longer reaches it,
// with each error number that the call really gives and one that it never
// gives, and for the writes two faults in a row. Each row runs in an empty
// folder, beside a car.dat of earlier records, and beside one that its user
// may only write; and the input ends at each of its points.
//
// Whatever fails, a run ends within its deadline, either as it does
// without the fault or in a failure told with the fault's own reason; a
// run refused before it empties car.dat leaves the folder as it found it;
// car.dat holds only the earlier records or whole records that were typed;
// and nothing is shown as a record that was not typed.
//
// The C library's own flushes of standard output make their writes inside
// the library, past the interposer: the sweep never fails one. That loss
// is met by console_test.cpp's runs into /dev/full and its fclose row
// alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

// A few records, a rejection, the listing and a report of two of them.
const std::vector<Car> typed = {alder, birch, cedar};
const std::string input =
    line(alder) + "\ny\nAlder;;red\ny\n" + line(birch) + "\ny\n" + line(cedar) + "\nn\nred\n";

// The input cut short at each place where it can end.
const std::string endsInALine = line(alder) + "\ny\nBirch;Ec";
const std::string endsAtTheQuestion = line(alder) + "\ny\n" + line(birch) + "\n";
const std::string endsAtTheColor = line(alder) + "\ny\n" + line(birch) + "\nn\n";

// The earlier run's records, of a car that this run never types.
const std::string oldBytes = records({dogwood});

// What stands in the folder before the run.
enum class Before { nothing, earlierRecords, writeOnlyFile };

struct SweepCase {
    std::string name;
    std::string kind;                 // the interposer's name of the call
    std::vector<std::string> effects; // on the K-th call and those after it
    Before before = Before::nothing;
    std::string input = ::input;
    // From the fault on, every calloc and operator new fails too, which is
    // every allocation of carreg's own: telling it needs none.
    bool starving = false;
};

// The text of the reason that `effect` plants on a call of `kind`, as
// carreg is to tell it; empty for an effect that loses nothing: a write
// cut short is continued, an interrupted one repeated, a failing isatty
// answers "not a terminal", a failed lock leaves the run unguarded, and a
// look that finds no /proc has the file opened by its name. A FIFO or a link put in
// place of the held file at a later open is told as a replaced file.
std::string reasonOf(const std::string& kind, const std::string& effect)
{
    const bool isWrite = kind == "write" || kind == "stdout";
    if (effect == "short" || kind == "isatty" || (isWrite && effect == "eintr"))
        return "";
    // Without a lock the run goes on unguarded; without /proc it opens the
    // file by its name, in a folder that no other user may change.
    if (kind == "flock" || (kind == "proc" && effect == "enoent"))
        return "";
    if (effect == "zero")
        return "nothing written, and no reason given";
    // A new file's open that finds something there takes it as found.
    if (effect == "fifo" || effect == "devnull")
        return "not a regular file";
    constexpr std::pair<std::string_view, int> numbers[] = {
        {"eio", EIO},       {"eintr", EINTR},   {"eperm", EPERM},   {"eacces", EACCES},
        {"enoent", ENOENT}, {"exdev", EXDEV},   {"enolck", ENOLCK}, {"enospc", ENOSPC},
        {"enomem", ENOMEM}, {"emfile", EMFILE}, {"einval", EINVAL}};
    for (const auto& [name, number] : numbers)
        if (name == effect)
            return std::strerror(number);
    throw std::invalid_argument("no reason known for " + effect);
}

// The reason of the first fault of `c` that loses something: the one that
// the run is to tell.
std::string firstLoss(const SweepCase& c)
{
    for (const std::string& effect : c.effects)
        if (std::string reason = reasonOf(c.kind, effect); !reason.empty())
            return reason;
    return "";
}

// Whether the records of `dat` are whole, and each one of `typed`, in the
// order typed.
bool holdsTypedRecordsAlone(const std::string& dat)
{
    if (dat.size() % recordBytes != 0)
        return false;
    auto next = typed.begin();
    for (std::size_t at = 0; at < dat.size(); at += recordBytes) {
        while (next != typed.end() && record(*next) != dat.substr(at, recordBytes))
            ++next;
        if (next == typed.end())
            return false;
        ++next;
    }
    return true;
}

// Whether every record block in `out` is one of a typed car.
bool showsTypedRecordsAlone(std::string out)
{
    for (const Car& car : typed)
        for (auto at = out.find(block(car)); at != std::string::npos; at = out.find(block(car)))
            out.erase(at, block(car).size());
    return out.find("Brand: ") == std::string::npos;
}

// The lines of `err`, each ended by its line feed; a last line without one
// is kept as it is.
std::vector<std::string_view> linesOf(std::string_view err)
{
    std::vector<std::string_view> lines;
    while (!err.empty()) {
        const auto end = err.find('\n');
        lines.push_back(err.substr(0, end == std::string_view::npos ? err.size() : end + 1));
        err.remove_prefix(lines.back().size());
    }
    return lines;
}

// Whether `err` is one or more lines, each naming what failed and why, and
// one of them with `reason`, or with `otherwise` where that is not empty.
bool tellsTheFailure(std::string_view err, const std::string& reason, const std::string& otherwise)
{
    bool told = false;
    for (const std::string_view text : linesOf(err)) {
        const auto colon = text.find(": ");
        const std::string_view what = text.substr(0, colon);
        if (!text.ends_with('\n') || colon == std::string_view::npos || colon + 3 >= text.size() ||
            (what != "car.dat" && what != "stdout" && what != "stdin" && what != "No memory" &&
             what != "SIGXFSZ"))
            return false;
        const std::string_view why = text.substr(0, text.size() - 1);
        told = told || why.ends_with(": " + reason) ||
               (!otherwise.empty() && why.ends_with(": " + otherwise));
    }
    return told;
}

// Lays out what stands in the folder before the run.
void layOut(Before before, const fs::path& cwd)
{
    if (before == Before::nothing)
        return;
    const fs::path dat = cwd / "car.dat";
    writeFile(dat, oldBytes);
    if (before == Before::writeOnlyFile) {
        // For the user that the run is made as: the folder's owner.
        struct stat folder {};
        ASSERT_EQ(stat(cwd.c_str(), &folder), 0);
        ASSERT_EQ(chown(dat.c_str(), folder.st_uid, folder.st_gid), 0);
        ASSERT_EQ(chmod(dat.c_str(), 0200), 0);
    }
}

// The fault list that puts the effects of `c` on the calls from the k-th.
std::string faultsAt(const SweepCase& c, long k)
{
    std::string faults = c.starving ? c.kind + ":" + std::to_string(k) + ":starve" : "";
    for (const std::string& effect : c.effects)
        faults += (faults.empty() ? "" : ",") + c.kind + ":" + std::to_string(k++) + ":" + effect;
    return faults;
}

class FaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EachCallFailingInTurnEndsAsWithoutAFaultOrTellsItsReason)
{
    const SweepCase& c = GetParam();
    if (underValgrind() && (c.before != Before::nothing || c.effects.size() > 1))
        GTEST_SKIP() << "under valgrind the sweep runs in an empty folder, one fault a run";
    if (c.before == Before::writeOnlyFile)
        if (const char* why = unprivilegedUserMissing())
            GTEST_SKIP() << why;
    RunOptions counting;
    counting.countCalls = true;
    counting.unprivileged = c.before == Before::writeOnlyFile;
    counting.prepare = [&c](const fs::path& cwd) { layOut(c.before, cwd); };
    const RunResult clean = runCarreg(c.input, counting);
    ASSERT_FALSE(clean.timedOut);
    const std::optional<std::string> prior =
        c.before == Before::nothing ? std::nullopt : std::optional(oldBytes);
    const std::string reason = firstLoss(c);
    // A name that names nothing is told as a file removed during the run,
    // and so is a file put in place of the held one once it is held.
    const bool replaces = c.effects[0] == "fifo" || c.effects[0] == "devnull";
    const std::string otherwise = (c.kind == "step" && reason == std::strerror(ENOENT)) || replaces
                                      ? "removed or replaced during the run"
                                      : "";

    constexpr long most = 500; // far more calls than the session makes
    long k = 1;
    bool changedARun = false;
    for (; k <= most; ++k) {
        RunOptions options = counting;
        options.faults = faultsAt(c, k);
        options.deadline = promptly();
        const RunResult run = runCarreg(c.input, options);
        SCOPED_TRACE(options.faults);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.signal, 0);
        // A file put in place after the last walk, the color report's, is
        // never opened, and no later walk sees it: the run is as without it,
        // but for what the name names at its end.
        const bool asWithout = run.status == clean.status && run.err == clean.err &&
                               run.out == clean.out && (run.dat == clean.dat || replaces);
        if (!asWithout) {
            changedARun = true;
            EXPECT_EQ(run.status, 1);
            EXPECT_FALSE(reason.empty()) << "a fault that loses nothing changed the run:\n"
                                         << run.err;
            EXPECT_TRUE(tellsTheFailure(run.err, reason, otherwise))
                << "not told with \"" << reason << "\":\n"
                << run.err;
        }
        // Refused before it emptied car.dat: an earlier car.dat as it was,
        // or, where there was none, at most the empty one that the open
        // created. The interposer's own FIFO or link, put in place of
        // car.dat as another program would, stays too.
        const bool emptied = run.calls.at("ftruncate") >= 1 && !(c.kind == "ftruncate" && k == 1);
        if (!emptied && !replaces) {
            EXPECT_TRUE(run.dat == prior || (!prior && run.dat == ""))
                << "refused, and car.dat changed";
            if (!prior) {
                EXPECT_LE(run.entries.size(), 1U) << "refused, and left files";
            }
        }
        if (prior && !replaces) {
            EXPECT_TRUE(run.dat) << "car.dat was there, and the run removed it";
        }
        if (run.dat && run.dat != prior) {
            EXPECT_TRUE(holdsTypedRecordsAlone(*run.dat));
        }
        EXPECT_TRUE(showsTypedRecordsAlone(run.out)) << run.out;
        if (run.calls.at(c.kind) < k) {
            // Not reached: the run must be the one without a fault.
            EXPECT_TRUE(asWithout);
            break;
        }
    }
    EXPECT_LE(k, most) << "the sweep never ran out of calls";
    // A fault that is to lose something, on a call that the run makes, and
    // that changed no run, was never injected: the interposer would have
    // passed it over. A run that fails without it for the same reason
    // cannot show it.
    const bool made = clean.calls.at(c.kind) >= 1;
    const bool failsAlike =
        clean.status != 0 && clean.err.find(": " + reason + "\n") != std::string::npos;
    if (!reason.empty() && made && !failsAlike) {
        EXPECT_TRUE(changedARun) << "no run met the fault";
    }
    RecordProperty("runs", static_cast<int>(k));
}

// Each kind with the error numbers that its call really gives, and exdev,
// which none of them gives.
struct KindEffects {
    std::string kind;
    std::vector<std::string> effects;
};
const std::vector<KindEffects> kindEffects = {
    {"read", {"eio", "eintr", "exdev"}},
    {"write", {"eio", "enospc", "short", "zero", "eintr", "exdev"}},
    {"ftruncate", {"eio", "eperm", "eintr", "exdev"}},
    {"rewind", {"eio", "exdev"}},
    {"flock", {"eio", "enolck", "eintr", "exdev"}},
    {"close", {"eio", "eintr", "enospc", "exdev"}},
    {"fdatasync", {"eio", "enospc", "exdev"}},
    {"fsync", {"eio", "enospc", "exdev"}},
    {"stdout", {"eio", "short", "zero", "eintr", "exdev"}},
    {"calloc", {"enomem"}},
    {"open", {"eio", "eacces", "eperm", "enoent", "eintr", "exdev", "fifo", "devnull"}},
    {"reopen", {"eio", "eacces", "eperm", "enoent", "eintr", "exdev", "fifo", "devnull"}},
    {"fstat", {"eio", "exdev"}},
    {"dup", {"emfile", "eio", "exdev"}},
    {"step", {"eio", "eacces", "enoent", "exdev"}},
    {"look", {"eio", "exdev"}},
    {"folder", {"eio", "eacces", "exdev"}},
    {"proc", {"eio", "enoent", "exdev"}},
    {"isatty", {"eio"}},
    {"signal", {"einval", "exdev"}},
};

// Two faults in a row, for the writes of car.dat and of standard output:
// an interrupted write followed by one that stores nothing, fails or is
// cut short, one that stores nothing followed by one that fails, and one
// cut short followed by an interrupted one, which must not write again
// what the first stored.
const std::vector<std::vector<std::string>> pairs = {
    {"eintr", "zero"}, {"eintr", "eio"}, {"eintr", "short"}, {"zero", "eio"}, {"short", "eintr"}};

const char* nameOf(Before before)
{
    switch (before) {
    case Before::nothing:
        return "in_an_empty_folder";
    case Before::earlierRecords:
        return "beside_earlier_records";
    case Before::writeOnlyFile:
        return "beside_a_write_only_file";
    }
    return "";
}

// The rows: each kind's effects alone, and the pairs of the writes, in each
// folder; each kind's first fault with no memory after it; then the inputs
// cut short, against the allocation and the reads.
std::vector<SweepCase> sweepCases()
{
    std::vector<SweepCase> cases;
    const auto add = [&cases](const std::string& kind, const std::vector<std::string>& effects,
                              Before before, const std::string& in, const std::string& suffix,
                              bool starving = false) {
        std::string name = kind;
        for (const std::string& effect : effects)
            name += (name == kind ? "_" : "_then_") + effect;
        cases.push_back({name + "_" + suffix, kind, effects, before, in, starving});
    };
    for (const Before before : {Before::nothing, Before::earlierRecords, Before::writeOnlyFile}) {
        for (const KindEffects& k : kindEffects)
            for (const std::string& effect : k.effects)
                add(k.kind, {effect}, before, input, nameOf(before));
        for (const char* kind : {"write", "stdout"})
            for (const auto& pair : pairs)
                add(kind, pair, before, input, nameOf(before));
    }
    const std::pair<const char*, const std::string*> ends[] = {
        {"ending_in_a_line", &endsInALine},
        {"ending_at_the_question", &endsAtTheQuestion},
        {"ending_at_the_color", &endsAtTheColor}};
    // Each first fault that is told where it is met, with every calloc and
    // operator new after it failing: the message needs none of them. The others (a lock or a
    // console write that fails) are told later or never, and a later
    // allocation ends the run first.
    for (const KindEffects& k : kindEffects)
        if (k.kind != "flock" && k.kind != "stdout" && k.kind != "isatty" && k.kind != "calloc")
            add(k.kind, {k.effects[0]}, Before::nothing, input, "and_every_allocation_after_it",
                true);
    for (const auto& [name, cut] : ends) {
        add("calloc", {"enomem"}, Before::nothing, *cut, name);
        add("read", {"eio"}, Before::nothing, *cut, name);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, FaultSweep, testing::ValuesIn(sweepCases()), ByName());

} // namespace
