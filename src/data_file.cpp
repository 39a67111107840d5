#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "fatal_error.h"
#include "io.h"

namespace {

// The file that this run holds, once createDataFile has opened it.
bool held = false;
dev_t heldDev = 0;
ino_t heldIno = 0;

// Whether `st` describes the held file: the same inode on the same device.
bool isHeldFile(const struct stat& st)
{
    return st.st_dev == heldDev && st.st_ino == heldIno;
}

// Ends the program when `st` describes another file than the held one.
void checkHeld(const char* filename, const struct stat& st)
{
    if (held && !isHeldFile(st))
        refuseAndQuit(filename, "removed or replaced during the run");
}

// Whether the file that `st` describes is a FIFO, a socket or a device,
// none of which holds records. A directory is none of them: its open fails
// with a reason of its own.
bool isFifoSocketOrDevice(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
           S_ISBLK(st.st_mode);
}

// Refuses the data file, described by `st`, when it is one of the
// console's streams: the run would read its own data as input, or list its
// own output back without end.
void refuseConsoleStream(const char* filename, const struct stat& st)
{
    constexpr const char* names[] = {"same file as standard input", "same file as standard output",
                                     "same file as standard error"};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat console {};
        // A console descriptor that is closed is no file at all.
        if (fstat(fd, &console) == 0 && console.st_dev == st.st_dev && console.st_ino == st.st_ino)
            refuseAndQuit(filename, names[fd]);
    }
}

// Opens `filename` with `flags` (mode 0600 when it creates it) on a
// descriptor above 2; -1 with errno set when the open fails. A console
// descriptor that carreg was started without stays closed.
int tryOpenAboveConsole(const char* filename, int flags)
{
    const int fd = open(filename, flags | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // On a console descriptor the console's text would go into the file,
    // or the file would be read as the console: move it above them. The
    // low one is closed before a failure is told, so that not even that
    // message can land in the file.
    const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    const int err = errno;
    // A file that this open created goes again with the refusal. O_EXCL
    // follows no link, so the name is the file itself.
    struct stat opened {};
    struct stat named {};
    if (high < 0 && (flags & O_EXCL) != 0 && fstat(fd, &opened) == 0 &&
        stat(filename, &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
        unlink(filename);
    close(fd);
    errno = err;
    return high;
}

// Ends the program naming `filename` when an open of it has failed.
void checkOpened(const char* filename, int fd)
{
    // Opened without waiting, a FIFO without a reader, a socket or a device
    // without its driver answers ENXIO: none of them holds records.
    if (fd < 0 && errno == ENXIO)
        refuseAndQuit(filename, "not a regular file");
    if (fd < 0)
        errorAndQuit(filename);
}

// The name at the end of the chain of symbolic links that starts at
// `filename`: the first name of the chain that is no link. A chain longer
// than the system follows ends where the count does, and the open there
// tells.
std::string finalTarget(const char* filename)
{
    std::string path = filename;
    for (int links = 0; links < 40; ++links) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0)
            break;
        target[n] = '\0';
        const auto slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos
                   ? std::string(target)
                   : path.substr(0, slash + 1) + target;
    }
    return path;
}

// Opens `filename` for the entry, creating it, and sets `created` when
// this open made the file: only such a file may a refused start remove.
// Not emptied by the open: only a run that holds the file may empty it.
// O_NONBLOCK keeps the open of a FIFO put in its place from waiting for a
// reader, and does nothing to a regular file.
int openForEntry(const char* filename, bool& created)
{
    constexpr int flags = O_WRONLY | O_NONBLOCK;
    int fd = tryOpenAboveConsole(filename, flags | O_CREAT | O_EXCL);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = tryOpenAboveConsole(filename, flags);
        // A link to a file not there yet: the file is made at its target,
        // again only if it is not there, since O_EXCL follows no link.
        if (fd < 0 && errno == ENOENT) {
            const std::string target = finalTarget(filename);
            fd = tryOpenAboveConsole(target.c_str(), flags | O_CREAT | O_EXCL);
            created = fd >= 0;
            // Made meanwhile by another program: its file, not this run's.
            if (fd < 0 && errno == EEXIST)
                fd = tryOpenAboveConsole(filename, flags);
        }
    }
    checkOpened(filename, fd);
    return fd;
}

// The status of `fd`, an open file of `filename`, or the end of the
// program naming it.
struct stat statOfDescriptor(const char* filename, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) < 0)
        errorAndQuit(filename);
    return st;
}

// The status of the file that `filename` names now, links followed; the
// end of the program when it names nothing, or cannot be looked at.
struct stat statOfName(const char* filename)
{
    struct stat st {};
    if (stat(filename, &st) == 0)
        return st;
    if (held && errno == ENOENT)
        refuseAndQuit(filename, "removed or replaced during the run");
    errorAndQuit(filename);
}

