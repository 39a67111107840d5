// Who may change what the way to car.dat meets: the one rule by which each
// step is followed, entered or opened, and the one look at /proc, which is
// trusted only as the kernel's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A folder as the rule judges it.
struct Folder {
    int fd;         // AT_FDCWD, a descriptor above 2, or -1 where the way names none
    struct stat st; // its status
    int open;       // anyone but the runner and root may write it: 1 or 0, -1 until asked
};

// The user that carreg runs as, trusted beside root.
uid_t runner();

// Whether anyone but the runner and root may write `folder`: its owner,
// every user by its mode, its group's members unless it is the runner's
// own, or anyone its ACL names. Judged once a folder; ends the program
// naming `name` where the ACL cannot be read but for its absence.
bool isOpen(const char* name, Folder& folder);

// Why the link `link` in `folder` may not be followed, or null.
const char* whyNotFollowed(const char* name, const struct stat& link, Folder& folder);

// Why the folder `entered` in `folder` may not be entered, or null.
const char* whyNotEntered(const char* name, const struct stat& entered, Folder& folder);

// Whether the existing file `file` in `folder` is refused as car.dat: in
// an open folder, one that neither the runner nor the folder's owner owns.
bool refusesFile(const char* name, const struct stat& file, Folder& folder);

// How /proc stands, looked at once a run.
enum class Proc { kernels, missing, foreign };

// Whether /proc is the kernel's, missing, or another file system in its
// place. Ends the program naming `name` where the look fails otherwise.
Proc procState(const char* name);

// Puts /proc/self/fd/N, the kernel's name for descriptor `fd`, in `path`.
void procPathOf(int fd, char (&path)[32]);
