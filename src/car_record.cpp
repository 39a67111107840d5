#include "car_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int openDataFile(const char* filename, int flags)
{
    const int fd = open(filename, flags, S_IRUSR | S_IWUSR);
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
