#include "output.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "reasons.h"
#include "write_all.h"

namespace {

// The typing is echoed on carreg's screen.
bool echoed = false;
// Where echoed: the screen's last byte, printed or echoed, is no line feed.
bool lineOpen = false;
int lostOutput = 0;

// Ends an open line before a text that does not end it itself.
void beforeText(char first)
{
    if (first != '\n')
        endOpenLine();
}

// The prints of bytes read the first and the last, which must exist.
void expectBytes([[maybe_unused]] std::size_t size)
{
    assert(size > 0);
}

// A format is one line's or the end of one, which afterText takes it for.
void expectLineEnd([[maybe_unused]] const char* format)
{
    assert(*format != '\0' && format[std::strlen(format) - 1] == '\n');
}

void afterText(char last)
{
    if (echoed)
        lineOpen = last != '\n';
}

} // namespace

bool setUpOutput()
{
    // At a terminal each print is one write, on screen at once and in
    // order: a prompt ends without a line feed, and a line buffer is
    // flushed before a read only through stdin, which an echoed screen's
    // input does not use. setvbuf fails only on a mode or a size that these
    // are not.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    if (terminal) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        static char outBuf[consoleBuffer];
        std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    }
    return terminal;
}

void setEchoedScreen()
{
    echoed = true;
}

void noteEchoed(char last)
{
    lineOpen = last != '\n';
}

void endOpenLine()
{
    if (!lineOpen)
        return;
    lineOpen = false;
    if (std::fputc('\n', stdout) == EOF)
        noteLostOutput(errno);
}

void endPromptLine()
{
    if (echoed)
        endOpenLine();
    else
        putText("\n");
}

// C-style variadic, as printf is, so that the format attribute lets the
// compiler check every format against its arguments.
void printFormatted(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    expectLineEnd(format);
    beforeText(format[0]);
    va_list args;
    va_start(args, format);
    if (std::vprintf(format, args) < 0)
        noteLostOutput(errno);
    va_end(args);
    afterText('\n');
}

void putText(const char* text)
{
    putBytes(text, std::strlen(text));
}

void putBytes(const char* bytes, std::size_t size)
{
    expectBytes(size);
    beforeText(bytes[0]);
    if (std::fwrite(bytes, 1, size, stdout) != size)
        noteLostOutput(errno);
    afterText(bytes[size - 1]);
}

void putStraight(const char* bytes, std::size_t size)
{
    expectBytes(size);
    beforeText(bytes[0]);
    if (const int err = writeAll(STDOUT_FILENO, bytes, size, -1); err != 0)
        noteLostOutput(err);
    afterText(bytes[size - 1]);
}

void noteLostOutput(int err)
{
    if (lostOutput == 0)
        lostOutput = err;
}

int closeOutput()
{
    if (std::fflush(stdout) != 0)
        noteLostOutput(errno);
    // The stream can lose output in a flush that no call of ours made.
    if (std::ferror(stdout))
        noteLostOutput(lostUnseen);
    // A network file system may tell a failed write-back at the close
    // alone. Nothing is printed on the stream after it, not even the end
    // of an open line before the message that tells a loss.
    lineOpen = false;
    echoed = false;
    if (std::fclose(stdout) != 0)
        noteLostOutput(errno);
    return lostOutput;
}
