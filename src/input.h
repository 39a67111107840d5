// The console's input, none of which lets a failure pass: a read of
// standard input that fails ends the program. Also the setting up of both
// console streams, whose buffers and echo depend on each other.
#pragma once

// Sets up both console streams: standard input's buffer, consoleBuffer
// bytes unless it is a terminal, and standard output's (setUpOutput).
// Where both are one terminal that echoes, the input is read so that
// carreg sees the end of each line the terminal hands over. Ends the
// program with "No memory" when that reading cannot be set up.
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

// Whether standard input is a regular file, whose lines are all there at
// the start.
bool inputIsRegularFile();

// Whether standard input is a terminal, where a person types each line.
bool inputIsTyped();

// At a terminal an end of input (Ctrl-D) ends only what was being typed:
// forgets it, so that the next read waits for the user again. From a file
// or a pipe the end of the input stays final.
void resumeInputAtTerminal();
