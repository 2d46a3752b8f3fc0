// A small reader of Prometheus' text exposition format (version 0.0.4),
// written from the format's description, apart from the command's writer:
// it checks the grammar of every line, that each sample's family has one
// TYPE line before it, that counters end in _total, and gives the samples.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace prometheus_text {

// The casts to unsigned char matter: the ctype functions are undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
inline bool metricName(const std::string &s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':')
            return false;
    return true;
}

// The three special spellings are accepted but stored as 0, so a caller cannot tell an infinite
// sample from a zero one.
inline bool number(const std::string &s, double &out) {
    if (s == "+Inf" || s == "-Inf" || s == "NaN") {
        out = 0;
        return true;
    }
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole string must be used up: "12x" stops at the x and is refused. An empty string would
    // also end where it starts, hence the separate test.
    return !s.empty() && end == s.c_str() + s.size();
}

// `{a="x",b="y\"z"}` from `at`, which points at '{'; the labels as written
// again in a fixed form.  False on a syntax error.
inline bool labels(const std::string &line, std::size_t &at, std::string &canonical) {
    // On success `at` is left just past the closing brace, where parse() expects the space before
    // the value; on failure the caller drops the line.
    ++at;
    std::vector<std::string> parts;
    while (at < line.size() && line[at] != '}') {
        const std::size_t nameStart = at;
        while (at < line.size() &&
               (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_'))
            ++at;
        const std::string name = line.substr(nameStart, at - nameStart);
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
            at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
            return false;
        at += 2;
        std::string value;
        // An escape moves `at` once more inside the loop, so an escaped quote is taken as text and
        // does not end the value: y\"z is read as y"z.
        for (;; ++at) {
            if (at >= line.size())
                return false;
            if (line[at] == '"')
                break;
            if (line[at] == '\\') {
                if (++at >= line.size())
                    return false;
                const char e = line[at];
                if (e == 'n')
                    value += '\n';
                else if (e == '\\' || e == '"')
                    value += e;
                else
                    return false;
            } else {
                value += line[at];
            }
        }
        ++at; // the closing quote
        // The value goes in unescaped, so keys in the sample map hold the real quote, backslash or
        // newline characters.
        parts.push_back(name + "=\"" + value + "\"");
        // A comma before the closing brace is dropped: {a="x",} becomes {a="x"}.
        if (at < line.size() && line[at] == ',')
            ++at;
    }
    if (at >= line.size())
        return false;
    ++at; // '}'
    canonical = "{";
    // Labels keep the order they were written in, so a lookup must name them in that order.
    for (std::size_t k = 0; k < parts.size(); ++k)
        canonical += (k ? "," : "") + parts[k];
    canonical += "}";
    return true;
}

// The samples as "name" or "name{labels}" to their values; `faults` says
// what is wrong, one line each, empty when the text is well formed.
inline std::map<std::string, double> parse(const std::string &text,
                                           std::vector<std::string> &faults) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helps;
    std::istringstream in(text);
    int n = 0;
    // Tested on the whole text because getline() returns a last line the same way with or without
    // its newline.
    if (text.empty() || text.back() != '\n')
        faults.push_back("the text does not end with a newline");
    for (std::string line; std::getline(in, line);) {
        ++n;
        const std::string where = "line " + std::to_string(n) + ": " + line;
        if (line.empty())
            continue;
        if (line[0] == '#') {
            std::istringstream words(line.substr(1));
            std::string keyword, name, rest;
            words >> keyword >> name;
            // What is left still begins with the space after the name: "# TYPE x_total counter"
            // leaves " counter", and substr(1) removes that space.
            std::getline(words, rest);
            if (keyword == "TYPE") {
                const std::string type = rest.empty() ? "" : rest.substr(1);
                static const std::set<std::string> known = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
                // The tests are chained, so a TYPE line yields at most one fault. A second TYPE
                // for a family leaves the first in place.
                if (!metricName(name) || !known.count(type))
                    faults.push_back("a bad TYPE line, " + where);
                else if (!types.emplace(name, type).second)
                    faults.push_back("a second TYPE for the family, " + where);
                else if (type == "counter" &&
                         (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0))
                    faults.push_back("a counter not named _total, " + where);
            } else if (keyword == "HELP") {
                // The leading space counts towards the size, so a HELP line needs at least one
                // character of text after it.
                if (!metricName(name) || rest.size() < 2)
                    faults.push_back("a bad HELP line, " + where);
                else if (!helps.insert(name).second)
                    faults.push_back("a second HELP for the family, " + where);
            }
            continue;
        }
        std::size_t at = 0;
        while (at < line.size() && line[at] != '{' && line[at] != ' ')
            ++at;
        const std::string name = line.substr(0, at);
        std::string key = name, canonical;
        if (!metricName(name)) {
            faults.push_back("a bad metric name, " + where);
            // A line that cannot be read adds a fault and no sample, and reading goes on with the
            // next line.
            continue;
        }
        if (at < line.size() && line[at] == '{') {
            if (!labels(line, at, canonical)) {
                faults.push_back("bad labels, " + where);
                continue;
            }
            // The labels become part of the key, so one family can give many samples; the same
            // name and labels again count as a repeat.
            key += canonical;
        }
        if (at >= line.size() || line[at] != ' ') {
            faults.push_back("no value, " + where);
            continue;
        }
        std::istringstream rest(line.substr(at + 1));
        std::string value, stamp, extra;
        // A value and an optional timestamp may follow; a third word makes the line bad. The
        // timestamp must be a number but is not kept.
        rest >> value >> stamp >> extra;
        double v = 0, t = 0;
        if (!number(value, v) || (!stamp.empty() && !number(stamp, t)) || !extra.empty()) {
            faults.push_back("a bad value, " + where);
            continue;
        }
        // Looked up by the name without labels, so one TYPE line serves all its label sets. The
        // sample is still recorded after this fault.
        if (!types.count(name))
            faults.push_back("a sample before its TYPE line, " + where);
        // emplace() does not overwrite, so the first value stays when a sample is repeated.
        if (!samples.emplace(key, v).second)
            faults.push_back("a sample given twice, " + where);
    }
    return samples;
}

} // namespace prometheus_text
