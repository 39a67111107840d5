// The two reports that read car.dat back once the entry has closed it: the
// full listing and the color report.
#pragma once

#include "data_file.h"

// Prints every whole record of the held file, in file order, as record
// blocks. A final fragment shorter than a record is no record.
void showContents(const HeldFile& file);

// Prints the owners of the held file's records whose color is exactly
// `color`, ascending by bytes with equal owners in file order, each with its
// place, then those records' blocks in the same order.
void sortAndDisplay(const HeldFile& file, const char* color);
