// car.dat through the run: created or emptied once this run holds it,
// written a whole record at a time, and opened again by the reports only
// while its name still leads to the file held.
#pragma once

#include <sys/types.h>

#include "car_record.h"

// A file's identity: inode numbers repeat across file systems, so the
// device is half of it.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// The file that this run holds, from its creation to the exit.
struct HeldFile {
    const char* name; // as the messages name it
    int outFd;        // the entry's writing descriptor, above 2; -1 once closed
    int holdFd;       // keeps the lock to the exit; -1 where the file system cannot lock
    // The folder that holds the file, synced with those above it at the
    // entry's end, or its start with syncEachRecord: AT_FDCWD or a
    // descriptor above 2; -1 once synced or given up.
    int folderFd;
    FileId folderId;     // that folder's identity, where the climb above it starts
    FileId id;           // what every later open and look is checked against
    off_t end;           // where the last whole record ends
    bool syncEachRecord; // each record is put on the device as it is stored
    bool unsynced;       // a write or a cut-back is not on the device yet
};

// Opens `filename` by the rule of trust, creating it, holds it, checks that
// it can be read back, and only then empties it, the emptying put on the
// device. With `syncEachRecord` each record is to be put on the device as
// it is stored, and the file's name at once. A file with other names is
// refused, since emptying it would empty them too. Every failure ends the
// program before any input is read and undoes nothing: an earlier file is
// left as it was, and one made before the failure stays, empty.
HeldFile createDataFile(const char* filename, bool syncEachRecord);

// Writes `rec` at its own offset behind the last whole record, and syncs it
// where syncEachRecord says so. A failed write or sync is told and cut
// back; the records after it stand on the 143-byte grid even where the
// cut-back fails too.
void storeRecord(HeldFile& file, const CarT& rec);

// Ends the program when the name no longer leads to the held file: told as
// a removal or replacement when it names nothing, another file, or a link
// or folder that the walk refuses; a step that fails, with its reason.
void checkStillHeld(const HeldFile& file);

// Ends the entry: syncs what is not on the device yet, the file's folder
// and those above it, and closes the writing descriptor, telling each
// failure.
void closeDataFile(HeldFile& file);

// Opens the held file for reading, on a descriptor above 2, once the name
// is found to lead to it as checkStillHeld finds it.
int openDataFile(const HeldFile& file);
