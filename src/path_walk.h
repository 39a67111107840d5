// The way to a file by name, walked one step at a time on descriptors of
// the folders reached, each link and folder judged before it is followed
// or entered, and what is opened what was looked at.
#pragma once

#include <sys/stat.h>

#include <climits>

#include "trust.h"

// Where a walk to a name ended.
struct Reached {
    Folder folder;           // that holds the last entry; its fd -1 where a folder names nothing
    char leaf[NAME_MAX + 1]; // the last entry's name in that folder
    bool found;              // the entry is there, and st is its status: no link's
    struct stat st;
    int entryFd; // the look's own (O_PATH), above 2, where found; else -1
};

// Walks to `name`, following each link and entering each folder met only
// where the rule of trust allows it. Ends the program naming `name` on any
// other, with `refusal` as the reason where given, else the rule's; past 40
// links; or on a step that fails other than by naming nothing.
Reached walkTo(const char* name, const char* refusal = nullptr);

// Opens the entry that `at` found with `flags` (no O_CREAT) through its
// look's descriptor in the kernel's /proc/self/fd, on a descriptor above
// 2; -1 with errno set where that fails.
int reopenReached(const Reached& at, int flags);

// Opens the entry of `at` by its name with `flags`, O_NOFOLLOW and
// O_NOCTTY, on a descriptor above 2 (mode 0600 where it creates the file);
// -1 with errno set where that fails.
int openReached(const Reached& at, int flags);

// Opens the folder `dirFd` of a walk for reading, on a descriptor above 2;
// -1 with errno set where that fails.
int openFolder(int dirFd);

// Opens the folder above `dirFd`, on a descriptor above 2, to read where
// the runner may, else to climb on from (O_PATH), as `readable` says; -1
// with errno set where neither can be had.
int openFolderAbove(int dirFd, bool& readable);

// Closes the entry's and the folder's descriptors of `at`, and marks them
// closed.
void leaveWalk(Reached& at);

// Closes the folder's descriptor of a walk, where it has one.
void leaveFolder(int dirFd);
