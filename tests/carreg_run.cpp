#include "carreg_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/xattr.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes all of `bytes` to `fd`, or fails naming `what`. An interrupted
// write is made again.
void writeAll(int fd, std::string_view bytes, const char* what)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(what);
        done += static_cast<std::size_t>(n);
    }
}

// The user nobody, where the suite runs as root; null where it does not,
// or where there is no such user.
const passwd* nobodyForRoot()
{
    // The harness looks users up from one thread alone.
    // cppcheck-suppress getpwnamCalled
    return geteuid() == 0 ? getpwnam("nobody") : nullptr;
}

// Loads the interposer that makes the chosen calls fail. It comes ahead
// of the sanitizer's runtime, which would refuse to start behind it without
// being told not to mind.
void preloadFaults(const std::string& faults, const fs::path& counts, const fs::path& trace,
                   const fs::path& library, const std::string& growth)
{
    if (!counts.empty() && setenv("CARREG_FAULTS_COUNTS", counts.c_str(), 1) < 0)
        _exit(126);
    if (!trace.empty() && setenv("CARREG_FAULTS_TRACE", trace.c_str(), 1) < 0)
        _exit(126);
    if (!growth.empty() && setenv("CARREG_FAULTS_MORE", growth.c_str(), 1) < 0)
        _exit(126);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    if (setenv("LD_PRELOAD", library.c_str(), 1) < 0 ||
        setenv("CARREG_FAULTS", faults.c_str(), 1) < 0 ||
        setenv("ASAN_OPTIONS", options.c_str(), 1) < 0)
        _exit(126);
}

// In a mount namespace of this process's own, puts a tmpfs that anyone may
// write on /proc, with /proc/self/fd/3 to 40 links to `target` that the
// user daemon owns. Only calls that are safe in a child of a threaded
// process; returns the reason where that fails, else 0.
int mountFakeProc(const char* target)
{
    if (unshare(CLONE_NEWNS) < 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "mode=1777") < 0 || mkdir("/proc/self", 0777) < 0 ||
        mkdir("/proc/self/fd", 0777) < 0)
        return errno;
    for (int fd = 3; fd <= 40; ++fd) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (symlink(target, link) < 0 || lchown(link, 1, 1) < 0)
            return errno;
    }
    return 0;
}

// Where the interposer's trace goes: beside the counts.
fs::path traceOf(const fs::path& counts)
{
    return fs::path(counts).concat(".trace");
}

// Opens `path` for standard output or error, appending; -1 on failure.
int openOutput(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_APPEND);
}

// Where a run finds carreg and the interposer, and leaves what it writes
// for the harness: the build's own files and the run's folder, or, for a
// run as nobody, copies and a folder that nobody can reach too.
struct Places {
    fs::path program = CARREG_PATH;
    fs::path faults = FAULTS_PATH;
    fs::path counts;
    // A coverage profile's pattern for nobody's run; empty for the suite's.
    fs::path profile;
};

