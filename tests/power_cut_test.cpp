// What a power cut can leave of car.dat at any moment of a run, in the
// worst case that POSIX allows: since the last sync of a file, its size and
// each sector of it may hold any version that they had, and a new name,
// of a file or of a folder, is on the device only once the folder that
// holds it has been synced. The states are built from the interposer's
// trace of what the run hands the device, at every cut between two of its
// calls, as SQLite's crash tests build them, and each must be one that
// carreg(1) names for that moment.
//
// Left out: a sync that reports success and keeps nothing, which no model
// of a working device has; renames and links, which a run makes none of;
// and the folders' own contents beside the names on the way, which a run
// changes only by making car.dat.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carreg_run.h"

namespace {

namespace fs = std::filesystem;

using States = std::set<std::optional<std::string>>;

// What a power cut at one moment could leave of one file and its name.
class Device {
public:
    // A file of `bytes` on the device, in sectors of `sector` bytes, its
    // name there too where `named`; `folder` is the folder that holds it,
    // and `made` the folders just made, from that one up, whose names are
    // not on the device yet.
    Device(std::string bytes, std::size_t sector, bool named, std::string folder,
           std::vector<fs::path> made)
        : now_(std::move(bytes)), sector_(sector), named_(named), folder_(std::move(folder)),
          made_(std::move(made))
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
            // A folder's sync puts the names it holds on the device.
            if (kind == "folder")
                std::erase_if(made_, [&folder](const fs::path& made) {
                    return made.parent_path() == folder;
                });
        }
    }

    // Whether the file's name, and every folder's on its way, is on the
    // device.
    bool named() const { return named_ && made_.empty(); }

    // Every state that a power cut now could leave: the file's bytes, or
    // nothing where a name may be lost.
    States states() const
    {
        States all;
        if (!named())
            all.insert(std::nullopt);
        for (const std::size_t size : sizes_) {
            const std::size_t count = (size + sector_ - 1) / sector_;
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
        std::string bytes = k * sector_ < now_.size() ? now_.substr(k * sector_, sector_) : "";
        bytes.resize(sector_, '\0');
        return bytes;
    }

    std::vector<std::string> versionsOf(std::size_t k) const
    {
        return k < versions_.size() ? versions_[k] : std::vector<std::string>{sector(k)};
    }

    // The bytes from `begin` to `end` changed, and with them the size.
    void changed(std::size_t begin, std::size_t end)
    {
        for (std::size_t k = begin / sector_; k * sector_ < end; ++k) {
            while (versions_.size() <= k)
                versions_.push_back({std::string(sector_, '\0')});
            if (versions_[k].back() != sector(k))
                versions_[k].push_back(sector(k));
        }
        if (sizes_.back() != now_.size())
            sizes_.push_back(now_.size());
    }

    void sync()
    {
        versions_.clear();
        for (std::size_t k = 0; k * sector_ < now_.size(); ++k)
            versions_.push_back({sector(k)});
        sizes_ = {now_.size()};
    }

    std::string now_;
    std::size_t sector_;
    bool named_;
    std::string folder_;
    std::vector<fs::path> made_;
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

// Whether every byte of `bytes` is the byte of `whole` at its place, or a
// zero: `whole`'s records, any of them zeros in part or all, perhaps cut
// short, or an empty file.
bool isPartOf(const std::string& bytes, const std::string& whole)
{
    if (bytes.size() > whole.size())
        return false;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != whole[i] && bytes[i] != '\0')
            return false;
    return true;
}

// Five records: in sectors of 512 bytes the fourth crosses from the first
// sector into the second.
const std::vector<Car> typed = {
    alder, birch, cedar, {"Fir", "Hotel", "red", "F-6"}, {"Gum", "India", "blue", "G-7"}};
const std::vector<Car> earlierCars = {dogwood, {"Elm", "Golf", "green", "E-5"}};

enum class Input { file, pipe, terminal };

// Where car.dat is: in the working folder, or the runner's own link to
// elsewhere/cars in it, or to a folder just made outside it.
enum class Way { inTheFolder, throughALink, intoANewFolder };

struct CutCase {
    std::string name;
    Input input;
    bool earlier = false;     // an earlier car.dat stands there, or none
    bool nameOnDevice = true; // the earlier file's name has reached the device
    Way way = Way::inTheFolder;
    int newLevels = 0; // the working folder, and the one above it, just made
};

class AtEveryCut : public testing::TestWithParam<CutCase> {};

