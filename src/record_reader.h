// Reading one car record from a console line.
#pragma once

#include <memory>

#include "car_record.h"
#include "free_block.h"

// Reads one car from standard input, only as far as the record goes, and
// prints "ok" for it. Returns null after a rejection line that names the
// first field that failed to read, or silently when the input ended before
// the brand. Ends the program with "No memory" when allocation fails, and
// naming stdin when standard input cannot be read.
std::unique_ptr<CarT, FreeBlock> readData();

// Writes "Data ignored due to reading error:", `msg` (at most 220 bytes of
// it) and a line feed straight to descriptor 1, ahead of whatever the
// standard output stream still holds. A line that cannot be written whole
// has its reason remembered as lost output.
void showError(const char* msg);
