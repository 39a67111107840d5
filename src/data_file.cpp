#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fatal_error.h"
#include "output.h"
#include "path_walk.h"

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

// Opens the entry that the walk `at` reached with `flags`, or ends the
// program naming `name`.
int openOrQuit(const char* name, const Reached& at, int flags)
{
    const int fd = openReached(at, flags);
    // Opened without waiting, a FIFO without a reader, a socket or a device
    // without its driver answers ENXIO: none of them holds records.
    if (fd < 0 && errno == ENXIO)
        refuseAndQuit(name, notRegular);
    // Where the look found nothing, something was put there since.
    if (fd < 0 && errno == EEXIST)
        refuseAndQuit(name, replaced);
    if (fd < 0)
        errorAndQuit(name);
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

// Opens the held file, which the walk `at` reached, for reading, or ends
// the program when the entry is another file by now.
int openHeldForReading(const HeldFile& file, const Reached& at)
{
    const int inFd = openOrQuit(file.name, at, O_RDONLY | O_NONBLOCK);
    if (idOf(statOfDescriptor(file.name, inFd)) != file.id)
        refuseAndQuit(file.name, replaced);
    return inFd;
}

// The walk to the name of the held file, or the end of the program where
// the name no longer leads to it: told as a removal when it names nothing,
// else by the walk's own reason.
Reached walkToHeld(const HeldFile& file)
{
    const Reached at = walkTo(file.name);
    if (!at.found || idOf(at.st) != file.id)
        refuseAndQuit(file.name, replaced);
    return at;
}

// Puts the folder `folderFd`, a walk's, on the device. Returns 0, or the
// reason of the call that failed.
int syncFolder(int folderFd)
{
    const int dirFd = openFolder(folderFd);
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
    const Reached at = walkTo(filename);
    if (at.dirFd == -1)
        errorAndQuit(filename, ENOENT);
    // Looked at before it is opened: the open of a device, or of a FIFO
    // that a reader waits on, can have effects of its own (a tape rewinds,
    // the reader is handed an end of file).
    if (at.found && isFifoSocketOrDevice(at.st))
        refuseAndQuit(filename, notRegular);

    // One open in the folder reached, with O_CREAT, so that the kernel
    // applies its protections of sticky folders; with O_EXCL where the look
    // found nothing, so that nothing put there since is opened. Not emptied
    // by the open: only a run that holds the file may empty it. O_NONBLOCK
    // keeps the open of a FIFO put in its place from waiting for a reader,
    // and does nothing to a regular file.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (at.found ? 0 : O_EXCL);
    HeldFile file{filename, openOrQuit(filename, at, flags), -1, -1, {}, 0};
    const struct stat st = statOfDescriptor(filename, file.outFd);
    // What was looked at is what was opened, or a file that this open
    // made, which is regular.
    if (at.found && idOf(st) != idOf(at.st))
        refuseAndQuit(filename, replaced);
    if (st.st_nlink > 1)
        refuseAndQuit(filename, "has other names, which emptying it would empty too");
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
    close(openHeldForReading(file, at));
    if (ftruncate(file.outFd, 0) < 0)
        errorAndQuit(filename);
    // A new file's entry in its folder is put on the device at the end of
    // the entry, through the folder that the walk reached.
    if (at.found)
        leaveFolder(at.dirFd);
    else
        file.folderFd = at.dirFd;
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
    leaveFolder(walkToHeld(file).dirFd);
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
    else if (file.folderFd != -1)
        if (const int err = syncFolder(file.folderFd); err != 0)
            reportError(file.name, mayBeLost, err);
    leaveFolder(file.folderFd);
    file.folderFd = -1;
    // A failed close may have lost what the writes handed over.
    if (close(file.outFd) < 0)
        reportError(file.name, errno);
    file.outFd = -1;
}

int openDataFile(const HeldFile& file)
{
    // Walked to first, so that nothing but the held file is opened, and no
    // other file's cars are shown as this run's; and checked again once
    // open, for an entry that changed in between.
    const Reached at = walkToHeld(file);
    const int inFd = openHeldForReading(file, at);
    leaveFolder(at.dirFd);
    return inFd;
}
