#include "trust.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <linux/xattr.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.h"

namespace {

// The runner's own group, whose members a user private group makes the
// runner alone.
gid_t runnersGroup()
{
    static const gid_t gid = getegid();
    return gid;
}

bool trusted(uid_t uid)
{
    return uid == runner() || uid == 0;
}

// An access ACL as the kernel hands it over: a header, then entries of a
// tag, permissions and an id, each little-endian.
using AclBytes = unsigned char[XATTR_SIZE_MAX];

unsigned littleEndian(const unsigned char* at, std::size_t size)
{
    unsigned value = 0;
    for (std::size_t i = size; i > 0; --i)
        value = value << 8U | at[i - 1];
    return value;
}

// Reads the access ACL of `folder` into `acl`: through the kernel's name
// for its descriptor or, without the kernel's /proc, through a descriptor
// that may read it. Returns its size, 0 where it has none, as on a file
// system without ACLs, and -1 where the runner may not read it.
ssize_t readAcl(const char* name, const Folder& folder, AclBytes& acl)
{
    ssize_t n = 0;
    if (folder.fd == AT_FDCWD) {
        n = getxattr(".", XATTR_NAME_POSIX_ACL_ACCESS, acl, sizeof acl);
    } else if (procState(name) == Proc::kernels) {
        char path[32];
        procPathOf(folder.fd, path);
        n = getxattr(path, XATTR_NAME_POSIX_ACL_ACCESS, acl, sizeof acl);
    } else {
        const int fd = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES)
            return -1;
        n = fd < 0 ? -1 : fgetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, acl, sizeof acl);
        const int err = errno;
        if (fd >= 0)
            close(fd);
        errno = err;
    }
    static_assert(ENOTSUP == EOPNOTSUPP, "Linux gives one error both names");
    if (n < 0 && errno != ENODATA && errno != EOPNOTSUPP)
        errorAndQuit(name);
    return n < 0 ? 0 : n;
}

// Whether an entry of the `size` bytes of `acl` lets anyone but the runner
// and root write a folder of group `gid`. The owner's entry and the
// others' are its mode's, judged already; the mask bounds the rest.
bool aclLetsOthersWrite(const AclBytes& acl, std::size_t size, gid_t gid)
{
    constexpr std::size_t entry = sizeof(posix_acl_xattr_entry);
    constexpr std::size_t first = sizeof(posix_acl_xattr_header);
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (std::size_t at = first; at + entry <= size; at += entry)
        if (littleEndian(acl + at, 2) == ACL_MASK)
            mask = littleEndian(acl + at + 2, 2);
    for (std::size_t at = first; at + entry <= size; at += entry) {
        const unsigned tag = littleEndian(acl + at, 2);
        const unsigned id = littleEndian(acl + at + 4, 4);
        if ((littleEndian(acl + at + 2, 2) & mask & ACL_WRITE) == 0)
            continue;
        if ((tag == ACL_USER && !trusted(id)) || (tag == ACL_GROUP_OBJ && gid != runnersGroup()) ||
            (tag == ACL_GROUP && id != runnersGroup()))
            return true;
    }
    return false;
}

bool judgeOpen(const char* name, const Folder& folder)
{
    const struct stat& st = folder.st;
    if (!trusted(st.st_uid) || (st.st_mode & S_IWOTH) != 0)
        return true;
    // An access ACL shows in the group's bits as its mask: where they let
    // nobody write, no entry does.
    if ((st.st_mode & S_IWGRP) == 0)
        return false;
    static AclBytes acl;
    const ssize_t size = readAcl(name, folder, acl);
    if (size < 0)
        return true;
    if (size == 0)
        return st.st_gid != runnersGroup();
    return aclLetsOthersWrite(acl, static_cast<std::size_t>(size), st.st_gid);
}

bool isSticky(const struct stat& st)
{
    return (st.st_mode & S_ISVTX) != 0;
}

} // namespace

uid_t runner()
{
    // Asked of the kernel once: carreg never changes its user.
    static const uid_t uid = geteuid();
    return uid;
}

bool isOpen(const char* name, Folder& folder)
{
    if (folder.open < 0)
        folder.open = judgeOpen(name, folder) ? 1 : 0;
    return folder.open == 1;
}

const char* whyNotFollowed(const char* name, const struct stat& link, Folder& folder)
{
    // Another user's link could lead to any file that the runner may
    // write, which the start would empty.
    if (!trusted(link.st_uid))
        return "a link that another user owns";
    // Where fs.protected_hardlinks is 0, any user may give anyone's link a
    // second name in a folder of her own.
    if (link.st_nlink != 1)
        return "a link with another name, which another user could have made";
    // There she could rename the runner's own link to this name, or move
    // it in from a folder where she could: the sticky bit stops only the
    // first.
    if (isOpen(name, folder))
        return "a link in a folder that another user may change";
    return nullptr;
}

const char* whyNotEntered(const char* name, const struct stat& entered, Folder& folder)
{
    if (!trusted(entered.st_uid))
        return "a folder on the way that another user owns";
    // In a sticky folder of the runner's or root's nobody else may rename
    // or remove what is theirs, and a folder has no second name.
    if (isOpen(name, folder) && !(isSticky(folder.st) && trusted(folder.st.st_uid)))
        return "a folder on the way in a folder that another user may change";
    return nullptr;
}

bool refusesFile(const char* name, const struct stat& file, Folder& folder)
{
    // The kernel's protected_regular at 2 refuses the same in a sticky
    // folder on an open with O_CREAT, which a reopen has not.
    return file.st_uid != runner() && file.st_uid != folder.st.st_uid && isOpen(name, folder);
}

Proc procState(const char* name)
{
    static const Proc state = [name] {
        struct statfs fs {};
        if (statfs("/proc/self/fd", &fs) == 0)
            return fs.f_type == PROC_SUPER_MAGIC ? Proc::kernels : Proc::foreign;
        if (errno != ENOENT)
            errorAndQuit(name);
        return Proc::missing;
    }();
    return state;
}

void procPathOf(int fd, char (&path)[32])
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}
