#include "fatal_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

void reportError(const char* msg, int err)
{
    std::fprintf(stderr, "%s: %s\n", msg, reasonText(err));
}

void errorAndQuit(const char* msg)
{
    errorAndQuit(msg, errno);
}

void errorAndQuit(const char* msg, int err)
{
    reportError(msg, err);
    std::exit(EXIT_FAILURE);
}
