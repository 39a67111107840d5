// The console's reads and writes, none of which lets a failure pass: a
// read of standard input that fails ends the program, and the first
// output that is lost is remembered until the run's end. Also the one loop
// that writes a buffer whole to a descriptor.
//
// The console keeps three things, set up by setUpConsole and read only
// inside io.cpp: whether standard input and output are terminals (the
// rest of the program asks typedAtTerminal), whether the screen's last
// line is left open, and the reason of the first output that was lost.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Sizes the console streams' buffers, each by its own kind: standard
// output at a terminal is unbuffered, so that every text is on screen the
// moment it is printed and in the order printed, and into a file or a pipe
// gets 64 KiB; standard input gets 64 KiB unless it is a terminal. Where
// both are terminals, the input is read so that carreg sees the end of
// each line the terminal hands over. Ends the program with "No memory"
// when that reading cannot be set up.
void setUpConsole();

// Reads standard input as scanf does with `format`, and returns what scanf
// returns. Ends the program naming stdin when the read failed, so that an
// error is never taken for the end of the input.
[[gnu::format(scanf, 1, 2)]] int scanInput(const char* format, ...);

// Reads one byte of standard input as getchar does, ending the program
// naming stdin when the read failed.
int getInput();

// Reads and drops white space as a white-space directive of scanf does,
// leaving the next other byte unread. Returns false when the input ended
// first.
bool skipWhiteSpace();

// Whether standard input is a terminal, where a person types the cars and
// may take minutes over each line.
bool typedAtTerminal();

// At a terminal an end of input (Ctrl-D) ends only what was being typed:
// forgets it, so that the next read waits for the user again. From a file
// or a pipe the end of the input stays final.
void resumeInputAtTerminal();

// Where standard input and output are one terminal, ends the screen's line
// when the user's typing, or a prompt answered by a Ctrl-D, left it open:
// the terminal echoes no line feed for a Ctrl-D, nor for what the scans
// leave unread. Every text below, and every error message, starts with it.
// Prints nothing anywhere else, and nothing when the line is ended.
void startOwnLine();

// Prints on standard output as printf does. A print that fails has its
// reason remembered, as the first lost output's unless one came before.
[[gnu::format(printf, 1, 2)]] void printFormatted(const char* format, ...);

// Prints `text` as it stands, as printFormatted does a format with nothing
// to fill in, without the formatter's pass over it.
void putText(const char* text);

// Prints the `size` bytes at `bytes` as putText does.
void putBytes(const char* bytes, std::size_t size);

// Writes the `size` bytes at `bytes` straight to descriptor 1, ahead of
// whatever the standard output stream still holds, continuing a write cut
// short. Bytes that cannot be written have their reason remembered as
// lost output.
void putStraight(const char* bytes, std::size_t size);

// Remembers `err` as the reason of lost output, unless a reason came before.
void noteLostOutput(int err);

// Flushes standard output, and ends the program naming stdout with the
// reason of the first output that was lost, if any was.
void finishOutput();

// Writes the `size` bytes at `bytes` to `fd`, at its position when `at` is
// negative, else at offset `at` and on. A write cut short is continued with
// the rest and an interrupted one is repeated. Returns 0 when every byte
// was written, else the reason of the write that failed: its error number,
// or wroteNothing for one that stored no byte.
int writeAll(int fd, const void* bytes, std::size_t size, off_t at);
