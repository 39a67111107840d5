// The way to car.dat: which links on it are followed, which are refused,
// what a second name does, and what a swap at each step of the walk can
// reach. Nothing that the run refuses is opened, and no other user's file
// changes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

const std::string earlier = records({cedar});
const std::string secretBytes = records({dogwood});
const Shown alderAlone{0, "", wholeRun({alder}, "red"), records({alder})};
const std::string anotherUsersLink = "car.dat: a link that another user owns\n";
const std::string tooManyLinks = "car.dat: Too many levels of symbolic links\n";
const std::string replacedDuringTheRun = "car.dat: removed or replaced during the run\n";
const std::string secondNameLink =
    "car.dat: a link with another name, which another user could have made\n";
const std::string linkInAnOpenFolder = "car.dat: a link in a folder that another user may change\n";
const std::string noProcInAnOpenFolder =
    "car.dat: /proc is not mounted, and another user may change its folder\n";
const std::string anotherUsersFolder = "car.dat: a folder on the way that another user owns\n";
const std::string folderInAnOpenFolder =
    "car.dat: a folder on the way in a folder that another user may change\n";

// A user who is neither root nor nobody: daemon's id.
constexpr uid_t otherUser = 1;

void own(const fs::path& path, uid_t uid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

void makeFolder(const fs::path& path, uid_t uid, mode_t mode)
{
    fs::create_directory(path);
    own(path, uid);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const fs::path& path, uid_t uid)
{
    fs::create_symlink(target, path);
    own(path, uid);
}

// The user that a run in `cwd` is made as: its owner.
uid_t runnerOf(const fs::path& cwd)
{
    struct stat st {};
    EXPECT_EQ(stat(cwd.c_str(), &st), 0);
    return st.st_uid;
}

// Watches a file for opens by any process but this one, from its start;
// fanotify tells which process opened it, so the test's own reads do not
// count. Needs root.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& path)
        : fd_(fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY))
    {
        if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path.c_str()) < 0)
            ADD_FAILURE() << "cannot watch " << path << ": " << std::strerror(errno);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Whether a process other than this one opened the file since.
    bool openedByAnother() const
    {
        alignas(fanotify_event_metadata) char buf[4096];
        bool opened = false;
        for (ssize_t n = 0; (n = read(fd_, buf, sizeof buf)) > 0;) {
            const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                opened = opened || event->pid != getpid();
                if (event->fd >= 0)
                    close(event->fd);
            }
        }
        return opened;
    }

private:
    int fd_;
};

// A private file of `runner`'s, which only `runner` may reach: `file` in
// the folder `secret` of mode 0700.
fs::path makeSecret(const fs::path& in, uid_t runner, const std::string& file = "file")
{
    makeFolder(in / "secret", runner, 0700);
    fs::path secret = in / "secret" / file;
    writeFile(secret, secretBytes);
    own(secret, runner);
    return secret;
}

struct RefusedCase {
    std::string name;
    bool asNobody; // else as root
    // Lays out the way in the run's folder and `outside`, with the links
    // that are the runner's own given to `owner`; returns the file that
    // the run must neither open nor change.
    std::function<fs::path(const fs::path& cwd, const fs::path& outside, uid_t owner)> lay;
    std::string err;
    bool rootsLinks = false; // the runner's own links are root's instead
    bool acl = false;        // the way needs a folder with an ACL
    std::string faults{};    // as the interposer makes the run meet no /proc
};

class UntrustedStep : public testing::TestWithParam<RefusedCase> {};

// A link or a folder anywhere on the way that another user could have put
// there could lead to any file of the runner's, which the start would
// empty, or to one of hers, which would take the runner's records: another
// user's link or folder, the runner's own or root's link with a second
// name or in a folder that another user may write, by any grant, or their
// folder in one that she may change. The whole way is refused, and the
// file behind it is never opened.
TEST_P(UntrustedStep, AnywhereOnTheWayIsRefusedAndWhatItLeadsToNeverOpened)
{
    if (const char* why = rootWithNobodyMissing("give links to other users and watch for opens"))
        GTEST_SKIP() << why;
    const RefusedCase& c = GetParam();
    if (const char* why = c.acl ? aclsUnsupported() : nullptr)
        GTEST_SKIP() << why;
    const Outside outside;
    fs::path planted;
    std::optional<OpenWatch> watch;
    RunOptions options;
    options.unprivileged = c.asNobody;
    options.faults = c.faults;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        planted = c.lay(cwd, outside.path, c.rootsLinks ? 0 : runnerOf(cwd));
        watch.emplace(planted);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->openedByAnother()) << planted << " was opened";
    // car.dat leads to that file, which may be in the run's folder, gone
    // with it now: car.dat's bytes as the run left them are its own.
    EXPECT_EQ(run.dat, secretBytes);
}

// car.dat, the runner's own link, leads to another user's link, in a
// folder of the runner's, to the runner's private file.
fs::path layLinkBehindOwn(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    makeFolder(outside / "m", runnerOf(cwd), 0755);
    makeLink(secret.string(), outside / "m" / "car.dat", otherUser);
    makeLink((outside / "m" / "car.dat").string(), cwd / "car.dat", owner);
    return secret;
}

// car.dat, the runner's own link, names a way through another user's
// folder link, in folders of the runner's, to the runner's private folder.
fs::path layFolderLinkInTheMiddle(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd), "car.dat");
    makeFolder(outside / "m", runnerOf(cwd), 0755);
    makeFolder(outside / "m" / "d", runnerOf(cwd), 0755);
    makeLink("../../secret", outside / "m" / "d" / "sub", otherUser);
    makeLink((outside / "m" / "d" / "sub" / "car.dat").string(), cwd / "car.dat", owner);
    return secret;
}

