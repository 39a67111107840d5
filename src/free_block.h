// The release of what calloc gave, for a std::unique_ptr.
#pragma once

#include <cstdlib>

// Frees what calloc gave: the design's own allocations are zero-filled,
// and a failed one is a null, never an exception.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
