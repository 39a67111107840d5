#include "io.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fatal_error.h"

namespace {

FILE* input = stdin;
bool inputIsTerminal = false;
// Standard input and output are both terminals: what is typed is echoed on
// the screen that carreg prints on.
bool echoed = false;
// Where echoed: the last byte on the screen, whether carreg printed it or
// the terminal echoed it of the input, is not a line feed.
bool lineOpen = false;
int lostOutput = 0;

// Ends the program naming stdin when a read of standard input has failed.
void checkInput()
{
    if (std::ferror(input))
        errorAndQuit("stdin");
}

// Reads what the terminal hands over, a line or what a Ctrl-D ended, and
// notes how the echo left the screen's line. A Ctrl-D on an empty line
// hands over nothing and echoes nothing.
ssize_t readTyped(void* /*cookie*/, char* buf, std::size_t size)
{
    const ssize_t n = read(STDIN_FILENO, buf, size);
    if (n > 0)
        lineOpen = buf[n - 1] != '\n';
    return n;
}

// Ends an open line before a text that does not end it itself.
void beforeText(char first)
{
    if (first != '\n')
        startOwnLine();
}

void afterText(char last)
{
    if (echoed)
        lineOpen = last != '\n';
}

} // namespace

void setUpConsole()
{
    // Into a file or a pipe a buffer larger than the C library's 4 KiB
    // moves the same text in a sixteenth of the system calls. At a terminal
    // line buffering would not do: the C library flushes it before a read
    // only when standard input is a terminal too, and a prompt ends without
    // a line feed. Unbuffered, each print is one write.
    constexpr std::size_t size = std::size_t{64} * 1024;
    inputIsTerminal = isatty(STDIN_FILENO) != 0;
    if (!inputIsTerminal) {
        static char inBuf[size];
        std::setvbuf(stdin, inBuf, _IOFBF, size);
    }
    const bool outputIsTerminal = isatty(STDOUT_FILENO) != 0;
    if (outputIsTerminal) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        static char outBuf[size];
        std::setvbuf(stdout, outBuf, _IOFBF, size);
    }
    // The scans stop wherever their format does, and cannot tell whether
    // the terminal's line went on to a line feed: the reads of a stream of
    // carreg's own see each piece that the terminal hands over.
    echoed = inputIsTerminal && outputIsTerminal;
    if (echoed && !(input = fopencookie(nullptr, "r", {readTyped, nullptr, nullptr, nullptr})))
        errorAndQuit("No memory");
}

// C-style variadic, as scanf is, so that the format attribute lets the
// compiler check every format against its arguments.
int scanInput(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    const int n = std::vfscanf(input, format, args);
    va_end(args);
    checkInput();
    return n;
}

int getInput()
{
    const int c = std::getc(input);
    checkInput();
    return c;
}

bool skipWhiteSpace()
{
    for (int c = getInput(); c != EOF; c = getInput()) {
        if (std::isspace(c) == 0) {
            std::ungetc(c, input);
            return true;
        }
    }
    return false;
}

bool typedAtTerminal()
{
    return inputIsTerminal;
}

void resumeInputAtTerminal()
{
    // A failed read has ended the program already: only the end is cleared.
    if (inputIsTerminal)
        std::clearerr(input);
}

void startOwnLine()
{
    if (!lineOpen)
        return;
    lineOpen = false;
    if (std::fputc('\n', stdout) == EOF)
        noteLostOutput(errno);
}

// C-style variadic, as printf is, for the same check of its formats. Each
// format ends in a line feed of its own.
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
    beforeText(bytes[0]);
    if (std::fwrite(bytes, 1, size, stdout) != size)
        noteLostOutput(errno);
    afterText(bytes[size - 1]);
}

void putStraight(const char* bytes, std::size_t size)
{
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

void finishOutput()
{
    if (std::fflush(stdout) != 0)
        noteLostOutput(errno);
    // The stream can lose output in a flush that no call of ours made.
    if (std::ferror(stdout))
        noteLostOutput(lostUnseen);
    if (lostOutput != 0)
        errorAndQuit("stdout", lostOutput);
}

int writeAll(int fd, const void* bytes, std::size_t size, off_t at)
{
    const auto* rest = static_cast<const char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = at < 0
                              ? write(fd, rest + done, size - done)
                              : pwrite(fd, rest + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Nothing stored and no error: another try would go round forever.
        if (n == 0)
            return wroteNothing;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