// At every cut, each state is one that carreg(1) names: before the
// emptying of an earlier file is on the device, that file as it was or in
// part zeros, or an empty file; once it is, only this run's records at
// their places, in part or all zeros; at a terminal, every record stored
// before the one in hand, and the whole file with every name on the way
// whenever the input is read again; no file only where a name on the way
// is not on the device yet; after exit 0, every record. In sectors of 512
// bytes and of 4 KiB.
TEST_P(AtEveryCut, LeavesOnlyWhatTheManualNamesAndEveryRecordOnceItEnds)
{
    const CutCase& c = GetParam();
    const Outside outside;
    fs::path folder;
    std::vector<fs::path> made;
    RunOptions options;
    options.traceData = true;
    options.atTerminal = c.input == Input::terminal;
    options.deadline = promptly();
    if (c.newLevels > 0) {
        options.cwd = outside.path / "a";
        if (c.newLevels > 1)
            options.cwd /= "b";
        fs::create_directories(options.cwd);
        made.push_back(fs::canonical(options.cwd));
        if (c.newLevels > 1)
            made.push_back(made.back().parent_path());
    }
    options.prepare = [&](const fs::path& cwd) {
        folder = fs::canonical(cwd);
        if (c.way == Way::throughALink) {
            fs::create_directory(cwd / "elsewhere");
            fs::create_symlink("elsewhere/cars", cwd / "car.dat");
            folder /= "elsewhere";
        } else if (c.way == Way::intoANewFolder) {
            fs::create_directory(outside.path / "new");
            fs::create_symlink(outside.path / "new" / "cars", cwd / "car.dat");
            folder = fs::canonical(outside.path / "new");
            made = {folder};
        }
        if (c.earlier)
            writeFile(folder / (c.way == Way::inTheFolder ? "car.dat" : "cars"),
                      records(earlierCars));
    };
    const std::string input = session(typed, "red");
    RunResult run;
    if (c.input == Input::file) {
        run = runCarreg(input, options);
    } else {
        RunningCarreg running = startCarreg(options);
        typeInto(running, input);
        run = finishCarreg(running);
    }
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.trace.empty()) << "nothing traced";

    const std::string whole = records(typed);
    const std::string old = c.earlier ? records(earlierCars) : "";
    for (const std::size_t sector : {std::size_t{512}, std::size_t{4096}}) {
        SCOPED_TRACE("sectors of " + std::to_string(sector) + " bytes");
        Device device(old, sector, !c.earlier || c.nameOnDevice, folder.string(), made);
        // The emptying of an earlier file is on the device once its file is
        // synced empty; before, nothing of this run is written.
        bool emptied = !c.earlier;
        std::size_t stored = 0; // records on the device, as the last sync left them
        for (const std::string& call : run.trace) {
            SCOPED_TRACE("after " + call.substr(0, 40));
            device.apply(call);
            if (call == "sync") {
                emptied = emptied || device.now().empty();
                stored = device.now().size() / recordBytes;
            }
            if (call == "input" && c.input == Input::terminal) {
                EXPECT_EQ(device.states(), States{device.now()})
                    << "not all on the device before the input is read again";
            }
            for (const std::optional<std::string>& state : device.states()) {
                // No file: only where a name on the way is not on the device.
                if (!state)
                    continue;
                if (!emptied) {
                    EXPECT_TRUE(isPartOf(*state, old)) << "neither the earlier file nor empty";
                } else {
                    EXPECT_TRUE(isPartOf(*state, whole)) << "not of this run's records alone";
                    EXPECT_FALSE(holdsAnyOf(*state, earlierCars));
                }
                if (c.input == Input::terminal && emptied) {
                    EXPECT_EQ(state->substr(0, stored * recordBytes),
                              whole.substr(0, stored * recordBytes))
                        << "a record stored is not whole";
                }
            }
        }
        EXPECT_EQ(device.states(), States{whole}) << "after exit 0, a state without every record";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PowerCut, AtEveryCut,
    testing::Values(
        CutCase{"of_a_new_file_from_a_file", Input::file},
        CutCase{"of_a_new_file_from_a_pipe", Input::pipe},
        CutCase{"of_an_earlier_file_from_a_file", Input::file, true},
        CutCase{"of_an_earlier_file_from_a_pipe", Input::pipe, true},
        CutCase{"of_an_earlier_file_through_the_runners_own_link", Input::file, true, true,
                Way::throughALink},
        CutCase{"of_a_new_file_through_the_runners_own_link", Input::file, false, true,
                Way::throughALink},
        CutCase{"of_a_new_file_through_the_runners_own_link_into_a_folder_just_made", Input::file,
                false, true, Way::intoANewFolder},
        CutCase{"of_an_earlier_file_whose_name_is_not_on_the_device_yet", Input::file, true, false},
        CutCase{"of_a_new_file_in_a_working_folder_just_made", Input::file, false, true,
                Way::inTheFolder, 1},
        CutCase{"of_a_new_file_in_a_working_folder_two_levels_deep_just_made", Input::file, false,
                true, Way::inTheFolder, 2},
        CutCase{"of_a_new_file_at_a_terminal", Input::terminal},
        CutCase{"of_an_earlier_file_at_a_terminal", Input::terminal, true},
        CutCase{"of_an_earlier_file_whose_name_is_not_on_the_device_yet_at_a_terminal",
                Input::terminal, true, false},
        CutCase{"of_a_new_file_in_a_working_folder_just_made_at_a_terminal", Input::terminal, false,
                true, Way::inTheFolder, 1},
        CutCase{"of_a_new_file_in_a_working_folder_two_levels_deep_just_made_at_a_terminal",
                Input::terminal, false, true, Way::inTheFolder, 2}),
    ByName());

} // namespace
