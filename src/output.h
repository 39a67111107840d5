// The console's output, none of which lets a failure pass: the first lost
// output's reason is kept for closeOutput. Also the screen's open line,
// kept only where the typing is echoed on carreg's screen: the prints here
// and noteEchoed write it, endOpenLine reads it.
#pragma once

#include <cstddef>

// The console streams' buffer into a file or a pipe, in place of the C
// library's 4 KiB: the same text in a sixteenth of the system calls.
constexpr std::size_t consoleBuffer = std::size_t{64} * 1024;

// Sizes standard output's buffer: none at a terminal, else consoleBuffer.
// Returns whether it is a terminal.
bool setUpOutput();

// From now on the typing is echoed on carreg's screen, whose open line the
// prints keep.
void setEchoedScreen();

// Notes that the terminal echoed a piece of the typing that ends in `last`.
void noteEchoed(char last);

// At an echoed screen, ends a line that the typing or a prompt left open:
// the terminal echoes no line feed for a Ctrl-D. Every text below and every
// error message starts with it; elsewhere it prints nothing.
void endOpenLine();

// Ends the line of a prompt that the end of the input answered: at an
// echoed screen only where it is open, elsewhere with a line feed.
void endPromptLine();

// Prints as printf does; `format` ends in a line feed. A failure's reason
// is kept as lost output's.
[[gnu::format(printf, 1, 2)]] void printFormatted(const char* format, ...);

// Prints `text`, not empty, as it stands, without the formatter's pass.
void putText(const char* text);

// Prints the `size` bytes at `bytes`, at least one, as putText does.
void putBytes(const char* bytes, std::size_t size);

// Writes the `size` bytes at `bytes`, at least one, whole and straight to
// descriptor 1, ahead of what the stream still holds. A failure's reason
// is kept as lost output's.
void putStraight(const char* bytes, std::size_t size);

// Remembers `err` as the reason of lost output, unless a reason came before.
void noteLostOutput(int err);

// Flushes and closes standard output, which prints nothing after. Returns
// the first lost output's reason, or 0.
int closeOutput();
