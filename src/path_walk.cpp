#include "path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace {

// The kernel's own limit of links on one way.
constexpr int maxLinks = 40;

// `fd`, or, where it is a console descriptor, a descriptor of the same
// file above the console: on a console descriptor the console's text would
// go into the file, or the file would be read as the console. The low one
// is closed before any failure is told, so that not even that message can
// land in the file.
int aboveConsole(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    // Where the limit allows no descriptor above the console at all, the
    // system calls the request invalid: it is one file too many.
    const int err = high < 0 && errno == EINVAL ? EMFILE : errno;
    close(fd);
    errno = err;
    return high;
}

// A look at `entry` in the folder `dirFd` that follows no link: a
// descriptor of the entry itself, or -1 with errno set.
int lookAt(int dirFd, const char* entry)
{
    return aboveConsole(openat(dirFd, entry, O_PATH | O_NOFOLLOW));
}

// Puts the `size` bytes at `front` in front of `rest`, what is left of the
// way (in `way` itself, or still in the name walked to), joined by a
// slash, into `way`. Returns false, with errno set, where the way would
// grow too long.
bool putInFront(char (&way)[PATH_MAX], const char* front, std::size_t size, const char* rest)
{
    const std::size_t restSize = std::strlen(rest);
    const std::size_t gap = restSize > 0 ? 1 : 0;
    if (size + gap + restSize + 1 > sizeof way) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memmove(way + size + gap, rest, restSize + 1);
    std::memcpy(way, front, size);
    if (gap > 0)
        way[size] = '/';
    return true;
}

// Puts the target of the link `linkFd` in front of `rest` in `way`: the
// way then goes on through the target. Returns false, with errno set,
// where the link cannot be read or the way grows too long.
bool followLink(int linkFd, char (&way)[PATH_MAX], const char* rest)
{
    char target[PATH_MAX];
    const ssize_t n = readlinkat(linkFd, "", target, sizeof target);
    return n >= 0 && putInFront(way, target, static_cast<std::size_t>(n), rest);
}

// The folder `fd`, AT_FDCWD for the working one, looked at and judged.
Folder judgedFolder(const char* name, int fd)
{
    Folder f{fd, {}, -1};
    if (fstatat(fd, "", &f.st, AT_EMPTY_PATH) < 0)
        errorAndQuit(name);
    isOpen(name, f);
    return f;
}

// The working folder, judged once a run. Only root may change its owner,
// and only its owner or root its mode, group or ACL: one that another user
// owns is open whatever those say, and no other user can make the
// judgment of one of the runner's or root's untrue.
Folder workingFolder(const char* name)
{
    static const Folder folder = judgedFolder(name, AT_FDCWD);
    return folder;
}

// The root folder `fd`, judged once a run, as the working folder is.
Folder rootFolder(const char* name, int fd)
{
    static const Folder folder = judgedFolder(name, fd);
    Folder f = folder;
    f.fd = fd;
    return f;
}

// Starts the way's next step in the root folder for a way that starts
// with a slash; else it starts in the folder reached.
void startOf(const char* way, Reached& at, const char* name)
{
    if (way[0] != '/')
        return;
    leaveFolder(at.folder.fd);
    const int fd = lookAt(AT_FDCWD, "/");
    if (fd < 0)
        errorAndQuit(name);
    at.folder = rootFolder(name, fd);
}

// The way still to walk: its text once a link has been followed, where
// its next step begins, and the links followed so far.
struct Way {
    char text[PATH_MAX];
    const char* step;
    int links;
};

// Puts the name of the way's next step in `at.leaf`; returns what follows
// it on the way.
const char* takeStep(const char* name, Way& way, Reached& at)
{
    way.step += std::strspn(way.step, "/");
    // A way that ends in a slash names the folder reached itself.
    const bool none = *way.step == '\0';
    const std::size_t size = none ? 1 : std::strcspn(way.step, "/");
    if (size >= sizeof at.leaf)
        errorAndQuit(name, ENAMETOOLONG);
    std::memcpy(at.leaf, none ? "." : way.step, size);
    at.leaf[size] = '\0';
    return none ? way.step : way.step + size;
}

