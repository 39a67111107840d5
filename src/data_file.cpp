#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "errors.h"
#include "path_walk.h"
#include "write_all.h"

namespace {

constexpr const char* replaced = "removed or replaced during the run";
constexpr const char* notRegular = "not a regular file";
constexpr const char* mayBeLost = "the records of this run may be lost";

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

// The walk to the name of the held file, or the end of the program where
// the name no longer leads to it: told as a removal or replacement when it
// names nothing, another file, or a link or folder that the walk refuses.
Reached walkToHeld(const HeldFile& file)
{
    const Reached at = walkTo(file.name, replaced);
    if (!at.found || idOf(at.st) != file.id)
        refuseAndQuit(file.name, replaced);
    return at;
}

// Ends the program naming `name` where the entry that the walk `at` found
// must not serve as car.dat, by what its look found, before any open.
void refuseUnfit(const char* name, Reached& at)
{
    // The open of a device, or of a FIFO that a reader waits on, can have
    // effects of its own (a tape rewinds, the reader is handed an end of
    // file).
    if (isFifoSocketOrDevice(at.st))
        refuseAndQuit(name, notRegular);
    if (S_ISREG(at.st.st_mode) && at.st.st_nlink > 1)
        refuseAndQuit(name, "has other names, which emptying it would empty too");
    // Told as the kernel tells it, so that the message is the same at any
    // setting of fs.protected_regular.
    if (refusesFile(name, at.st, at.folder))
        errorAndQuit(name, EACCES);
    refuseConsoleStream(name, idOf(at.st));
}

// Ends the program naming `name` where, without the kernel's /proc,
// car.dat would be opened by its name in an open folder: a swap between the
// look and the open would go unseen there.
void refuseOpenByName(const char* name, Reached& at)
{
    const Proc proc = procState(name);
    if (proc == Proc::kernels || !isOpen(name, at.folder))
        return;
    refuseAndQuit(name, proc == Proc::missing
                            ? "/proc is not mounted, and another user may change its folder"
                            : "/proc is not the kernel's, and another user may change its folder");
}

// Opens the entry that the walk `at` found with `flags`: the very file
// looked at, whatever has been put at its name since. Without the kernel's
// /proc, by its name, in a folder that is not open, and checked.
int openFound(const char* name, Reached& at, int flags)
{
    if (procState(name) == Proc::kernels) {
        const int fd = reopenReached(at, flags);
        if (fd < 0)
            errorAndQuit(name);
        // Nothing is read or written through it before this look.
        if (idOf(statOfDescriptor(name, fd)) != idOf(at.st))
            refuseAndQuit(name, "/proc/self/fd gave another file than the one looked at");
        return fd;
    }
    refuseOpenByName(name, at);
    // O_NONBLOCK keeps the open of a FIFO put in its place from waiting,
    // and does nothing to a regular file. A name that now leads to no
    // regular file, or to none, was changed since the look.
    const int byName = openReached(at, flags | O_NONBLOCK);
    if (byName < 0 && (errno == ENXIO || errno == ENOENT || errno == ELOOP))
        refuseAndQuit(name, replaced);
    if (byName < 0)
        errorAndQuit(name);
    if (idOf(statOfDescriptor(name, byName)) != idOf(at.st))
        refuseAndQuit(name, replaced);
    // The file looked at: its reads and writes wait as any file's do.
    if (fcntl(byName, F_SETFL, 0) < 0)
        errorAndQuit(name);
    return byName;
}

// The entry's writing descriptor: of the file that the walk `at` found,
// or of one made where it found none, whose identity goes into `id`.
int openToWrite(const char* name, Reached& at, FileId& id)
{
    for (bool again = false;; again = true) {
        if (at.folder.fd == -1)
            errorAndQuit(name, ENOENT);
        if (at.found) {
            refuseUnfit(name, at);
            id = idOf(at.st);
            // Not emptied by the open: only a run that holds the file may
            // empty it.
            return openFound(name, at, O_WRONLY);
        }
        // Refused before the file is made, as every refusal is: its later
        // opens would be by its name.
        refuseOpenByName(name, at);
        // O_EXCL, so that nothing put there since the look is opened.
        const int fd = openReached(at, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) {
            id = idOf(statOfDescriptor(name, fd));
            return fd;
        }
        if (errno != EEXIST)
            errorAndQuit(name);
        if (again)
            refuseAndQuit(name, replaced);
        // Another run started at the same moment may have made it first:
        // a second walk finds its file, and its lock tells so.
        leaveWalk(at);
        at = walkTo(name);
    }
}

// Puts the folder `fd`, open to read, on the device. Returns 0, or the
// reason of the sync that failed. A file system that cannot sync a folder
// at all keeps its entries by its own means: that is no loss.
int syncOpenFolder(int fd)
{
    const int err = fsync(fd) < 0 ? errno : 0;
    static_assert(ENOTSUP == EOPNOTSUPP, "Linux gives one error both names");
    return err == EINVAL || err == EOPNOTSUPP ? 0 : err;
}

// Puts the folder `folderFd`, a walk's, on the device, as syncOpenFolder
// does, and returns as it does, or the reason why it cannot be opened.
int syncFolder(int folderFd)
{
    const int fd = openFolder(folderFd);
    if (fd < 0)
        return errno;
    const int err = syncOpenFolder(fd);
    // Nothing was written through it, so a failed close loses nothing.
    close(fd);
    return err;
}

// Puts each folder above the folder `fd`, of identity `below`, on the
// device, up to the root of its file system, and closes `fd`: the name of
// a folder made just before the run, as by mkdir -p, and with it every
// file below, lasts only once the folder above it is synced. A folder that
// the runner may not read is passed over, and one that it may not pass
// through ends the climb. Returns 0, or the reason of the call that failed.
int syncFoldersAbove(int fd, FileId below)
{
    int err = 0;
    for (;;) {
        struct stat st {};
        if (fstatat(fd, "..", &st, 0) < 0) {
            err = errno == EACCES ? 0 : errno;
            break;
        }
        // Above the root of its file system, or the root folder's own "..".
        if (st.st_dev != below.dev || st.st_ino == below.ino)
            break;
        bool readable = false;
        const int up = openFolderAbove(fd, readable);
        if (up < 0) {
            err = errno;
            break;
        }
        leaveFolder(fd);
        fd = up;
        below = idOf(st);
        if (readable && (err = syncOpenFolder(fd)) != 0)
            break;
    }
    leaveFolder(fd);
    return err;
}

// Puts the entry of the held file in its folder on the device, and the
// folders above it, once: the file is lost with all its records if its
// name is not there too, as a new file's, or an earlier one's whose name
// never reached the device, as after a cp just before the start. A
// failure is told as a loss of the run's records.
void syncEntry(HeldFile& file)
{
    if (file.folderFd == -1)
        return;
    int err = syncFolder(file.folderFd);
    // The climb takes the folder's descriptor over, and closes it.
    const int fd = std::exchange(file.folderFd, -1);
    if (err == 0)
        err = syncFoldersAbove(fd, file.folderId);
    else
        leaveFolder(fd);
    if (err != 0)
        reportError(file.name, mayBeLost, err);
}

} // namespace

