// carreg: keeps a register of cars typed at the console in "car.dat", then
// lists them all and reports the cars of one color by owner.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "car_record.h"
#include "record_reader.h"
#include "reports.h"

void errorAndQuit(const char* msg)
{
    std::perror(msg);
    std::exit(EXIT_FAILURE);
}

void checkInput()
{
    if (std::ferror(stdin))
        errorAndQuit("stdin");
}

namespace {

// Writes `rec` at `end`, the end of the last whole record, and moves `end`
// past it. A write that stores only part of the record is continued with
// the rest. One that fails is reported with its reason and the file is cut
// back to `end`; `end` is then unchanged and the result false. Each record
// is written at its own offset, so that it stands on the 143-byte grid
// even when a cut-back fails: the next record is written over what is
// left, and what is left at the end is a fragment that the reports pass.
bool storeRecord(int outFd, const CarT& rec, off_t& end)
{
    const auto* bytes = reinterpret_cast<const char*>(&rec);
    std::size_t done = 0;
    while (done < sizeof rec) {
        const ssize_t n =
            pwrite(outFd, bytes + done, sizeof rec - done, end + static_cast<off_t>(done));
        if (n < 0) {
            std::perror(dataFileName);
            if (ftruncate(outFd, end) < 0)
                std::perror(dataFileName);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    end += static_cast<off_t>(sizeof rec);
    return true;
}

// Reads and drops the rest of the current line, its line feed included.
// Returns false when the input ends first.
bool discardLine()
{
    int c = 0;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
    checkInput();
    return c == '\n';
}

// Asks whether to go on. The answer is the first lower-case "y" or "n":
// every other byte is passed over without a word, and the white space after
// the letter is swallowed too, blank lines included, so the scan returns
// only once the next byte that is not white space has arrived. The end of
// the input answers as "n" does.
bool askToContinue()
{
    std::printf("Continue[y/n]? ");
    char c = '\0';
    do {
        const int n = std::scanf("%c\n", &c);
        checkInput();
        if (n != 1)
            return false;
    } while (c != 'y' && c != 'n');
    return c == 'y';
}

// The entry loop: one car line after another into `outFd` until the answer
// is "n" or the input ends. Returns false when a record could not be stored.
bool enterCars(int outFd)
{
    off_t end = 0;
    bool stored = true;
    do {
        if (const std::unique_ptr<CarT> newCar = readData();
            newCar && !storeRecord(outFd, *newCar, end))
            stored = false;
        if (!discardLine())
            break;
    } while (askToContinue());
    return stored;
}

// Asks for a color and reports its cars. At the end of the input there is
// no query and so no report: the prompt's line is ended instead.
void askColorAndReport()
{
    std::printf("Color=");
    char color[colorWidth] = {};
    static_assert(colorWidth == 41, "the query's width in the format");
    const int n = std::scanf("%40s", color);
    checkInput();
    if (n != 1) {
        std::printf("\n");
        return;
    }
    sortAndDisplay(dataFileName, color);
}

// Into a file or a pipe the console streams are fully buffered; a buffer
// larger than the C library's 4 KiB moves the same text in a sixteenth of
// the system calls. At a terminal the streams keep their line buffering,
// which shows each prompt before the input that it asks for.
void enlargeConsoleBuffers()
{
    constexpr std::size_t size = std::size_t{64} * 1024;
    if (isatty(STDIN_FILENO) == 0) {
        static char inBuf[size];
        std::setvbuf(stdin, inBuf, _IOFBF, size);
    }
    if (isatty(STDOUT_FILENO) == 0) {
        static char outBuf[size];
        std::setvbuf(stdout, outBuf, _IOFBF, size);
    }
}

} // namespace

int main()
{
    // Past a file-size limit a write is to fail with EFBIG, and be told and
    // cut back like any other, rather than kill the run without a word.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        errorAndQuit("SIGXFSZ");
    enlargeConsoleBuffers();
    const int outFd = createDataFile(dataFileName);
    bool stored = enterCars(outFd);
    // A failed close may have lost what the writes handed over.
    if (close(outFd) < 0) {
        std::perror(dataFileName);
        stored = false;
    }

    showContents(dataFileName);
    askColorAndReport();

    // The stream may still hold the end of the report: output that could
    // not be written must not end in success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        errorAndQuit("stdout");
    // A rejection line went past the stream, and its loss too.
    if (const int err = rejectionLineError(); err != 0) {
        errno = err;
        errorAndQuit("stdout");
    }
    // Nor may a run that lost a record, though it went on to its end.
    return stored ? EXIT_SUCCESS : EXIT_FAILURE;
}
