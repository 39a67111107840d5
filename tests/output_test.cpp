// The console's output as the run ends: its close hands over the reason of
// the first output that was lost, which the run's last message names. Each
// test closes standard output, so each runs in a process of its own.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output.h"
#include "reasons.h"

namespace {

// Output that the C library lost where no print of carreg's could tell (a
// flush of its own) still counts as lost; no reason is known, so a fixed
// one stands for it.
TEST(Output, OutputLostOutsideThePrintsHasTheFixedReason)
{
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/full", "w", stdout))
                std::exit(2);
            std::fputs("lost", stdout);
            std::fflush(stdout);
            std::exit(closeOutput() == lostUnseen ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(Output, TheFirstLossGivesTheReason)
{
    EXPECT_EXIT(
        {
            noteLostOutput(EIO);
            noteLostOutput(ENOSPC);
            std::exit(closeOutput() == EIO ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace
