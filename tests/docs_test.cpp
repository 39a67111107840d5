// The README's session and carreg(1)'s examples, run as they stand in the
// files: what they show typed goes in, and what they show printed must
// come out. Also every fixed message of src/ in the page's DIAGNOSTICS.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path sourceDir = CARREG_SOURCE_DIR;

std::string readText(const fs::path& path)
{
    const std::optional<std::string> text = readFile(path);
    if (!text)
        throw std::runtime_error("cannot read " + path.string());
    return *text;
}

// A transcript: what the screen shows, and the pieces typed into it, each
// ended by a line feed on screen, with where each begins on the screen.
struct Transcript {
    std::string screen;
    std::vector<std::string> typed;
    std::vector<std::size_t> at;

    void addTyped(const std::string& piece)
    {
        at.push_back(screen.size());
        typed.push_back(piece);
        screen += piece;
    }
};

// The text from the line after `open` to the line that begins with `close`,
// after `heading`.
std::string between(const std::string& text, const std::string& heading, const std::string& open,
                    const std::string& close)
{
    const auto at = text.find(heading);
    const auto begin = at == std::string::npos ? at : text.find(open + "\n", at);
    const auto end = begin == std::string::npos ? begin : text.find("\n" + close, begin);
    if (end == std::string::npos)
        throw std::runtime_error("no " + open + " block after " + heading);
    return text.substr(begin + open.size() + 1, end + 1 - (begin + open.size() + 1));
}

// The pieces of `text` between `open` and `close`, each passed to
// `typed`, and the rest to `plain`, in order.
template <typename Plain, typename Typed>
void splitBold(const std::string& text, const std::string& open, const std::string& close,
               Plain plain, Typed typed)
{
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(open, from)) != std::string::npos;) {
        const std::size_t end = text.find(close, at);
        if (end == std::string::npos)
            throw std::runtime_error("a bold piece that does not end: " + text.substr(at));
        plain(text.substr(from, at - from));
        typed(text.substr(at + open.size(), end - at - open.size()));
        from = end + close.size();
    }
    plain(text.substr(from));
}

// The README's <pre> block, in which what is typed stands in <b>.
Transcript fromHtml(const std::string& pre)
{
    Transcript t;
    splitBold(
        pre, "<b>", "</b>", [&t](const std::string& text) { t.screen += text; },
        [&t](const std::string& text) { t.addTyped(text); });
    if (t.screen.find('&') != std::string::npos)
        throw std::runtime_error("the session holds an entity that the test does not read");
    return t;
}

// A roff line with its escapes for the hyphen and the backslash undone.
std::string unescapeRoff(const std::string& roff)
{
    std::string out;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            out += roff[i];
        } else if (roff[i + 1] == '-' || roff[i + 1] == 'e') {
            out += roff[i + 1] == '-' ? '-' : '\\';
            ++i;
        } else {
            out += roff.substr(i, 2);
            ++i;
        }
    }
    return out;
}

