// The console's output as the run ends: whatever output was lost fails
// the program, with the first loss's reason.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "io.h"

namespace {

// Output that the C library lost where no print of carreg's could tell (a
// flush of its own) still fails the run; no reason is known, so a fixed
// text says so.
TEST(Io, OutputLostOutsideThePrintsFailsWithAFixedText)
{
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/full", "w", stdout))
                std::exit(2);
            std::fputs("lost", stdout);
            std::fflush(stdout);
            finishOutput();
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^stdout: output lost, and no reason given\n$");
}

TEST(Io, TheFirstLossGivesTheReason)
{
    EXPECT_EXIT(
        {
            noteLostOutput(EIO);
            noteLostOutput(ENOSPC);
            finishOutput();
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^stdout: Input/output error\n$");
}

TEST(Io, NoLossEndsNothing)
{
    EXPECT_EXIT(
        {
            printFormatted("shown\n");
            finishOutput();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace
