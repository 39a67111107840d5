// The error messages on standard error, fatal or not, and the run's exit
// status, which every message that tells a loss marks failed.
#pragma once

// Prints "`msg`: reason of `err`" on standard error and goes on; the run
// is marked failed (runStatus).
void reportError(const char* msg, int err);

// Prints "`name`: `what`: reason of `err`" as the one above does.
void reportError(const char* name, const char* what, int err);

// Prints "`msg`: `why`" on standard error and ends the program with exit
// status 1: a refusal that no error number names.
[[noreturn]] void refuseAndQuit(const char* msg, const char* why);

// Prints "`msg`: reason of errno" and ends the program with exit status 1
// through exit(), which flushes standard output.
[[noreturn]] void errorAndQuit(const char* msg);

// The same with the reason `err`, taken where the failure was met.
[[noreturn]] void errorAndQuit(const char* msg, int err);

// The exit status of a run that went on to its end: 1 once an error was
// reported.
int runStatus();
