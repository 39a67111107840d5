#include "car_record.h"

#include <algorithm>
#include <cstring>

bool isWholeText(const char* field, std::size_t width)
{
    // The zero fill is checked by comparison with zeros, which the C library
    // does many bytes at a time, as strnlen finds the text's end.
    static constexpr char zeros[std::max({brandWidth, ownerWidth, colorWidth, numberWidth})] = {};
    const std::size_t len = strnlen(field, width);
    return len > 0 && width <= sizeof zeros && std::memcmp(field + len, zeros, width - len) == 0;
}
