#include "reports.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "data_file.h"
#include "errors.h"
#include "free_block.h"
#include "output.h"

namespace {

// One match of the color report: where its record starts in the data file,
// and a copy of its owner, the sort key.
struct sortRec {
    off_t pos;
    char owner[ownerWidth];
};
using SortRecT = sortRec;

static_assert(sizeof(SortRecT::pos) >= 8, "offsets past 2 GiB stay right");

// Compares the owners of two SortRecT byte by byte, as strcmp does: below,
// at or above zero as `r1` sorts before, with or after `r2`.
int cmpRec(const void* r1, const void* r2)
{
    return std::strcmp(static_cast<const SortRecT*>(r1)->owner,
                       static_cast<const SortRecT*>(r2)->owner);
}

// Appends the text of the field of `width` bytes at `field` to `block` at
// `size`, bounded by the field, so that a record from a file this program
// did not write is never read past.
void appendField(char* block, std::size_t& size, const char* field, std::size_t width)
{
    const std::size_t len = strnlen(field, width);
    std::memcpy(block + size, field, len);
    size += len;
}

// Appends the label `text` to `block` at `size`.
template <std::size_t n> void appendLabel(char* block, std::size_t& size, const char (&text)[n])
{
    std::memcpy(block + size, text, n - 1);
    size += n - 1;
}

// Prints `rec` on standard output as its five-line record block, the bytes
// that printf makes of "Brand: %s\nOwner: %s\nColor: %s\nNumber: %s\n"
// "-----------\n", put together by hand in one write to the stream: the
// formatter's pass cost more than the rest of a record's listing.
void showRecord(const CarT& rec)
{
    // Room for each label and for the texts, which the record bounds.
    char block[sizeof "Brand: " + sizeof "\nOwner: " + sizeof "\nColor: " + sizeof "\nNumber: " +
               sizeof "\n-----------\n" + sizeof rec];
    std::size_t size = 0;
    appendLabel(block, size, "Brand: ");
    appendField(block, size, rec.brand, sizeof rec.brand);
    appendLabel(block, size, "\nOwner: ");
    appendField(block, size, rec.owner, sizeof rec.owner);
    appendLabel(block, size, "\nColor: ");
    appendField(block, size, rec.color, sizeof rec.color);
    appendLabel(block, size, "\nNumber: ");
    appendField(block, size, rec.number, sizeof rec.number);
    appendLabel(block, size, "\n-----------\n");
    putBytes(block, size);
}

// Returns `n`, what a read of `filename` returned, or ends the program
// naming the file when the read failed.
ssize_t quitOnFailedRead(ssize_t n, const char* filename)
{
    if (n < 0)
        errorAndQuit(filename);
    return n;
}

// Reads the next record of `filename` into `buf`: false at its end, and
// the end of the program when the read fails. A final fragment shorter
// than a record is no record.
bool readRecord(int inFd, CarT& buf, const char* filename)
{
    return quitOnFailedRead(read(inFd, &buf, sizeof buf), filename) ==
           static_cast<ssize_t>(recordSize);
}

// Reads the record at `pos` into `buf` as readRecord does.
bool readRecordAt(int inFd, CarT& buf, off_t pos, const char* filename)
{
    return quitOnFailedRead(pread(inFd, &buf, sizeof buf, pos), filename) ==
           static_cast<ssize_t>(recordSize);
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

// The counting pass: the number of records of `color` from the position of
// `inFd` to the end of the file.
std::size_t countMatches(int inFd, CarT& buf, const char* filename, const char* color)
{
    std::size_t count = 0;
    while (readRecord(inFd, buf, filename))
        if (hasColor(buf, color))
            ++count;
    return count;
}

// The collecting pass: from the start of the file, the offset and owner of
// each record of `color` into the `count` entries of `sortArray`, until
// they are full or the file ends. Returns the number of entries filled.
std::size_t collectMatches(int inFd, CarT& buf, const char* filename, const char* color,
                           SortRecT* sortArray, std::size_t count)
{
    if (lseek(inFd, 0, SEEK_SET) < 0)
        errorAndQuit(filename);
    // The offsets are counted rather than asked of the system: each whole
    // record read moves the position on by exactly one record.
    std::size_t index = 0;
    for (off_t offset = 0; index < count && readRecord(inFd, buf, filename);
         offset += static_cast<off_t>(recordSize)) {
        if (!hasColor(buf, color))
            continue;
        SortRecT& entry = sortArray[index++];
        entry.pos = offset;
        // The last byte of the zero-filled entry stays the zero byte.
        std::memcpy(entry.owner, buf.owner, sizeof entry.owner - 1);
    }
    return index;
}

// Sorts the entries from `first` to `last` by owner, equal owners in file
// order. Matches that already stand in owner order cost one comparison
// each.
void sortMatches(SortRecT* first, SortRecT* last)
{
    if (!std::is_sorted(first, last, comesBefore))
        std::sort(first, last, comesBefore);
}

// Prints the owner list: each entry's owner with its place, from 1.
void showOwners(const SortRecT* sortArray, std::size_t index)
{
    putText("\nOwners of cars:\n");
    for (std::size_t i = 0; i < index; ++i)
        printFormatted("%zu.%s\n", i + 1, sortArray[i].owner);
}

// Prints the heading for `color` and the record block of each entry, read
// again at its offset.
void showMatches(int inFd, CarT& buf, const char* filename, const char* color,
                 const SortRecT* sortArray, std::size_t index)
{
    printFormatted("\nCars of color %s\n", color);
    for (std::size_t i = 0; i < index; ++i)
        if (readRecordAt(inFd, buf, sortArray[i].pos, filename))
            showRecord(buf);
}

} // namespace

void showContents(const HeldFile& file)
{
    CarT buf{};
    const int inFd = openDataFile(file);
    while (readRecord(inFd, buf, file.name))
        showRecord(buf);
    // Nothing was written through it, so a failed close loses nothing.
    close(inFd);
}

void sortAndDisplay(const HeldFile& file, const char* color)
{
    CarT buf{};
    const int inFd = openDataFile(file);

    const std::size_t count = countMatches(inFd, buf, file.name, color);
    // No match needs no entry, which calloc may give as a null.
    const std::unique_ptr<SortRecT[], FreeBlock> sortArray(
        static_cast<SortRecT*>(count == 0 ? nullptr : std::calloc(count, sizeof(SortRecT))));
    if (count != 0 && !sortArray)
        errorAndQuit("No memory", ENOMEM);
    const std::size_t index = collectMatches(inFd, buf, file.name, color, sortArray.get(), count);
    sortMatches(sortArray.get(), sortArray.get() + index);
    showOwners(sortArray.get(), index);
    showMatches(inFd, buf, file.name, color, sortArray.get(), index);

    close(inFd);
}
