#include "car_record.h"

#include <algorithm>
#include <cstring>

#include "io.h"

bool isWholeText(const char* field, std::size_t width)
{
    const std::size_t len = strnlen(field, width);
    return len > 0 && std::all_of(field + len, field + width, [](char b) { return b == '\0'; });
}

void showRecord(const CarT& rec)
{
    // The precision bounds each text by its field, so a record from a file
    // this program did not write cannot make printf read past it.
    printOutput("Brand: %.*s\nOwner: %.*s\nColor: %.*s\nNumber: %.*s\n"
                "-----------\n",
                static_cast<int>(sizeof rec.brand), rec.brand, static_cast<int>(sizeof rec.owner),
                rec.owner, static_cast<int>(sizeof rec.color), rec.color,
                static_cast<int>(sizeof rec.number), rec.number);
}
