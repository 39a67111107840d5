// carreg under the kernel's protections of sticky folders, which a setting
// of the whole machine turns on: the tests here change it for their length
// and run while no other test does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

// Sets a kernel setting under /proc/sys for the length of a test, and puts
// its value back after it.
class KernelSetting {
public:
    KernelSetting(const char* path, const std::string& value) : path_(path)
    {
        std::ifstream in(path_);
        if (!std::getline(in, saved_)) {
            why_ = std::string(path_) + " cannot be read here";
            return;
        }
        if (!write(value))
            why_ = std::string(path_) + " cannot be set here: " + std::strerror(errno);
    }
    ~KernelSetting()
    {
        if (why_.empty())
            write(saved_);
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // Why the setting could not be made, or empty where it was.
    const std::string& why() const { return why_; }

private:
    bool write(const std::string& value) const
    {
        const int fd = open(path_, O_WRONLY);
        if (fd < 0)
            return false;
        const std::string text = value + "\n";
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int err = errno;
        close(fd);
        errno = err;
        return written;
    }

    const char* path_;
    std::string saved_;
    std::string why_;
};

// With protected_regular at 2, the kernel refuses an open with O_CREAT of
// a file that another user owns in a sticky folder that anyone may write
// to, as /tmp is: the register typed there would go into that user's file.
TEST(KernelProtection, AnotherUsersCarDatInAStickyFolderIsRefusedAndLeftAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP()
            << "only root may change the kernel's setting and give car.dat to another user";
    // One thread: the static result of getpwnam is safe here.
    // cppcheck-suppress getpwnamCalled
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "there is no user nobody to own car.dat";
    const KernelSetting regular("/proc/sys/fs/protected_regular", "2");
    if (!regular.why().empty())
        GTEST_SKIP() << regular.why();

    const std::string theirs = records({cedar});
    RunOptions options;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        ASSERT_EQ(chmod(cwd.c_str(), 01777), 0);
        const fs::path dat = cwd / "car.dat";
        writeFile(dat, theirs);
        ASSERT_EQ(chown(dat.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(chmod(dat.c_str(), 0666), 0);
    };
    const RunResult run = runCarreg(session({alder}, "red"), options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "car.dat: Permission denied\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.dat, theirs);
    EXPECT_EQ(run.datMode, 0666U);
}

} // namespace
