// Who may change what the way to car.dat meets: the one rule by which each
// step is followed, entered or opened, and the one look at /proc, the only
// /proc that is trusted being the kernel's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A folder as the rule judges it.
struct Folder {
    int fd;         // AT_FDCWD, a descriptor above 2, or -1 where the way names none
    struct stat st; // its status
    int open;       // anyone but the runner and root may write it: 1 or 0, -1 until asked
};

// The user that carreg runs as, whose files and links it trusts beside
// root's.
uid_t runner();

// Whether anyone but the runner and root may write `folder`: another user
// who owns it, every user by its mode, the members of its group unless it
// is the runner's own, or anyone an ACL entry names. Asked once a folder.
// Ends the program naming `name` where its ACL cannot be read but for its
// absence.
bool isOpen(const char* name, Folder& folder);

// Why the link of status `link` in `folder` may not be followed, or null:
// another user's, one with a second name, or one in an open folder.
const char* whyNotFollowed(const char* name, const struct stat& link, Folder& folder);

// Why the folder of status `entered` in `folder` may not be entered, or
// null: another user's, or one in an open folder, unless that is a sticky
// folder of the runner's or root's.
const char* whyNotEntered(const char* name, const struct stat& entered, Folder& folder);

// Whether the existing file of status `file` in `folder` is refused as
// car.dat: in an open folder, one that neither the runner nor the
// folder's owner owns, whose owner would read the runner's records.
bool refusesFile(const char* name, const struct stat& file, Folder& folder);

// How /proc stands, looked at once a run.
enum class Proc { kernels, missing, foreign };

// Whether /proc is the kernel's own, is missing, or is another file
// system in its place. Ends the program naming `name` where the look fails
// for another reason.
Proc procState(const char* name);

// The kernel's name for the file behind descriptor `fd`, /proc/self/fd/N,
// into `path`.
void procPathOf(int fd, char (&path)[32]);