// Removes the car.dat that this run created, through a link where the name
// is one, so that a refused start leaves the directory as it found it: the
// user's link stays, and the file made at its target goes. Only the held
// file is removed, and a removal that fails is told.
void removeCreated(const char* filename)
{
    struct stat named {};
    char* target = nullptr;
    if (lstat(filename, &named) == 0 && S_ISLNK(named.st_mode) &&
        !(target = realpath(filename, nullptr))) {
        reportError(filename, errno);
        return;
    }
    const char* path = target ? target : filename;
    struct stat now {};
    if (stat(path, &now) == 0 && isHeldFile(now) && unlink(path) < 0)
        reportError(filename, errno);
    std::free(target);
}

// Ends the program at the start with the reason `err`, having removed the
// file first when this run created it.
[[noreturn]] void refuseStart(const char* filename, bool created, int err)
{
    if (created)
        removeCreated(filename);
    errorAndQuit(filename, err);
}

// Ends the program, with the reason that the reading open gives, when this
// run can write `filename` but not read it back: the reports would fail
// only after the whole session had been typed.
void refuseUnreadable(const char* filename, bool created)
{
    const int inFd = tryOpenAboveConsole(filename, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (inFd < 0 || fstat(inFd, &st) < 0)
        refuseStart(filename, created, errno);
    checkHeld(filename, st);
    // Nothing was written through it, so a failed close loses nothing.
    close(inFd);
}

} // namespace

int createDataFile(const char* filename)
{
    // Looked at before it is opened: the open of a device, or of a FIFO
    // that a reader waits on, can have effects of its own (a tape rewinds,
    // the reader is handed an end of file). A name that names nothing yet,
    // or that cannot be looked at, goes on to the open, whose reason tells.
    struct stat named {};
    if (stat(filename, &named) == 0 && isFifoSocketOrDevice(named))
        refuseAndQuit(filename, "not a regular file");

    bool created = false;
    const int outFd = openForEntry(filename, created);
    const struct stat st = statOfDescriptor(filename, outFd);
    if (!S_ISREG(st.st_mode))
        refuseAndQuit(filename, "not a regular file");
    refuseConsoleStream(filename, st);

    // A lock on the open file itself, not on the process as fcntl's record
    // locks are, so closing another descriptor of car.dat keeps it. A file
    // system that cannot lock at all leaves the run unguarded.
    const bool locked = flock(outFd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK)
        refuseAndQuit(filename, "in use by another run or program");
    held = true;
    heldDev = st.st_dev;
    heldIno = st.st_ino;
    // From here the file is this run's: a refusal removes it again when the
    // run created it.
    // The hold outlasts the writing descriptor, which the entry closes: a
    // second descriptor of the same open file keeps it until the exit.
    if (locked && fcntl(outFd, F_DUPFD, STDERR_FILENO + 1) < 0)
        refuseStart(filename, created, errno);
    refuseUnreadable(filename, created);
    if (ftruncate(outFd, 0) < 0)
        refuseStart(filename, created, errno);
    return outFd;
}

bool storeRecord(const char* filename, int outFd, const CarT& rec, off_t& end)
{
    if (const int err = writeAll(outFd, &rec, sizeof rec, end); err != 0) {
        reportError(filename, err);
        if (ftruncate(outFd, end) < 0)
            reportError(filename, errno);
        return false;
    }
    end += static_cast<off_t>(sizeof rec);
    return true;
}

void checkStillHeld(const char* filename)
{
    checkHeld(filename, statOfName(filename));
}

bool closeDataFile(const char* filename, int outFd)
{
    // The records went into the held file: if the name now leads elsewhere,
    // the reports would show another file's cars as this run's.
    checkStillHeld(filename);
    bool stored = true;
    // Success is to mean the records are on the device: an error in their
    // write-back after the exit would never be seen.
    // The writes succeeded, so a failure here may have lost any record of
    // the run, not one alone: the message says so.
    if (fdatasync(outFd) < 0) {
        const std::string msg = std::string(filename) + ": the records of this run may be lost";
        reportError(msg.c_str(), errno);
        stored = false;
    }
    // A failed close may have lost what the writes handed over.
    if (close(outFd) < 0) {
        reportError(filename, errno);
        stored = false;
    }
    return stored;
}

int openDataFile(const char* filename)
{
    // Looked at first, so that nothing but the held file is opened; and
    // checked again once open, for a name that changed in between.
    checkStillHeld(filename);
    const int inFd = tryOpenAboveConsole(filename, O_RDONLY | O_NONBLOCK);
    checkOpened(filename, inFd);
    checkHeld(filename, statOfDescriptor(filename, inFd));
    return inFd;
}
