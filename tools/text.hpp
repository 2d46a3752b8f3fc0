// Values in the command's messages and files, written one way.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace tool {

// A value as the user typed it, in double quotes, for messages.  Control
// characters are escaped so a message stays one readable line.
std::string inQuotes(std::string_view value);

// The shortest text that reads back as `value` ("0.15", not "0.150000").
template <class T> void appendNumber(std::string &out, T value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, ec == std::errc() ? end : text);
}
std::string shortest(double value);
// A number as a message shows it, to six significant digits ("0.333333",
// "35"): what a person reads, where shortest() keeps what a program reads back.
std::string rounded(double value);
// A grid or a picture size as the options write it: "8x6".
std::string gridText(int cols, int rows);
// Seconds in a message: "2.5 s".
std::string secondsText(double seconds);

} // namespace tool
