// What may serve as car.dat: a regular file that is none of the console's
// streams, told apart from every other file by its device and inode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A file's identity: inode numbers repeat across file systems, so the
// device is half of it.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// The identity of the file that `st` describes.
FileId idOf(const struct stat& st);

// Whether `st` describes a FIFO, a socket or a device. A directory is none
// of them: its open fails with a reason of its own.
bool isFifoSocketOrDevice(const struct stat& st);

// Ends the program naming `name` when the file `id` is standard input,
// output or error: the run would read its own records as input, or list
// its own output back. A closed console descriptor is no file.
void refuseConsoleStream(const char* name, FileId id);

// Ends the program naming `name` when `st` describes another file than
// `held`.
void refuseOtherFile(const char* name, FileId held, const struct stat& st);

// Ends the program when `name` no longer leads to `held`: told as a
// removal when it names nothing, else by the look's own reason.
void refuseMovedName(const char* name, FileId held);
