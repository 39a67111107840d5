// Loaded into carreg with LD_PRELOAD by the tests, to make chosen system
// calls fail from outside. CARREG_FAULTS lists them, comma-separated, as
// CALL:K[:EFFECT]: the K-th call of that kind (counting from 1) has the
// effect, EIO by default. The kinds, each with its own count:
//   read       read and pread of a regular file on a descriptor above 2
//   write      write and pwrite of such a file
//   ftruncate  ftruncate of such a file
//   rewind     lseek of such a file
//   flock      flock of such a file
//   close      close of such a file open for writing
//   fdatasync  fdatasync of such a file
//   fsync      fsync of a directory, as of car.dat's folder
//   fstat      fstat of a regular file on a descriptor above 2, open to
//              read or write
//   dup        fcntl(F_DUPFD) of a regular file on any descriptor, as of
//              car.dat moved above the console
//   stdout     write to descriptor 1: carreg's own, of a rejection line;
//              the C library's flushes of standard output never come here,
//              so their loss is met by console_test.cpp's runs into
//              /dev/full and its fclose row alone, not by this kind
//   calloc     calloc, which each record and the report's array come from
//   step       openat with O_PATH: a step of a walk to car.dat, one entry
//   look       fstat of a step's descriptor: the look at what it reached;
//              and fstatat, the look at the working folder
//   readlink   readlinkat: the read of a link that a step reached
//   open       openat of a file by its name, as of a new car.dat in the
//              folder reached
//   reopen     openat of /proc/self/fd/N, the reopen of what a walk's look
//              found; the effects that put a file in place act on the
//              entry that the last step opened
//   folder     openat of a folder to read, as of car.dat's for its sync
//   proc       statfs, the look at whether /proc is the kernel's
//   acl        getxattr and fgetxattr, the read of a folder's access ACL
//   isatty     isatty of a console descriptor; failing, it answers "no"
//   signal     signal, the setting of a signal's handling
//   lineend    fputc of a line feed to standard output, as carreg ends the
//              screen's open line with; failing, it writes nothing
//   console    fstat of a console descriptor (0, 1 or 2)
//   tcgetattr  tcgetattr, the read of a terminal's modes
//   cookie     fopencookie, which makes the terminal's own stream; failing,
//              it makes none, as where memory has run out
//   fclose     fclose of standard output; failing, it closes the stream
//              all the same, as a close that fails on a network file
//              system closes it
// The effects:
//   eio, eintr, eperm, eacces, enoent, enxio, eagain, einval, enolck,
//   enospc, enomem, emfile, eopnotsupp, eexist, estale, edquot, exdev
//              fail the call with that error (a failing new returns null;
//              exdev is one that no call of carreg's returns)
//   short      for the writes alone (write and stdout): writes only the
//              first half of the bytes, rounded up, and returns that
//   zero       for the writes alone: writes nothing and returns 0
//   grow       on any call: appends CARREG_FAULTS_MORE to standard input's
//              file, and lets the call go on
//   append     on any call: appends to car.dat the record of the car line
//              CARREG_FAULTS_MORE (brand;owner;color;number), as another
//              program could (the lock is advisory), and lets the call go on
//   stop       on any call: stops the run with SIGSTOP before the call, so
//              that the test can act while it stands still and then
//              continue it, and lets the call go on
//   name       for fsync alone: appends the path of the folder synced, as
//              /proc/self/fd shows it, and a line feed to the file that
//              CARREG_FAULTS_MORE names, and lets the call go on
//   starve     on any call: from then on every calloc and operator new
//              fails, as where memory has run out, and lets the call go on
//   tmpfs      for proc alone: the look succeeds, and finds a tmpfs, as
//              where another file system is mounted in place of /proc
//   redirect   for reopen alone: opens the file that CARREG_FAULTS_MORE
//              names in place of the one behind the descriptor, as a /proc
//              that is not the kernel's could
//   fifo, devnull, other, foreign, socket, away, unlink, exchange
//              for step, look, readlink, open and reopen: put a FIFO
//              without a reader, a link to /dev/null, a new empty regular
//              file, a link that the user nobody owns to the file
//              CARREG_FAULTS_MORE names (as root alone), or a socket, or
//              nothing at all, in place of the entry that the call opens,
//              or that the last step opened, just before the call, as
//              another program could. What was there is removed, or
//              renamed aside to the name with ".aside" for the foreign
//              link, a socket and away (a folder too); unlink removes it
//              and puts nothing in its place. exchange swaps the
//              entry with the file that CARREG_FAULTS_MORE names, in one
//              rename, as renameat2 with RENAME_EXCHANGE does.
// A list that it cannot apply as written aborts the run, naming the fault.
// Where CARREG_FAULTS_COUNTS names a file, the number of calls of each
// kind that the run made is written there at its exit, a "KIND COUNT"
// line each. Where CARREG_FAULTS_TRACE names a file, each call that changes
// what a device is to keep of car.dat and its folder, each sync, each look
// and each read of standard input is appended there as it succeeds, a line
// each, from which a test can build what a power cut could leave:
//   create FOLDER      a file made by openat with O_CREAT in FOLDER
//   write OFFSET HEX   bytes written to a regular file above 2, in hex
//   truncate LENGTH    ftruncate of such a file
//   sync               fdatasync of such a file
//   read SIZE FILE     a read of such a file, of SIZE bytes asked for
//   folder FOLDER      fsync of a folder
//   input              a read of standard input, before it is made
//   look PATH          a look at a step's descriptor, PATH its own, or at
//                      a name in a folder, PATH the folder's and the name
// FOLDER is the folder's path. carreg opens no file but car.dat and its
// folders, and the C library's streams write and read the console inside
// the library, which does not come through here: only carreg's own calls
// are counted.

