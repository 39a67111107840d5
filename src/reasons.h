// The reasons of a failure for which the system gives no error number,
// beside the error numbers that stand for the rest.
#pragma once

// A write that stored no byte and failed no other way.
constexpr int wroteNothing = -1;

// Output that the C library lost where no call could tell.
constexpr int lostUnseen = -2;
