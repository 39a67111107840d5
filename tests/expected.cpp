/*
 * Builds the exact text and stored bytes that a test expects of a run, and the input that leads to
 * them, from the same Car values. Small builders feed larger ones: block makes up blocks, which
 * report and wholeRun reuse, and matchesOf picks the cars that wholeRun hands to report. No state
 * is kept between calls.
 */
#include "expected.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

std::string record(const Car& car)
{
    auto field = [](std::string_view text, const FieldLayout& f) {
        // A text as long as the field throws too, so at least one zero byte ends each field.
        if (text.size() >= f.width)
            throw std::invalid_argument("text too long for its field");
        std::string bytes(text);
        bytes.resize(f.width, '\0');
        return bytes;
    };
    return field(car.brand, brandField) + field(car.owner, ownerField) +
           field(car.color, colorField) + field(car.number, numberField);
}

std::string records(const std::vector<Car>& cars)
{
    std::string bytes;
    for (const Car& car : cars)
        bytes += record(car);
    return bytes;
}

std::string block(const Car& car)
{
    return "Brand: " + car.brand + "\nOwner: " + car.owner + "\nColor: " + car.color +
           "\nNumber: " + car.number + "\n-----------\n";
}

std::string blocks(const std::vector<Car>& cars)
{
    std::string text;
    for (const Car& car : cars)
        text += block(car);
    return text;
}

std::string entryOf(std::size_t lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
        text.append(okLine).append(ask);
    return text;
}

std::string line(const Car& car)
{
    return car.brand + ";" + car.owner + ";" + car.color + ";" + car.number;
}

std::string session(const std::vector<Car>& cars, std::string_view query)
{
    std::string input;
    // Two cars give line, "y", line, "n", then the query; with no cars there is no answer at all.
    for (std::size_t i = 0; i < cars.size(); ++i)
        input += line(cars[i]) + (i + 1 < cars.size() ? "\ny\n" : "\nn\n");
    return input.append(query).append("\n");
}

std::string ownerList(const std::vector<Car>& matches)
{
    std::string text(ownersHeading);
    for (std::size_t i = 0; i < matches.size(); ++i)
        text += std::to_string(i + 1) + "." + matches[i].owner + "\n";
    return text;
}

// Takes the matches as given, neither filtered nor sorted here; with none, both headings still
// appear.
std::string report(std::string_view query, const std::vector<Car>& matches)
{
    return ownerList(matches).append(carsHeading).append(query).append("\n") + blocks(matches);
}

std::vector<Car> matchesOf(const std::vector<Car>& cars, std::string_view query)
{
    std::vector<Car> matches;
    std::copy_if(cars.begin(), cars.end(), std::back_inserter(matches),
                 [&](const Car& car) { return car.color == query; });
    // Stable, so cars of the same owner stay in the order they were entered.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Car& a, const Car& b) { return a.owner < b.owner; });
    return matches;
}

std::string wholeRun(const std::vector<Car>& cars, std::string_view query)
{
    return entryOf(cars.size()) + blocks(cars) + std::string(colorPrompt) +
           report(query, matchesOf(cars, query));
}

std::string rejection(std::string_view field)
{
    return std::string(rejectionPrefix).append(field) + "\n";
}

std::string onScreen(std::string_view text)
{
    std::string screen;
    for (const char c : text) {
        // "a\nb" becomes "a\r\nb", as a terminal shows it; a '\r' already there is kept.
        if (c == '\n')
            screen += '\r';
        screen += c;
    }
    return screen;
}
