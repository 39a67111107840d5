// Writing a buffer whole to a descriptor, as car.dat's records and the
// console's rejection lines are written.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "reasons.h"

// Writes the `size` bytes at `bytes` to `fd`, at its position when `at` is
// negative, else at offset `at`, continuing a write cut short and repeating
// an interrupted one. Returns 0, or the failed write's error number, or
// wroteNothing for one that stored no byte.
int writeAll(int fd, const void* bytes, std::size_t size, off_t at);
