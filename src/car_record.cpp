#include "car_record.h"

#include <algorithm>
#include <cstring>

bool isWholeText(const char* field, std::size_t width)
{
    const std::size_t len = strnlen(field, width);
    return len > 0 && std::all_of(field + len, field + width, [](char b) { return b == '\0'; });
}
