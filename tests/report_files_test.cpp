// The reports on data files that the program itself never writes, held as
// the run holds car.dat: a final fragment of a record, and texts that lack
// their zero byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "data_file.h"
#include "errors.h"
#include "expected.h"
#include "reports.h"

namespace {

namespace fs = std::filesystem;

class ReportFiles : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "carreg-files.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (file.holdFd >= 0)
            close(file.holdFd);
        fs::remove_all(dir);
    }

    // Holds the data file as the run does, with `bytes` written through the
    // entry's descriptor, and closes the entry.
    const HeldFile& dataFile(const std::string& bytes)
    {
        datPath = (dir / "car.dat").string();
        file = createDataFile(datPath.c_str(), false);
        EXPECT_EQ(write(file.outFd, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        closeDataFile(file);
        EXPECT_EQ(runStatus(), EXIT_SUCCESS);
        return file;
    }

    // What `report` prints on standard output.
    std::string printed(const std::function<void()>& report)
    {
        const std::string path = (dir / "stdout").string();
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        report();
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);

        std::string text;
        std::FILE* in = std::fopen(path.c_str(), "rb");
        for (int c = 0; (c = std::fgetc(in)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(in);
        return text;
    }

    fs::path dir;
    std::string datPath;
    HeldFile file{nullptr, -1, -1, -1, {}, {}, 0, false, false};
};

const std::string alderRecord = record(alder);

// A field filled to its last byte: a text without its zero byte.
std::string full(char c, const FieldLayout& f)
{
    return std::string(f.width, c);
}

TEST_F(ReportFiles, AFinalFragmentShorterThanARecordIsNoRecord)
{
    dataFile(alderRecord + alderRecord.substr(0, recordBytes - 1));
    EXPECT_EQ(printed([&] { showContents(file); }), block(alder));
    EXPECT_EQ(printed([&] { sortAndDisplay(file, "red"); }), report("red", {alder}));
}

TEST_F(ReportFiles, TextsWithoutTheirZeroBytePrintOnlyUpToTheirFieldsEnd)
{
    const std::string brand = full('b', brandField);
    const std::string owner = full('o', ownerField);
    const std::string number = full('N', numberField);
    const std::string red = record({"", "", "red", ""}).substr(colorField.offset, colorField.width);
    const std::string fullRecord = brand + owner + red + number;
    const Car fullCar{brand, owner, "red", number};
    // A color without its zero byte never equals a query, which has one.
    const std::string colorText = full('c', colorField);
    const std::string noColorEnd = alderRecord.substr(0, colorField.offset) + colorText +
                                   alderRecord.substr(numberField.offset);
    dataFile(fullRecord + noColorEnd);

    EXPECT_EQ(printed([&] { showContents(file); }),
              block(fullCar) + block({"Alder", "Kilo", colorText, "AB-1"}));
    // The owner list holds at most the 50 bytes that a stored owner can have.
    EXPECT_EQ(printed([&] { sortAndDisplay(file, "red"); }),
              ownerList({{"", owner.substr(0, ownerField.width - 1), "", ""}}) + carsHeading +
                  "red\n" + block(fullCar));
    const std::string query = colorText.substr(0, colorField.width - 1);
    EXPECT_EQ(printed([&] { sortAndDisplay(file, query.c_str()); }), report(query, {}));
}

} // namespace
