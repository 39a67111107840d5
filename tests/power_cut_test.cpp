// What a power cut can leave of car.dat at any moment of a run, in the
// worst case that POSIX allows: since the last sync of a file, its size and
// each 4 KiB sector of it may hold any version that they had, and a new
// name is on the device only once its folder has been synced. The states
// are built from the interposer's trace of what the run hands the device,
// at every cut between two of its calls, as SQLite's crash tests build
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t sectorSize = 4096;

// What a power cut at one moment could leave of one file and its name.
class Device {
public:
    // A file of `bytes` on the device, its name there too where `named`;
    // `folder` is the folder that holds it.
    Device(std::string bytes, bool named, std::string folder)
        : now_(std::move(bytes)), named_(named), folder_(std::move(folder))
    {
        sync();
    }

    // Takes one line of the interposer's trace.
    void apply(const std::string& line)
    {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "write") {
            std::size_t offset = 0;
            std::string hex;
            in >> offset >> hex;
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            now_.resize(std::max(now_.size(), offset + bytes.size()), '\0');
            now_.replace(offset, bytes.size(), bytes);
            changed(offset, offset + bytes.size());
        } else if (kind == "truncate") {
            std::size_t size = 0;
            in >> size;
            const std::size_t old = now_.size();
            now_.resize(size, '\0');
            changed(std::min(old, size), std::max(old, size));
        } else if (kind == "sync") {
            sync();
        } else if (kind == "create" || kind == "folder") {
            std::string folder;
            std::getline(in >> std::ws, folder);
            if (folder == folder_ && kind == "create") {
                now_.clear();
                named_ = false;
                sync();
            }
            if (folder == folder_ && kind == "folder")
                named_ = true;
        }
    }

    // Every state that a power cut now could leave: the file's bytes, or
    // nothing where its name may be lost.
    std::set<std::optional<std::string>> states() const
    {
        std::set<std::optional<std::string>> all;
        if (!named_)
            all.insert(std::nullopt);
        for (const std::size_t size : sizes_) {
            const std::size_t count = (size + sectorSize - 1) / sectorSize;
            std::vector<std::size_t> pick(count, 0);
            for (;;) {
                std::string bytes;
                for (std::size_t k = 0; k < count; ++k)
                    bytes += versionsOf(k)[pick[k]];
                bytes.resize(size, '\0');
                all.insert(bytes);
                std::size_t k = 0;
                while (k < count && ++pick[k] == versionsOf(k).size())
                    pick[k++] = 0;
                if (k == count)
                    break;
            }
        }
        return all;
    }

    // The file as the run sees it.
    const std::string& now() const { return now_; }

private:
    std::string sector(std::size_t k) const
    {
        std::string bytes =
            k * sectorSize < now_.size() ? now_.substr(k * sectorSize, sectorSize) : std::string();
        bytes.resize(sectorSize, '\0');
        return bytes;
    }

    std::vector<std::string> versionsOf(std::size_t k) const
    {
        return k < versions_.size() ? versions_[k] : std::vector<std::string>{sector(k)};
    }

    // The bytes from `begin` to `end` changed, and with them the size.
    void changed(std::size_t begin, std::size_t end)
    {
        for (std::size_t k = begin / sectorSize; k * sectorSize < end; ++k) {
            while (versions_.size() <= k)
                versions_.push_back({std::string(sectorSize, '\0')});
            if (versions_[k].back() != sector(k))
                versions_[k].push_back(sector(k));
        }
        if (sizes_.back() != now_.size())
            sizes_.push_back(now_.size());
    }

    void sync()
    {
        versions_.clear();
        for (std::size_t k = 0; k * sectorSize < now_.size(); ++k)
            versions_.push_back({sector(k)});
        sizes_ = {now_.size()};
    }

    std::string now_;
    bool named_;
    std::string folder_;
    std::vector<std::vector<std::string>> versions_;
    std::vector<std::size_t> sizes_;
};

// Whether `bytes` holds, at any record's place, a record of `earlier`.
bool holdsAnyOf(const std::string& bytes, const std::vector<Car>& earlier)
{
    for (std::size_t at = 0; at + recordBytes <= bytes.size(); at += recordBytes)
        if (std::any_of(earlier.begin(), earlier.end(), [&bytes, at](const Car& car) {
                return bytes.compare(at, recordBytes, record(car)) == 0;
            }))
            return true;
    return false;
}

const std::vector<Car> typed = {alder, birch, cedar};
const std::vector<Car> earlierCars = {dogwood, {"Elm", "Golf", "green", "E-5"}};

struct CutCase {
    std::string name;
    bool earlier;      // an earlier car.dat stands there, or none
    bool throughLink;  // car.dat is the runner's own link to elsewhere/cars
    bool nameOnDevice; // the earlier file's name has reached the device
    bool atTerminal;   // typed at a terminal, or read from a file
};

class PowerCut : public testing::TestWithParam<CutCase> {};

// At every cut: never an old record beside this run's or in their place
// once a record of this run is written; at a terminal, every record stored
// and the file's name on the device whenever the input is read again;
// after exit 0, every record in every state.
TEST_P(PowerCut, LeavesOnlyThisRunsRecordsAndAllOfThemOnceItEnds)
{
    const CutCase& c = GetParam();
    fs::path folder;
    RunOptions options;
    options.traceData = true;
    options.atTerminal = c.atTerminal;
    options.deadline = promptly();
    options.prepare = [&](const fs::path& cwd) {
        folder = fs::canonical(cwd);
        if (c.throughLink) {
            fs::create_directory(cwd / "elsewhere");
            fs::create_symlink("elsewhere/cars", cwd / "car.dat");
            folder /= "elsewhere";
        }
        if (c.earlier)
            writeFile(folder / (c.throughLink ? "cars" : "car.dat"), records(earlierCars));
    };
    RunningCarreg running = startCarreg(options);
    typeInto(running, session(typed, "red"));
    const RunResult run = finishCarreg(running);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.trace.empty()) << "nothing traced";

    Device device(c.earlier ? records(earlierCars) : "", !c.earlier || c.nameOnDevice,
                  folder.string());
    bool written = false;
    for (const std::string& call : run.trace) {
        device.apply(call);
        written = written || call.starts_with("write ");
        if (call == "input" && c.atTerminal) {
            EXPECT_EQ(device.states(), (std::set<std::optional<std::string>>{device.now()}))
                << "not all on the device before the input is read again";
        }
        for (const std::optional<std::string>& state : device.states())
            if (written && state) {
                EXPECT_FALSE(holdsAnyOf(*state, earlierCars))
                    << "an earlier record beside or in place of this run's, after " << call;
            }
    }
    EXPECT_EQ(device.states(), (std::set<std::optional<std::string>>{records(typed)}))
        << "after exit 0, a state without every record";
}

INSTANTIATE_TEST_SUITE_P(
    DataFile, PowerCut,
    testing::Values(CutCase{"of_a_new_file", false, false, true, false},
                    CutCase{"of_an_earlier_file", true, false, true, false},
                    CutCase{"of_an_earlier_file_through_the_runners_own_link", true, true, true,
                            false},
                    CutCase{"of_an_earlier_file_whose_name_is_not_on_the_device_yet", true, false,
                            false, false},
                    CutCase{"of_a_new_file_at_a_terminal", false, false, true, true},
                    CutCase{"of_an_earlier_file_at_a_terminal", true, false, true, true}),
    ByName());

} // namespace
