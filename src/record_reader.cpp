#include "record_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr char errorPrefix[] = "Data ignored due to reading error:";

// The word that names the field at which reading stopped, by the number of
// fields read before it.
constexpr const char* fieldWords[] = {"brand", "owner", "color", "number"};

} // namespace

std::unique_ptr<CarT> readData()
{
    std::unique_ptr<CarT> res(new (std::nothrow) CarT{});
    if (!res)
        errorAndQuit("No memory");

    // Each width is one less than its field, which leaves room for the
    // zero byte; a text that reaches its width makes the next field fail.
    static_assert(brandWidth == 41 && ownerWidth == 51 && colorWidth == 41 &&
                  numberWidth == 10);
    const int n = std::scanf("%40[^;\n];%50[^;\n];%40[^;\n];%9[A-Z0-9-]",
                             res->brand, res->owner, res->color, res->number);
    if (n == EOF)
        return nullptr;
    if (n < 4) {
        showError(fieldWords[n]);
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
    // may overtake "ok" lines and prompts still waiting in its buffer. A
    // rejection line that cannot be written has nowhere else to go.
    [[maybe_unused]] const ssize_t written =
        write(STDOUT_FILENO, buf, pos + len + 1);
}
