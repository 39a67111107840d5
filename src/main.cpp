// carreg: keeps a register of cars typed at the console in "car.dat", then
// lists them all and reports the cars of one color by owner.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "car_record.h"
#include "data_file.h"
#include "errors.h"
#include "free_block.h"
#include "input.h"
#include "output.h"
#include "record_reader.h"
#include "reports.h"

namespace {

// The data file, relative to the current working directory.
constexpr const char* dataFileName = "car.dat";

// Reads and drops the rest of the current line, its line feed included.
// Returns false when the input ends first.
bool discardLine()
{
    int c = 0;
    do {
        c = getInput();
    } while (c != '\n' && c != EOF);
    return c == '\n';
}

// Asks whether to go on. The answer is the first lower-case "y" or "n",
// every other byte passed over without a word; the white space after the
// letter is swallowed too, blank lines included. The end of the input
// answers as "n" does.
bool askToContinue()
{
    putText("Continue[y/n]? ");
    int c = EOF;
    do {
        // scanf's "%c\n" by hand, so that the end of the input is told
        // rather than left in the stream's flag.
        if ((c = getInput()) == EOF || !skipWhiteSpace())
            return false;
    } while (c != 'y' && c != 'n');
    return c == 'y';
}

// The entry loop: one car line after another into `file` until the answer
// is "n" or the input ends.
void enterCars(HeldFile& file)
{
    do {
        if (const std::unique_ptr<CarT, FreeBlock> newCar = readData()) {
            // From a terminal or a pipe car.dat may be gone by the next
            // line, and the records after would be lost at the exit; from a
            // regular file the listing's look tells as soon.
            if (!inputIsRegularFile())
                checkStillHeld(file);
            storeRecord(file, *newCar);
        }
        if (!discardLine())
            break;
    } while (askToContinue());
}

// Asks for a color and reports its cars. At the end of the input there is
// no query and so no report: the prompt's line is ended instead.
void askColorAndReport(const HeldFile& file)
{
    putText("Color=");
    char color[colorWidth] = {};
    static_assert(colorWidth == 41, "the query's width in the format");
    // At a terminal, a Ctrl-D that ended the entry does not end the query.
    resumeInputAtTerminal();
    if (scanInput("%40s", color) != 1) {
        endPromptLine();
        return;
    }
    // A NUL byte would cut the query short, to another color: rejected as a
    // record's color would be.
    if (!isWholeText(color)) {
        showError("color");
        return;
    }
    sortAndDisplay(file, color);
}

} // namespace

int main()
{
    // Past a file-size limit a write is to fail with EFBIG, told and cut
    // back like any other, rather than kill the run without a word.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        errorAndQuit("SIGXFSZ");
    setUpConsole();
    // Where a person types, a power cut is to lose at most the record in
    // hand: a sync a record is far quicker than the typing. From a file or
    // a pipe the end's one sync serves.
    HeldFile file = createDataFile(dataFileName, inputIsTyped());
    enterCars(file);
    closeDataFile(file);

    showContents(file);
    askColorAndReport(file);

    // Output that could not be written must not end in success; nor may a
    // run that lost a record, though it went on to its end.
    if (const int err = closeOutput(); err != 0)
        errorAndQuit("stdout", err);
    return runStatus();
}