// A .nf block of carreg(1), in which what is typed stands in bold: a
// line of .B, or \fB...\fP within a line.
Transcript fromRoff(const std::string& nf)
{
    Transcript t;
    std::size_t from = 0;
    for (std::size_t end; (end = nf.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string text = nf.substr(from, end - from);
        if (text == ".RS" || text == ".RE")
            continue;
        if (text.rfind(".B ", 0) == 0) {
            t.addTyped(unescapeRoff(text.substr(3)));
            t.screen += "\n";
            continue;
        }
        splitBold(
            text, "\\fB", "\\fP", [&t](const std::string& text) { t.screen += unescapeRoff(text); },
            [&t](const std::string& text) { t.addTyped(unescapeRoff(text)); });
        t.screen += "\n";
    }
    return t;
}

// The .nf blocks of the page's EXAMPLES.
std::vector<std::string> examples(const std::string& page)
{
    const auto begin = page.find("\n.SH EXAMPLES\n");
    const auto end = page.find("\n.SH ", begin + 1);
    const std::string section = page.substr(begin, end - begin);
    std::vector<std::string> found;
    for (auto at = section.find(".nf\n"); at != std::string::npos;
         at = section.find(".nf\n", at + 1)) {
        const auto stop = section.find("\n.fi\n", at);
        found.push_back(section.substr(at + 4, stop + 1 - (at + 4)));
    }
    return found;
}

// Types each piece of `t` at a terminal once the screen shows what stands
// before it, and returns the screen.
std::string runAtTerminal(const Transcript& t)
{
    RunOptions options;
    options.atTerminal = true;
    options.deadline = std::chrono::seconds(30);
    RunningCarreg run = startCarreg(options);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < t.typed.size(); ++i) {
        const std::string before = t.screen.substr(shown, t.at[i] - shown);
        if (!awaitOutput(run, onScreen(before)))
            return "the screen never showed what stands before \"" + t.typed[i] +
                   "\"; it showed:\n" + run.shown;
        typeInto(run, t.typed[i] + "\n");
        shown = t.at[i];
    }
    const RunResult res = finishCarreg(run);
    EXPECT_EQ(res.status, 0) << res.err;
    return res.out;
}

TEST(Docs, TheReadmeSessionIsWhatTheScreenShows)
{
    const Transcript t =
        fromHtml(between(readText(sourceDir / "README.md"), "## A session", "<pre>", "</pre>"));
    ASSERT_FALSE(t.typed.empty());
    EXPECT_EQ(runAtTerminal(t), onScreen(t.screen));
}

// `text` with every run of blanks and line feeds as one blank, so that a
// phrase is found wherever the page's lines break it.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

// The pieces of the README's list of traps that stand for `{}` in
// `pattern`, the rest of which the list must say word for word, wherever
// its lines break. Each `{}` is followed by words of the pattern. A trap's
// row takes its input and its expected output from these pieces, so that a
// trap that the README tells wrong fails its row.
std::vector<std::string> trapWords(const std::string& pattern)
{
    const std::string traps = between(readText(sourceDir / "README.md"), "## The traps", "", "## ");
    const std::string text = oneLine(traps);
    // The pattern's words between its holes; each hole is followed by some.
    std::vector<std::string> words(1);
    const std::string said = oneLine(pattern);
    for (std::size_t i = 0; i < said.size(); ++i) {
        if (said.compare(i, 2, "{}") == 0) {
            words.emplace_back();
            ++i;
        } else {
            words.back() += said[i];
        }
    }
    // The first place where the words stand in order, each hole the
    // shortest run of one byte or more that holds no backtick.
    for (auto at = text.find(words[0]); at != std::string::npos; at = text.find(words[0], at + 1)) {
        std::vector<std::string> pieces;
        std::size_t from = at + words[0].size();
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto next = text.find(words[i], from + 1);
            if (next == std::string::npos || text.find('`', from) < next)
                break;
            pieces.push_back(text.substr(from, next - from));
            from = next + words[i].size();
        }
        if (pieces.size() == words.size() - 1)
            return pieces;
    }
    ADD_FAILURE() << "the README no longer says: " << pattern;
    return {};
}

// A trap that the README warns of: its words, and a run that shows it.
using Words = std::vector<std::string>;
struct TrapCase {
    std::string name;
    std::string says; // as the README has it, with {} for each piece taken
    std::function<std::string(const Words&)> input;
    std::function<void(const RunResult&, const Words&)> shows;
    std::function<void(const fs::path& cwd)> prepare = nullptr;
    // The command line that starts carreg, where it is not bare.
    std::function<std::string(const Words&)> shell = nullptr;
};

class ReadmeTrap : public testing::TestWithParam<TrapCase> {};

