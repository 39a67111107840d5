#include "car_record.h"

#include <cstring>

bool isWholeTextOf(const char* field, std::size_t width)
{
    // The zero fill is checked by comparison with zeros, which the C library
    // does many bytes at a time, as strnlen finds the text's end.
    static constexpr char zeros[widestField] = {};
    const std::size_t len = strnlen(field, width);
    return len > 0 && std::memcmp(field + len, zeros, width - len) == 0;
}