// This file defines read and pread itself, which the fortified headers
// would declare as inline wrappers of their own. It also defines both the
// plain and the 64-bit-offset entry points (open and open64, pread and
// pread64, ...), each with its own types: with 64-bit offsets asked for, a
// 32-bit system's headers would rename the plain ones to the 64-bit ones,
// and the two definitions would clash.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

enum Kind {
    readCall,
    writeCall,
    truncateCall,
    rewindCall,
    flockCall,
    closeCall,
    stdoutCall,
    callocCall,
    openCall,
    reopenCall,
    syncCall,
    folderSyncCall,
    fstatCall,
    dupCall,
    stepCall,
    lookCall,
    readlinkCall,
    folderCall,
    isattyCall,
    signalCall,
    lineEndCall,
    consoleCall,
    tcgetattrCall,
    cookieCall,
    fcloseCall,
    procCall,
    aclCall,
    kinds
};
constexpr std::string_view kindNames[kinds] = {
    "read",    "write",     "ftruncate", "rewind",    "flock",  "close",  "stdout",
    "calloc",  "open",      "reopen",    "fdatasync", "fsync",  "fstat",  "dup",
    "step",    "look",      "readlink",  "folder",    "isatty", "signal", "lineend",
    "console", "tcgetattr", "cookie",    "fclose",    "proc",   "acl"};

enum Effect {
    none,
    eio,
    eintr,
    eperm,
    eacces,
    enoent,
    exdev,
    einval,
    enolck,
    enospc,
    enomem,
    emfile,
    eopnotsupp,
    eexist,
    estale,
    edquot,
    halfWritten,
    nothingWritten,
    enxio,
    eagain,
    fifoInPlace,
    devNullInPlace,
    otherInPlace,
    foreignInPlace,
    socketInPlace,
    nothingInPlace,
    unlinked,
    exchanged,
    folderNamed,
    stopped,
    starved,
    inputGrows,
    datGrows,
    foundTmpfs,
    redirected
};

struct Fault {
    long at;
    Kind kind;
    Effect effect;
};

constexpr int maxFaults = 16;
Fault faults[maxFaults];
int faultCount = 0;
long seen[kinds] = {};
// Every allocation fails from now on.
bool starving = false;

// Ends the run on a fault list that cannot be applied as written, so that
// no test passes on a fault that was never injected.
[[noreturn]] void refuse(const char* why, const char* text)
{
    std::fprintf(stderr, "faults: %s: %s\n", why, text);
    std::abort();
}

Effect effectNamed(std::string_view name, const char* text)
{
    constexpr std::pair<std::string_view, Effect> effects[] = {{"eio", eio},
                                                               {"eintr", eintr},
                                                               {"eperm", eperm},
                                                               {"eacces", eacces},
                                                               {"enoent", enoent},
                                                               {"exdev", exdev},
                                                               {"einval", einval},
                                                               {"enolck", enolck},
                                                               {"enospc", enospc},
                                                               {"enomem", enomem},
                                                               {"emfile", emfile},
                                                               {"eopnotsupp", eopnotsupp},
                                                               {"eexist", eexist},
                                                               {"estale", estale},
                                                               {"edquot", edquot},
                                                               {"short", halfWritten},
                                                               {"zero", nothingWritten},
                                                               {"enxio", enxio},
                                                               {"eagain", eagain},
                                                               {"fifo", fifoInPlace},
                                                               {"devnull", devNullInPlace},
                                                               {"other", otherInPlace},
                                                               {"foreign", foreignInPlace},
                                                               {"socket", socketInPlace},
                                                               {"away", nothingInPlace},
                                                               {"unlink", unlinked},
                                                               {"exchange", exchanged},
                                                               {"name", folderNamed},
                                                               {"stop", stopped},
                                                               {"starve", starved},
                                                               {"grow", inputGrows},
                                                               {"append", datGrows},
                                                               {"tmpfs", foundTmpfs},
                                                               {"redirect", redirected}};
    const auto* it = std::find_if(std::begin(effects), std::end(effects),
                                  [name](const auto& e) { return e.first == name; });
    if (it == std::end(effects))
        refuse("no such effect", text);
    return it->second;
}