TEST_P(ReadmeTrap, IsWhatARunShows)
{
    const TrapCase& c = GetParam();
    const Words words = trapWords(c.says);
    ASSERT_EQ(words.size(), std::count(c.says.begin(), c.says.end(), '{'));
    RunOptions options;
    options.prepare = c.prepare;
    if (c.shell)
        options.shellCommand = c.shell(words);
    const RunResult run = runCarreg(c.input(words), options);
    ASSERT_FALSE(run.timedOut);
    c.shows(run, words);
}

const std::string alderLine = line(alder) + "\n";

// The record of alder with `number` for its number.
std::string alderNumbered(const std::string& number)
{
    return record({alder.brand, alder.owner, alder.color, number});
}

// The car of a car line, its fields split at the ";".
Car carOf(const std::string& text)
{
    std::vector<std::string> fields(1);
    for (const char c : text)
        if (c == ';')
            fields.emplace_back();
        else
            fields.back() += c;
    fields.resize(4);
    return {fields[0], fields[1], fields[2], fields[3]};
}

// The README session's car line whose brand is `brand`.
std::string sessionLine(const std::string& brand)
{
    const Transcript t =
        fromHtml(between(readText(sourceDir / "README.md"), "## A session", "<pre>", "</pre>"));
    const auto typed =
        std::find_if(t.typed.begin(), t.typed.end(),
                     [&brand](const std::string& text) { return text.starts_with(brand + ";"); });
    if (typed != t.typed.end())
        return *typed;
    ADD_FAILURE() << "the README's session types no car " << brand;
    return "";
}

