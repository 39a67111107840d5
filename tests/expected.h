// What carreg prints and stores, spelled once for every test. The tests
// keep their own spelling of the program's texts, apart from src/, so that
// a wrong text there fails them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The texts of the dialogue, each as the tests compare it.
inline const std::string okLine = "ok\n";
inline const std::string ask = "Continue[y/n]? ";
inline const std::string colorPrompt = "Color=";
inline const std::string rejectionPrefix = "Data ignored due to reading error:";
inline const std::string ownersHeading = "\nOwners of cars:\n";
inline const std::string carsHeading = "\nCars of color ";

// The record's fields: where each stands in the 143 bytes, and how wide it
// is, its zero byte included.
struct FieldLayout {
    std::size_t offset, width;
};
inline constexpr FieldLayout brandField{0, 41};
inline constexpr FieldLayout ownerField{41, 51};
inline constexpr FieldLayout colorField{92, 41};
inline constexpr FieldLayout numberField{133, 10};
inline constexpr std::size_t recordBytes = 143;

struct Car {
    std::string brand, owner, color, number;
};

// The cars that the tests' sessions are made of.
inline const Car alder{"Alder", "Kilo", "red", "AB-1"};
inline const Car birch{"Birch", "Echo", "blue", "X-2"};
inline const Car cedar{"Cedar", "Bravo", "red", "C-3"};
inline const Car dogwood{"Dogwood", "Alpha", "red", "D-4"};

// The 143 bytes of a stored record: each text zero-filled to its width.
std::string record(const Car& car);

// The bytes of car.dat after `cars` were stored.
std::string records(const std::vector<Car>& cars);

// A record's five-line block as the reports print it.
std::string block(const Car& car);

// The listing of `cars`: their record blocks in this order.
std::string blocks(const std::vector<Car>& cars);

// What `lines` accepted record lines print, each with its question.
std::string entryOf(std::size_t lines);

// The record line that the user types for `car`.
std::string line(const Car& car);

// A session that enters `cars`, answering "y" after each line but the last
// and "n" after that, and then asks for `query`.
std::string session(const std::vector<Car>& cars, std::string_view query);

// The owner list of `matches`, in this order, with its heading.
std::string ownerList(const std::vector<Car>& matches);

// The cars of `cars` whose color is `query`, in the report's order: by
// owner, byte by byte, and equal owners in entry order.
std::vector<Car> matchesOf(const std::vector<Car>& cars, std::string_view query);

// What standard output holds after "Color=" when `query` matches
// `matches` in this order: the owner list, then their blocks.
std::string report(std::string_view query, const std::vector<Car>& matches);

// All that a run of `session(cars, query)` prints when nothing fails.
std::string wholeRun(const std::vector<Car>& cars, std::string_view query);

// The rejection line that names `field`.
std::string rejection(std::string_view field);

// `text` as a terminal shows it: each line feed as a carriage return and
// a line feed.
std::string onScreen(std::string_view text);
