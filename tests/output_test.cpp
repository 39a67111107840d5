// The console's output as the run ends: the flush hands over the reason of
// the first output that was lost, which the run's last message names.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output.h"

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
            std::exit(flushOutput() == lostUnseen ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(Output, TheFirstLossGivesTheReason)
{
    noteLostOutput(EIO);
    noteLostOutput(ENOSPC);
    EXPECT_EQ(flushOutput(), EIO);
}

} // namespace