HeldFile createDataFile(const char* filename, bool syncEachRecord)
{
    Reached at = walkTo(filename);
    HeldFile file{filename, -1, -1, -1, {}, {}, 0, syncEachRecord, false};
    file.outFd = openToWrite(filename, at, file.id);
    const bool found = at.found;
    // The file's entry in its folder is put on the device at the end of
    // the entry, through the folder that the walk reached.
    file.folderFd = at.folder.fd;
    file.folderId = idOf(at.folder.st);
    at.folder.fd = -1;
    leaveWalk(at);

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
    close(openDataFile(file));
    if (ftruncate(file.outFd, 0) < 0)
        errorAndQuit(filename);
    // On the device before the first record is written: a power cut could
    // otherwise keep the earlier records beside this run's, or in their
    // place, and an old car would read as this run's. A new file holds
    // nothing to empty.
    if (found && fdatasync(file.outFd) < 0)
        errorAndQuit(filename);
    // Where each record is put on the device as it is stored, so is its
    // name, before the first.
    if (syncEachRecord)
        syncEntry(file);
    return file;
}

void storeRecord(HeldFile& file, const CarT& rec)
{
    int err = writeAll(file.outFd, &rec, sizeof rec, file.end);
    file.unsynced = true;
    if (err == 0 && file.syncEachRecord) {
        err = fdatasync(file.outFd) < 0 ? errno : 0;
        file.unsynced = err != 0;
    }
    // A cut-back reaches the device with the next record's sync, or the
    // end's.
    if (err != 0) {
        reportError(file.name, err);
        if (ftruncate(file.outFd, file.end) < 0)
            reportError(file.name, errno);
        return;
    }
    file.end += static_cast<off_t>(sizeof rec);
}

void checkStillHeld(const HeldFile& file)
{
    Reached at = walkToHeld(file);
    leaveWalk(at);
}

void closeDataFile(HeldFile& file)
{
    // Success is to mean the records are on the device: an error in their
    // write-back after the exit would never be seen. The error cannot name
    // the record it struck, so any record of the run may be the one lost,
    // and the message says so. At a terminal each record is there already.
    if (file.unsynced && fdatasync(file.outFd) < 0)
        reportError(file.name, mayBeLost, errno);
    else
        syncEntry(file);
    leaveFolder(file.folderFd);
    file.folderFd = -1;
    // A failed close may have lost what the writes handed over.
    if (close(file.outFd) < 0)
        reportError(file.name, errno);
    file.outFd = -1;
}

int openDataFile(const HeldFile& file)
{
    // Walked to first, so that no other file's cars are shown as this
    // run's, then the file looked at is opened itself.
    Reached at = walkToHeld(file);
    const int inFd = openFound(file.name, at, O_RDONLY);
    leaveWalk(at);
    return inFd;
}