// A number that the README spells out.
std::size_t spelled(const std::string& word)
{
    const std::vector<std::string> numbers = {"zero", "one", "two", "three", "four"};
    const auto at = std::find(numbers.begin(), numbers.end(), word);
    return at == numbers.end() ? std::stoul(word) : static_cast<std::size_t>(at - numbers.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Docs, ReadmeTrap,
    testing::Values(
        // The letters after the y start the next line, here a car line.
        TrapCase{"yes", "`{}` leaves `{}` as the start of the next line",
                 [](const Words& w) { return alderLine + w[0] + ";Kilo;red;AB-1\nn\nred\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[0].substr(0, 1), "y");
                     EXPECT_EQ(run.dat, records({alder, {w[1], "Kilo", "red", "AB-1"}}));
                 }},
        TrapCase{"capital_Y", "and `{}` does not count",
                 [](const Words& w) { return alderLine + w[0] + "\nn\nred\n"; },
                 [](const RunResult& run, const Words&) {
                     EXPECT_TRUE(showed(run, {0, "", wholeRun({alder}, "red"), records({alder})}));
                 }},
        TrapCase{"a_car_line_at_the_question",
                 "in `{}` the `{}` ends the entry, and `{}` becomes the color",
                 [](const Words& w) { return alderLine + w[0] + "\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[1], "n");
                     EXPECT_EQ(run.out,
                               entryOf(1) + blocks({alder}) + colorPrompt + report(w[2], {}));
                 }},
        TrapCase{"a_blank_in_the_number", "`{}` is stored as `{}` and",
                 [](const Words& w) { return "Alder;Kilo;red;" + w[0] + "\nn\nred\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_TRUE(run.out.starts_with(okLine));
                     EXPECT_EQ(run.dat, alderNumbered(w[1]));
                 }},
        TrapCase{"a_long_number", "`{}` as `{}`, each answered `{}`.",
                 [](const Words& w) { return "Alder;Kilo;red;" + w[0] + "\nn\nred\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_TRUE(run.out.starts_with(w[2] + "\n")) << run.out;
                     EXPECT_EQ(run.dat, alderNumbered(w[1]));
                 }},
        TrapCase{"a_long_brand", "a brand of {} bytes is answered `{}`.",
                 [](const Words& w) {
                     return std::string(spelled(w[0]), 'B') + ";Kilo;red;AB-1\nn\nred\n";
                 },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_TRUE(run.out.starts_with(w[1] + "\n")) << run.out;
                     EXPECT_EQ(run.dat, "");
                 }},
        TrapCase{"bytes_not_characters", "`{}` takes {}, so a brand of {} of them is too long",
                 [](const Words& w) {
                     std::string brand;
                     for (std::size_t i = 0; i < spelled(w[2]); ++i)
                         brand += w[0];
                     return brand + ";Kilo;red;AB-1\nn\nred\n";
                 },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[0].size(), spelled(w[1]));
                     EXPECT_TRUE(run.out.starts_with(rejection("owner"))) << run.out;
                 }},
        TrapCase{"a_file_without_answers",
                 "a file of the lines of {} and {} of the session below stores {} alone",
                 [](const Words& w) { return sessionLine(w[0]) + "\n" + sessionLine(w[1]) + "\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(run.dat, records({carOf(sessionLine(w[2]))}));
                 }},
        TrapCase{"every_start_empties_car_dat", "**Every start empties `{}`** in",
                 [](const Words&) { return std::string("Alder\nn\nred\n"); },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[0], "car.dat");
                     EXPECT_EQ(run.dat, "");
                 },
                 [](const fs::path& cwd) { writeFile(cwd / "car.dat", records({cedar})); }},
        TrapCase{"no",
                 "**`{}` answers with its `{}`:** the entry ends, and the `{}` is taken as the "
                 "color at once: `{}` is printed but waits for nothing, and an empty report for "
                 "`{}` follows",
                 [](const Words& w) { return alderLine + w[0] + "\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[0], w[1] + w[2]);
                     EXPECT_TRUE(
                         showed(run, {0, "", entryOf(1) + blocks({alder}) + w[3] + report(w[4], {}),
                                      records({alder})}));
                 }},
        TrapCase{"arguments", "`carreg {}` or `carreg {}` is a start like any other, and empties",
                 [](const Words&) { return std::string("Alder\nn\nred\n"); },
                 [](const RunResult& run, const Words&) {
                     EXPECT_EQ(run.status, 0);
                     EXPECT_EQ(run.dat, "");
                 },
                 [](const fs::path& cwd) { writeFile(cwd / "car.dat", records({cedar})); },
                 [](const Words& w) { return "carreg " + w[0] + " " + w[1]; }},
        TrapCase{"blanks_after_the_semicolons",
                 "`{}` is answered `{}`, and `{}` is answered `{}` and stored with the color `{}`, "
                 "which `{}` never finds",
                 [](const Words& w) { return w[0] + "\ny\n" + w[2] + "\nn\n" + w[5] + "\n"; },
                 [](const RunResult& run, const Words& w) {
                     const Car blanked = carOf(w[2]);
                     EXPECT_EQ(blanked.color, w[4]);
                     EXPECT_TRUE(
                         showed(run, {0, "",
                                      w[1] + "\n" + ask + w[3] + "\n" + ask + blocks({blanked}) +
                                          colorPrompt + report(w[5], {}),
                                      records({blanked})}));
                 }},
        // Typed in the reverse of the order that the README gives.
        TrapCase{"owners_sorted_by_their_bytes", "beyond ASCII last: `{}`, `{}`, `{}`, `{}`, `{}`.",
                 [](const Words& w) {
                     std::vector<Car> cars;
                     for (auto owner = w.rbegin(); owner != w.rend(); ++owner)
                         cars.push_back({"Brand", *owner, "red", "N"});
                     return session(cars, "red");
                 },
                 [](const RunResult& run, const Words& w) {
                     std::string owners = ownersHeading;
                     for (std::size_t i = 0; i < w.size(); ++i)
                         owners += std::to_string(i + 1) + "." + w[i] + "\n";
                     EXPECT_NE(run.out.find(owners + "\n"), std::string::npos) << run.out;
                 }},
        // The owner's first letter stands on the line of its offset,
        // rounded down to 16, in the column of the rest.
        TrapCase{"od_with_decimal_offsets",
                 "`{}`, whose offsets are decimal (records of {} bytes: brand at byte {}, owner "
                 "at {}, color at {}, number at {})",
                 [](const Words&) { return alderLine + "n\nred\n"; },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(std::stoul(w[1]), recordBytes);
                     EXPECT_EQ(record(alder).find(alder.owner), std::stoul(w[3]));
                     EXPECT_EQ(record(alder).find(alder.color), std::stoul(w[4]));
                     EXPECT_EQ(record(alder).find(alder.number), std::stoul(w[5]));
                     const std::size_t owner = std::stoul(w[3]);
                     char label[32];
                     std::snprintf(label, sizeof label, "%07zu", owner / 16 * 16);
                     const auto at = run.out.find(std::string("\n") + label);
                     ASSERT_NE(at, std::string::npos) << run.out;
                     EXPECT_EQ(run.out.substr(at + 1 + 7 + 4 * (owner % 16), 4), "   K") << run.out;
                 },
                 nullptr, [](const Words& w) { return "carreg > /dev/null && " + w[0]; }},
        TrapCase{"a_color_matched_exactly",
                 "`{}` is not found by `{}`, and a stored `{}` (with a blank) looks like `{}` in "
                 "the listing but is never found",
                 [](const Words& w) {
                     return "Alder;Kilo;" + w[0] + ";AB-1\ny\nBirch;Echo;" + w[2] + ";X-2\nn\n" +
                            w[1] + "\n";
                 },
                 [](const RunResult& run, const Words& w) {
                     EXPECT_EQ(w[3], w[1]);
                     EXPECT_TRUE(run.out.ends_with("Color: " + w[2] +
                                                   "\nNumber: X-2\n-----------\n" + colorPrompt +
                                                   report(w[1], {})))
                         << run.out;
                 }}),
    ByName());

