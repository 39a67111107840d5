// The data file as a run holds it: created and emptied once it is held,
// refused when it cannot hold this run's records, written a whole record
// at a time, and checked to be the held file whenever it is opened again.
#pragma once

#include <sys/types.h>

#include "car_record.h"

// Opens `filename` for writing, creating it, holds it for this run until
// the program ends, and empties it once it is held. Ends the program,
// leaving the file as it was, when another run or program holds it, when
// it is not a regular file (told by its name before it is opened, and
// again by the file opened), when it is standard input, output or error,
// when this run could not read it back (a file it created for that is
// removed again), or when it cannot be opened or emptied. Where the file
// system cannot lock, the run goes on unguarded. Returns the writing
// descriptor, above 2.
int createDataFile(const char* filename);

// Writes `rec` to `outFd`, the writing descriptor of `filename`, at `end`,
// the end of the last whole record, and moves `end` past it. A write that
// fails is reported, naming `filename`, with its reason, and the file is
// cut back to `end`; `end` is then unchanged and the result false. Each record is written at its
// own offset, so that it stands on the 143-byte grid even when a cut-back fails: the next record is
// written over what is left, and what is left at the end is a fragment the reports pass.
bool storeRecord(const char* filename, int outFd, const CarT& rec, off_t& end);

// Ends the program when `filename` no longer names the held file: removed,
// or another file put in its place.
void checkStillHeld(const char* filename);

// Ends the entry: ends the program when `filename` no longer names the
// held file, else puts what was written to `outFd` on the device and
// closes it. Returns false, after reporting each, when either failed.
bool closeDataFile(const char* filename, int outFd);

// Opens `filename` for reading on a descriptor above 2, without waiting and
// without taking a terminal as controlling terminal. Ends the program
// naming it when it cannot be opened, or when a file is held and this is
// not it, before the caller reads a byte of another file.
int openDataFile(const char* filename);
