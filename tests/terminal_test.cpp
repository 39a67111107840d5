// At a terminal every prompt is on screen before the input it asks for.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class Terminal : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "carreg-tty.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) == 0)
                execl(CARREG_PATH, "carreg", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        fs::remove_all(dir);
    }

    // Reads the screen until `text` appears after what was already seen.
    // A prompt that stays in a buffer never appears, and the wait gives up.
    bool awaitScreen(const std::string& text)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (screen.find(text, seen) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{master, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            screen.append(buf, static_cast<std::size_t>(n));
        }
        seen = screen.find(text, seen) + text.size();
        return true;
    }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    fs::path dir;
    int master = -1;
    pid_t pid = -1;
    std::string screen;
    std::string::size_type seen = 0;
};

TEST_F(Terminal, ShowsEachPromptBeforeTheInputItAsksFor)
{
    type("Alder;Kilo;red;AB-1\n");
    ASSERT_TRUE(awaitScreen("ok\r\nContinue[y/n]? ")) << screen;
    type("y\n");
    type("Cedar;Bravo;red;C-3\n");
    ASSERT_TRUE(awaitScreen("ok\r\nContinue[y/n]? ")) << screen;
    type("n\n");
    type("red\n");
    ASSERT_TRUE(awaitScreen("Brand: Alder\r\n")) << screen;
    ASSERT_TRUE(awaitScreen("Color=\r\nOwners of cars:\r\n1.Bravo\r\n2.Kilo\r\n")) << screen;
    ASSERT_TRUE(awaitScreen("Cars of color red\r\nBrand: Cedar\r\n")) << screen;

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