// At a terminal a Ctrl-D on an empty line ends the entry, not the run: the
// listing and the prompt follow, and a second Ctrl-D ends the run without
// a report. One after text on the line hands that text over alone.
TEST(Docs, TheReadmesCtrlDTrapIsWhatATerminalShows)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const Words w = trapWords("on an empty line it ends the entry, the listing shows and `{}` "
                              "waits; a second Ctrl-D ends the run without a report. With text "
                              "already typed on the line, the first Ctrl-D only hands that text "
                              "over, as Enter does but without a line end.");
    ASSERT_EQ(w.size(), 1U);
    RunOptions options;
    options.atTerminal = true;
    options.deadline = std::chrono::seconds(30);
    RunningCarreg run = startCarreg(options);
    // The first hands the line over, and carreg waits for more; the
    // second, now on an empty line, ends the entry.
    typeInto(run, line(alder) + "\x04");
    ASSERT_TRUE(awaitInput(run));
    typeInto(run, "\x04");
    ASSERT_TRUE(awaitOutput(run, onScreen(line(alder) + "\n" + okLine + blocks({alder}) + w[0])));
    typeInto(run, "\x04");
    const RunResult ended = finishCarreg(run);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.dat, records({alder}));
    EXPECT_EQ(ended.out, onScreen(line(alder) + "\n" + okLine + blocks({alder}) + w[0] + "\n"));
}

// Into a pipe the prompt and "ok" of a line typed wait in the buffer while
// carreg waits for the next line.
TEST(Docs, TheReadmesPipeTrapIsWhatAPipeShows)
{
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    EXPECT_EQ(trapWords("the prompts and `{}` wait in a buffer and are not on the screen while "
                        "you type"),
              Words{"ok"});
    RunningCarreg run = startCarreg();
    typeInto(run, alderLine);
    ASSERT_TRUE(awaitInput(run));
    pollfd out{run.out, POLLIN, 0};
    EXPECT_EQ(poll(&out, 1, 0), 0) << "carreg's output reached the pipe before the run's end";
    typeInto(run, "n\nred\n");
    EXPECT_TRUE(showed(finishCarreg(run), {0, "", wholeRun({alder}, "red"), records({alder})}));
}

