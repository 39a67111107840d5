// carreg under the rule of the kernel's protection of sticky folders at
// its strictest (fs.protected_regular at 2), which carreg applies itself,
// whatever the machine's setting, to every folder that another user may
// write: the tests hold at any value of it and change none.

#include <gtest/gtest.h>

#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

// A user who is neither root nor nobody: daemon's id.
constexpr uid_t otherUser = 1;

// Whom the run's folder or car.dat belongs to.
enum class Who { runner, root, other };

struct OpenFolderCase {
    std::string name;
    bool asNobody; // else as root
    mode_t folder; // the run's folder's mode
    Who folderOwner;
    std::optional<Who> fileOwner; // none where there is no earlier car.dat
    bool refused;
    Who folderGroup = Who::other; // whose group the folder has: the runner's own for runner
    bool acl = false;             // an ACL entry lets another user write the folder
};

uid_t uidOf(Who who, uid_t runner)
{
    return who == Who::runner ? runner : who == Who::root ? 0 : otherUser;
}

class OpenFolder : public testing::TestWithParam<OpenFolderCase> {};

// In a folder that others may write, sticky as /tmp is or not, another
// user's car.dat of mode 0666 would take the runner's records, and its
// owner read them: it is refused and left as it was, unless the runner or
// the folder's owner owns it, whose own entries they are. A new car.dat is
// made there.
TEST_P(OpenFolder, AnotherUsersCarDatIsRefusedAndLeftAsItWas)
{
    if (const char* why = rootWithNobodyMissing("give car.dat to another user"))
        GTEST_SKIP() << why;
    const OpenFolderCase& c = GetParam();
    if (const char* why = c.acl ? aclsUnsupported() : nullptr)
        GTEST_SKIP() << why;
    const std::string earlier = records({cedar});
    RunOptions options;
    options.unprivileged = c.asNobody;
    options.countCalls = true;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        struct stat st {};
        ASSERT_EQ(stat(cwd.c_str(), &st), 0);
        const uid_t runner = st.st_uid;
        if (c.fileOwner) {
            const fs::path dat = cwd / "car.dat";
            writeFile(dat, earlier);
            ASSERT_EQ(chown(dat.c_str(), uidOf(*c.fileOwner, runner), 0), 0);
            ASSERT_EQ(chmod(dat.c_str(), 0666), 0);
        }
        const gid_t group = c.folderGroup == Who::runner ? st.st_gid
                            : c.folderGroup == Who::root ? 0
                                                         : otherUser;
        ASSERT_EQ(chown(cwd.c_str(), uidOf(c.folderOwner, runner), group), 0);
        ASSERT_EQ(chmod(cwd.c_str(), c.folder), 0);
        if (c.acl) {
            ASSERT_EQ(addAclEntry(cwd, ACL_USER, otherUser), "");
        }
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    if (c.refused) {
        EXPECT_TRUE(showed(run, {1, "car.dat: Permission denied\n", "", earlier}));
        EXPECT_EQ(run.calls.at("reopen") + run.calls.at("open"), 0) << "refused once opened";
    } else {
        EXPECT_TRUE(showed(run, {0, "", wholeRun({alder}, "red"), records({alder})}));
    }
    EXPECT_EQ(run.datMode, c.fileOwner ? 0666U : 0600U);
}

INSTANTIATE_TEST_SUITE_P(
    KernelProtection, OpenFolder,
    testing::Values(
        OpenFolderCase{"for_root_in_a_sticky_folder_that_anyone_may_write", false, 01777, Who::root,
                       Who::other, true},
        OpenFolderCase{"for_a_plain_runner_in_a_sticky_folder_that_anyone_may_write", true, 01777,
                       Who::runner, Who::other, true},
        OpenFolderCase{"for_root_in_a_sticky_folder_that_its_group_may_write", false, 01770,
                       Who::root, Who::other, true},
        OpenFolderCase{"for_a_plain_runner_in_a_sticky_folder_that_its_group_may_write", true,
                       01770, Who::runner, Who::other, true},
        OpenFolderCase{"for_root_in_a_folder_that_anyone_may_write", false, 0777, Who::root,
                       Who::other, true},
        OpenFolderCase{"for_a_plain_runner_in_a_folder_that_anyone_may_write", true, 0777,
                       Who::runner, Who::other, true},
        OpenFolderCase{"for_root_in_a_folder_that_an_acl_lets_another_user_write", false, 0755,
                       Who::root, Who::other, true, Who::root, true},
        OpenFolderCase{"for_a_plain_runner_in_a_folder_that_an_acl_lets_another_user_write", true,
                       0755, Who::runner, Who::other, true, Who::runner, true},
        OpenFolderCase{"not_where_the_folders_owner_owns_it", false, 01777, Who::other, Who::other,
                       false},
        OpenFolderCase{"not_where_the_runner_owns_it", true, 01777, Who::root, Who::runner, false},
        OpenFolderCase{"not_where_the_runner_owns_it_and_the_folder_is_not_sticky", true, 0777,
                       Who::root, Who::runner, false},
        OpenFolderCase{"not_where_there_is_none_yet", true, 01777, Who::root, std::nullopt, false},
        // Its group is the runner's own.
        OpenFolderCase{"not_where_only_the_runners_own_group_may_write", false, 01770, Who::root,
                       Who::other, false, Who::root},
        // Sticky, but its owner's alone to write.
        OpenFolderCase{"not_where_no_other_user_may_write", false, 01755, Who::root, Who::other,
                       false}),
    ByName());

} // namespace
