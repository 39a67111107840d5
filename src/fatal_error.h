// The fatal-error exits, and the texts of the reasons that every error
// message ends with.
#pragma once

// Reasons that the system gives no error number for, told in fixed texts.
constexpr int wroteNothing = -1; // a write that stored no byte and failed no other way
constexpr int lostUnseen = -2;   // output that the C library lost where no call could tell

// Prints `msg`, ": ", the text of `err` and a line feed on standard error,
// and goes on.
void reportError(const char* msg, int err);

// Prints `msg`, ": ", `why` and a line feed on standard error, then ends
// the program with exit status 1: for a refusal that no error number
// names, as of a file that cannot hold this run's records.
[[noreturn]] void refuseAndQuit(const char* msg, const char* why);

// Prints `msg`, ": " and the text of errno on standard error, then ends the
// program with exit status 1 through exit(), which flushes standard output.
// For a failure whose call has just set errno.
[[noreturn]] void errorAndQuit(const char* msg);

// The same with the reason `err`, taken where the failure was met, so that
// no call made since can have changed it.
[[noreturn]] void errorAndQuit(const char* msg, int err);
