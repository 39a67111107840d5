#include "io.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "fatal_error.h"

namespace {

bool inputIsTerminal = false;
bool outputIsTerminal = false;
int lostOutput = 0;

// Ends the program naming stdin when a read of standard input has failed.
void checkInput()
{
    if (std::ferror(stdin))
        errorAndQuit("stdin");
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
    outputIsTerminal = isatty(STDOUT_FILENO) != 0;
    if (outputIsTerminal) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        static char outBuf[size];
        std::setvbuf(stdout, outBuf, _IOFBF, size);
    }
}

// C-style variadic, as scanf is, so that the format attribute lets the
// compiler check every format against its arguments.
int scanInput(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    const int n = std::vscanf(format, args);
    va_end(args);
    checkInput();
    return n;
}

int getInput()
{
    const int c = std::getchar();
    checkInput();
    return c;
}

int skipWhiteSpace(int last)
{
    for (int c = getInput(); c != EOF; c = getInput()) {
        if (std::isspace(c) == 0) {
            std::ungetc(c, stdin);
            break;
        }
        last = c;
    }
    return last;
}

bool inputEnded()
{
    return std::feof(stdin) != 0;
}

bool typedAtTerminal()
{
    return inputIsTerminal;
}

void endEchoedLine()
{
    if (inputIsTerminal && outputIsTerminal)
        putOutput("\n");
}

void resumeInputAtTerminal()
{
    // A failed read has ended the program already: only the end is cleared.
    if (inputIsTerminal)
        std::clearerr(stdin);
}

// C-style variadic, as printf is, for the same check of its formats.
void printOutput(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    if (std::vprintf(format, args) < 0)
        noteLostOutput(errno);
    va_end(args);
}

void putOutput(const char* text)
{
    if (std::fputs(text, stdout) == EOF)
        noteLostOutput(errno);
}

void putOutput(const char* bytes, std::size_t size)
{
    if (std::fwrite(bytes, 1, size, stdout) != size)
        noteLostOutput(errno);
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
