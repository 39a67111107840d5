#include "output.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "write_all.h"

namespace {

// What is typed is echoed on the screen that carreg prints on.
bool echoed = false;
// Where echoed: the last byte on the screen, whether carreg printed it or
// the terminal echoed it of the input, is not a line feed.
bool lineOpen = false;
int lostOutput = 0;

// Ends an open line before a text that does not end it itself.
void beforeText(char first)
{
    if (first != '\n')
        endOpenLine();
}

// The prints of bytes read the first and the last, which their contract
// requires to exist.
void expectBytes([[maybe_unused]] std::size_t size)
{
    assert(size > 0);
}

void afterText(char last)
{
    if (echoed)
        lineOpen = last != '\n';
}

} // namespace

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
