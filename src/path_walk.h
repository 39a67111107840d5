// The way to a file by name, walked one step at a time on descriptors of
// the folders reached, so that each link met is looked at before it is
// followed, and what is opened is what was looked at.
#pragma once

#include <sys/stat.h>

#include <climits>

// Where a walk to a name ended.
struct Reached {
    // The folder that holds the last entry of the way: AT_FDCWD, a
    // descriptor above 2 that the caller closes (leaveFolder), or -1 where
    // a folder on the way names nothing.
    int dirFd;
    char leaf[NAME_MAX + 1]; // the last entry's name in that folder
    bool found;              // the entry is there, and st is its status: no link's
    struct stat st;
};

// Walks to `name`, following a link, wherever on the way it is met, only
// where the runner or root owns it. Ends the program naming `name` on any
// other link, past 40 links, or on a step that fails other than by naming
// nothing.
Reached walkTo(const char* name);

// Opens the entry of `at` with `flags`, adding O_NOFOLLOW and O_NOCTTY, on
// a descriptor above 2 (mode 0600 where it creates the file); -1 with
// errno set where that fails. A console descriptor that carreg was started
// without stays closed.
int openReached(const Reached& at, int flags);

// Opens the folder `dirFd` of a walk for reading, on a descriptor above 2;
// -1 with errno set where that fails.
int openFolder(int dirFd);

// Closes the folder's descriptor of a walk, where it has one.
void leaveFolder(int dirFd);
