#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fatal_error.h"
#include "output.h"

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

// Puts the folder that holds the held file on the device, through the
// user's link to it where there is one. Returns 0, or the reason of the
// call that failed.
int syncFolder(const HeldFile& file)
{
    char path[PATH_MAX] = ".";
    if (file.viaLink) {
        if (!realpath(file.name, path))
            return errno;
        // The file's folder: its path up to the last slash, which stays for
        // a file at the root.
        char* slash = std::strrchr(path, '/');
        slash[slash == path ? 1 : 0] = '\0';
    }
    const int dirFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return errno;
    const int err = fsync(dirFd) < 0 ? errno : 0;
    // Nothing was written through it, so a failed close loses nothing.
    close(dirFd);
    return err;
}

} // namespace

HeldFile createDataFile(const char* filename)
{
    // A link is followed only when the runner or root owns it: another
    // user's link could lead to any file that the runner may write, which
    // the start would empty. Where the look finds no link, the open follows
    // none either, so that one put there in between is refused; the window
    // left is a link of the runner's own swapped for another's between this
    // look and the open.
    struct stat named {};
    const bool looked = lstat(filename, &named) == 0;
    const bool viaLink = looked && S_ISLNK(named.st_mode);
    if (viaLink && named.st_uid != geteuid() && named.st_uid != 0)
        refuseAndQuit(filename, "a link that another user owns");
    // Looked at before it is opened: the open of a device, or of a FIFO
    // that a reader waits on, can have effects of its own (a tape rewinds,
    // the reader is handed an end of file). A name that names nothing yet,
    // or that cannot be looked at, goes on to the open, whose reason tells.
    const bool found = viaLink ? stat(filename, &named) == 0 : looked;
    const bool created = !found && errno == ENOENT;
    if (found && isFifoSocketOrDevice(named))
        refuseAndQuit(filename, notRegular);

    // One open, with O_CREAT, so that the kernel follows a link to a file
    // not there yet and applies its protections of sticky folders. Not
    // emptied by the open: only a run that holds the file may empty it.
    // O_NONBLOCK keeps the open of a FIFO put in its place from waiting for
    // a reader, and does nothing to a regular file.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (viaLink ? 0 : O_NOFOLLOW);
    HeldFile file{filename, openAboveConsole(filename, flags), -1, {}, 0, created, viaLink};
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

void storeRecord(HeldFile& file, const CarT& rec)
{
    if (const int err = writeAll(file.outFd, &rec, sizeof rec, file.end); err != 0) {
        reportError(file.name, err);
        if (ftruncate(file.outFd, file.end) < 0)
            reportError(file.name, errno);
        return;
    }
    file.end += static_cast<off_t>(sizeof rec);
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

void closeDataFile(HeldFile& file)
{
    // Success is to mean the records are on the device: an error in their
    // write-back after the exit would never be seen. The error cannot name
    // the record it struck, so any record of the run may be the one lost,
    // and the message says so. A file that this run created is lost with
    // all its records if its folder's entry is not on the device too.
    constexpr const char* mayBeLost = "the records of this run may be lost";
    if (fdatasync(file.outFd) < 0)
        reportError(file.name, mayBeLost, errno);
    else if (file.created)
        if (const int err = syncFolder(file); err != 0)
            reportError(file.name, mayBeLost, err);
    // A failed close may have lost what the writes handed over.
    if (close(file.outFd) < 0)
        reportError(file.name, errno);
    file.outFd = -1;
}

int openDataFile(const HeldFile& file)
{
    // Looked at first, so that nothing but the held file is opened, and no
    // other file's cars are shown as this run's; and checked again once
    // open, for a name that changed in between.
    checkStillHeld(file);
    return openHeldForReading(file);
}
