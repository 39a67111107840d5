// The car record, the data file that holds it, and what every part of the
// program shares: the record block and the fatal-error exits.
#pragma once

#include <cstddef>

// Field widths in bytes, each one more than the longest text it holds.
constexpr std::size_t brandWidth = 41;
constexpr std::size_t ownerWidth = 51;
constexpr std::size_t colorWidth = 41;
constexpr std::size_t numberWidth = 10;

// One car: four zero-terminated texts, zero-filled after the text. The
// structure is the data file's record as it stands on disk.
struct car {
    char brand[brandWidth];
    char owner[ownerWidth];
    char color[colorWidth];
    char number[numberWidth];
};
using CarT = car;

// The unit of every read and write of the data file.
constexpr std::size_t recordSize = 143;

static_assert(sizeof(CarT) == recordSize, "a record has no padding");
static_assert(offsetof(CarT, owner) == 41 && offsetof(CarT, color) == 92 &&
                  offsetof(CarT, number) == 133,
              "the fields stand at their fixed offsets in the file");

// The data file, relative to the current working directory.
constexpr const char* dataFileName = "car.dat";

// Opens the data file `filename` with `flags` (mode 0600 when it creates
// it) on a descriptor above 2, or ends the program naming it. A console
// descriptor that carreg was started without stays closed.
int openDataFile(const char* filename, int flags);

// Opens the data file `filename` for writing, creating it, holds it for
// this run until the program ends, and empties it once it is held. Ends
// the program, leaving the file as it was, when another run holds it, when
// it is not a regular file, or when it is standard input, output or error.
// Where the file system cannot lock, the run goes on unguarded. Returns
// the writing descriptor, above 2.
int createDataFile(const char* filename);

// Prints `rec` on standard output as its five-line record block. A text
// that lacks its zero byte is printed only up to the end of its field.
void showRecord(const CarT& rec);

// Prints `msg`, ": " and the text of errno on standard error, then ends the
// program with exit status 1 through exit(), which flushes standard output.
[[noreturn]] void errorAndQuit(const char* msg);

// Ends the program naming stdin when a read of standard input has failed,
// so that an error is never taken for the end of the input. Called after
// every read of standard input, whatever that read returned.
void checkInput();
