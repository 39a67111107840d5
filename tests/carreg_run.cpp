#include "carreg_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A run that is still going after this long is hung; it is killed so that
// the test fails rather than waits.
constexpr auto deadline = std::chrono::seconds(120);

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        fail("open input");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0)
            fail("write input");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::optional<std::string> readFile(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open car.dat");
    std::string bytes;
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

// Loads the interposer that makes the `at`-th read of car.dat fail. It
// comes ahead of the sanitizer's runtime, which would refuse to start
// behind it without being told not to mind.
void failReadAt(int at)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    if (setenv("LD_PRELOAD", FAIL_READ_PATH, 1) < 0 ||
        setenv("FAIL_READ_AT", std::to_string(at).c_str(), 1) < 0 ||
        setenv("ASAN_OPTIONS", options.c_str(), 1) < 0)
        _exit(126);
}

// The child's side: lay out its descriptors and limits, then become carreg.
[[noreturn]] void startChild(const fs::path& cwd, const fs::path& stdinPath, int outPipe,
                             int errPipe, const RunOptions& options)
{
    const int in = options.stdinFd >= 0 ? options.stdinFd : open(stdinPath.c_str(), O_RDONLY);
    int out = outPipe;
    if (!options.stdoutPath.empty())
        out = open(options.stdoutPath.c_str(), O_WRONLY);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) < 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(errPipe, STDERR_FILENO) < 0)
        _exit(126);
    closefrom(STDERR_FILENO + 1);
    for (const int fd : options.closed)
        close(fd);
    if (options.failReadAt > 0)
        failReadAt(options.failReadAt);
    // Past a file-size limit a write must fail with EFBIG, not kill carreg.
    signal(SIGXFSZ, SIG_IGN);
    if (options.limitResource) {
        const rlimit lim{options.limitValue, options.limitValue};
        if (setrlimit(*options.limitResource, &lim) < 0)
            _exit(126);
    }
    execl(CARREG_PATH, "carreg", static_cast<char*>(nullptr));
    _exit(127);
}

// Reads both pipes to their end, or until the deadline has passed.
bool drain(int outFd, int errFd, std::string& out, std::string& err)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

} // namespace

RunResult runCarreg(std::string_view input, const RunOptions& options)
{
    const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "carreg.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fail("mkdtemp");
        return fs::path(tmpl);
    }();
    const fs::path cwd = root / "cwd";
    fs::create_directory(cwd);
    const fs::path stdinPath = root / "stdin";
    if (options.stdinFd < 0)
        writeFile(stdinPath, input);
    if (options.prepare)
        options.prepare(cwd);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0 || pipe2(errPipe, O_CLOEXEC) < 0)
        fail("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        startChild(cwd, stdinPath, outPipe[1], errPipe[1], options);
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.stdinFd >= 0)
        close(options.stdinFd);

    RunResult res;
    res.timedOut = !drain(outPipe[0], errPipe[0], res.out, res.err);
    if (res.timedOut)
        kill(pid, SIGKILL);
    close(outPipe[0]);
    close(errPipe[0]);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) < 0)
        fail("waitpid");
    if (WIFEXITED(wstatus))
        res.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        res.signal = WTERMSIG(wstatus);

    const fs::path dat = cwd / "car.dat";
    res.dat = readFile(dat);
    struct stat st {};
    if (res.dat && stat(dat.c_str(), &st) == 0)
        res.datMode = st.st_mode & 07777;
    fs::remove_all(root);
    return res;
}

std::string record(std::string_view brand, std::string_view owner, std::string_view color,
                   std::string_view number)
{
    auto field = [](std::string_view text, std::size_t width) {
        if (text.size() >= width)
            throw std::invalid_argument("text too long for its field");
        std::string bytes(text);
        bytes.resize(width, '\0');
        return bytes;
    };
    return field(brand, 41) + field(owner, 51) + field(color, 41) + field(number, 10);
}

std::string block(std::string_view brand, std::string_view owner, std::string_view color,
                  std::string_view number)
{
    std::string text;
    text.append("Brand: ").append(brand).append("\n");
    text.append("Owner: ").append(owner).append("\n");
    text.append("Color: ").append(color).append("\n");
    text.append("Number: ").append(number).append("\n");
    text.append("-----------\n");
    return text;
}

std::string line(const Car& car)
{
    return car.brand + ";" + car.owner + ";" + car.color + ";" + car.number;
}

std::string session(const std::vector<Car>& cars, std::string_view query)
{
    std::string input;
    for (std::size_t i = 0; i < cars.size(); ++i)
        input += line(cars[i]) + (i + 1 < cars.size() ? "\ny\n" : "\nn\n");
    return input.append(query).append("\n");
}

std::string report(std::string_view query, const std::vector<Car>& matches)
{
    std::string text = "\nOwners of cars:\n";
    for (std::size_t i = 0; i < matches.size(); ++i)
        text += std::to_string(i + 1) + "." + matches[i].owner + "\n";
    text.append("\nCars of color ").append(query).append("\n");
    for (const Car& car : matches)
        text += block(car.brand, car.owner, car.color, car.number);
    return text;
}

std::string rejection(std::string_view field)
{
    return std::string("Data ignored due to reading error:").append(field) + "\n";
}