// Goes on along the link `linkFd`, whose status the walk holds in `at`, in
// front of `rest`, what followed the link on the way. A link refused is
// told with `refusal` where it is given.
void throughLink(const char* name, const char* refusal, int linkFd, const char* rest, Way& way,
                 Reached& at)
{
    if (const char* why = whyNotFollowed(name, at.st, at.folder))
        refuseAndQuit(name, refusal != nullptr ? refusal : why);
    if (++way.links > maxLinks)
        errorAndQuit(name, ELOOP);
    // Read from the descriptor that was looked at, so that a link put in
    // its place meanwhile is not the one followed.
    if (!followLink(linkFd, way.text, rest + std::strspn(rest, "/")))
        errorAndQuit(name);
    close(linkFd);
    startOf(way.text, at, name);
    way.step = way.text;
}

} // namespace

Reached walkTo(const char* name, const char* refusal)
{
    Reached at{workingFolder(name), {}, false, {}, -1};
    // The way starts as the name itself, and moves into `text` at the
    // first link.
    Way way{{}, name, 0};
    startOf(name, at, name);
    for (;;) {
        const char* rest = takeStep(name, way, at);
        const bool last = *rest == '\0';
        const int fd = lookAt(at.folder.fd, at.leaf);
        if (fd < 0 && errno == ENOENT) {
            if (!last) {
                leaveFolder(at.folder.fd);
                at.folder.fd = -1;
            }
            return at;
        }
        if (fd < 0 || fstat(fd, &at.st) < 0)
            errorAndQuit(name);
        if (S_ISLNK(at.st.st_mode)) {
            throughLink(name, refusal, fd, rest, way, at);
        } else if (last) {
            at.entryFd = fd;
            at.found = true;
            return at;
        } else if (!S_ISDIR(at.st.st_mode)) {
            errorAndQuit(name, ENOTDIR);
        } else {
            if (const char* why = whyNotEntered(name, at.st, at.folder))
                refuseAndQuit(name, refusal != nullptr ? refusal : why);
            leaveFolder(at.folder.fd);
            at.folder = {fd, at.st, -1};
            way.step = rest;
        }
    }
}

int reopenReached(const Reached& at, int flags)
{
    // The kernel's own name for the file behind a descriptor: opened, it
    // is the file itself, whatever its folder names now.
    char path[32];
    procPathOf(at.entryFd, path);
    return aboveConsole(openat(AT_FDCWD, path, flags | O_NOCTTY));
}

int openReached(const Reached& at, int flags)
{
    return aboveConsole(
        openat(at.folder.fd, at.leaf, flags | O_NOFOLLOW | O_NOCTTY, S_IRUSR | S_IWUSR));
}

int openFolder(int dirFd)
{
    return aboveConsole(openat(dirFd, ".", O_RDONLY | O_DIRECTORY));
}

int openFolderAbove(int dirFd, bool& readable)
{
    const int fd = aboveConsole(openat(dirFd, "..", O_RDONLY | O_DIRECTORY));
    readable = fd >= 0;
    if (fd >= 0 || errno != EACCES)
        return fd;
    return aboveConsole(openat(dirFd, "..", O_PATH | O_DIRECTORY));
}

void leaveWalk(Reached& at)
{
    // A look's descriptor reads and writes nothing: a failed close loses
    // nothing.
    if (at.entryFd >= 0)
        close(at.entryFd);
    at.entryFd = -1;
    leaveFolder(at.folder.fd);
    at.folder.fd = -1;
}

void leaveFolder(int dirFd)
{
    // A descriptor of a folder that nothing was written through: a failed
    // close loses nothing.
    if (dirFd >= 0)
        close(dirFd);
}
