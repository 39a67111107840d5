/*
 * Tells files apart by device and inode rather than by name. The refuse functions return only when
 * the file passes, and otherwise end the program with a message.
 */
#include "file_checks.h"

#include <unistd.h>

#include <cerrno>

#include "fatal_error.h"

namespace {

constexpr const char* replaced = "removed or replaced during the run";

} // namespace

FileId idOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

bool isFifoSocketOrDevice(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
           S_ISBLK(st.st_mode);
}

void refuseConsoleStream(const char* name, FileId id)
{
    // Indexed by descriptor number, so the order must stay input 0, output 1, error 2.
    constexpr const char* streams[] = {"same file as standard input",
                                       "same file as standard output",
                                       "same file as standard error"};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat console {};
        if (fstat(fd, &console) == 0 && idOf(console) == id)
            refuseAndQuit(name, streams[fd]);
    }
}

void refuseOtherFile(const char* name, FileId held, const struct stat& st)
{
    if (idOf(st) != held)
        refuseAndQuit(name, replaced);
}

void refuseMovedName(const char* name, FileId held)
{
    struct stat st {};
    // stat follows a link, so the file it leads to is compared. No call comes between stat and
    // errorAndQuit, which reads errno.
    if (stat(name, &st) == 0)
        refuseOtherFile(name, held, st);
    else if (errno == ENOENT)
        refuseAndQuit(name, replaced);
    else
        errorAndQuit(name);
}
