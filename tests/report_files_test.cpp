// The reports on data files that the program itself never writes: a final
// fragment of a record, and texts that lack their zero byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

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
    void TearDown() override { fs::remove_all(dir); }

    // Writes `bytes` as the data file and returns its path.
    std::string dataFile(const std::string& bytes)
    {
        std::string path = (dir / "car.dat").string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return path;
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
};

const std::string alderRecord = record(alder);

// A field filled to its last byte: a text without its zero byte.
std::string full(char c, const FieldLayout& f)
{
    return std::string(f.width, c);
}

TEST_F(ReportFiles, AFinalFragmentShorterThanARecordIsNoRecord)
{
    const std::string path = dataFile(alderRecord + alderRecord.substr(0, recordBytes - 1));
    EXPECT_EQ(printed([&] { showContents(path.c_str()); }), block(alder));
    EXPECT_EQ(printed([&] { sortAndDisplay(path.c_str(), "red"); }), report("red", {alder}));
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
    const std::string path = dataFile(fullRecord + noColorEnd);

    EXPECT_EQ(printed([&] { showContents(path.c_str()); }),
              block(fullCar) + block({"Alder", "Kilo", colorText, "AB-1"}));
    // The owner list holds at most the 50 bytes that a stored owner can have.
    EXPECT_EQ(printed([&] { sortAndDisplay(path.c_str(), "red"); }),
              ownerList({{"", owner.substr(0, ownerField.width - 1), "", ""}}) + carsHeading +
                  "red\n" + block(fullCar));
    const std::string query = colorText.substr(0, colorField.width - 1);
    EXPECT_EQ(printed([&] { sortAndDisplay(path.c_str(), query.c_str()); }), report(query, {}));
}

TEST_F(ReportFiles, AFileThatCannotBeOpenedEndsTheProgramNamingIt)
{
    const std::string path = (dir / "missing.dat").string();
    EXPECT_EXIT(showContents(path.c_str()), testing::ExitedWithCode(1),
                "missing.dat: No such file or directory");
    EXPECT_EXIT(sortAndDisplay(path.c_str(), "red"), testing::ExitedWithCode(1),
                "missing.dat: No such file or directory");
}

// Every read of a directory fails, with EISDIR: the first read of each
// report meets it.
TEST_F(ReportFiles, AReadThatFailsEndsTheProgramNamingTheFile)
{
    EXPECT_EXIT(showContents(dir.c_str()), testing::ExitedWithCode(1),
                "carreg-files\\.[^:]*: Is a directory");
    EXPECT_EXIT(sortAndDisplay(dir.c_str(), "red"), testing::ExitedWithCode(1),
                "carreg-files\\.[^:]*: Is a directory");
}

} // namespace
