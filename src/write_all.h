// Writing a buffer whole to a descriptor, as car.dat's records and the
// console's rejection lines are written.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "reasons.h"

// Writes the `size` bytes at `bytes` to `fd`, at its position when `at` is
// negative, else at offset `at` and on. A write cut short is continued with
// the rest and an interrupted one is repeated. Returns 0 when every byte
// was written, else the reason of the write that failed: its error number,
// or wroteNothing for one that stored no byte.
int writeAll(int fd, const void* bytes, std::size_t size, off_t at);
