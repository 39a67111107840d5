// The car record: its layout, which is the data file's.
#pragma once

#include <algorithm>
#include <cstddef>

// Field widths in bytes, each one more than the longest text it holds.
constexpr std::size_t brandWidth = 41;
constexpr std::size_t ownerWidth = 51;
constexpr std::size_t colorWidth = 41;
constexpr std::size_t numberWidth = 10;

// One car, as the data file's record stands on disk: four zero-terminated
// texts, zero-filled after the text.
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

// The widest field, whose width the test of a text field can take.
constexpr std::size_t widestField = std::max({brandWidth, ownerWidth, colorWidth, numberWidth});

// Whether the `width` bytes at `field` hold one whole text: not empty, and
// nothing but zero bytes after its end. `width` is at most widestField.
bool isWholeTextOf(const char* field, std::size_t width);

// Whether the text field `field` holds one whole text, as isWholeTextOf
// tells: the scans take a NUL byte like any other, and one inside a text
// would leave it empty or cut in two. A trailing NUL is lost in the fill.
template <std::size_t width> bool isWholeText(const char (&field)[width])
{
    static_assert(width <= widestField, "the test of a text field knows no wider field");
    return isWholeTextOf(field, width);
}
