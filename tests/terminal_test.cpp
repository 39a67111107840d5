// carreg at a real pseudo-terminal: every text is on screen the moment it
// is printed, in the order printed, and a Ctrl-D ends the entry but still
// lets the user type the color.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

constexpr char ctrlD = '\x04';

class Terminal : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "carreg-tty.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
        fs::remove_all(dir);
    }

    // Starts carreg with the terminal as its console; with `input`, its
    // standard input is a file of those bytes instead.
    void start(const std::string* input = nullptr)
    {
        if (input)
            writeFile(dir / "input", *input);
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) < 0)
                _exit(126);
            if (input) {
                const int fd = open("input", O_RDONLY);
                if (fd < 0 || dup2(fd, STDIN_FILENO) < 0)
                    _exit(126);
                close(fd);
            }
            execl(CARREG_PATH, "carreg", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Reads what the terminal shows next; false at its end or after 30 s.
    bool readScreen()
    {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 30000) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return false;
        screen.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Reads the screen until `text` appears after what was already seen.
    // A prompt that stays in a buffer never appears, and the wait gives up.
    bool awaitScreen(const std::string& text)
    {
        while (screen.find(text, seen) == std::string::npos)
            if (!readScreen())
                return false;
        seen = screen.find(text, seen) + text.size();
        return true;
    }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads the screen to its end, when carreg has ended, and returns its
    // exit status, or -1 when it did not exit by itself.
    int finish()
    {
        while (readScreen()) {
        }
        int status = 0;
        const pid_t done = waitpid(pid, &status, 0);
        pid = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
    int master = -1;
    pid_t pid = -1;
    std::string screen;
    std::string::size_type seen = 0;
};

TEST_F(Terminal, ShowsEachPromptBeforeTheInputItAsksFor)
{
    start();
    type(line(alder) + "\n");
    ASSERT_TRUE(awaitScreen(onScreen(entryOf(1)))) << screen;
    type("y\n");
    type(line(cedar) + "\n");
    ASSERT_TRUE(awaitScreen(onScreen(entryOf(1)))) << screen;
    type("n\n");
    type("red\n");
    ASSERT_TRUE(
        awaitScreen(onScreen(blocks({alder, cedar}) + colorPrompt + report("red", {cedar, alder}))))
        << screen;
    EXPECT_EQ(finish(), 0);
}

// With its input from a file and nobody typing, the screen shows the texts
// in the order printed: the rejection line after the prompt before it.
TEST_F(Terminal, ShowsTextsInTheOrderPrintedWhenTheInputIsAFile)
{
    const std::string input = line(alder) + "\ny\nbad\ny\n" + session({cedar}, "red");
    start(&input);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(screen, onScreen(entryOf(1) + rejection("owner") + ask +
                               wholeRun({alder, cedar}, "red").substr(entryOf(1).size())));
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
    ASSERT_TRUE(awaitScreen(onScreen(first))) << screen;
    GetParam().swap(dir / "car.dat");
    type("y\n" + line(cedar) + "\n");
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(screen, onScreen(first + "y\n" + line(cedar) + "\n" + okLine +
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

// What the user types, and what the screen then shows, echo included.
struct TypedStep {
    std::string keys;
    std::string shown;
};

struct CtrlDCase {
    std::string name;
    std::vector<TypedStep> steps;
};

class CtrlD : public Terminal, public testing::WithParamInterface<CtrlDCase> {};

TEST_P(CtrlD, EndsTheEntryAndLeavesTheColorToBeTyped)
{
    start();
    std::string shown;
    for (const TypedStep& step : GetParam().steps) {
        type(step.keys);
        shown += onScreen(step.shown);
        ASSERT_TRUE(awaitScreen(onScreen(step.shown))) << screen;
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(screen, shown);
}

// The terminal echoes no line feed for a Ctrl-D: carreg ends the prompt's
// line itself before the listing.
const std::string listed = "\n" + blocks({alder}) + colorPrompt;

INSTANTIATE_TEST_SUITE_P(
    Terminal, CtrlD,
    testing::Values(CtrlDCase{"at_the_question",
                              {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                               {std::string(1, ctrlD), listed},
                               {"red\n", "red\n" + report("red", {alder})}}},
                    CtrlDCase{"at_the_first_line",
                              {{std::string(1, ctrlD), colorPrompt},
                               {"red\n", "red\n" + report("red", {})}}},
                    // A second Ctrl-D, at the color, ends the run without a report.
                    CtrlDCase{"twice",
                              {{line(alder) + "\n", line(alder) + "\n" + entryOf(1)},
                               {std::string(1, ctrlD), listed},
                               {std::string(1, ctrlD), "\n"}}}),
    ByName());

} // namespace
