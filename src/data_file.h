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
    // The folder that holds the file, whose entry in it, and each folder's
    // above it, is synced once: at the end of the entry or, with
    // syncEachRecord, at the start. AT_FDCWD or a descriptor above 2; -1
    // once synced or given up.
    int folderFd;
    FileId folderId;     // that folder's identity, where the climb above it starts
    FileId id;           // what every later open and look is checked against
    off_t end;           // where the last whole record ends
    bool syncEachRecord; // each record is put on the device as it is stored
    bool unsynced;       // a write or a cut-back is not on the device yet
};

// Opens `filename`, creating it, holds it, checks that it can be read back,
// and only then empties it, the emptying put on the device. With
// `syncEachRecord`, each record is to be put on the device as it is
// stored, and the file's entry in its folder, with the folders above, is
// put there at once. A link
// on the way is followed only where nobody but the runner and root could
// have put it, and what is opened is what was looked at. A file with other
// names is refused, since emptying it would empty them too. Every refusal
// ends the program before any input is read and undoes nothing: an
// existing file is left as it was, and one that the open created stays,
// empty.
HeldFile createDataFile(const char* filename, bool syncEachRecord);

// Writes `rec` behind the last whole record, and puts it on the device where
// syncEachRecord says so. A failed write or sync is told and cut back;
// each record goes to its own offset, so those after it still stand on the
// 143-byte grid when the cut-back fails too.
void storeRecord(HeldFile& file, const CarT& rec);

// Ends the program when the name no longer leads to the held file: told as
// a removal or replacement when it names nothing, another file, or a link
// or folder that the walk refuses; a step that fails, with its reason.
void checkStillHeld(const HeldFile& file);

// Ends the entry: puts on the device what of the records is not there
// yet, with the folder's entry of the file and the folders above, and
// closes the writing descriptor, telling each failure.
void closeDataFile(HeldFile& file);

// Opens the held file for reading, on a descriptor above 2; ends the
// program before anything is opened when the name leads to another file,
// told as a removal or replacement, as checkStillHeld tells it.
int openDataFile(const HeldFile& file);