TEST(Docs, EveryExampleOfTheManualPagePrintsWhatItShows)
{
    const std::vector<std::string> found = examples(readText(sourceDir / "man/carreg.1"));
    ASSERT_FALSE(found.empty());
    for (const std::string& nf : found) {
        const Transcript t = fromRoff(nf);
        ASSERT_FALSE(t.typed.empty()) << nf;
        // A shell example: its command, then what the command prints.
        if (t.screen.rfind("$ ", 0) == 0) {
            RunOptions options;
            options.shellCommand = t.typed.front();
            const RunResult res = runCarreg("", options);
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ("$ " + t.typed.front() + "\n" + res.out, t.screen);
        } else {
            EXPECT_EQ(runAtTerminal(t), onScreen(t.screen));
        }
    }
}

// The page's text with its requests, font changes and escapes undone and
// its lines joined, so that a message broken over lines or set in pieces
// reads whole.
std::string plainText(const std::string& roff)
{
    std::string out;
    std::size_t from = 0;
    for (std::size_t end; (end = roff.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string text = roff.substr(from, end - from);
        if (text.starts_with('.'))
            text = text.find(' ') == std::string::npos ? "" : text.substr(text.find(' ') + 1);
        for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"})
            for (std::size_t at; (at = text.find(font)) != std::string::npos;)
                text.erase(at, 3);
        text = unescapeRoff(text);
        std::erase(text, '"');
        out += text + " ";
    }
    return out;
}

// `code` without its line comments.
std::string withoutComments(const std::string& code)
{
    std::string out;
    for (std::size_t at = 0; at < code.size(); ++at) {
        if (code.compare(at, 2, "//") == 0) {
            at = code.find('\n', at);
            if (at == std::string::npos)
                break;
        } else if (code[at] == '"' || code[at] == '\'') {
            // A literal, escapes and all, may hold a "//" of its own.
            const std::size_t start = at;
            for (++at; at < code.size() && code[at] != code[start]; ++at)
                if (code[at] == '\\')
                    ++at;
            out += code.substr(start, at - start);
            if (at == code.size())
                break;
        }
        out += code[at];
    }
    return out;
}

// The string literals in `statement`, escapes kept as written.
std::vector<std::string> literalsOf(const std::string& statement)
{
    std::vector<std::string> out;
    for (std::size_t at = statement.find('"'); at != std::string::npos;) {
        std::size_t end = at + 1;
        while (end < statement.size() && statement[end] != '"')
            end += statement[end] == '\\' ? 2 : 1;
        out.push_back(statement.substr(at + 1, end - at - 1));
        at = end + 1 < statement.size() ? statement.find('"', end + 1) : std::string::npos;
    }
    return out;
}

// `code` cut after each ";" and "}" outside a literal, so that a call's
// literals on later lines count as the call's.
std::vector<std::string> statementsOf(const std::string& code)
{
    std::vector<std::string> out(1);
    char quote = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        out.back() += c;
        if (quote != 0 && c == '\\' && i + 1 < code.size())
            out.back() += code[++i];
        else if (quote != 0 && c == quote)
            quote = 0;
        else if (quote == 0 && (c == '"' || c == '\''))
            quote = c;
        else if (quote == 0 && (c == ';' || c == '}'))
            out.emplace_back();
    }
    return out;
}

