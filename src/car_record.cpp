#include "car_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Ends the program with `filename`, ": " and `why` on standard error.
[[noreturn]] void refuse(const char* filename, const char* why)
{
    std::fprintf(stderr, "%s: %s\n", filename, why);
    std::exit(EXIT_FAILURE);
}

// Refuses the data file, open on `fd` and described by `st`, when it is
// one of the console's streams: the run would read its own data as input,
// or list its own output back without end.
void refuseConsoleStream(const char* filename, const struct stat& st)
{
    constexpr const char* names[] = {"same file as standard input", "same file as standard output",
                                     "same file as standard error"};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat console {};
        // A console descriptor that is closed is no file at all.
        if (fstat(fd, &console) == 0 && console.st_dev == st.st_dev && console.st_ino == st.st_ino)
            refuse(filename, names[fd]);
    }
}

} // namespace

int openDataFile(const char* filename, int flags)
{
    const int fd = open(filename, flags, S_IRUSR | S_IWUSR);
    // Opened without waiting, a FIFO without a reader, a socket or a device
    // without its driver answers ENXIO: none of them holds records.
    if (fd < 0 && errno == ENXIO)
        refuse(filename, "not a regular file");
    if (fd < 0)
        errorAndQuit(filename);
    if (fd > STDERR_FILENO)
        return fd;
    // On a console descriptor the console's text would go into the file,
    // or the file would be read as the console: move it above them. The
    // low one is closed before a failure is told, so that not even that
    // message can land in the file.
    const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    const int err = errno;
    close(fd);
    if (high < 0) {
        errno = err;
        errorAndQuit(filename);
    }
    return high;
}

int createDataFile(const char* filename)
{
    // Not emptied by the open: only a run that holds the file may empty
    // it. O_NONBLOCK keeps the open of a FIFO from waiting for a reader,
    // and does nothing to a regular file.
    const int outFd = openDataFile(filename, O_WRONLY | O_CREAT | O_NONBLOCK);
    struct stat st {};
    if (fstat(outFd, &st) < 0)
        errorAndQuit(filename);
    if (!S_ISREG(st.st_mode))
        refuse(filename, "not a regular file");
    refuseConsoleStream(filename, st);

    // A lock on the open file itself, not on the process as fcntl's record
    // locks are, so closing another descriptor of car.dat keeps it. A file
    // system that cannot lock at all leaves the run unguarded.
    const bool held = flock(outFd, LOCK_EX | LOCK_NB) == 0;
    if (!held && errno == EWOULDBLOCK)
        refuse(filename, "in use by another run");
    // The hold outlasts the writing descriptor, which the entry closes: a
    // second descriptor of the same open file keeps it until the exit.
    if (held && fcntl(outFd, F_DUPFD, STDERR_FILENO + 1) < 0)
        errorAndQuit(filename);
    if (ftruncate(outFd, 0) < 0)
        errorAndQuit(filename);
    return outFd;
}

void showRecord(const CarT& rec)
{
    // The precision bounds each text by its field, so a record from a file
    // this program did not write cannot make printf read past it.
    std::printf("Brand: %.*s\nOwner: %.*s\nColor: %.*s\nNumber: %.*s\n"
                "-----------\n",
                static_cast<int>(sizeof rec.brand), rec.brand, static_cast<int>(sizeof rec.owner),
                rec.owner, static_cast<int>(sizeof rec.color), rec.color,
                static_cast<int>(sizeof rec.number), rec.number);
}
