#include "reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Whether a read of `filename` that returned `n` brought a whole record.
// The end of the file brings none, and nor does a final fragment shorter
// than a record. A read that failed ends the program naming the file.
bool gotRecord(ssize_t n, const char* filename)
{
    if (n < 0)
        errorAndQuit(filename);
    return n == static_cast<ssize_t>(recordSize);
}

// Reads the next record of `filename` into `buf`; false at its end.
bool readRecord(int inFd, CarT& buf, const char* filename)
{
    return gotRecord(read(inFd, &buf, sizeof buf), filename);
}

// Whether the record's color is exactly `color`. The bound keeps the
// comparison inside the field when a foreign file lacks the zero byte.
bool hasColor(const CarT& rec, const char* color)
{
    return std::strncmp(rec.color, color, sizeof rec.color) == 0;
}

// The owner order of the report: by cmpRec, and equal owners in file order,
// which their offsets give.
bool comesBefore(const SortRecT& a, const SortRecT& b)
{
    const int res = cmpRec(&a, &b);
    return res < 0 || (res == 0 && a.pos < b.pos);
}

} // namespace

void showContents(const char* filename)
{
    static CarT buf;
    const int inFd = openDataFile(filename, O_RDONLY);
    while (readRecord(inFd, buf, filename))
        showRecord(buf);
    // Nothing was written through it, so a failed close loses nothing.
    close(inFd);
}

void sortAndDisplay(const char* filename, const char* color)
{
    static CarT buf;
    const int inFd = openDataFile(filename, O_RDONLY);

    std::size_t count = 0;
    while (readRecord(inFd, buf, filename))
        if (hasColor(buf, color))
            ++count;
    if (lseek(inFd, 0, SEEK_SET) < 0)
        errorAndQuit(filename);

    std::vector<SortRecT> sortArray;
    try {
        sortArray.resize(count);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        errorAndQuit("No memory");
    }

    // The offsets are counted rather than asked of the system: each whole
    // record read moves the position on by exactly one record.
    std::size_t index = 0;
    for (off_t offset = 0; index < count && readRecord(inFd, buf, filename); offset += recordSize) {
        if (!hasColor(buf, color))
            continue;
        SortRecT& entry = sortArray[index++];
        entry.pos = offset;
        // The last byte of the zero-filled entry stays the zero byte.
        std::memcpy(entry.owner, buf.owner, sizeof entry.owner - 1);
    }

    // Matches that already stand in owner order cost one comparison each.
    const auto first = sortArray.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(index);
    if (!std::is_sorted(first, last, comesBefore))
        std::sort(first, last, comesBefore);

    std::printf("\nOwners of cars:\n");
    for (std::size_t i = 0; i < index; ++i)
        std::printf("%zu.%s\n", i + 1, sortArray[i].owner);

    std::printf("\nCars of color %s\n", color);
    for (std::size_t i = 0; i < index; ++i)
        if (gotRecord(pread(inFd, &buf, sizeof buf, sortArray[i].pos), filename))
            showRecord(buf);

    close(inFd);
}

int cmpRec(const void* r1, const void* r2)
{
    return std::strcmp(static_cast<const SortRecT*>(r1)->owner,
                       static_cast<const SortRecT*>(r2)->owner);
}