// Reads one CALL:K[:EFFECT] from `text`; returns what follows it.
const char* parseFault(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (!colon || faultCount == maxFaults)
        refuse("not CALL:K[:EFFECT], or too many", text);
    const std::string_view call(text, static_cast<std::size_t>(colon - text));
    Fault f{0, kinds, eio};
    for (int k = 0; k < kinds; ++k)
        if (kindNames[k] == call)
            f.kind = static_cast<Kind>(k);
    char* number = nullptr;
    f.at = std::strtol(colon + 1, &number, 10);
    if (f.kind == kinds || f.at < 1)
        refuse("no such call, or no count from 1", text);
    const char* end = number;
    if (*end == ':') {
        const char* name = end + 1;
        end = name + std::strcspn(name, ",");
        f.effect = effectNamed(std::string_view(name, static_cast<std::size_t>(end - name)), text);
    }
    const bool isWrite = f.kind == writeCall || f.kind == stdoutCall;
    if (!isWrite && (f.effect == halfWritten || f.effect == nothingWritten))
        refuse("short and zero apply to writes alone", text);
    const bool plants = f.effect == fifoInPlace || f.effect == devNullInPlace ||
                        f.effect == otherInPlace || f.effect == foreignInPlace ||
                        f.effect == socketInPlace || f.effect == nothingInPlace ||
                        f.effect == unlinked || f.effect == exchanged;
    const bool names = f.kind == stepCall || f.kind == lookCall || f.kind == readlinkCall ||
                       f.kind == openCall || f.kind == reopenCall;
    if (plants && !names)
        refuse("the effects that put a file in place apply to step, look, readlink, open and "
               "reopen alone",
               text);
    if (f.effect == folderNamed && f.kind != folderSyncCall)
        refuse("name applies to fsync alone", text);
    if (f.effect == foundTmpfs && f.kind != procCall)
        refuse("tmpfs applies to proc alone", text);
    if (f.effect == redirected && f.kind != reopenCall)
        refuse("redirect applies to reopen alone", text);
    if (*end != ',' && *end != '\0')
        refuse("not CALL:K[:EFFECT]", text);
    faults[faultCount++] = f;
    return *end == ',' ? end + 1 : end;
}

void parseFaults()
{
    static bool parsed = false;
    if (parsed)
        return;
    parsed = true;
    if (const char* text = std::getenv("CARREG_FAULTS"))
        while (*text != '\0')
            text = parseFault(text);
}

template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The C library's fstat, for this file's own looks, which carreg's are not
// to count.
int realFstat(int fd, struct stat* st)
{
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    return real(fd, st);
}