// The child's side: lay out its descriptors and limits, then become carreg.
// `in` is its standard input; `outPipe` and `errPipe` stand for its output
// and error where no file is named for them.
[[noreturn]] void startChild(const fs::path& cwd, int in, int outPipe, int errPipe,
                             const RunOptions& options, const Places& places)
{
    if (chdir(cwd.c_str()) < 0)
        _exit(126);
    if (!options.stdinPath.empty())
        in = open(options.stdinPath.c_str(), O_RDONLY);
    // At a terminal the console is the terminal already, but where a file
    // is named.
    const int out = options.stdoutPath.empty() ? outPipe : openOutput(options.stdoutPath);
    const int err = options.stderrPath.empty() ? errPipe : openOutput(options.stderrPath);
    const auto place = [](int fd, int console) { return fd == console || dup2(fd, console) >= 0; };
    if (in < 0 || out < 0 || err < 0 || !place(in, STDIN_FILENO) || !place(out, STDOUT_FILENO) ||
        !place(err, STDERR_FILENO))
        _exit(126);
    closefrom(STDERR_FILENO + 1);
    for (const int fd : options.closed)
        close(fd);
    if (!options.faults.empty() || options.countCalls || options.traceData)
        preloadFaults(options.faults, options.countCalls ? places.counts : fs::path(),
                      options.traceData ? traceOf(places.counts) : fs::path(), places.faults,
                      options.inputGrowth);
    if (!places.profile.empty() && setenv("LLVM_PROFILE_FILE", places.profile.c_str(), 1) < 0)
        _exit(126);
    // The harness ignores SIGPIPE for itself; carreg starts as from a shell.
    signal(SIGPIPE, SIG_DFL);
    if (options.hangupIgnored)
        signal(SIGHUP, SIG_IGN);
    if (options.umask)
        umask(*options.umask);
    if (!options.fakeProcLeadsTo.empty() && mountFakeProc(options.fakeProcLeadsTo.c_str()) != 0)
        _exit(125);
    if (options.unprivileged) {
        const passwd* nobody = nobodyForRoot();
        if (nobody &&
            (setgroups(0, nullptr) < 0 || setgid(nobody->pw_gid) < 0 || setuid(nobody->pw_uid) < 0))
            _exit(126);
    }
    if (options.limitResource) {
        const rlimit lim{options.limitValue, options.limitValue};
        if (setrlimit(*options.limitResource, &lim) < 0)
            _exit(126);
    }
    if (!options.shellCommand.empty()) {
        const char* path = std::getenv("PATH");
        const std::string withCarreg =
            places.program.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
        if (setenv("PATH", withCarreg.c_str(), 1) < 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", options.shellCommand.c_str(), static_cast<char*>(nullptr));
    } else {
        execl(places.program.c_str(), "carreg", static_cast<char*>(nullptr));
    }
    _exit(127);
}

using Clock = std::chrono::steady_clock;

// Reads both pipes to their end, or until `until`; false when it came first.
bool drain(int outFd, int errFd, std::string& out, std::string& err, Clock::time_point until)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // A descriptor of -1 is no stream: poll passes over it.
    int open = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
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
            // An interrupted read is no end: poll again.
            if (n < 0 && errno == EINTR)
                continue;
            // A terminal whose last user has gone answers EIO, not an end.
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

// Copies `from` as `to`, which anyone may read and run.
void copyForAnyone(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Lays out what a run as `nobody` needs: the working folder its own, and
// in `root`, which nobody may pass through but not list, copies of carreg
// and the interposer, and a folder for the call counts and the coverage
// profile. The build's folder may lie where only root can enter, as under
// /root or a folder made by mktemp -d.
Places placesForNobody(const fs::path& root, const fs::path& cwd, const passwd& nobody)
{
    Places places;
    places.program = root / "carreg";
    places.faults = root / "faults.so";
    copyForAnyone(CARREG_PATH, places.program);
    copyForAnyone(FAULTS_PATH, places.faults);
    const fs::path written = root / "written";
    fs::create_directory(written);
    places.counts = written / "calls";
    if (const char* profile = std::getenv("LLVM_PROFILE_FILE"))
        places.profile = written / fs::path(profile).filename();
    if (chown(cwd.c_str(), nobody.pw_uid, nobody.pw_gid) < 0 ||
        chown(written.c_str(), nobody.pw_uid, nobody.pw_gid) < 0 || chmod(root.c_str(), 0711) < 0)
        fail("hand the folder to nobody");
    return places;
}

// Moves the coverage profiles that a run as nobody wrote in `written` to
// where the suite's own go.
void gatherProfiles(const fs::path& written)
{
    const char* profile = std::getenv("LLVM_PROFILE_FILE");
    std::error_code ec;
    if (!profile || !fs::is_directory(written, ec))
        return;
    const fs::path profiles = fs::path(profile).parent_path();
    fs::create_directories(profiles);
    for (const auto& entry : fs::directory_iterator(written))
        // Copied, not renamed: the two folders may be on two file systems.
        if (entry.path().extension() == ".profraw")
            fs::copy_file(entry.path(), profiles / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
}

// Starts carreg on standard input `in`, which is closed here, in a fresh
// folder or the one that `options` names.
RunningCarreg launch(const fs::path& root, int in, const RunOptions& options)
{
    RunningCarreg run;
    run.root = root;
    run.cwd = options.cwd.empty() ? root / "cwd" : options.cwd;
    run.deadline = options.deadline;
    if (options.cwd.empty())
        fs::create_directory(run.cwd);
    Places places;
    places.counts = root / "calls";
    if (const passwd* nobody = options.unprivileged ? nobodyForRoot() : nullptr)
        places = placesForNobody(root, run.cwd, *nobody);
    run.counts = places.counts;
    if (options.prepare)
        options.prepare(run.cwd);

    if (options.atTerminal) {
        run.pid = forkpty(&run.terminal, nullptr, nullptr, nullptr);
        if (run.pid < 0)
            fail("forkpty");
        if (run.pid == 0)
            startChild(run.cwd, in < 0 ? STDIN_FILENO : in, STDOUT_FILENO, STDERR_FILENO, options,
                       places);
        if (in >= 0)
            close(in);
        run.out = run.terminal;
        return run;
    }
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0 || pipe2(errPipe, O_CLOEXEC) < 0)
        fail("pipe");
    if (options.stdoutNonBlocking) {
        // The test keeps a writing end of its own, to make it block later:
        // the flag belongs to the open pipe, which the run shares.
        if (fcntl(outPipe[1], F_SETPIPE_SZ, 4096) < 0 ||
            fcntl(outPipe[1], F_SETFL, O_NONBLOCK) < 0 ||
            (run.outWriter = fcntl(outPipe[1], F_DUPFD_CLOEXEC, 0)) < 0)
            fail("a non-blocking standard output");
    }
    run.pid = fork();
    if (run.pid < 0)
        fail("fork");
    if (run.pid == 0)
        startChild(run.cwd, in, outPipe[1], errPipe[1], options, places);
    close(outPipe[1]);
    close(errPipe[1]);
    if (in >= 0)
        close(in);
    run.out = outPipe[0];
    run.err = errPipe[0];
    return run;
}

fs::path makeRoot()
{
    std::string tmpl = (fs::temp_directory_path() / "carreg.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    return tmpl;
}

// Under coverage a carreg that ran under a file-size limit cannot write its
// profile, and the profile runtime says so on standard error: that line is
// the measurement's, not carreg's.
void dropProfileErrors(std::string& err)
{
    if (!std::getenv("LLVM_PROFILE_FILE"))
        return;
    constexpr std::string_view mark = "LLVM Profile Error: ";
    for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at)) {
        const auto end = err.find('\n', at);
        err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

// The text of the file `path` under /proc, or nothing, with errno saying
// why, where it cannot be read, as once the process is gone.
std::optional<std::string> readProc(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    const int err = errno;
    close(fd);
    errno = err;
    if (n <= 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Waits for `pid` to end until `until`, then kills it; returns its wait
// status, and whether it had to be killed.
std::pair<int, bool> reap(pid_t pid, Clock::time_point until)
{
    int wstatus = 0;
    bool killed = false;
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
        if (done == pid)
            return {wstatus, killed};
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (!killed && Clock::now() >= until) {
            kill(pid, SIGKILL);
            killed = true;
        } else if (!killed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// The entries below `dir`, as RunResult::entries lists them.
std::vector<std::string> entriesOf(const fs::path& dir)
{
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string entry = it->path().lexically_relative(dir).string();
        if (it->is_symlink())
            entry += " -> " + fs::read_symlink(it->path()).string();
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Closes `fd` if it is open, and marks it closed.
void closeIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

bool blockedIn(pid_t pid, long call, std::optional<long> firstArg)
{
    // The call's number and then its arguments in hexadecimal, or "running".
    const std::optional<std::string> text = readProc("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    unsigned long first = 0;
    // A line that does not parse, as "running", is no match.
    if (!text ||
        std::sscanf(text->c_str(), "%ld 0x%lx", &number, &first) != 2) // NOLINT(cert-err34-c)
        return false;
    return number == call && (!firstArg || first == static_cast<unsigned long>(*firstArg));
}

const char* rootWithNobodyMissing(const char* rootFor)
{
    static std::string why;
    if (geteuid() == 0)
        return unprivilegedUserMissing();
    why = std::string("only root can ") + rootFor;
    return why.c_str();
}

const char* syscallsUnseen()
{
    static std::string why;
    static bool looked = false;
    if (!looked) {
        looked = true;
        if (!readProc("/proc/self/syscall"))
            why = std::string("/proc/PID/syscall cannot be read here: ") + std::strerror(errno);
    }
    return why.empty() ? nullptr : why.c_str();
}

bool awaitStopped(const RunningCarreg& run)
{
    const auto until = Clock::now() + run.deadline;
    const std::string path = "/proc/" + std::to_string(run.pid) + "/stat";
    while (Clock::now() < until) {
        // The state follows the command's name, which ends with ") ".
        const std::optional<std::string> stat = readProc(path);
        const auto at = stat ? stat->rfind(") ") : std::string::npos;
        if (at != std::string::npos && at + 2 < stat->size() && (*stat)[at + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void resume(const RunningCarreg& run)
{
    if (kill(run.pid, SIGCONT) < 0)
        fail("continue the run");
}

Outside::Outside()
{
    std::string tmpl = (fs::temp_directory_path() / "carreg-outside.XXXXXX").string();
    if (!mkdtemp(tmpl.data()) || chmod(tmpl.c_str(), 0711) < 0)
        ADD_FAILURE() << "cannot make a folder outside the run's";
    path = tmpl;
}

Outside::~Outside()
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

fs::path makeTempFile()
{
    std::string tmpl = (fs::temp_directory_path() / "carreg-file.XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        fail("mkstemp");
    close(fd);
    return tmpl;
}

const char* unprivilegedUserMissing()
{
    if (geteuid() == 0 && !nobodyForRoot())
        return "the suite runs as root, and there is no user nobody to run carreg as";
    return nullptr;
}

bool underValgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}

std::chrono::milliseconds promptly()
{
    // Without valgrind's header the check is a constant, as cppcheck sees.
    // cppcheck-suppress knownConditionTrueFalse
    return underValgrind() ? std::chrono::seconds(60) : std::chrono::seconds(5);
}

RunningCarreg::RunningCarreg(RunningCarreg&& other) noexcept
    : pid(std::exchange(other.pid, -1)), in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)), err(std::exchange(other.err, -1)),
      outWriter(std::exchange(other.outWriter, -1)), terminal(std::exchange(other.terminal, -1)),
      shown(std::move(other.shown)), seen(other.seen), cwd(std::move(other.cwd)),
      root(std::exchange(other.root, {})), counts(std::move(other.counts)), deadline(other.deadline)
{
}

RunningCarreg::~RunningCarreg()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // At a terminal `out` is the master side itself.
    if (out == terminal)
        out = -1;
    for (int* fd : {&in, &out, &err, &outWriter, &terminal})
        closeIfOpen(*fd);
    std::error_code ec;
    if (!root.empty())
        fs::remove_all(root, ec);
}

namespace {

// `bytes` between quotes, with what is not printable escaped.
std::string quoted(const std::optional<std::string>& bytes)
{
    if (!bytes)
        return "(no file)";
    std::string out = "\"";
    for (const char c : *bytes) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else
            out += c;
    }
    return out + "\"";
}

} // namespace

testing::AssertionResult showed(const RunResult& run, const Shown& expected)
{
    std::string differs;
    if (run.timedOut)
        differs += "\n  it was still running at its deadline, and was killed";
    if (run.status != expected.status)
        differs += "\n  status " + std::to_string(run.status) + ", expected " +
                   std::to_string(expected.status) +
                   (run.signal != 0 ? " (ended by signal " + std::to_string(run.signal) + ")" : "");
    const auto compare = [&differs](const char* part, const std::optional<std::string>& got,
                                    const std::optional<std::string>& want) {
        if (got != want)
            differs += std::string("\n  ") + part + ":\n    got      " + quoted(got) +
                       "\n    expected " + quoted(want);
    };
    compare("standard error", run.err, expected.err);
    compare("standard output", run.out, expected.out);
    compare("car.dat", run.dat, expected.dat);
    if (differs.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the run differs:" << differs;
}

RunResult runCarreg(std::string_view input, const RunOptions& options)
{
    const fs::path root = makeRoot();
    int in = options.stdinFd;
    if (in < 0 && options.stdinPath.empty()) {
        writeFile(root / "stdin", input);
        in = open((root / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            fail("open input");
    }
    RunningCarreg run = launch(root, in, options);
    return finishCarreg(run);
}

std::string fromTheEnd(const std::string& faults, std::string_view input, RunOptions options)
{
    options.faults.clear();
    options.countCalls = true;
    const RunResult counted = runCarreg(input, options);
    std::string out;
    std::size_t from = 0;
    while (from <= faults.size()) {
        const std::size_t end = std::min(faults.find(',', from), faults.size());
        std::string fault = faults.substr(from, end - from);
        const std::size_t colon = fault.find(':');
        if (colon != std::string::npos && colon + 1 < fault.size() && fault[colon + 1] == '-') {
            const std::size_t after = fault.find(':', colon + 1);
            const long back = std::stol(fault.substr(colon + 2, after - colon - 2));
            const auto calls = counted.calls.find(fault.substr(0, colon));
            if (calls == counted.calls.end() || calls->second < back)
                fail(("too few calls for " + fault).c_str());
            const std::size_t count =
                (after == std::string::npos ? fault.size() : after) - colon - 1;
            fault.replace(colon + 1, count, std::to_string(calls->second - back + 1));
        }
        out += (out.empty() ? "" : ",") + fault;
        from = end + 1;
    }
    return out;
}

RunningCarreg startCarreg(const RunOptions& options)
{
    // A run that has ended must fail the test that types to it, not end it.
    signal(SIGPIPE, SIG_IGN);
    if (options.atTerminal)
        return launch(makeRoot(), -1, options);
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) < 0)
        fail("pipe");
    RunningCarreg run = launch(makeRoot(), inPipe[0], options);
    run.in = inPipe[1];
    return run;
}

void typeInto(const RunningCarreg& run, std::string_view keys)
{
    writeAll(run.terminal >= 0 ? run.terminal : run.in, keys, "type into carreg");
}

bool awaitOutput(RunningCarreg& run, std::string_view text)
{
    const auto until = Clock::now() + run.deadline;
    while (run.shown.find(text, run.seen) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd fd{run.out, POLLIN, 0};
        if (left.count() <= 0)
            return false;
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(run.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        run.shown.append(buf, static_cast<std::size_t>(n));
    }
    run.seen = run.shown.find(text, run.seen) + text.size();
    return true;
}

bool awaitInput(const RunningCarreg& run)
{
    const auto until = Clock::now() + run.deadline;
    while (Clock::now() < until) {
        // At a terminal a read that waits has taken every line typed.
        int queued = 0;
        if (run.in >= 0 && ioctl(run.in, FIONREAD, &queued) < 0)
            fail("ioctl FIONREAD");
        if (queued == 0 && blockedIn(run.pid, SYS_read, STDIN_FILENO))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void hangUp(RunningCarreg& run)
{
    closeIfOpen(run.terminal);
    run.out = -1; // the same descriptor
}

void blockStdout(RunningCarreg& run)
{
    if (fcntl(run.outWriter, F_SETFL, 0) < 0)
        fail("make standard output block");
    closeIfOpen(run.outWriter);
}

RunResult finishCarreg(RunningCarreg& run)
{
    // Bounds the whole wait, the pipes' and the process's: with both
    // outputs in files the pipes end at once, and a hung run must not
    // block the test.
    const auto until = Clock::now() + run.deadline;
    closeIfOpen(run.in);
    closeIfOpen(run.outWriter);
    RunResult res;
    res.out = std::move(run.shown);
    res.timedOut = !drain(run.out, run.err, res.out, res.err, until);
    if (res.timedOut)
        kill(run.pid, SIGKILL);
    closeIfOpen(run.out);
    closeIfOpen(run.err);
    run.terminal = -1; // closed as `out`
    const auto [wstatus, killed] = reap(run.pid, until);
    run.pid = -1;
    res.timedOut = res.timedOut || killed;
    if (WIFEXITED(wstatus))
        res.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        res.signal = WTERMSIG(wstatus);
    dropProfileErrors(res.err);

    const fs::path dat = run.cwd / "car.dat";
    res.dat = readFile(dat);
    struct stat st {};
    if (res.dat && stat(dat.c_str(), &st) == 0)
        res.datMode = st.st_mode & 07777;
    res.entries = entriesOf(run.cwd);
    if (FILE* f = std::fopen(run.counts.c_str(), "r")) {
        char kind[32];
        long n = 0;
        // The interposer's own lines; a count that does not parse ends them.
        while (std::fscanf(f, "%31s %ld", kind, &n) == 2) // NOLINT(cert-err34-c)
            res.calls[kind] = n;
        std::fclose(f);
    }
    if (const std::optional<std::string> trace = readFile(traceOf(run.counts))) {
        for (std::size_t at = 0; at < trace->size();) {
            const std::size_t end = trace->find('\n', at);
            res.trace.push_back(trace->substr(at, end - at));
            at = end == std::string::npos ? trace->size() : end + 1;
        }
    }
    gatherProfiles(run.root / "written");
    fs::remove_all(run.root);
    run.root.clear();
    return res;
}

std::optional<std::string> readFile(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    // A car.dat that its owner may not read is read as its owner could,
    // granting that first; its mode was taken before.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRUSR) == 0 && geteuid() != 0 &&
        chmod(path.c_str(), st.st_mode | S_IRUSR) < 0)
        fail("make car.dat readable");
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open car.dat");
    std::string bytes;
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<std::size_t>(n));
    // A failed read is no end of the file: a test would compare a short
    // car.dat as if it were whole.
    if (n < 0)
        fail("read car.dat");
    close(fd);
    return bytes;
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        fail("open a file to lay out");
    writeAll(fd, bytes, "write a file to lay out");
    close(fd);
}

int connectionResetAfter(std::string_view bytes)
{
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0)
        fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* name = reinterpret_cast<sockaddr*>(&addr);
    if (bind(server, name, len) < 0 || listen(server, 1) < 0 || getsockname(server, name, &len) < 0)
        fail("listen on the loopback address");
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    if (peer < 0 || connect(peer, name, len) < 0)
        fail("connect");
    const int conn = accept(server, nullptr, nullptr);
    if (conn < 0)
        fail("accept");
    close(server);
    if (write(peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("send");
    // Closing with a zero linger time sends a reset in place of the end.
    const linger now{1, 0};
    if (setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now) < 0)
        fail("SO_LINGER");
    close(peer);
    return conn;
}

std::string addAclEntry(const fs::path& path, unsigned tag, unsigned id)
{
    struct stat st {};
    if (stat(path.c_str(), &st) < 0)
        return std::string("cannot look at the folder: ") + std::strerror(errno);
    constexpr unsigned none = 0xffffffffU; // ACL_UNDEFINED_ID, as the kernel reads it
    const unsigned rwx = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    const auto bits = [&st](unsigned shift) { return (st.st_mode >> shift) & 7U; };
    // In the order that the kernel takes them, by tag.
    const unsigned entries[][3] = {{ACL_USER_OBJ, bits(6), none},  {ACL_USER, rwx, id},
                                   {ACL_GROUP_OBJ, bits(3), none}, {ACL_GROUP, rwx, id},
                                   {ACL_MASK, rwx, none},          {ACL_OTHER, bits(0), none}};
    std::string value;
    const auto put = [&value](unsigned number, int size) {
        for (int i = 0; i < size; ++i)
            value += static_cast<char>((number >> (8 * i)) & 0xffU);
    };
    put(2, 4); // POSIX_ACL_XATTR_VERSION
    for (const auto& entry : entries) {
        if ((entry[0] == ACL_USER || entry[0] == ACL_GROUP) && entry[0] != tag)
            continue;
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    if (setxattr(path.c_str(), XATTR_NAME_POSIX_ACL_ACCESS, value.data(), value.size(), 0) < 0)
        return std::string("an ACL cannot be set here: ") + std::strerror(errno);
    return "";
}

const char* aclsUnsupported()
{
    static std::string why;
    static bool looked = false;
    if (!looked) {
        looked = true;
        std::string tmpl = (fs::temp_directory_path() / "carreg-acl.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fail("mkdtemp");
        why = addAclEntry(tmpl, ACL_USER, 1);
        fs::remove(tmpl);
    }
    return why.empty() ? nullptr : why.c_str();
}

const char* fakeProcUnsupported()
{
    static std::string why;
    static bool looked = false;
    if (looked)
        return why.empty() ? nullptr : why.c_str();
    looked = true;
    // Without valgrind's header the check is a constant, as cppcheck sees.
    // cppcheck-suppress knownConditionTrueFalse
    if (underValgrind())
        return (why = "valgrind reads /proc itself").c_str();
#ifdef CARREG_SANITIZED
    return (why = "the sanitizers' runtime reads /proc itself").c_str();
#endif
    int told[2];
    if (pipe(told) < 0)
        fail("pipe");
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        const int err = mountFakeProc("/nonexistent");
        _exit(write(told[1], &err, sizeof err) == sizeof err ? 0 : 1);
    }
    close(told[1]);
    int err = 0;
    const bool heard = read(told[0], &err, sizeof err) == sizeof err;
    close(told[0]);
    waitpid(child, nullptr, 0);
    if (!heard || err != 0)
        why = std::string("a mount namespace with a /proc of its own cannot be made here: ") +
              std::strerror(heard ? err : EIO);
    return why.empty() ? nullptr : why.c_str();
}

int foldersAbove(const fs::path& folder)
{
    struct stat below {};
    if (stat(folder.c_str(), &below) < 0)
        fail("look at the folder");
    int count = 0;
    for (fs::path at = fs::canonical(folder); at != at.root_path(); at = at.parent_path()) {
        struct stat above {};
        if (stat(at.parent_path().c_str(), &above) < 0)
            fail("look at a folder above");
        if (above.st_dev != below.st_dev)
            break;
        ++count;
    }
    return count;
}
