#include "input.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "errors.h"
#include "output.h"

namespace {

FILE* input = stdin;
bool inputIsTerminal = false;
bool inputIsFile = false;

// Ends the program naming stdin when a read of standard input has failed.
void checkInput()
{
    if (std::ferror(input))
        errorAndQuit("stdin");
}

// Reads what the terminal hands over, a line or what a Ctrl-D ended, and
// notes how the echo left the screen's line.
ssize_t readTyped(void* /*cookie*/, char* buf, std::size_t size)
{
    const ssize_t n = read(STDIN_FILENO, buf, size);
    if (n > 0)
        noteEchoed(buf[n - 1]);
    return n;
}

// Whether the typing at the terminal `in`, standard input, shows on
// standard output: one device, its echo on.
bool typingShowsOnOutput(const struct stat& in)
{
    struct stat out {};
    termios modes{};
    return fstat(STDOUT_FILENO, &out) == 0 && in.st_rdev == out.st_rdev &&
           tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
}

} // namespace

void setUpConsole()
{
    struct stat in {};
    const bool inputKnown = fstat(STDIN_FILENO, &in) == 0;
    inputIsFile = inputKnown && S_ISREG(in.st_mode);
    inputIsTerminal = isatty(STDIN_FILENO) != 0;
    // A sixteenth of the C library's reads; setvbuf fails only on a mode or
    // a size that this is not.
    if (!inputIsTerminal) {
        static char inBuf[consoleBuffer];
        std::setvbuf(stdin, inBuf, _IOFBF, sizeof inBuf);
    }
    const bool outputIsTerminal = setUpOutput();
    if (!inputIsTerminal || !outputIsTerminal || !inputKnown || !typingShowsOnOutput(in))
        return;
    // The scans cannot tell whether the terminal's piece ended in a line
    // feed: a stream of carreg's own sees each piece.
    if (!(input = fopencookie(nullptr, "r", {readTyped, nullptr, nullptr, nullptr})))
        errorAndQuit("No memory");
    setEchoedScreen();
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

bool inputIsRegularFile()
{
    return inputIsFile;
}

bool inputIsTyped()
{
    return inputIsTerminal;
}

void resumeInputAtTerminal()
{
    // A failed read has ended the program already: only the end is cleared.
    if (inputIsTerminal)
        std::clearerr(input);
}