// Another user has given the runner's link to its private file a second
// name of her own, where fs.protected_hardlinks is 0: car.dat in the
// runner's own folder has two names, of which she may move hers.
fs::path laySecondNameOfOwnLink(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    makeLink(secret.string(), cwd / "car.dat", owner);
    makeFolder(outside / "hers", otherUser, 0755);
    EXPECT_EQ(linkat(AT_FDCWD, (cwd / "car.dat").c_str(), AT_FDCWD,
                     (outside / "hers" / "notes").c_str(), 0),
              0)
        << std::strerror(errno);
    return secret;
}

// In a sticky folder that anyone may write, as /tmp, another user has
// moved the runner's own link in as car.dat from a folder where she could:
// the sticky bit stops her renaming what is there, not moving things in.
fs::path layOwnLinkInAStickyFolder(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(chmod(cwd.c_str(), 01777), 0);
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// In a folder of the runner's that anyone may write and that is not
// sticky, another user has renamed the runner's own link to car.dat.
fs::path layOwnLinkInAnOpenFolder(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(chmod(cwd.c_str(), 0777), 0);
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// In a sticky folder of another user's, whose owner may rename any entry
// in it, the runner's own link is named car.dat.
fs::path layOwnLinkInAnotherUsersStickyFolder(const fs::path& cwd, const fs::path& outside,
                                              uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    own(cwd, otherUser);
    EXPECT_EQ(chmod(cwd.c_str(), 01777), 0);
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own folder link in the middle of the way, in a folder that
// anyone may write and that is not sticky, where another user could have
// put it in place of another.
fs::path layOwnFolderLinkInAnOpenFolder(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd), "car.dat");
    makeFolder(outside / "m", owner, 0777);
    makeLink("../secret", outside / "m" / "sub", owner);
    makeLink((outside / "m" / "sub" / "car.dat").string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own link, in a folder of the runner's whose ACL lets
// another user write it, as setfacl -m u:her:rwx makes it.
fs::path layOwnLinkInAFolderThatAnAclOpens(const fs::path& cwd, const fs::path& outside,
                                           uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(addAclEntry(cwd, ACL_USER, otherUser), "");
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own link, in a folder below the working one, the runner's,
// whose ACL lets another user write it: the walk reads the ACL of a folder
// that it entered.
fs::path layOwnLinkInAFolderBelowThatAnAclOpens(const fs::path& cwd, const fs::path& outside,
                                                uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    makeFolder(cwd / "sub", runnerOf(cwd), 0755);
    EXPECT_EQ(addAclEntry(cwd / "sub", ACL_USER, otherUser), "");
    makeLink(secret.string(), cwd / "sub" / "notes", owner);
    makeLink("sub/notes", cwd / "car.dat", owner);
    return secret;
}

// The runner's own link, in a folder of the runner's whose ACL lets a group
// other than the runner's own write it.
fs::path layOwnLinkInAFolderThatAnAclOpensToAGroup(const fs::path& cwd, const fs::path& outside,
                                                   uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(addAclEntry(cwd, ACL_GROUP, otherUser), "");
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own link, in a folder of the runner's whose ACL names the
// runner alone, but whose own group, not the runner's, may write it.
fs::path layOwnLinkInAFolderWhoseAclLeavesItsGroupWrite(const fs::path& cwd,
                                                        const fs::path& outside, uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(lchown(cwd.c_str(), static_cast<uid_t>(-1), otherUser), 0);
    EXPECT_EQ(chmod(cwd.c_str(), 0775), 0);
    EXPECT_EQ(addAclEntry(cwd, ACL_USER, runnerOf(cwd)), "");
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own link, in a folder of the runner's that the members of
// a group other than the runner's own may write.
fs::path layOwnLinkInAFolderThatAnotherGroupMayWrite(const fs::path& cwd, const fs::path& outside,
                                                     uid_t owner)
{
    fs::path secret = makeSecret(outside, runnerOf(cwd));
    EXPECT_EQ(lchown(cwd.c_str(), static_cast<uid_t>(-1), otherUser), 0);
    EXPECT_EQ(chmod(cwd.c_str(), 0775), 0);
    makeLink(secret.string(), cwd / "car.dat", owner);
    return secret;
}

// The runner's own car.dat, in a folder of the runner's whose ACL lets
// another user write it: without /proc it would be opened by its name,
// where she could swap another file in.
fs::path layOwnFileInAFolderThatAnAclOpens(const fs::path& cwd, const fs::path& /*outside*/,
                                           uid_t owner)
{
    EXPECT_EQ(addAclEntry(cwd, ACL_USER, otherUser), "");
    fs::path file = cwd / "car.dat";
    writeFile(file, secretBytes);
    own(file, owner);
    return file;
}

// The same in a folder that the members of another group may write.
fs::path layOwnFileInAFolderThatAnotherGroupMayWrite(const fs::path& cwd,
                                                     const fs::path& /*outside*/, uid_t owner)
{
    EXPECT_EQ(lchown(cwd.c_str(), static_cast<uid_t>(-1), otherUser), 0);
    EXPECT_EQ(chmod(cwd.c_str(), 0775), 0);
    fs::path file = cwd / "car.dat";
    writeFile(file, secretBytes);
    own(file, owner);
    return file;
}

// The runner's own link to a way through `mine`, the runner's folder, in
// a folder that anyone may write and that is not sticky: another user may
// rename it away and put her own in its place.
fs::path layOwnFolderInAnOpenFolder(const fs::path& cwd, const fs::path& outside, uid_t owner)
{
    makeFolder(outside / "open", 0, 0777);
    makeFolder(outside / "open" / "mine", runnerOf(cwd), 0755);
    fs::path file = outside / "open" / "mine" / "car.dat";
    writeFile(file, secretBytes);
    own(file, runnerOf(cwd));
    makeLink(file.string(), cwd / "car.dat", owner);
    return file;
}

// The runner's own link to a way through `mine`, a folder that another user
// made first in a sticky folder that anyone may write, with a car.dat of
// hers that anyone may write: the runner's records would be hers to read.
fs::path layAnotherUsersFolderInAStickyFolder(const fs::path& cwd, const fs::path& outside,
                                              uid_t owner)
{
    makeFolder(outside / "tmp", 0, 01777);
    makeFolder(outside / "tmp" / "mine", otherUser, 0755);
    fs::path file = outside / "tmp" / "mine" / "car.dat";
    writeFile(file, secretBytes);
    own(file, otherUser);
    EXPECT_EQ(chmod(file.c_str(), 0666), 0);
    makeLink(file.string(), cwd / "car.dat", owner);
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, UntrustedStep,
    testing::Values(
        RefusedCase{"another_users_behind_roots_own_link", false, layLinkBehindOwn,
                    anotherUsersLink},
        RefusedCase{"another_users_behind_a_plain_runners_own_link", true, layLinkBehindOwn,
                    anotherUsersLink},
        RefusedCase{"another_users_as_a_folder_in_the_middle_for_root", false,
                    layFolderLinkInTheMiddle, anotherUsersLink},
        RefusedCase{"another_users_as_a_folder_in_the_middle_for_a_plain_runner", true,
                    layFolderLinkInTheMiddle, anotherUsersLink},
        RefusedCase{"roots_own_with_a_second_name", false, laySecondNameOfOwnLink, secondNameLink},
        RefusedCase{"a_plain_runners_own_with_a_second_name", true, laySecondNameOfOwnLink,
                    secondNameLink},
        RefusedCase{"roots_with_a_second_name_for_a_plain_runner", true, laySecondNameOfOwnLink,
                    secondNameLink, true},
        RefusedCase{"roots_own_in_a_folder_that_anyone_may_write", false, layOwnLinkInAnOpenFolder,
                    linkInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_in_a_folder_that_anyone_may_write", true,
                    layOwnLinkInAnOpenFolder, linkInAnOpenFolder},
        RefusedCase{"roots_in_a_folder_that_anyone_may_write_for_a_plain_runner", true,
                    layOwnLinkInAnOpenFolder, linkInAnOpenFolder, true},
        RefusedCase{"roots_own_in_another_users_sticky_folder", false,
                    layOwnLinkInAnotherUsersStickyFolder, linkInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_in_another_users_sticky_folder", true,
                    layOwnLinkInAnotherUsersStickyFolder, linkInAnOpenFolder},
        RefusedCase{"roots_own_as_a_folder_in_the_middle_in_a_folder_that_anyone_may_write", false,
                    layOwnFolderLinkInAnOpenFolder, linkInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_as_a_folder_in_the_middle_in_a_folder_that_anyone_may_"
                    "write",
                    true, layOwnFolderLinkInAnOpenFolder, linkInAnOpenFolder},
        // The sticky bit keeps nothing out: a link moved in is followed no
        // more than one renamed there.
        RefusedCase{"roots_own_in_a_sticky_folder_that_anyone_may_write", false,
                    layOwnLinkInAStickyFolder, linkInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_in_a_sticky_folder_that_anyone_may_write", true,
                    layOwnLinkInAStickyFolder, linkInAnOpenFolder},
        RefusedCase{"roots_in_a_sticky_folder_that_anyone_may_write_for_a_plain_runner", true,
                    layOwnLinkInAStickyFolder, linkInAnOpenFolder, true},
        RefusedCase{"roots_own_in_a_folder_that_an_acl_lets_another_user_write", false,
                    layOwnLinkInAFolderThatAnAclOpens, linkInAnOpenFolder, false, true},
        RefusedCase{"a_plain_runners_own_in_a_folder_that_an_acl_lets_another_user_write", true,
                    layOwnLinkInAFolderThatAnAclOpens, linkInAnOpenFolder, false, true},
        RefusedCase{"roots_own_in_a_folder_below_that_an_acl_lets_another_user_write", false,
                    layOwnLinkInAFolderBelowThatAnAclOpens, linkInAnOpenFolder, false, true},
        RefusedCase{"a_plain_runners_own_in_a_folder_below_that_an_acl_lets_another_user_write",
                    true, layOwnLinkInAFolderBelowThatAnAclOpens, linkInAnOpenFolder, false, true},
        RefusedCase{"roots_own_in_a_folder_that_an_acl_lets_another_group_write", false,
                    layOwnLinkInAFolderThatAnAclOpensToAGroup, linkInAnOpenFolder, false, true},
        RefusedCase{"roots_own_in_a_folder_whose_acl_leaves_another_group_to_write", false,
                    layOwnLinkInAFolderWhoseAclLeavesItsGroupWrite, linkInAnOpenFolder, false,
                    true},
        RefusedCase{"roots_own_in_a_folder_that_another_group_may_write", false,
                    layOwnLinkInAFolderThatAnotherGroupMayWrite, linkInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_in_a_folder_that_another_group_may_write", true,
                    layOwnLinkInAFolderThatAnotherGroupMayWrite, linkInAnOpenFolder},
        RefusedCase{"roots_own_folder_in_a_folder_that_anyone_may_write", false,
                    layOwnFolderInAnOpenFolder, folderInAnOpenFolder},
        RefusedCase{"a_plain_runners_own_folder_in_a_folder_that_anyone_may_write", true,
                    layOwnFolderInAnOpenFolder, folderInAnOpenFolder},
        RefusedCase{"without_proc_roots_own_file_in_a_folder_that_an_acl_lets_another_user_write",
                    false, layOwnFileInAFolderThatAnAclOpens, noProcInAnOpenFolder, false, true,
                    "proc:1:enoent"},
        RefusedCase{"without_proc_a_plain_runners_own_file_in_a_folder_that_an_acl_lets_another_"
                    "user_write",
                    true, layOwnFileInAFolderThatAnAclOpens, noProcInAnOpenFolder, false, true,
                    "proc:1:enoent"},
        RefusedCase{"without_proc_roots_own_file_in_a_folder_that_another_group_may_write", false,
                    layOwnFileInAFolderThatAnotherGroupMayWrite, noProcInAnOpenFolder, false, false,
                    "proc:1:enoent"},
        RefusedCase{"without_proc_a_plain_runners_own_file_in_a_folder_that_another_group_may_"
                    "write",
                    true, layOwnFileInAFolderThatAnotherGroupMayWrite, noProcInAnOpenFolder, false,
                    false, "proc:1:enoent"},
        RefusedCase{"another_users_folder_in_a_sticky_folder_for_root", false,
                    layAnotherUsersFolderInAStickyFolder, anotherUsersFolder},
        RefusedCase{"another_users_folder_in_a_sticky_folder_for_a_plain_runner", true,
                    layAnotherUsersFolderInAStickyFolder, anotherUsersFolder}),
    ByName());

struct AclReadCase {
    std::string name;
    std::string faults;
    Shown shown;
};

class AclRead : public testing::TestWithParam<AclReadCase> {};

// The ACL of a folder that its group may write is read to learn who else
// may: a read that fails is told with its reason before anything is
// opened, and a file system that keeps no ACLs leaves the mode's bits to
// tell. The folder is the runner's, of the runner's own group.
TEST_P(AclRead, OfAFolderThatItsGroupMayWriteIsToldWhereItFails)
{
    const AclReadCase& c = GetParam();
    RunOptions options;
    options.faults = c.faults;
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        writeFile(cwd / "car.dat", earlier);
        ASSERT_EQ(chmod(cwd.c_str(), 0770), 0);
    };
    EXPECT_TRUE(showed(runCarreg(session({alder}, "red"), options), c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, AclRead,
    testing::Values(
        AclReadCase{"that_fails", "acl:1:eio", {1, "car.dat: Input/output error\n", "", earlier}},
        AclReadCase{"on_a_file_system_without_acls", "acl:1:eopnotsupp", alderAlone}),
    ByName());

// Without /proc, a folder on the way whose ACL the runner may not read,
// one that it may pass through and its group may write, may name anyone:
// it counts as one that another user may change. The run is in a folder of
// the test's own, whose folder it may read again afterwards.
TEST(PathWalk, WithoutProcAFolderWhoseAclCannotBeReadCountsAsOpen)
{
    if (const char* why = unprivilegedUserMissing())
        GTEST_SKIP() << why;
    const Outside outside;
    fs::create_directory(outside.path / "w");
    RunOptions options;
    options.unprivileged = true;
    options.cwd = outside.path / "w";
    options.faults = "proc:1:enoent";
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        makeFolder(cwd / "elsewhere", runnerOf(cwd), 0370);
        fs::create_symlink("elsewhere/cars", cwd / "car.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    ASSERT_EQ(chmod((outside.path / "w" / "elsewhere").c_str(), 0700), 0);
    EXPECT_TRUE(
        showed(run, {1, "car.dat: /proc is not mounted, and another user may change its folder\n",
                     "", std::nullopt}));
}

struct FakeProcCase {
    std::string name;
    bool asNobody; // else as root
    mode_t victimMode;
};

class FakeProc : public testing::TestWithParam<FakeProcCase> {};

// Where /proc is a tmpfs that anyone may write, another user can make
// each /proc/self/fd/N a link to a file of her choice: a reopen through it
// would put the runner's records in her file, or empty a third user's
// file that root may write. Such a /proc is no /proc: car.dat is opened by
// its name in the runner's own folder, and her links lead nowhere.
TEST_P(FakeProc, IsNoProcAndWhatItsLinksLeadToIsNeverOpened)
{
    if (const char* why = rootWithNobodyMissing("mount a /proc of a run's own"))
        GTEST_SKIP() << why;
    if (const char* why = fakeProcUnsupported())
        GTEST_SKIP() << why;
    const FakeProcCase& c = GetParam();
    const Outside outside;
    const fs::path victim = outside.path / "theirs";
    writeFile(victim, secretBytes);
    own(victim, otherUser);
    ASSERT_EQ(chmod(victim.c_str(), c.victimMode), 0);
    const OpenWatch watch(victim);
    RunOptions options;
    options.unprivileged = c.asNobody;
    options.fakeProcLeadsTo = victim;
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        writeFile(cwd / "car.dat", earlier);
        own(cwd / "car.dat", runnerOf(cwd));
    };
    EXPECT_TRUE(showed(runCarreg(session({alder}, "red"), options), alderAlone));
    EXPECT_FALSE(watch.openedByAnother()) << "her file was opened";
    EXPECT_EQ(readFile(victim), secretBytes);
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, FakeProc,
    testing::Values(FakeProcCase{"for_root_to_a_third_users_file", false, 0600},
                    FakeProcCase{"for_a_plain_runner_to_her_own_file", true, 0666}),
    ByName());

struct FollowedCase {
    std::string name;
    // Lays out the way, which leads to `file`.
    std::function<void(const fs::path& cwd)> lay;
    bool fileThere; // that file holds earlier records, or is not there yet
    std::string file = "elsewhere/cars";
    bool acl = false; // the way needs a folder with an ACL
};

class OwnLinks : public testing::TestWithParam<FollowedCase> {};

// The runner's own links are followed, in a chain, through a folder, to an
// absolute target, and to a file that the open makes where there is none
// yet, mode 0600; each link stays a link.
TEST_P(OwnLinks, AreFollowedAndStayLinks)
{
    const FollowedCase& c = GetParam();
    if (const char* why = c.acl ? aclsUnsupported() : nullptr)
        GTEST_SKIP() << why;
    std::vector<std::string> links;
    RunOptions options;
    options.prepare = [&](const fs::path& cwd) {
        fs::create_directories((cwd / c.file).parent_path());
        c.lay(cwd);
        if (c.fileThere)
            writeFile(cwd / c.file, earlier);
        for (const auto& entry : fs::directory_iterator(cwd))
            if (entry.is_symlink())
                links.push_back(entry.path().filename().string() + " -> " +
                                fs::read_symlink(entry.path()).string());
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, alderAlone));
    EXPECT_EQ(run.datMode, 0600U);
    const auto there = [&run](const std::string& entry) {
        return std::find(run.entries.begin(), run.entries.end(), entry) != run.entries.end();
    };
    for (const std::string& link : links)
        EXPECT_TRUE(there(link)) << link << " is no longer there";
    EXPECT_TRUE(there(c.file)) << "the file is not where the links lead";
}

void layOneLink(const fs::path& cwd)
{
    fs::create_symlink("elsewhere/cars", cwd / "car.dat");
}

// car.dat -> hop -> via/cars, where via is an absolute link to a folder.
void layChain(const fs::path& cwd)
{
    fs::create_symlink(cwd / "elsewhere", cwd / "via");
    fs::create_symlink("via/cars", cwd / "hop");
    fs::create_symlink("hop", cwd / "car.dat");
}

// `way`, a way to the same file as before, `size` bytes long: slashes
// after its start, which the walk passes over as the kernel does.
std::string padded(const std::string& way, std::size_t size)
{
    const std::size_t start = way.starts_with('/') ? 1 : 2;
    return (start == 1 ? "/" : "./") + std::string(size - way.size() - (start == 1 ? 0 : 2), '/') +
           way.substr(start == 1 ? 1 : 0);
}

// car.dat -> via/cars, where via is the runner's own link to elsewhere by
// a target of `size` bytes: with "/cars" after it, the way comes to
// `size` + 5 bytes.
void layLongFolderLink(const fs::path& cwd, const std::string& elsewhere, std::size_t size)
{
    fs::create_symlink(padded(elsewhere, size), cwd / "via");
    fs::create_symlink("via/cars", cwd / "car.dat");
}

// car.dat -> l1 -> ... -> l39 -> `target`: 40 links, the most that the
// kernel follows on one way.
void layFortyLinks(const fs::path& cwd, const fs::path& target)
{
    fs::create_symlink(target, cwd / "l39");
    for (int i = 38; i >= 1; --i)
        fs::create_symlink("l" + std::to_string(i + 1), cwd / ("l" + std::to_string(i)));
    fs::create_symlink("l1", cwd / "car.dat");
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, OwnLinks,
    testing::Values(
        FollowedCase{"to_a_regular_file_elsewhere", layOneLink, true},
        FollowedCase{"to_a_file_not_there_yet", layOneLink, false},
        FollowedCase{"along_a_chain_through_an_absolute_folder_link", layChain, true},
        FollowedCase{"along_a_chain_to_a_file_not_there_yet", layChain, false},
        FollowedCase{"forty_in_a_row",
                     [](const fs::path& cwd) { layFortyLinks(cwd, "elsewhere/cars"); }, true},
        // Its owner's, as user private groups make most folders.
        FollowedCase{"in_a_folder_that_the_runners_own_group_may_write",
                     [](const fs::path& cwd) {
                         ASSERT_EQ(chmod(cwd.c_str(), 0770), 0);
                         layOneLink(cwd);
                     },
                     true},
        FollowedCase{"in_a_folder_whose_acl_lets_the_runners_own_group_write",
                     [](const fs::path& cwd) {
                         ASSERT_EQ(addAclEntry(cwd, ACL_GROUP, getegid()), "");
                         layOneLink(cwd);
                     },
                     true, "elsewhere/cars", true},
        // car.dat -> sub/l, with l -> ../elsewhere/cars: the link in the
        // folder below is judged by that folder's own look and ACL.
        FollowedCase{"in_a_folder_below_that_the_runners_own_group_may_write",
                     [](const fs::path& cwd) {
                         fs::create_directory(cwd / "sub");
                         ASSERT_EQ(chmod((cwd / "sub").c_str(), 0775), 0);
                         fs::create_symlink("../elsewhere/cars", cwd / "sub" / "l");
                         fs::create_symlink("sub/l", cwd / "car.dat");
                     },
                     true},
        FollowedCase{"in_a_folder_whose_acl_names_the_runner_alone",
                     [](const fs::path& cwd) {
                         ASSERT_EQ(addAclEntry(cwd, ACL_USER, geteuid()), "");
                         layOneLink(cwd);
                     },
                     true, "elsewhere/cars", true},
        FollowedCase{"to_a_target_that_starts_with_a_dot",
                     [](const fs::path& cwd) {
                         fs::create_symlink("../" + cwd.filename().string() + "/elsewhere/cars",
                                            cwd / "car.dat");
                     },
                     true},
        FollowedCase{"to_a_name_with_bytes_above_127",
                     [](const fs::path& cwd) {
                         fs::create_symlink("elsewhere/\u00e9lan.dat", cwd / "car.dat");
                     },
                     true, "elsewhere/\u00e9lan.dat"},
        // car.dat -> l/x, with l -> d.
        FollowedCase{"through_a_folder_link_to_a_one_byte_name",
                     [](const fs::path& cwd) {
                         fs::create_symlink("d", cwd / "l");
                         fs::create_symlink("l/x", cwd / "car.dat");
                     },
                     true, "d/x"},
        // car.dat -> mylink -> f.
        FollowedCase{"through_a_second_link_shorter_than_the_first",
                     [](const fs::path& cwd) {
                         fs::create_symlink("f", cwd / "mylink");
                         fs::create_symlink("mylink", cwd / "car.dat");
                     },
                     true, "f"},
        // The longest way that carreg(1) follows: 4095 bytes.
        FollowedCase{"along_a_target_of_4095_bytes",
                     [](const fs::path& cwd) {
                         fs::create_symlink(padded("elsewhere/cars", 4095), cwd / "car.dat");
                     },
                     true},
        FollowedCase{"along_a_way_of_4095_bytes_through_a_folder_link",
                     [](const fs::path& cwd) { layLongFolderLink(cwd, "elsewhere", 4090); }, true}),
    ByName());

// Root's own link, in a folder of root's that no other user may write,
// leads a plain runner to the runner's own file.
TEST(PathWalk, RootsLinkInRootsFolderIsFollowedForAPlainRunner)
{
    if (const char* why = rootWithNobodyMissing("give the run's folder and a link to root"))
        GTEST_SKIP() << why;
    RunOptions options;
    options.unprivileged = true;
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        makeFolder(cwd / "elsewhere", runnerOf(cwd), 0700);
        makeLink("elsewhere/cars", cwd / "car.dat", 0);
        own(cwd, 0);
        ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, alderAlone));
    EXPECT_NE(std::find(run.entries.begin(), run.entries.end(), "car.dat -> elsewhere/cars"),
              run.entries.end());
}

// A way through the system's own link in the root folder, as /bin is on a
// merged /usr: root's link in root's folder, which the walk judges by the
// root's own look where it has just come to the root. The root is looked
// at once a run, and each folder on the way once a walk: the start's, the
// read-back's and each report's. A look at the root that fails is told.
class ThroughTheRootsLink : public testing::TestWithParam<bool> {};

TEST_P(ThroughTheRootsLink, IsFollowedOrToldWhereTheRootCannotBeLookedAt)
{
    struct stat bin {};
    if (lstat("/bin", &bin) < 0 || !S_ISLNK(bin.st_mode) || bin.st_uid != 0)
        GTEST_SKIP() << "/bin is no link of root's here";
    RunOptions options;
    options.traceData = true;
    // The looks at the working folder, at car.dat, and then at the root
    // folder that holds /bin.
    if (GetParam())
        options.faults = "look:3";
    fs::path elsewhere;
    options.prepare = [&elsewhere](const fs::path& cwd) {
        fs::create_directory(cwd / "elsewhere");
        elsewhere = fs::canonical(cwd / "elsewhere");
        // From /bin's target, /usr/bin on a merged /usr, two folders up is
        // the root again.
        fs::create_symlink("/bin/../../" + fs::canonical(cwd).relative_path().string() +
                               "/elsewhere/cars",
                           cwd / "car.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    if (GetParam()) {
        EXPECT_TRUE(showed(run, {1, "car.dat: Input/output error\n", "", std::nullopt}));
        return;
    }
    EXPECT_TRUE(showed(run, alderAlone));
    const auto looks = [&run](const fs::path& at) {
        return std::count(run.trace.begin(), run.trace.end(), "look " + at.string());
    };
    // The root: as the folder that holds /bin once a run, and as the step
    // from /usr up once a walk.
    EXPECT_EQ(looks("/"), 1 + 4);
    EXPECT_EQ(looks("/bin"), 4);
    EXPECT_EQ(looks(elsewhere), 4);
}

INSTANTIATE_TEST_SUITE_P(PathWalk, ThroughTheRootsLink, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "the_root_not_looked_at" : "followed";
                         });

// From a pipe the name is walked before each record, through every link
// of a chain: car.dat -> hop -> sub/abs, an absolute link met in a folder
// of the way, to via/cars, where via is an absolute link to elsewhere.
// Under a low descriptor limit, a walk that left any descriptor open, a
// link's, a folder's at a step or the one left for the root, would run out
// before the thirty records are stored.
TEST(PathWalk, AWalkThroughLinksLeavesNoDescriptorOpen)
{
    if (underValgrind())
        GTEST_SKIP() << valgrindNeedsDescriptors;
#ifdef CARREG_SANITIZED
    GTEST_SKIP() << sanitizersNeedDescriptors;
#endif
    std::vector<Car> cars(30);
    for (std::size_t i = 0; i < cars.size(); ++i)
        cars[i] = {"Brand", "Owner" + std::to_string(i), "red", "N"};
    RunOptions options;
    options.limitResource = RLIMIT_NOFILE;
    options.limitValue = 16;
    options.prepare = [](const fs::path& cwd) {
        fs::create_directory(cwd / "elsewhere");
        fs::create_directory(cwd / "sub");
        fs::create_symlink(cwd / "elsewhere", cwd / "via");
        fs::create_symlink(cwd / "via" / "cars", cwd / "sub" / "abs");
        fs::create_symlink("sub/abs", cwd / "hop");
        fs::create_symlink("hop", cwd / "car.dat");
    };
    RunningCarreg running = startCarreg(options);
    typeInto(running, session(cars, "red"));
    EXPECT_TRUE(showed(finishCarreg(running), {0, "", wholeRun(cars, "red"), records(cars)}));
}

struct TooLongCase {
    std::string name;
    // Lays out a way to `target`, which holds earlier records.
    std::function<void(const fs::path& cwd, const fs::path& target)> lay;
    std::string err;
};

class TooLong : public testing::TestWithParam<TooLongCase> {};

// A way longer than the walk takes is refused, and the file it would lead
// to is left as it was. The harness cannot read car.dat through it either:
// the file is read outside the run's folder.
TEST_P(TooLong, IsRefusedAndTheFileLeftAsItWas)
{
    const TooLongCase& c = GetParam();
    const Outside outside;
    writeFile(outside.path / "cars", earlier);
    RunOptions options;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) { c.lay(cwd, outside.path / "cars"); };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(outside.path / "cars"), earlier);
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, TooLong,
    testing::Values(
        // One link more than the kernel follows.
        TooLongCase{"forty_one_links",
                    [](const fs::path& cwd, const fs::path& target) {
                        layFortyLinks(cwd, target);
                        fs::rename(cwd / "car.dat", cwd / "l0");
                        fs::create_symlink("l0", cwd / "car.dat");
                    },
                    tooManyLinks},
        // A link's target and the rest of the way after it, longer together
        // than a path, though the kernel would follow them.
        TooLongCase{"a_target_and_the_rest_of_the_way_past_a_paths_length",
                    [](const fs::path& cwd, const fs::path& target) {
                        std::string far = "/";
                        while (far.size() + target.parent_path().native().size() < 4000)
                            far += "./";
                        far += target.parent_path().relative_path().native();
                        fs::create_symlink(far, cwd / "far");
                        std::string way = "far";
                        while (way.size() < 200)
                            way += "/.";
                        fs::create_symlink(way + "/cars", cwd / "car.dat");
                    },
                    "car.dat: File name too long\n"},
        // One byte more than the longest way followed.
        TooLongCase{"a_way_of_4096_bytes_through_a_folder_link",
                    [](const fs::path& cwd, const fs::path& target) {
                        layLongFolderLink(cwd, target.parent_path().string(), 4091);
                    },
                    "car.dat: File name too long\n"}),
    ByName());

struct NowhereCase {
    std::string name;
    std::string target; // of car.dat, beside elsewhere/cars, a file
    std::string err;
};

class LeadsNowhere : public testing::TestWithParam<NowhereCase> {};

// A way that leads to no file that could be car.dat is refused with the
// reason that the kernel gives for it, and nothing is made on it.
TEST_P(LeadsNowhere, IsRefusedWithItsReason)
{
    const NowhereCase& c = GetParam();
    RunOptions options;
    options.deadline = promptly();
    options.prepare = [&c](const fs::path& cwd) {
        fs::create_directory(cwd / "elsewhere");
        writeFile(cwd / "elsewhere" / "cars", earlier);
        fs::create_symlink(c.target, cwd / "car.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, {1, c.err, "", std::nullopt}));
    EXPECT_EQ(run.entries,
              (std::vector<std::string>{"car.dat -> " + c.target, "elsewhere", "elsewhere/cars"}));
}

INSTANTIATE_TEST_SUITE_P(PathWalk, LeadsNowhere,
                         testing::Values(NowhereCase{"a_folder_named_with_a_slash", "elsewhere/",
                                                     "car.dat: Is a directory\n"},
                                         NowhereCase{"a_file_named_as_a_folder", "elsewhere/cars/",
                                                     "car.dat: Not a directory\n"},
                                         NowhereCase{"a_folder_that_is_not_there", "gone/cars",
                                                     "car.dat: No such file or directory\n"},
                                         NowhereCase{"a_name_longer_than_a_name",
                                                     std::string(256, 'a'),
                                                     "car.dat: File name too long\n"}),
                         ByName());

struct FailedStepCase {
    std::string name;
    std::string faults;
};

class FailedStep : public testing::TestWithParam<FailedStepCase> {};

// A step of the walk that fails is told with its reason, and the file at
// the end of the way is left as it was. The way: car.dat, a link to the
// absolute path of elsewhere/cars.
TEST_P(FailedStep, IsToldWithItsReason)
{
    RunOptions options;
    options.faults = GetParam().faults;
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        fs::create_directory(cwd / "elsewhere");
        writeFile(cwd / "elsewhere" / "cars", earlier);
        fs::create_symlink(cwd / "elsewhere" / "cars", cwd / "car.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(run, {1, "car.dat: Input/output error\n", "", earlier}));
}

INSTANTIATE_TEST_SUITE_P(PathWalk, FailedStep,
                         testing::Values(FailedStepCase{"the_look_at_the_working_folder", "look:1"},
                                         FailedStepCase{"the_read_of_a_link", "readlink:1"},
                                         FailedStepCase{"the_look_at_the_root", "step:2"}),
                         ByName());

// Emptying a file with a second name would empty that name too, as the
// register a user kept with "ln car.dat keep.dat".
// Refused by its look, before anything opens it.
TEST(PathWalk, ACarDatWithASecondNameIsRefusedAndLeftAsItWas)
{
    RunOptions options;
    options.countCalls = true;
    options.deadline = promptly();
    options.prepare = [](const fs::path& cwd) {
        writeFile(cwd / "car.dat", earlier);
        fs::create_hard_link(cwd / "car.dat", cwd / "keep.dat");
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_TRUE(showed(
        run, {1, "car.dat: has other names, which emptying it would empty too\n", "", earlier}));
    EXPECT_EQ(run.entries, (std::vector<std::string>{"car.dat", "keep.dat"}));
    EXPECT_EQ(run.calls.at("reopen") + run.calls.at("open"), 0);
}

struct SecondNameCase {
    std::string name;
    bool asNobody; // else as root
};

class AnotherUsersSecondName : public testing::TestWithParam<SecondNameCase> {};

// Another user's name, in that user's folder where the run is started, for
// the runner's private file: root may link any file, as any user may where
// fs.protected_hardlinks is 0, and the name is the same either way.
TEST_P(AnotherUsersSecondName, IsRefusedAndTheFileLeftAsItWas)
{
    if (const char* why =
            rootWithNobodyMissing("link a file that its owner keeps from other users"))
        GTEST_SKIP() << why;
    const Outside outside;
    fs::path secret;
    RunOptions options;
    options.unprivileged = GetParam().asNobody;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        secret = makeSecret(outside.path, runnerOf(cwd));
        fs::create_hard_link(secret, cwd / "car.dat");
        own(cwd, otherUser);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: has other names, which emptying it would empty too\n");
    EXPECT_EQ(readFile(secret), secretBytes);
}

INSTANTIATE_TEST_SUITE_P(PathWalk, AnotherUsersSecondName,
                         testing::Values(SecondNameCase{"for_root", false},
                                         SecondNameCase{"for_a_plain_runner", true}),
                         ByName());

struct SwapCase {
    std::string name;
    std::string faults; // where the interposer puts the foreign link
    std::string err;
    std::string out;
};

class SwappedAtAStep : public testing::TestWithParam<SwapCase> {};

// Another user's link to root's private file, put in place of a name of
// the way at the call where a swap could mislead the walk: before the
// step's look, between the look and the read of a link, between the look
// and an open. The way is car.dat -> d/cars, root's own link. Whatever the
// run then says, the private file is never opened.
TEST_P(SwappedAtAStep, NeverLeadsTheRunToThePlantedFile)
{
    if (const char* why = rootWithNobodyMissing("give a link to another user and watch for opens"))
        GTEST_SKIP() << why;
    const SwapCase& c = GetParam();
    const Outside outside;
    const fs::path secret = makeSecret(outside.path, 0);
    std::optional<OpenWatch> watch;
    RunOptions options;
    options.faults = c.faults;
    options.inputGrowth = secret.string();
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        fs::create_directory(cwd / "d");
        writeFile(cwd / "d" / "cars", earlier);
        fs::create_symlink("d/cars", cwd / "car.dat");
        watch.emplace(secret);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->openedByAnother()) << "the planted file was opened";
    EXPECT_EQ(readFile(secret), secretBytes);
}

INSTANTIATE_TEST_SUITE_P(
    PathWalk, SwappedAtAStep,
    testing::Values(
        // The look sees the planted link, and refuses it.
        SwapCase{"before_the_look_at_car_dat", "step:1:foreign", anotherUsersLink, ""},
        SwapCase{"before_the_look_at_the_links_folder", "step:2:foreign", anotherUsersLink, ""},
        SwapCase{"before_the_look_at_the_file", "step:3:foreign", anotherUsersLink, ""},
        // The walk goes on through what it looked at; the next walk, the
        // read-back's, finds the name changed.
        SwapCase{"between_the_look_at_car_dat_and_its_read", "look:2:foreign", replacedDuringTheRun,
                 ""},
        // Removed once looked at: its status shows no name left, which no
        // link that is followed has.
        SwapCase{"removed_between_the_look_at_car_dat_and_its_status", "look:2:unlink",
                 secondNameLink, ""},
        SwapCase{"between_the_read_of_car_dat_and_the_next_step", "readlink:1:foreign",
                 replacedDuringTheRun, ""},
        // Each open is of the file looked at; the next walk finds the name
        // changed.
        SwapCase{"before_the_entrys_open", "reopen:1:foreign", replacedDuringTheRun, ""},
        SwapCase{"before_the_read_back", "reopen:2:foreign", replacedDuringTheRun, entryOf(1)},
        SwapCase{"before_the_listings_open", "reopen:3:foreign", replacedDuringTheRun,
                 entryOf(1) + blocks({alder}) + colorPrompt}),
    ByName());

// A process that waits in the open of a FIFO for its other end, as a third
// user's reader or writer would; killed when the handle goes.
class FifoWaiter {
public:
    FifoWaiter(const fs::path& fifo, int flags) : pid_(fork())
    {
        if (pid_ == 0) {
            // Only what is safe in a child of a threaded process.
            const int fd = open(fifo.c_str(), flags);
            _exit(fd < 0 ? 2 : 0);
        }
        const auto until = std::chrono::steady_clock::now() + promptly();
        while (pid_ > 0 && !blockedIn(pid_, SYS_openat) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pid_ < 0 || !blockedIn(pid_, SYS_openat))
            ADD_FAILURE() << "the waiter is not waiting in its open";
    }
    FifoWaiter(const FifoWaiter&) = delete;
    FifoWaiter& operator=(const FifoWaiter&) = delete;
    ~FifoWaiter()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Whether the waiter's open has returned: some process opened the other
    // end. An open that let it through ends it at once; it is given a
    // moment to end.
    bool letThrough() const
    {
        for (int i = 0; i < 50 && blockedIn(pid_, SYS_openat); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !blockedIn(pid_, SYS_openat);
    }

private:
    pid_t pid_;
};

struct WaiterCase {
    std::string name;
    bool asNobody;      // else as root
    std::string faults; // where the interposer swaps the FIFO in
    int waiterFlags;    // O_WRONLY for a waiting writer, O_RDONLY for a reader
    std::string out;
};

class FifoSwappedIn : public testing::TestWithParam<WaiterCase> {};

// Another user who may write the folder swaps a third user's FIFO, on
// which that user waits, with car.dat in one rename, just before one of
// carreg's opens. The open is of the file looked at, and never of the
// FIFO: the waiter is not let through, and the next walk tells the swap.
TEST_P(FifoSwappedIn, NeverLetsItsWaiterThrough)
{
    if (const char* why = rootWithNobodyMissing("give the FIFO to a third user"))
        GTEST_SKIP() << why;
    if (const char* why = syscallsUnseen())
        GTEST_SKIP() << why;
    const WaiterCase& c = GetParam();
    std::optional<FifoWaiter> waiter;
    RunOptions options;
    options.unprivileged = c.asNobody;
    options.faults = c.faults;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        writeFile(cwd / "car.dat", earlier);
        own(cwd / "car.dat", runnerOf(cwd));
        const fs::path fifo = cwd / "theirs";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        own(fifo, otherUser);
        ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
        // Named for the interposer once the run's folder is there.
        options.inputGrowth = fifo.string();
        waiter.emplace(fifo, c.waiterFlags);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    ASSERT_TRUE(waiter);
    EXPECT_FALSE(waiter->letThrough()) << "the FIFO's waiter was let through";
    EXPECT_TRUE(showed(run, {1, replacedDuringTheRun, c.out, std::nullopt}));
}

// A write open would let a waiting reader through, a read open a waiting
// writer.
INSTANTIATE_TEST_SUITE_P(
    PathWalk, FifoSwappedIn,
    testing::Values(WaiterCase{"a_reader_at_the_entrys_open_for_root", false, "reopen:1:exchange",
                               O_RDONLY, ""},
                    WaiterCase{"a_writer_at_the_read_back_for_root", false, "reopen:2:exchange",
                               O_WRONLY, entryOf(1)},
                    WaiterCase{"a_writer_at_the_listing_for_root", false, "reopen:3:exchange",
                               O_WRONLY, entryOf(1) + blocks({alder}) + colorPrompt},
                    WaiterCase{"a_reader_at_the_entrys_open_for_a_plain_runner", true,
                               "reopen:1:exchange", O_RDONLY, ""},
                    WaiterCase{"a_writer_at_the_read_back_for_a_plain_runner", true,
                               "reopen:2:exchange", O_WRONLY, entryOf(1)}),
    ByName());

} // namespace
