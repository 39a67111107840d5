#include "record_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

int lostLineErrno = 0;

constexpr char errorPrefix[] = "Data ignored due to reading error:";

// The word that names the field at which reading stopped, by the number of
// fields read before it.
constexpr const char* fieldWords[] = {"brand", "owner", "color", "number"};

// Whether a text field that the scan filled holds one whole text. The scan
// takes a NUL byte like any other, and one typed into a field would store
// it empty or cut in two, with bytes after its end; a trailing NUL is lost
// in the zero fill and does no harm.
bool isWholeText(const char* field, std::size_t width)
{
    const std::size_t len = strnlen(field, width);
    return len > 0 && std::all_of(field + len, field + width, [](char b) { return b == '\0'; });
}

// The `n` fields that the scan stored, cut back to the first text that is
// not whole: the count of fields read as the rejection line means it. The
// number cannot hold a NUL.
int countWholeFields(const CarT& rec, int n)
{
    const std::pair<const char*, std::size_t> texts[] = {{rec.brand, sizeof rec.brand},
                                                         {rec.owner, sizeof rec.owner},
                                                         {rec.color, sizeof rec.color}};
    for (int i = 0; i < std::min(n, 3); ++i)
        if (!isWholeText(texts[i].first, texts[i].second))
            return i;
    return n;
}

} // namespace

std::unique_ptr<CarT> readData()
{
    auto res = std::unique_ptr<CarT>(new (std::nothrow) CarT{});
    if (!res)
        errorAndQuit("No memory");

    // Each width is one less than its field, which leaves room for the
    // zero byte; a text that reaches its width makes the next field fail.
    static_assert(sizeof res->brand == 41 && sizeof res->owner == 51 && sizeof res->color == 41 &&
                  sizeof res->number == 10);
    const int n = std::scanf("%40[^;\n];%50[^;\n];%40[^;\n];%9[A-Z0-9-]", res->brand, res->owner,
                             res->color, res->number);
    // Fields read before an error struck make no record and no rejection.
    checkInput();
    if (n == EOF)
        return nullptr;
    if (const int whole = countWholeFields(*res, n); whole < 4) {
        showError(fieldWords[whole]);
        return nullptr;
    }
    std::printf("ok\n");
    return res;
}

void showError(const char* msg)
{
    constexpr std::size_t pos = sizeof errorPrefix - 1;
    static_assert(pos == 34);
    static char buf[256];

    std::memcpy(buf, errorPrefix, pos);
    std::memset(buf + pos, 0, sizeof buf - pos);
    // Two bytes stay free for the line feed and the final zero byte.
    const std::size_t len = strnlen(msg, sizeof buf - pos - 2);
    std::memcpy(buf + pos, msg, len);
    buf[pos + len] = '\n';

    // Past the stream on purpose: nothing flushes it first, so this line
    // may overtake "ok" lines and prompts still waiting in its buffer.
    const char* rest = buf;
    std::size_t left = pos + len + 1;
    while (left > 0) {
        const ssize_t n = write(STDOUT_FILENO, rest, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (lostLineErrno == 0)
                lostLineErrno = errno;
            return;
        }
        rest += n;
        left -= static_cast<std::size_t>(n);
    }
}

int rejectionLineError()
{
    return lostLineErrno;
}
