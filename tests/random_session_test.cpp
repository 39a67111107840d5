// Whole random sessions, good and broken, checked by the relations that
// must hold between what carreg stores and what it prints, whatever the
// input was. Every run draws the same sessions; CARREG_DRAW=1 draws new
// ones, and CARREG_SESSIONS=N runs N a batch. A failure names the seed;
// CARREG_SEED=N replays from it, in batch 0 alone.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "carreg_run.h"

namespace {

// Sessions are run in batches, so that ctest can run batches side by side.
constexpr int batches = 10;

class SessionMaker {
public:
    explicit SessionMaker(std::uint64_t seed) : rng(seed) {}

    std::string session()
    {
        std::string input;
        const int lines = pick(1, 12);
        for (int i = 0; i < lines; ++i) {
            input += recordLine();
            input += oneOf({"\n", "\n", "\n", " trailing\n", "\r\n"});
            input += i + 1 < lines ? continueAnswer() : stopAnswer();
        }
        input += query();
        // Now and then the input ends somewhere in the middle.
        if (chance(20))
            input.resize(upTo(input.size()));
        return input;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    // A random number from 0 to `most`: an index, or a length to cut to.
    std::size_t upTo(std::size_t most)
    {
        return static_cast<std::size_t>(pick(0, static_cast<int>(most)));
    }
    std::string oneOf(std::initializer_list<const char*> texts)
    {
        const auto* it = texts.begin();
        std::advance(it, upTo(texts.size() - 1));
        return *it;
    }

    // A text for a field of `limit` characters: mostly good, at times empty,
    // at or over its limit, or with the bytes that the reader must handle.
    std::string text(int limit)
    {
        int len = pick(1, 8);
        switch (pick(0, 9)) {
        case 0:
            len = 0;
            break;
        case 1:
            len = limit;
            break;
        case 2:
            len = limit + pick(1, 5);
            break;
        default:
            break;
        }
        static const std::string plain = "abcKiloRED red Blue";
        std::string s;
        for (int i = 0; i < len; ++i) {
            switch (pick(0, 40)) {
            case 0:
                s += '\0';
                break;
            case 1:
                s += ';';
                break;
            case 2:
                s += static_cast<char>(pick(128, 255));
                break;
            case 3:
                s += '\t';
                break;
            default:
                s += plain[upTo(plain.size() - 1)];
            }
        }
        return s;
    }

    // Mostly a few colors, so that queries find matches.
    std::string color()
    {
        if (chance(70))
            return oneOf({"red", "blue", "Red", "dark blue", "red"});
        return text(40);
    }

    std::string number()
    {
        static const std::string good = "ABZ019-";
        static const std::string bad = "ab z;";
        std::string s;
        const int len = chance(10) ? pick(10, 14) : pick(chance(5) ? 0 : 1, 9);
        for (int i = 0; i < len; ++i) {
            const std::string& from = chance(5) ? bad : good;
            s += from[upTo(from.size() - 1)];
        }
        return s;
    }

    std::string recordLine()
    {
        std::string typed = chance(10) ? "  " : "";
        typed += text(40) + ";" + text(50) + ";" + color() + ";" + number();
        if (chance(5))
            typed.resize(upTo(typed.size()));
        return typed;
    }

    std::string continueAnswer()
    {
        return oneOf({"y\n", "y\n", "yes\n", "  y\n\n", "Y\ny\n", "?\ny \n", "\n\ny\n", "q y\n"});
    }

    std::string stopAnswer() { return oneOf({"n\n", "n\n", "no\n", "N\nn\n", "x\n n\n\n"}); }

    std::string query()
    {
        switch (pick(0, 5)) {
        case 0:
            return "";
        case 1:
            return std::string(pick(41, 50), 'c') + "\n";
        case 2:
            return "Red\n";
        case 3:
            return "  blue trailing\n";
        default:
            return "red\n";
        }
    }

    std::mt19937_64 rng;
};

struct Field {
    FieldLayout layout;
    bool isNumber;
};
constexpr Field fields[] = {
    {brandField, false}, {ownerField, false}, {colorField, false}, {numberField, true}};

std::string textOf(std::string_view rec, const Field& f)
{
    const std::string_view bytes = rec.substr(f.layout.offset, f.layout.width);
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// Why a stored record breaks the rules for records, or "" when it keeps them.
std::string recordFault(std::string_view rec)
{
    for (const Field& f : fields) {
        const std::string_view bytes = rec.substr(f.layout.offset, f.layout.width);
        const std::size_t len = bytes.find('\0');
        if (len == std::string_view::npos)
            return "a field without its zero byte";
        if (len == 0)
            return "an empty field";
        if (bytes.find_first_not_of('\0', len) != std::string_view::npos)
            return "bytes after a field's zero byte";
        const std::string_view text = bytes.substr(0, len);
        if (text.find_first_of(";\n") != std::string_view::npos)
            return "a separator inside a field";
        if (f.isNumber && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                              std::string_view::npos)
            return "a number outside A-Z, 0-9 and -";
    }
    return "";
}

// Checks one run against the relations; returns what broke, or "".
std::string relationFault(const RunResult& run)
{
    if (run.timedOut)
        return "the run did not end by itself";
    if (run.status != 0 || !run.err.empty())
        return "exit status " + std::to_string(run.status) + ", stderr: " + run.err;
    if (!run.dat)
        return "car.dat is missing";
    const std::string& dat = *run.dat;

    // Rejection lines overtake the buffered text; take them out to read the
    // rest in order.
    std::string out = run.out;
    for (std::size_t at = 0; (at = out.find(rejectionPrefix, at)) != std::string::npos;) {
        const std::size_t end = out.find('\n', at);
        const std::size_t from = at + rejectionPrefix.size();
        const std::string word = out.substr(from, end - from);
        if (word != "brand" && word != "owner" && word != "color" && word != "number")
            return "a rejection line naming '" + word + "'";
        out.erase(at, end + 1 - at);
    }

    std::size_t pos = 0;
    std::size_t oks = 0;
    for (;;) {
        if (out.compare(pos, okLine.size(), okLine) == 0) {
            ++oks;
            pos += okLine.size();
        } else if (out.compare(pos, ask.size(), ask) == 0) {
            pos += ask.size();
        } else {
            break;
        }
    }
    if (dat.size() != recordBytes * oks)
        return std::to_string(dat.size()) + " bytes in car.dat for " + std::to_string(oks) +
               " ok lines";

    std::vector<Car> cars;
    for (std::size_t at = 0; at < dat.size(); at += recordBytes) {
        const std::string_view rec = std::string_view(dat).substr(at, recordBytes);
        if (const std::string fault = recordFault(rec); !fault.empty())
            return "record " + std::to_string(at / recordBytes) + " holds " + fault;
        cars.push_back({textOf(rec, fields[0]), textOf(rec, fields[1]), textOf(rec, fields[2]),
                        textOf(rec, fields[3])});
    }

    const std::string listing = blocks(cars) + colorPrompt;
    if (out.compare(pos, listing.size(), listing) != 0)
        return "the listing is not the records of car.dat";
    pos += listing.size();
    if (out.compare(pos, std::string::npos, "\n") == 0)
        return ""; // no query: the input ended at the prompt

    const std::size_t at = out.find(carsHeading, pos);
    if (at == std::string::npos)
        return "no report heading";
    const std::size_t from = at + carsHeading.size();
    const std::string query = out.substr(from, out.find('\n', from) - from);
    if (query.empty() || query.size() > 40 || query.find_first_of(" \t\v\f\r") != std::string::npos)
        return "a query that the prompt cannot have read: '" + query + "'";

    if (out.compare(pos, std::string::npos, report(query, matchesOf(cars, query))) != 0)
        return "the report is not the records of color '" + query + "' in owner order";
    return "";
}

std::string printable(std::string_view bytes)
{
    std::string s;
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            s += "\\n\n";
        } else if (c < 32 || c > 126 || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

class Batch : public testing::TestWithParam<int> {};

// The seed that CARREG_SEED names, if it is set; a test failure where it
// is no whole number, which must not silently stand for another seed.
std::optional<std::uint64_t> replayedSeed()
{
    const char* text = std::getenv("CARREG_SEED");
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seed = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE) {
        ADD_FAILURE() << "CARREG_SEED=" << text
                      << " is no seed: give the whole number that a failure named";
        return std::nullopt;
    }
    return seed;
}

// The sessions that a batch runs: CARREG_SESSIONS's number where it is
// set, else enough that the suite catches every fault it catches at all on
// each run, fewer under valgrind, whose every start is slow.
int sessionsPerBatch()
{
    if (const char* text = std::getenv("CARREG_SESSIONS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (*end == '\0' && n > 0 && n <= 1000000)
            return static_cast<int>(n);
        ADD_FAILURE() << "CARREG_SESSIONS=" << text << " is no number of sessions";
    }
    return underValgrind() ? 30 : 1000;
}

TEST_P(Batch, StoresAndPrintsOnlyWhatTheRulesAllow)
{
    const std::optional<std::uint64_t> fixed = replayedSeed();
    const int sessions = sessionsPerBatch();
    if (::testing::Test::HasFailure())
        return;
    // A replay runs once, in the first batch: the others would only run
    // the same seeds again.
    if (fixed && GetParam() != 0)
        GTEST_SKIP() << "CARREG_SEED replays in batch 0 alone";
    // The batch's own seeds are the same on every run, unless a new draw is
    // asked for.
    const bool draw = std::getenv("CARREG_DRAW") != nullptr;
    const std::uint64_t first = draw ? std::random_device{}() * std::uint64_t{batches} : 0;
    const std::uint64_t base = fixed ? *fixed : first + static_cast<std::uint64_t>(GetParam());
    for (int i = 0; i < sessions; ++i) {
        const std::uint64_t seed = base + static_cast<std::uint64_t>(i) * batches;
        const std::string input = SessionMaker(seed).session();
        const std::string fault = relationFault(runCarreg(input));
        ASSERT_EQ(fault, "") << "replay with CARREG_SEED=" << seed << "; the input:\n"
                             << printable(input);
    }
}

INSTANTIATE_TEST_SUITE_P(RandomSession, Batch, testing::Range(0, batches));

} // namespace
