// The console's input, none of which lets a failure pass: a read of
// standard input that fails ends the program. Also the setting up of both
// console streams, whose echo depends on both.
#pragma once

// Sizes both console streams' buffers (standard input's consoleBuffer
// unless a terminal), and where both are one terminal that echoes, reads
// the input so that carreg sees where each piece handed over ends. Ends
// the program with "No memory" when that reading cannot be set up.
void setUpConsole();

// Reads standard input as scanf does, and returns what it returns. A
// failed read ends the program naming stdin: no error passes for the end.
[[gnu::format(scanf, 1, 2)]] int scanInput(const char* format, ...);

// Reads one byte as getchar does; a failed read ends it, as above.
int getInput();

// Drops white space as scanf's white-space directive does. Returns false
// where the input ended first.
bool skipWhiteSpace();

// Whether standard input is a regular file, all there at the start.
bool inputIsRegularFile();

// Whether standard input is a terminal, where a person types each line.
bool inputIsTyped();

// At a terminal forgets an end of input (Ctrl-D), so that the next read
// waits for the user; elsewhere the end stays final.
void resumeInputAtTerminal();
