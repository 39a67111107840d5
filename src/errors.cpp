#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "reasons.h"

namespace {

bool failed = false;

// The text of the reason `err`: the system's for an error number, or the
// fixed text of wroteNothing or lostUnseen.
const char* reasonText(int err)
{
    switch (err) {
    case wroteNothing:
        return "nothing written, and no reason given";
    case lostUnseen:
        return "output lost, and no reason given";
    default:
        return std::strerror(err);
    }
}

// Prints `msg`, ": ", `what` and ": " where it is given, `why` and a line
// feed on standard error, below the screen's open line.
void printError(const char* msg, const char* what, const char* why)
{
    endOpenLine();
    if (what != nullptr)
        std::fprintf(stderr, "%s: %s: %s\n", msg, what, why);
    else
        std::fprintf(stderr, "%s: %s\n", msg, why);
}

} // namespace

void reportError(const char* msg, int err)
{
    failed = true;
    printError(msg, nullptr, reasonText(err));
}

void reportError(const char* name, const char* what, int err)
{
    failed = true;
    printError(name, what, reasonText(err));
}

void refuseAndQuit(const char* msg, const char* why)
{
    printError(msg, nullptr, why);
    std::exit(EXIT_FAILURE);
}

void errorAndQuit(const char* msg)
{
    errorAndQuit(msg, errno);
}

void errorAndQuit(const char* msg, int err)
{
    printError(msg, nullptr, reasonText(err));
    std::exit(EXIT_FAILURE);
}

int runStatus()
{
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
