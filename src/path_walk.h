// The way to a file by name, walked one step at a time on descriptors of
// the folders reached, so that each link met is looked at before it is
// followed, and what is opened is what was looked at.
#pragma once

#include <sys/stat.h>

#include <climits>

#include "trust.h"

// Where a walk to a name ended.
struct Reached {
    // The folder that holds the last entry of the way; its descriptor is
    // -1 where a folder on the way names nothing.
    Folder folder;
    char leaf[NAME_MAX + 1]; // the last entry's name in that folder
    bool found;              // the entry is there, and st is its status: no link's
    struct stat st;
    // The look's own descriptor of the entry (O_PATH), above 2, where found;
    // else -1.
    int entryFd;
};

// Walks to `name`, following a link and entering a folder, wherever on the
// way it is met, only where the rule of trust allows it (whyNotFollowed,
// whyNotEntered). Ends the program naming `name` on any other, with
// `refusal` as the reason where it is given and the rule's own otherwise,
// past 40 links, or on a step that fails other than by naming nothing.
Reached walkTo(const char* name, const char* refusal = nullptr);

// Opens the entry that the walk `at` found with `flags` (no O_CREAT)
// through its look's descriptor in /proc/self/fd, on a descriptor above
// 2; -1 with errno set where that fails. For the kernel's /proc alone.
int reopenReached(const Reached& at, int flags);

// Opens the entry of `at` by its name with `flags`, adding O_NOFOLLOW and
// O_NOCTTY, on a descriptor above 2 (mode 0600 where it creates the file);
// -1 with errno set where that fails. A console descriptor that carreg
// was started without stays closed.
int openReached(const Reached& at, int flags);

// Opens the folder `dirFd` of a walk for reading, on a descriptor above 2;
// -1 with errno set where that fails.
int openFolder(int dirFd);

// Opens the folder above the folder `dirFd` on a descriptor above 2: to
// read, where the runner may, else only to go on from (O_PATH), as
// `readable` then says; -1 with errno set where neither can be had.
int openFolderAbove(int dirFd, bool& readable);

// Closes the descriptors that the walk `at` holds, the entry's and the
// folder's, and marks them closed.
void leaveWalk(Reached& at);

// Closes the folder's descriptor of a walk, where it has one.
void leaveFolder(int dirFd);
