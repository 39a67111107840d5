// Reading one car record from a console line.
#pragma once

#include <memory>

#include "car_record.h"
#include "free_block.h"

// Reads one car from standard input, only as far as the record goes, and
// prints "ok" for it. Returns null after a rejection line that names the
// first field that failed, or silently at the end of the input. Ends the
// program with "No memory" when allocation fails.
std::unique_ptr<CarT, FreeBlock> readData();

// Writes "Data ignored due to reading error:", at most 220 bytes of `msg`
// and a line feed straight to descriptor 1, as putStraight does.
void showError(const char* msg);
