#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fatal_error.h"
#include "io.h"

namespace {

constexpr const char* replaced = "removed or replaced during the run";
constexpr const char* notRegular = "not a regular file";

FileId idOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// Whether `st` describes a FIFO, a socket or a device. A directory is none
// of them: its open fails with a reason of its own.
bool isFifoSocketOrDevice(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
           S_ISBLK(st.st_mode);
}

// Opens `filename` with `flags` (mode 0600 when it creates it) on a
// descriptor above 2, or ends the program naming it. A console descriptor
// that carreg was started without stays closed.
int openAboveConsole(const char* filename, int flags)
{
    int fd = open(filename, flags | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // On a console descriptor the console's text would go into the
        // file, or the file would be read as the console: move it above
        // them. The low one is closed before a failure is told, so that not
        // even that message can land in the file.
        const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        // Where the limit allows no descriptor above the console at all,
        // the system calls the request invalid: it is one file too many.
        const int err = high < 0 && errno == EINVAL ? EMFILE : errno;
        close(fd);
        errno = err;
        fd = high;
    }
    // Opened without waiting, a FIFO without a reader, a socket or a device
    // without its driver answers ENXIO: none of them holds records.
    if (fd < 0 && errno == ENXIO)
        refuseAndQuit(filename, notRegular);
    if (fd < 0)
        errorAndQuit(filename);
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

// Ends the program naming `name` when the file `id` is standard input,
// output or error: the run would read its own records as input, or list
// its own output back. A closed console descriptor is no file.
void refuseConsoleStream(const char* name, FileId id)
{
    constexpr const char* streams[] = {"same file as standard input",
                                       "same file as standard output",
                                       "same file as standard error"};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat console {};
        if (fstat(fd, &console) == 0 && idOf(console) == id)
            refuseAndQuit(name, streams[fd]);
    }
}

// Opens the held file for reading, or ends the program when the name now
// leads to another file.
int openHeldForReading(const HeldFile& file)
{
    const int inFd = openAboveConsole(file.name, O_RDONLY | O_NONBLOCK);
    if (idOf(statOfDescriptor(file.name, inFd)) != file.id)
        refuseAndQuit(file.name, replaced);
    return inFd;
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
        refuseAndQuit(filename, notRegular);

    // One open, with O_CREAT, so that the kernel follows a link to a file
    // not there yet and applies its protections of sticky folders. Not
    // emptied by the open: only a run that holds the file may empty it.
    // O_NONBLOCK keeps the open of a FIFO put in its place from waiting for
    // a reader, and does nothing to a regular file.
    HeldFile file{filename, openAboveConsole(filename, O_WRONLY | O_CREAT | O_NONBLOCK), -1, {}, 0};
    const struct stat st = statOfDescriptor(filename, file.outFd);
    if (!S_ISREG(st.st_mode))
        refuseAndQuit(filename, notRegular);
    file.id = idOf(st);
    refuseConsoleStream(filename, file.id);

    // A lock on the open file itself, not on the process as fcntl's record
    // locks are, so closing another descriptor of car.dat keeps it. A file
    // system that cannot lock at all leaves the run unguarded.
    const bool locked = flock(file.outFd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK)
        refuseAndQuit(filename, "in use by another run or program");
    // The hold outlasts the writing descriptor, which the entry closes: a
    // second descriptor of the same open file keeps it until the exit.
    if (locked && (file.holdFd = fcntl(file.outFd, F_DUPFD, STDERR_FILENO + 1)) < 0)
        errorAndQuit(filename);
    // A file that this run can write but not read back would fail the
    // reports only after the whole session had been typed. Nothing was
    // written through the reading descriptor, so a failed close loses
    // nothing.
    close(openHeldForReading(file));
    if (ftruncate(file.outFd, 0) < 0)
        errorAndQuit(filename);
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
    struct stat st {};
    const bool named = stat(file.name, &st) == 0;
    if (!named && errno != ENOENT)
        errorAndQuit(file.name);
    if (!named || idOf(st) != file.id)
        refuseAndQuit(file.name, replaced);
}

bool closeDataFile(HeldFile& file)
{
    // The records went into the held file: if the name now leads elsewhere,
    // the reports would show another file's cars as this run's.
    checkStillHeld(file);
    bool stored = true;
    // Success is to mean the records are on the device: an error in their
    // write-back after the exit would never be seen. The error cannot name
    // the record it struck, so any record of the run may be the one lost,
    // and the message says so.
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
    return openHeldForReading(file);
}
