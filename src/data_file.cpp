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

// Removes `path` when it is still the file `id`; a removal that fails is
// told, naming `name`.
void removeIfSame(const char* name, const char* path, FileId id)
{
    struct stat now {};
    if (stat(path, &now) == 0 && idOf(now) == id && unlink(path) < 0)
        reportError(name, errno);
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
    struct stat opened {};
    const bool madeHere = high < 0 && (flags & O_EXCL) != 0 && fstat(fd, &opened) == 0;
    close(fd);
    // A file that this open created goes again with the refusal. O_EXCL
    // follows no link, so the name is the file itself.
    if (madeHere)
        removeIfSame(filename, filename, idOf(opened));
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

// The first name that is no symbolic link on the chain that starts at
// `filename`. A chain longer than the system follows ends where the count
// does, and the open there tells.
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
        path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                              : path.substr(0, slash + 1) + target;
    }
    return path;
}

// Opens `filename` for the entry, creating it, and sets `created` only when
// this open made the file, the one kind that a refused start may remove.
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

// Removes the file that this run created, through the link where the name
// is one: the user's link stays. Only the held file is removed, and a
// removal that fails is told.
void removeCreated(const HeldFile& file)
{
    struct stat named {};
    char* target = nullptr;
    if (lstat(file.name, &named) == 0 && S_ISLNK(named.st_mode) &&
        !(target = realpath(file.name, nullptr))) {
        reportError(file.name, errno);
        return;
    }
    removeIfSame(file.name, target ? target : file.name, file.id);
    std::free(target);
}

// Ends the program at the start with the reason `err`, so that the folder
// is left as the run found it.
[[noreturn]] void refuseStart(const HeldFile& file, bool created, int err)
{
    if (created)
        removeCreated(file);
    errorAndQuit(file.name, err);
}

// Ends the program, with the reason that the reading open gives, when this
// run can write the file but not read it back: the reports would fail only
// after the whole session had been typed.
void refuseUnreadable(const HeldFile& file, bool created)
{
    const int inFd = tryOpenAboveConsole(file.name, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (inFd < 0 || fstat(inFd, &st) < 0)
        refuseStart(file, created, errno);
    refuseOtherFile(file.name, file.id, st);
    // Nothing was written through it, so a failed close loses nothing.
    close(inFd);
}

} // namespace

HeldFile createDataFile(const char* filename)
{
    // Looked at before it is opened: the open of a device, or of a FIFO
    // that a reader waits on, can have effects of its own (a tape rewinds,
    // the reader is handed an end of file). A name that names nothing yet,
    // or that cannot be looked at, goes on to the open, whose reason tells.
    struct stat named {};
    if (stat(filename, &named) == 0 && isFifoSocketOrDevice(named))
        refuseAndQuit(filename, "not a regular file");

    bool created = false;
    HeldFile file{filename, openForEntry(filename, created), -1, {}, 0};
    const struct stat st = statOfDescriptor(filename, file.outFd);
    if (!S_ISREG(st.st_mode))
        refuseAndQuit(filename, "not a regular file");
    file.id = idOf(st);
    refuseConsoleStream(filename, file.id);

    // A lock on the open file itself, not on the process as fcntl's record
    // locks are, so closing another descriptor of car.dat keeps it. A file
    // system that cannot lock at all leaves the run unguarded. Another
    // run's file is not this run's to remove.
    const bool locked = flock(file.outFd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK)
        refuseAndQuit(filename, "in use by another run or program");
    // The hold outlasts the writing descriptor, which the entry closes: a
    // second descriptor of the same open file keeps it until the exit.
    if (locked && (file.holdFd = fcntl(file.outFd, F_DUPFD, STDERR_FILENO + 1)) < 0)
        refuseStart(file, created, errno);
    refuseUnreadable(file, created);
    if (ftruncate(file.outFd, 0) < 0)
        refuseStart(file, created, errno);
    return file;
}

bool storeRecord(HeldFile& file, const CarT& rec)
{
    if (const int err = writeAll(file.outFd, &rec, sizeof rec, file.end); err != 0) {
        reportError(file.name, err);
        if (ftruncate(file.outFd, file.end) < 0)
            reportError(file.name, errno);
        return false;
    }
    file.end += static_cast<off_t>(sizeof rec);
    return true;
}

void checkStillHeld(const HeldFile& file)
{
    refuseMovedName(file.name, file.id);
}

bool closeDataFile(HeldFile& file)
{
    // The records went into the held file: if the name now leads elsewhere,
    // the reports would show another file's cars as this run's.
    checkStillHeld(file);
    bool stored = true;
    // Success is to mean the records are on the device: an error in their
    // write-back after the exit would never be seen. Every write succeeded,
    // so any record of the run may be the one lost, and the message says so.
    if (fdatasync(file.outFd) < 0) {
        const std::string msg = std::string(file.name) + ": the records of this run may be lost";
        reportError(msg.c_str(), errno);
        stored = false;
    }
    // A failed close may have lost what the writes handed over.
    if (close(file.outFd) < 0) {
        reportError(file.name, errno);
        stored = false;
    }
    file.outFd = -1;
    return stored;
}

int openDataFile(const HeldFile& file)
{
    // Looked at first, so that nothing but the held file is opened; and
    // checked again once open, for a name that changed in between.
    checkStillHeld(file);
    const int inFd = tryOpenAboveConsole(file.name, O_RDONLY | O_NONBLOCK);
    checkOpened(file.name, inFd);
    refuseOtherFile(file.name, file.id, statOfDescriptor(file.name, inFd));
    return inFd;
}
