// Loaded into carreg with LD_PRELOAD by the tests, to make one chosen read
// of the data file fail from outside. FAIL_READ_AT=K makes the K-th read
// (counting from 1, read and pread alike) of a regular file on a descriptor
// above 2 return -1 with EIO. carreg reads no other regular file, and its
// console reads happen inside the C library, which does not come through
// here. Every other call goes straight on to the C library.

// This file defines read and pread itself, which the fortified headers
// would declare as inline wrappers of their own.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

long readsSeen = 0;

long failAt()
{
    static const long at = [] {
        const char* text = std::getenv("FAIL_READ_AT");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return at;
}

// Counts a read of `fd` and says whether it is the one to fail.
bool failsNow(int fd)
{
    struct stat st {};
    if (fd <= STDERR_FILENO || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return false;
    return ++readsSeen == failAt();
}

template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t nbytes)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (failsNow(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, nbytes);
}

ssize_t pread(int fd, void* buf, size_t nbytes, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (failsNow(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, nbytes, offset);
}

// The same call under its large-file name, which some builds link to.
ssize_t pread64(int fd, void* buf, size_t nbytes, off_t offset)
{
    return pread(fd, buf, nbytes, offset);
}

} // extern "C"