// `text` as a literal of the source writes it, with \\n for a line feed.
std::string asLiteral(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The string literals of src/ that are written to standard error: every
// one but those that standard output shows (the console's texts, in a run
// that prints each of them), the formats, the names of included headers
// and the messages of static assertions. A new literal that is none of
// these fails the next test until the page names it.
// Whether `text` holds two letters in a row. A literal without them, as
// "/", ".." or the mode "r", is a path's or a call's, never a message.
bool holdsAWord(const std::string& text)
{
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    return std::adjacent_find(text.begin(), text.end(), [&letter](char a, char b) {
               return letter(a) && letter(b);
           }) != text.end();
}

// Whether `text` stands in `page` whole, with no letter or digit right
// before or after it: "car.dat" is not found in "car.dats".
bool standsWhole(const std::string& page, const std::string& text)
{
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (auto at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
        const std::size_t end = at + text.size();
        if ((at == 0 || !word(page[at - 1]) || !word(text.front())) &&
            (end == page.size() || !word(page[end]) || !word(text.back())))
            return true;
    }
    return false;
}

std::set<std::string> stderrTexts()
{
    const std::string shown =
        asLiteral(wholeRun({alder}, "red") + rejection("brand") + rejection("owner") +
                  rejection("color") + rejection("number"));
    std::set<std::string> texts;
    for (const auto& entry : fs::directory_iterator(sourceDir / "src")) {
        const std::string code = withoutComments(readText(entry.path()));
        for (const std::string& statement : statementsOf(code)) {
            if (statement.find("#include") != std::string::npos ||
                statement.find("static_assert") != std::string::npos)
                continue;
            // A format is the frame of a message, not one.
            for (const std::string& text : literalsOf(statement))
                if (holdsAWord(text) && text.find('%') == std::string::npos &&
                    shown.find(text) == std::string::npos)
                    texts.insert(text);
        }
    }
    return texts;
}

TEST(Docs, TheManualPageNamesEveryMessageInItsDiagnostics)
{
    const std::string page = readText(sourceDir / "man/carreg.1");
    const auto begin = page.find("\n.SH DIAGNOSTICS\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string diagnostics =
        plainText(page.substr(begin, page.find("\n.SH ", begin + 1) - begin));
    const std::set<std::string> texts = stderrTexts();
    // The data file's name, the streams', and the fixed reasons at least.
    EXPECT_GE(texts.size(), 8U);
    for (const std::string& text : texts)
        EXPECT_TRUE(standsWhole(diagnostics, text)) << "not in DIAGNOSTICS: " << text;
}

// The date of the changelog's last entry, "Sat, 02 Jan 2027 ..." on its
// trailer line, as YYYY-MM-DD.
std::string changelogDate(const std::string& changelog)
{
    const auto trailer = changelog.find("\n -- ");
    const auto comma = changelog.find(", ", trailer);
    if (trailer == std::string::npos || comma == std::string::npos)
        return "no date";
    std::istringstream in(changelog.substr(comma + 2, 11));
    std::string day;
    std::string month;
    std::string year;
    in >> day >> month >> year;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto at = months.find(month);
    if (at == std::string::npos || month.size() != 3)
        return "no month " + month;
    const std::size_t number = at / 3 + 1;
    return year + (number < 10 ? "-0" : "-") + std::to_string(number) + "-" + day;
}

// The version that the build gives carreg is the one that carreg(1)'s
// footer and the package's changelog name, and the page's date is the
// changelog's: none can be changed alone.
TEST(Docs, TheVersionIsOneInTheBuildThePageAndThePackage)
{
    const std::string version = CARREG_VERSION;
    const std::string page = readText(sourceDir / "man/carreg.1");
    const std::string footer = page.substr(0, page.find('\n'));
    EXPECT_NE(footer.find("\"carreg " + version + "\""), std::string::npos) << footer;
    const std::string changelog = readText(sourceDir / "debian/changelog");
    EXPECT_TRUE(changelog.starts_with("carreg (" + version + ") "))
        << changelog.substr(0, changelog.find('\n'));
    EXPECT_TRUE(footer.starts_with(".TH CARREG 1 " + changelogDate(changelog) + " ")) << footer;
}

} // namespace
