// The two reports that read the data file back: the full listing and the
// color report.
#pragma once

#include <sys/types.h>

#include "car_record.h"

// One match of the color report: where its record starts in the data file,
// and a copy of its owner, the sort key.
struct sortRec {
    off_t pos;
    char owner[ownerWidth];
};
using SortRecT = sortRec;

static_assert(sizeof(SortRecT::pos) >= 8, "offsets past 2 GiB stay right");

// Prints every whole record of `filename`, in file order, as record
// blocks. Ends the program when the file cannot be opened or read, or is
// not the file that the run holds.
void showContents(const char* filename);

// Prints the owners of the records of `filename` whose color is exactly
// `color`, ascending by bytes with equal owners in file order and each with
// its place, then those records' blocks in the same order. Ends the program
// when the file cannot be opened or read, or is not the file that the run
// holds, or memory runs out.
void sortAndDisplay(const char* filename, const char* color);

// Compares the owners of two SortRecT byte by byte, as strcmp does: below,
// at or above zero as `r1` sorts before, with or after `r2`.
int cmpRec(const void* r1, const void* r2);
