// The console's output, none of which lets a failure pass: the first
// output that is lost is remembered until the run's end. Also the screen's
// open line.
//
// The screen's open line is kept only where what is typed is echoed on the
// screen that carreg prints on (setEchoedScreen): every print here and
// every line that the terminal hands over to the input (noteEchoed) write
// it, and endOpenLine reads it. The first lost output's reason is written
// by every print here and read by closeOutput alone.
#pragma once

#include <cstddef>

// The console streams' buffer into a file or a pipe, in place of the C
// library's 4 KiB: the same text in a sixteenth of the system calls.
constexpr std::size_t consoleBuffer = std::size_t{64} * 1024;

// Sizes standard output's buffer by its kind: none at a terminal,
// consoleBuffer bytes into a file or a pipe. Returns whether it is a
// terminal.
bool setUpOutput();

// From now on what is typed is echoed on the screen that carreg prints on,
// and the prints keep track of whether the screen's last line is open.
void setEchoedScreen();

// Notes that the terminal echoed a piece of the typing that ends in `last`.
void noteEchoed(char last);

// At an echoed screen, ends the screen's line when the user's typing, or a
// prompt answered by a Ctrl-D, left it open: the terminal echoes no line
// feed for a Ctrl-D, nor for what the scans leave unread. Every text below,
// and every error message, starts with it. Prints nothing anywhere else,
// and nothing when the line is ended.
void endOpenLine();

// Ends the line of a prompt that the end of the input answered: at an
// echoed screen only where it is open, elsewhere with a line feed.
void endPromptLine();

// Prints on standard output as printf does. `format` is one line's or the
// end of one: it ends in a line feed. A print that fails has its reason
// remembered, as the first lost output's unless one came before.
[[gnu::format(printf, 1, 2)]] void printFormatted(const char* format, ...);

// Prints `text`, not empty, as it stands, as printFormatted does a format
// with nothing to fill in, without the formatter's pass over it.
void putText(const char* text);

// Prints the `size` bytes at `bytes`, at least one, as putText does.
void putBytes(const char* bytes, std::size_t size);

// Writes the `size` bytes at `bytes` straight to descriptor 1, ahead of
// whatever the standard output stream still holds, continuing a write cut
// short; `size` is at least 1. Bytes that cannot be written have their
// reason remembered as lost output.
void putStraight(const char* bytes, std::size_t size);

// Remembers `err` as the reason of lost output, unless a reason came before.
void noteLostOutput(int err);

// Flushes and closes standard output, after which nothing is printed on
// it. Returns the reason of the first output that was lost, or 0 when none
// was.
int closeOutput();
