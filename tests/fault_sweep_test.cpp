// Every call that carreg makes on car.dat and the console, and every
// allocation of a record, fails in its turn, one run for each: the K-th
// call of a kind, for K = 1, 2, ... until a run no longer reaches it.
// Whatever fails, a run ends within its deadline, either as it does
// without a fault or in a failure that is told; car.dat holds only whole
// records that were typed, and nothing is shown as a record that was not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "carreg_run.h"

namespace {

// A few records, a rejection, the listing and a report of two of them.
const std::vector<Car> typed = {alder, birch, cedar};
const std::string input =
    line(alder) + "\ny\nAlder;;red\ny\n" + line(birch) + "\ny\n" + line(cedar) + "\nn\nred\n";

struct SweepCase {
    std::string name;
    std::string kind;   // the interposer's name of the call
    std::string effect; // empty for its default, EIO
};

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

// Whether `err` is one or more lines, each naming what failed and why:
// car.dat, stdout, stdin or No memory, ": " and a reason.
bool tellsTheFailure(std::string_view err)
{
    if (err.empty())
        return false;
    while (!err.empty()) {
        const auto end = err.find('\n');
        if (end == std::string_view::npos)
            return false;
        const std::string_view text = err.substr(0, end);
        const auto colon = text.find(": ");
        const std::string_view what = text.substr(0, colon);
        if (colon == std::string_view::npos || colon + 2 == text.size() ||
            (what != "car.dat" && what != "stdout" && what != "stdin" && what != "No memory"))
            return false;
        err.remove_prefix(end + 1);
    }
    return true;
}

class FaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EachCallFailingInTurnEndsAsWithoutAFaultOrTellsTheFailure)
{
    const SweepCase& c = GetParam();
    RunOptions counting;
    counting.countCalls = true;
    const RunResult clean = runCarreg(input, counting);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.dat, records(typed));

    constexpr long most = 500; // far more calls than the session makes
    long k = 1;
    for (; k <= most; ++k) {
        RunOptions options = counting;
        options.faults =
            c.kind + ":" + std::to_string(k) + (c.effect.empty() ? "" : ":" + c.effect);
        options.deadline = promptly();
        const RunResult run = runCarreg(input, options);
        SCOPED_TRACE(options.faults);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.signal, 0);
        if (run.status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, clean.out);
            EXPECT_EQ(run.dat, clean.dat);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(tellsTheFailure(run.err)) << run.err;
        }
        if (run.dat) {
            EXPECT_TRUE(holdsTypedRecordsAlone(*run.dat));
        }
        EXPECT_TRUE(showsTypedRecordsAlone(run.out)) << run.out;
        if (run.calls.at(c.kind) < k) {
            // Not reached: the run must be the one without a fault.
            EXPECT_EQ(run.status, 0);
            break;
        }
    }
    EXPECT_LE(k, most) << "the sweep never ran out of calls";
    RecordProperty("runs", static_cast<int>(k));
}

INSTANTIATE_TEST_SUITE_P(
    FaultSweep, FaultSweep,
    testing::Values(SweepCase{"read", "read", ""}, SweepCase{"write", "write", ""},
                    SweepCase{"write_short", "write", "short"},
                    SweepCase{"write_zero", "write", "zero"},
                    SweepCase{"write_interrupted", "write", "eintr"},
                    SweepCase{"ftruncate", "ftruncate", ""}, SweepCase{"rewind", "rewind", ""},
                    SweepCase{"flock", "flock", ""}, SweepCase{"close", "close", ""},
                    SweepCase{"fdatasync", "fdatasync", ""}, SweepCase{"stdout", "stdout", ""},
                    SweepCase{"stdout_short", "stdout", "short"},
                    SweepCase{"stdout_zero", "stdout", "zero"}, SweepCase{"new", "new", ""},
                    SweepCase{"open", "open", ""}, SweepCase{"open_fifo", "open", "fifo"},
                    SweepCase{"open_devnull", "open", "devnull"}, SweepCase{"unlink", "unlink", ""},
                    SweepCase{"fstat", "fstat", ""}, SweepCase{"dup", "dup", ""}),
    ByName());

} // namespace
