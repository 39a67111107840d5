// The error messages on standard error, fatal or not, and the run's exit
// status, which every message that tells a loss marks failed.
#pragma once

// Prints `msg`, ": ", the text of `err` and a line feed on standard error,
// and goes on; the run is marked failed (runStatus).
void reportError(const char* msg, int err);

// Prints `name`, ": ", `what`, ": ", the text of `err` and a line feed on
// standard error, and goes on, as the one above does.
void reportError(const char* name, const char* what, int err);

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

// The exit status of a run that went on to its end: 1 once an error was
// reported, else 0.
int runStatus();
