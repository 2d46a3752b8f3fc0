/*
 * Turns values into text for messages and settings, with escaping for typed text and two number
 * formats.
 */
#include "text.hpp"

#include <cstdio>
#include <string>

namespace tool {

std::string inQuotes(std::string_view value) {
    static const char hex[] = "0123456789abcdef";
    std::string out(1, '"');
    for (const char c : value) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not taken for control characters
        // and pass unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            // A tab, value 9, becomes \x09: high four bits first, then the low four.
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string shortest(double value) {
    std::string out;
    appendNumber(out, value);
    return out;
}

std::string rounded(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string gridText(int cols, int rows) {
    return std::to_string(cols) + "x" + std::to_string(rows);
}

std::string secondsText(double seconds) {
    return rounded(seconds) + " s";
}

} // namespace tool