bool isDataFile(int fd)
{
    struct stat st {};
    return fd > STDERR_FILENO && realFstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool isOpenForWriting(int fd)
{
    return (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
}

// Appends CARREG_FAULTS_MORE to the file that standard input reads, as
// another program could once carreg has met its end.
void growInput()
{
    const char* more = std::getenv("CARREG_FAULTS_MORE");
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    static const auto realClose = next<int (*)(int)>("close");
    const int fd = ::open("/proc/self/fd/0", O_WRONLY | O_APPEND);
    const size_t size = more ? std::strlen(more) : 0;
    if (fd < 0 || realWrite(fd, more, size) != static_cast<ssize_t>(size))
        refuse("cannot append to the input", more ? more : "");
    realClose(fd);
}

// Appends the record of the car line CARREG_FAULTS_MORE to car.dat, past
// the interposer's own open: each text at its field's offset, zero-filled.
void growDat()
{
    const char* line = std::getenv("CARREG_FAULTS_MORE");
    constexpr std::size_t offsets[] = {0, 41, 92, 133, 143};
    char rec[143] = {};
    const char* field = line ? line : "";
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t len = std::strcspn(field, ";");
        if (len >= offsets[i + 1] - offsets[i])
            refuse("a field too long for the appended record", line ? line : "");
        std::memcpy(rec + offsets[i], field, len);
        field += field[len] == ';' ? len + 1 : len;
    }
    static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    static const auto realClose = next<int (*)(int)>("close");
    const int fd = realOpen("car.dat", O_WRONLY | O_APPEND);
    if (fd < 0 || realWrite(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec))
        refuse("cannot append to car.dat", line ? line : "");
    realClose(fd);
}

// The path of the folder `dirFd` (AT_FDCWD for the working folder), or of
// any open file, into `folder`; false where it cannot be had.
bool folderPath(int dirFd, char (&folder)[4096])
{
    if (dirFd == AT_FDCWD)
        return getcwd(folder, sizeof folder) != nullptr;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    const ssize_t n = readlink(link, folder, sizeof folder - 1);
    if (n < 0)
        return false;
    folder[n] = '\0';
    return true;
}

// Appends the path of the folder `fd` and a line feed to the file that
// CARREG_FAULTS_MORE names.
void nameFolder(int fd)
{
    const char* list = std::getenv("CARREG_FAULTS_MORE");
    char folder[4096];
    std::FILE* f = list && folderPath(fd, folder) ? std::fopen(list, "a") : nullptr;
    if (!f)
        refuse("cannot name the folder synced in", list ? list : "");
    std::fprintf(f, "%s\n", folder);
    std::fclose(f);
}

// Appends one line to the trace that CARREG_FAULTS_TRACE names: `what`,
// then `size` bytes at `bytes` in hex where there are any.
void trace(const char* what, const void* bytes = nullptr, std::size_t size = 0)
{
    static const char* path = std::getenv("CARREG_FAULTS_TRACE");
    if (!path)
        return;
    static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    static const int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    static char text[2 * 8192 + 4200];
    const int head = std::snprintf(text, sizeof text, size > 0 ? "%s " : "%s", what);
    if (fd < 0 || head < 0 || static_cast<std::size_t>(head) + 2 * size + 2 > sizeof text)
        refuse("cannot trace", what);
    auto n = static_cast<std::size_t>(head);
    for (std::size_t i = 0; i < size; ++i, n += 2)
        std::snprintf(text + n, 3, "%02x", static_cast<const unsigned char*>(bytes)[i]);
    text[n++] = '\n';
    if (realWrite(fd, text, n) != static_cast<ssize_t>(n))
        refuse("cannot trace", what);
}

// Traces a change of the folder `dirFd`: `kind` and its path.
void traceFolder(const char* kind, int dirFd)
{
    char path[4096];
    char line[4200];
    if (!folderPath(dirFd, path))
        refuse("cannot name the folder for", kind);
    std::snprintf(line, sizeof line, "%s %s", kind, path);
    trace(line);
}

// Traces a look at `path` in the folder `fd`, or at `fd` itself where
// `path` is empty: "look" and the path looked at.
void traceLook(int fd, const char* path)
{
    char folder[4096];
    char line[4200];
    if (!std::getenv("CARREG_FAULTS_TRACE"))
        return;
    if (!folderPath(fd, folder))
        refuse("cannot name what is looked at", path);
    std::snprintf(line, sizeof line, *path != '\0' ? "look %s/%s" : "look %s", folder, path);
    trace(line);
}

// Traces the write of `n` bytes at `buf` at `offset`.
void traceWrite(long long offset, const void* buf, ssize_t n)
{
    if (n <= 0)
        return;
    char head[48];
    std::snprintf(head, sizeof head, "write %lld", offset);
    trace(head, buf, static_cast<std::size_t>(n));
}

// Counts one call of `kind` and returns the effect it is to have.
Effect count(Kind kind)
{
    parseFaults();
    const long now = ++seen[kind];
    for (int i = 0; i < faultCount; ++i) {
        if (faults[i].kind != kind || faults[i].at != now)
            continue;
        if (faults[i].effect == inputGrows)
            growInput();
        else if (faults[i].effect == datGrows)
            growDat();
        else if (faults[i].effect == stopped)
            raise(SIGSTOP);
        else if (faults[i].effect == starved)
            starving = true;
        else
            return faults[i].effect;
    }
    return none;
}

// Sets errno for a failing `effect`; false when the call is to go on.
bool fails(Effect effect)
{
    switch (effect) {
    case none:
    case halfWritten:
    case nothingWritten:
    case fifoInPlace:
    case devNullInPlace:
    case otherInPlace:
    case foreignInPlace:
    case socketInPlace:
    case nothingInPlace:
    case unlinked:
    case exchanged:
    case folderNamed:
    case stopped:
    case starved:
    case inputGrows:
    case datGrows:
    case foundTmpfs:
    case redirected:
        return false;
    case eio:
        errno = EIO;
        break;
    case eintr:
        errno = EINTR;
        break;
    case eperm:
        errno = EPERM;
        break;
    case eacces:
        errno = EACCES;
        break;
    case enoent:
        errno = ENOENT;
        break;
    case exdev:
        errno = EXDEV;
        break;
    case einval:
        errno = EINVAL;
        break;
    case enolck:
        errno = ENOLCK;
        break;
    case enospc:
        errno = ENOSPC;
        break;
    case enomem:
        errno = ENOMEM;
        break;
    case emfile:
        errno = EMFILE;
        break;
    case eopnotsupp:
        errno = EOPNOTSUPP;
        break;
    case eexist:
        errno = EEXIST;
        break;
    case estale:
        errno = ESTALE;
        break;
    case edquot:
        errno = EDQUOT;
        break;
    case enxio:
        errno = ENXIO;
        break;
    case eagain:
        errno = EAGAIN;
        break;
    }
    return true;
}

// The byte count that a write under `effect` hands on.
size_t bytesFor(Effect effect, size_t nbytes)
{
    return effect == halfWritten ? (nbytes + 1) / 2 : nbytes;
}

// The mode that an open with `flags` was given, or 0 where it takes none.
mode_t modeArgument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
}

