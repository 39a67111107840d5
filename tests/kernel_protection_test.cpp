// carreg under the rule of the kernel's protection of sticky folders at
// its strictest (fs.protected_regular at 2), which carreg applies itself
// whatever the machine's setting: the tests hold at any value of it and
// change none.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

// A user who is neither root nor nobody: daemon's id.
constexpr uid_t otherUser = 1;

// Whom the run's folder or car.dat belongs to.
enum class Who { runner, root, other };

struct StickyCase {
    std::string name;
    bool asNobody; // else as root
    mode_t folder; // the run's folder's mode
    Who folderOwner;
    Who fileOwner;
    bool refused;
};

uid_t uidOf(Who who, uid_t runner)
{
    return who == Who::runner ? runner : who == Who::root ? 0 : otherUser;
}

class StickyFolder : public testing::TestWithParam<StickyCase> {};

// In a sticky folder that others may write, as /tmp is, another user's
// car.dat of mode 0666 would take the runner's records, and its owner read
// them: it is refused and left as it was, unless the runner or the
// folder's owner owns it, whose own entries they are.
TEST_P(StickyFolder, AnotherUsersCarDatInASharedStickyFolderIsRefusedAndLeftAsItWas)
{
    if (const char* why = rootWithNobodyMissing("give car.dat to another user"))
        GTEST_SKIP() << why;
    const StickyCase& c = GetParam();
    const std::string earlier = records({cedar});
    RunOptions options;
    options.unprivileged = c.asNobody;
    options.countCalls = true;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        struct stat st {};
        ASSERT_EQ(stat(cwd.c_str(), &st), 0);
        const uid_t runner = st.st_uid;
        const fs::path dat = cwd / "car.dat";
        writeFile(dat, earlier);
        ASSERT_EQ(chown(dat.c_str(), uidOf(c.fileOwner, runner), 0), 0);
        ASSERT_EQ(chmod(dat.c_str(), 0666), 0);
        ASSERT_EQ(chown(cwd.c_str(), uidOf(c.folderOwner, runner), 0), 0);
        ASSERT_EQ(chmod(cwd.c_str(), c.folder), 0);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    if (c.refused) {
        EXPECT_TRUE(showed(run, {1, "car.dat: Permission denied\n", "", earlier}));
        EXPECT_EQ(run.calls.at("reopen") + run.calls.at("open"), 0) << "refused once opened";
    } else {
        EXPECT_TRUE(showed(run, {0, "", wholeRun({alder}, "red"), records({alder})}));
    }
    EXPECT_EQ(run.datMode, 0666U);
}

INSTANTIATE_TEST_SUITE_P(KernelProtection, StickyFolder,
                         testing::Values(StickyCase{"for_root_where_anyone_may_write", false, 01777,
                                                    Who::root, Who::other, true},
                                         StickyCase{"for_a_plain_runner_where_anyone_may_write",
                                                    true, 01777, Who::runner, Who::other, true},
                                         StickyCase{"for_root_where_the_folders_group_may_write",
                                                    false, 01770, Who::root, Who::other, true},
                                         StickyCase{
                                             "for_a_plain_runner_where_the_folders_group_may_write",
                                             true, 01770, Who::runner, Who::other, true},
                                         StickyCase{"not_where_the_folders_owner_owns_it", false,
                                                    01777, Who::other, Who::other, false},
                                         StickyCase{"not_where_the_runner_owns_it", true, 01777,
                                                    Who::root, Who::runner, false},
                                         // Sticky, but its owner's alone to write.
                                         StickyCase{"not_where_no_other_user_may_write", false,
                                                    01755, Who::root, Who::other, false}),
                         ByName());

} // namespace
