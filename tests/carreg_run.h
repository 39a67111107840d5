// Runs the built carreg as its user does, in a fresh folder with given bytes
// on standard input, and builds the bytes that it is expected to print and
// store.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RunOptions {
    // A resource limit set in the child before it starts carreg.
    std::optional<int> limitResource;
    rlim_t limitValue = 0;
    // Where standard output goes: a pipe when empty, else this path.
    std::string stdoutPath;
    // A descriptor that becomes standard input in place of the input bytes;
    // runCarreg closes it.
    int stdinFd = -1;
    // Console descriptors (0, 1 or 2) that carreg starts without.
    std::vector<int> closed;
    // The read of car.dat, counting from 1, that fails with EIO; 0 for none.
    int failReadAt = 0;
    // Lays out the working folder before the run.
    std::function<void(const std::filesystem::path& cwd)> prepare;
};

struct RunResult {
    std::string out;                // standard output, when it went to a pipe
    std::string err;                // standard error
    int status = -1;                // exit status, or -1 when killed
    int signal = 0;                 // the signal that ended it, if one did
    bool timedOut = false;          // still running at the deadline, then killed
    std::optional<std::string> dat; // the bytes of car.dat, if it is a file
    mode_t datMode = 0;             // its permission bits
};

// Runs carreg with `input` on standard input in a fresh empty folder.
RunResult runCarreg(std::string_view input, const RunOptions& options = {});

// The 143 bytes of a stored record: each text zero-filled to its width.
std::string record(std::string_view brand, std::string_view owner, std::string_view color,
                   std::string_view number);

// A record's five-line block as the reports print it.
std::string block(std::string_view brand, std::string_view owner, std::string_view color,
                  std::string_view number);

struct Car {
    std::string brand, owner, color, number;
};

// The record line that the user types for `car`.
std::string line(const Car& car);

// A session that enters `cars`, answering "y" after each line but the last
// and "n" after that, and then asks for `query`.
std::string session(const std::vector<Car>& cars, std::string_view query);

// What standard output holds after "Color=" when `query` matches `owners`
// in this order, followed by the blocks of `matches`.
std::string report(std::string_view query, const std::vector<Car>& matches);

// The rejection line that names `field`.
std::string rejection(std::string_view field);