// The entry that the last step opened, in its folder: what a look or a
// read of a link puts something in place of.
int lastStepFolder = AT_FDCWD;
char lastStep[256] = {};

// The user nobody, whom the foreign link belongs to.
uid_t nobody()
{
    // carreg has one thread: the static result of getpwnam is safe here.
    // cppcheck-suppress getpwnamCalled
    const passwd* pw = getpwnam("nobody");
    if (!pw)
        refuse("no user nobody for", "foreign");
    return pw->pw_uid;
}

// Renames `name` in the folder `dirFd` aside, to the name with ".aside".
bool putAside(int dirFd, const char* name)
{
    char aside[sizeof lastStep + 8];
    std::snprintf(aside, sizeof aside, "%s.aside", name);
    return renameat(dirFd, name, dirFd, aside) == 0;
}

// Binds a socket of the user nobody's, where the run is root, to `name`
// in the folder `dirFd`, and leaves it bound for the run's length.
bool bindSocket(int dirFd, const char* name)
{
    char path[sizeof(sockaddr_un::sun_path)];
    char where[4096];
    if (!folderPath(dirFd, where) ||
        std::snprintf(path, sizeof path, "%s/%s", where, name) >= static_cast<int>(sizeof path))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, sizeof path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           (geteuid() != 0 ||
            fchownat(dirFd, name, nobody(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0);
}

// Puts what `effect` says in place of `name` in the folder `dirFd`, as
// another program could; does nothing for any other effect.
void plant(Effect effect, int dirFd, const char* name)
{
    static const auto realOpenat = next<int (*)(int, const char*, int, ...)>("openat");
    static const auto realClose = next<int (*)(int)>("close");
    bool planted = true;
    switch (effect) {
    case otherInPlace: {
        // Renamed over it, as an editor saves a file.
        const int fd = realOpenat(dirFd, "car.dat.other", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        planted =
            fd >= 0 && realClose(fd) == 0 && renameat(dirFd, "car.dat.other", dirFd, name) == 0;
        break;
    }
    case fifoInPlace:
    case devNullInPlace:
        unlinkat(dirFd, name, 0);
        planted = effect == fifoInPlace ? mkfifoat(dirFd, name, 0600) == 0
                                        : symlinkat("/dev/null", dirFd, name) == 0;
        break;
    case foreignInPlace: {
        const char* target = std::getenv("CARREG_FAULTS_MORE");
        putAside(dirFd, name);
        planted = target && symlinkat(target, dirFd, name) == 0 &&
                  fchownat(dirFd, name, nobody(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
        break;
    }
    case socketInPlace:
        putAside(dirFd, name);
        planted = bindSocket(dirFd, name);
        break;
    case nothingInPlace:
        planted = putAside(dirFd, name);
        break;
    case unlinked:
        planted = unlinkat(dirFd, name, 0) == 0;
        break;
    case exchanged: {
        const char* other = std::getenv("CARREG_FAULTS_MORE");
        planted = other && renameat2(dirFd, name, AT_FDCWD, other, RENAME_EXCHANGE) == 0;
        break;
    }
    default:
        break;
    }
    if (!planted)
        refuse("cannot put a file in place of", name);
}

// The openat of `path` in `dirFd`, under the effect that its kind is to
// have: a step of a walk, car.dat's open, or a folder's.
int openatUnderFaults(int (*real)(int, const char*, int, ...), int dirFd, const char* path,
                      int flags, mode_t mode)
{
    Kind kind = openCall;
    const bool reopen = std::strncmp(path, "/proc/self/fd/", 14) == 0;
    if ((flags & O_PATH) != 0) {
        kind = stepCall;
        lastStepFolder = dirFd;
        std::snprintf(lastStep, sizeof lastStep, "%s", path);
    } else if ((flags & O_DIRECTORY) != 0) {
        kind = folderCall;
    } else if (reopen) {
        kind = reopenCall;
    }
    const Effect effect = count(kind);
    if (fails(effect))
        return -1;
    if (reopen)
        plant(effect, lastStepFolder, lastStep);
    else
        plant(effect, dirFd, path);
    if (effect == redirected) {
        const char* elsewhere = std::getenv("CARREG_FAULTS_MORE");
        if (!elsewhere)
            refuse("no file to redirect to", path);
        path = elsewhere;
    }
    const int fd = real(dirFd, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0)
        traceFolder("create", dirFd);
    return fd;
}

// Writes the count of each kind's calls where CARREG_FAULTS_COUNTS says, as
// the run exits; a file that cannot be written fails the test that reads it.
[[gnu::destructor]] void writeCounts()
{
    const char* path = std::getenv("CARREG_FAULTS_COUNTS");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "w")) {
        for (int k = 0; k < kinds; ++k)
            std::fprintf(f, "%.*s %ld\n", static_cast<int>(kindNames[k].size()),
                         kindNames[k].data(), seen[k]);
        std::fclose(f);
    }
}

// The calls with an offset, for the plain and the 64-bit entry points
// alike: `real` is the C library's call of the same name.
// Traces a read of `nbytes` of the regular file `fd`.
void traceRead(int fd, size_t nbytes)
{
    char file[4096];
    char line[4200];
    if (!folderPath(fd, file))
        refuse("cannot name the file read for", "read");
    std::snprintf(line, sizeof line, "read %zu %s", nbytes, file);
    trace(line);
}

template <typename Real, typename Off>
ssize_t readAt(Real real, int fd, void* buf, size_t nbytes, Off offset)
{
    if (!isDataFile(fd))
        return real(fd, buf, nbytes, offset);
    if (fails(count(readCall)))
        return -1;
    traceRead(fd, nbytes);
    return real(fd, buf, nbytes, offset);
}

template <typename Real, typename Off>
ssize_t writeAt(Real real, int fd, const void* buf, size_t n, Off offset)
{
    const bool data = isDataFile(fd);
    const Effect effect = data ? count(writeCall) : none;
    if (fails(effect))
        return -1;
    if (effect == nothingWritten)
        return 0;
    const ssize_t written = real(fd, buf, bytesFor(effect, n), offset);
    if (data)
        traceWrite(offset, buf, written);
    return written;
}

template <typename Real, typename Off> int truncateTo(Real real, int fd, Off length)
{
    const bool data = isDataFile(fd);
    if (data && fails(count(truncateCall)))
        return -1;
    const int res = real(fd, length);
    if (data && res == 0) {
        char line[48];
        std::snprintf(line, sizeof line, "truncate %lld", static_cast<long long>(length));
        trace(line);
    }
    return res;
}

template <typename Real, typename Off> Off seekTo(Real real, int fd, Off offset, int whence)
{
    if (isDataFile(fd) && fails(count(rewindCall)))
        return -1;
    return real(fd, offset, whence);
}

// The look at an open file, under both its names: at car.dat open to read
// or write, or at what a step of a walk reached.
template <typename Real, typename Stat> int statUnderFaults(Real real, int fd, Stat* st)
{
    Effect effect = none;
    if ((fcntl(fd, F_GETFL) & O_PATH) != 0) {
        effect = count(lookCall);
        traceLook(fd, "");
    } else if (isDataFile(fd))
        effect = count(fstatCall);
    else if (fd >= STDIN_FILENO && fd <= STDERR_FILENO)
        effect = count(consoleCall);
    if (fails(effect))
        return -1;
    plant(effect, lastStepFolder, lastStep);
    return real(fd, st);
}

// The descriptor calls under both their names; only F_DUPFD of car.dat
// can be made to fail. The third argument is passed on as the C library
// reads it, as a pointer's worth.
template <typename Real> int fcntlUnderFaults(Real real, int fd, int cmd, void* arg)
{
    struct stat st {};
    if (cmd == F_DUPFD && realFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fails(count(dupCall)))
        return -1;
    return real(fd, cmd, arg);
}

// The look at /proc under both its names: a failure, or a tmpfs found in
// its place.
template <typename Real, typename Statfs>
int statfsUnderFaults(Real real, const char* path, Statfs* fs)
{
    const Effect effect = count(procCall);
    if (fails(effect))
        return -1;
    const int res = real(path, fs);
    if (res == 0 && effect == foundTmpfs)
        fs->f_type = TMPFS_MAGIC;
    return res;
}

// The mangled names of operator new below take a size_t, which is
// unsigned long on 64-bit systems and unsigned int on 32-bit ones.
static_assert(std::is_same_v<std::size_t, unsigned long> ||
              std::is_same_v<std::size_t, unsigned int>);

} // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t nbytes)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (fd == STDIN_FILENO)
        trace("input");
    if (!isDataFile(fd))
        return real(fd, buf, nbytes);
    if (fails(count(readCall)))
        return -1;
    traceRead(fd, nbytes);
    return real(fd, buf, nbytes);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const bool data = fd != STDOUT_FILENO && isDataFile(fd);
    Effect effect = none;
    if (fd == STDOUT_FILENO)
        effect = count(stdoutCall);
    else if (data)
        effect = count(writeCall);
    if (fails(effect))
        return -1;
    if (effect == nothingWritten)
        return 0;
    static const auto realSeek = next<off_t (*)(int, off_t, int)>("lseek");
    const off_t at = data ? realSeek(fd, 0, SEEK_CUR) : 0;
    const ssize_t written = real(fd, buf, bytesFor(effect, n));
    if (data)
        traceWrite(at, buf, written);
    return written;
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    // The descriptor is closed all the same, as a close that fails on a
    // network file system closes it.
    const bool failing = isDataFile(fd) && isOpenForWriting(fd) && fails(count(closeCall));
    const int saved = errno;
    const int res = real(fd);
    if (!failing)
        return res;
    errno = saved;
    return -1;
}

int fstat(int fd, struct stat* buf)
{
    return statUnderFaults(realFstat, fd, buf);
}

// The look at the working folder, as fstat's of a step's descriptor.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fstatat(int fd, const char* path, struct stat* buf, int flag)
{
    static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    if (fails(count(lookCall)))
        return -1;
    traceLook(fd, path);
    return real(fd, path, buf, flag);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fstatat64(int fd, const char* path, struct stat64* buf, int flag)
{
    static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    if (fails(count(lookCall)))
        return -1;
    traceLook(fd, path);
    return real(fd, path, buf, flag);
}

int fstat64(int fd, struct stat64* buf)
{
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    return statUnderFaults(real, fd, buf);
}

int fcntl(int fd, int cmd, ...)
{
    static const auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    return fcntlUnderFaults(real, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    static const auto real = next<int (*)(int, int, ...)>("fcntl64");
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    return fcntlUnderFaults(real, fd, cmd, arg);
}

int fputc(int c, FILE* stream)
{
    static const auto real = next<int (*)(int, FILE*)>("fputc");
    if (stream == stdout && c == '\n' && fails(count(lineEndCall)))
        return EOF;
    return real(c, stream);
}

// The C library names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int tcgetattr(int fd, struct termios* modes)
{
    static const auto real = next<int (*)(int, struct termios*)>("tcgetattr");
    if (fails(count(tcgetattrCall)))
        return -1;
    return real(fd, modes);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
FILE* fopencookie(void* cookie, const char* mode, cookie_io_functions_t functions)
{
    static const auto real =
        next<FILE* (*)(void*, const char*, cookie_io_functions_t)>("fopencookie");
    if (fails(count(cookieCall)))
        return nullptr;
    return real(cookie, mode, functions);
}

int fclose(FILE* stream)
{
    static const auto real = next<int (*)(FILE*)>("fclose");
    const bool failing = stream == stdout && fails(count(fcloseCall));
    const int saved = errno;
    const int res = real(stream);
    if (!failing)
        return res;
    errno = saved;
    return EOF;
}

int isatty(int fd)
{
    static const auto real = next<int (*)(int)>("isatty");
    // A failing isatty answers "not a terminal", with the reason in errno.
    if (fd <= STDERR_FILENO && fails(count(isattyCall)))
        return 0;
    return real(fd);
}

sighandler_t signal(int sig, sighandler_t handler)
{
    static const auto real = next<sighandler_t (*)(int, sighandler_t)>("signal");
    if (fails(count(signalCall)))
        return SIG_ERR;
    return real(sig, handler);
}

int fdatasync(int fildes)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    const bool data = isDataFile(fildes);
    if (data && fails(count(syncCall)))
        return -1;
    const int res = real(fildes);
    if (data && res == 0)
        trace("sync");
    return res;
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    struct stat st {};
    const Effect effect =
        realFstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? count(folderSyncCall) : none;
    if (fails(effect))
        return -1;
    if (effect == folderNamed)
        nameFolder(fd);
    const int res = real(fd);
    if (res == 0 && S_ISDIR(st.st_mode))
        traceFolder("folder", fd);
    return res;
}

int flock(int fd, int operation)
{
    static const auto real = next<int (*)(int, int)>("flock");
    if (isDataFile(fd) && fails(count(flockCall)))
        return -1;
    return real(fd, operation);
}

int openat(int fd, const char* file, int oflag, ...)
{
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, oflag);
    const mode_t mode = modeArgument(oflag, args);
    va_end(args);
    return openatUnderFaults(real, fd, file, oflag, mode);
}

int openat64(int fd, const char* file, int oflag, ...)
{
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, oflag);
    const mode_t mode = modeArgument(oflag, args);
    va_end(args);
    return openatUnderFaults(real, fd, file, oflag, mode);
}

// The fortified headers' openat for flags that are no constant and no mode:
// the reopen's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __openat_2(int fd, const char* file, int oflag)
{
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return openatUnderFaults(real, fd, file, oflag, 0);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __openat64_2(int fd, const char* file, int oflag)
{
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return openatUnderFaults(real, fd, file, oflag, 0);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int statfs(const char* file, struct statfs* buf)
{
    static const auto real = next<int (*)(const char*, struct statfs*)>("statfs");
    return statfsUnderFaults(real, file, buf);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int statfs64(const char* file, struct statfs64* buf)
{
    static const auto real = next<int (*)(const char*, struct statfs64*)>("statfs64");
    return statfsUnderFaults(real, file, buf);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t getxattr(const char* path, const char* name, void* value, size_t size)
{
    static const auto real = next<ssize_t (*)(const char*, const char*, void*, size_t)>("getxattr");
    if (fails(count(aclCall)))
        return -1;
    return real(path, name, value, size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    if (fails(count(aclCall)))
        return -1;
    return real(fd, name, value, size);
}

ssize_t readlinkat(int fd, const char* path, char* buf, size_t len)
{
    static const auto real = next<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    const Effect effect = count(readlinkCall);
    if (fails(effect))
        return -1;
    plant(effect, lastStepFolder, lastStep);
    return real(fd, path, buf, len);
}

ssize_t pread(int fd, void* buf, size_t nbytes, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return readAt(real, fd, buf, nbytes, offset);
}

ssize_t pread64(int fd, void* buf, size_t nbytes, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return readAt(real, fd, buf, nbytes, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return writeAt(real, fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return writeAt(real, fd, buf, n, offset);
}

int ftruncate(int fd, off_t length)
{
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return truncateTo(real, fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return truncateTo(real, fd, length);
}

off_t lseek(int fd, off_t offset, int whence)
{
    static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
    return seekTo(real, fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    static const auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
    return seekTo(real, fd, offset, whence);
}

// The allocations of the run: what a full memory gives, where a fault or
// starving says so. The C library names its parameters with reserved
// names.
void* calloc(size_t n, size_t size) // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    static const auto real = next<void* (*)(size_t, size_t)>("calloc");
    if (fails(count(callocCall)) || starving) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(n, size);
}

} // extern "C"

// The mangled name of operator new(std::size_t), as above.
constexpr const char* throwingNewName =
    std::is_same_v<std::size_t, unsigned long> ? "_Znwm" : "_Znwj";

// The C++ library's operator new(std::size_t).
void* realNew(std::size_t size)
{
    static const auto real = next<void* (*)(std::size_t)>(throwingNewName);
    return real(size);
}

// carreg allocates nothing through operator new; one made while starving
// fails as a full memory makes it. The C++ library's operator delete frees
// what it gives, which comes from the library's own operator new.
void* operator new(std::size_t size) // NOLINT(cert-dcl54-cpp)
{
    if (starving)
        throw std::bad_alloc();
    return realNew(size);
}

// The C++ library's own makes its allocation through operator new(size),
// which a starving run fails too.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    if (starving)
        return nullptr;
    try {
        return realNew(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
