#include "record_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "input.h"
#include "output.h"

namespace {

constexpr char errorPrefix[] = "Data ignored due to reading error:";

// The word that names the field at which reading stopped, by the number of
// fields read before it.
constexpr const char* fieldWords[] = {"brand", "owner", "color", "number"};

// The `n` fields that the scan stored, cut back to the first text that is
// not whole: the count of fields read as the rejection line means it. The
// number cannot hold a NUL.
int countWholeFields(const CarT& rec, int n)
{
    const bool whole[] = {isWholeText(rec.brand), isWholeText(rec.owner), isWholeText(rec.color)};
    for (int i = 0; i < n && i < 3; ++i)
        if (!whole[i])
            return i;
    return n;
}

} // namespace

std::unique_ptr<CarT, FreeBlock> readData()
{
    std::unique_ptr<CarT, FreeBlock> res(static_cast<CarT*>(std::calloc(1, sizeof(CarT))));
    if (!res)
        errorAndQuit("No memory");

    // Each width is one less than its field, which leaves room for the
    // zero byte. A text that reaches its width is taken whole; one longer
    // than that stops at the width, where the ";" must follow, and so makes
    // the next field fail.
    static_assert(sizeof res->brand == 41 && sizeof res->owner == 51 && sizeof res->color == 41 &&
                  sizeof res->number == 10);
    // Fields read before an error struck make no record and no rejection:
    // the failed read ends the program.
    const int n = scanInput("%40[^;\n];%50[^;\n];%40[^;\n];%9[A-Z0-9-]", res->brand, res->owner,
                            res->color, res->number);
    if (n == EOF)
        return nullptr;
    if (const int whole = countWholeFields(*res, n); whole < 4) {
        showError(fieldWords[whole]);
        return nullptr;
    }
    putText("ok\n");
    return res;
}

void showError(const char* msg)
{
    constexpr std::size_t pos = sizeof errorPrefix - 1;
    static_assert(pos == 34);
    char buf[256] = {};

    std::memcpy(buf, errorPrefix, pos);
    // Two bytes stay free for the line feed and the final zero byte.
    const std::size_t len = strnlen(msg, sizeof buf - pos - 2);
    std::memcpy(buf + pos, msg, len);
    buf[pos + len] = '\n';

    // Past the stream on purpose: nothing flushes it first, so this line
    // may overtake "ok" lines and prompts still waiting in its buffer.
    putStraight(buf, pos + len + 1);
}
