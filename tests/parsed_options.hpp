// The command's own option parser run in the test's process, for tests that
// look at the options it makes rather than at a run.
#pragma once

#include "options.hpp"

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_command {

// Parses `args` (without the program's name) into `options`: the exit status
// the parser asked for (nothing when the command would run), and in `said`
// what it printed on standard error.
inline std::optional<int> parseInto(std::vector<std::string> args, tool::Options &options,
                                    std::string &said) {
    args.insert(args.begin(), "vedrano");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    std::ostringstream caught;
    auto *was = std::cerr.rdbuf(caught.rdbuf());
    const auto status = tool::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
    std::cerr.rdbuf(was);
    said = caught.str();
    return status;
}

} // namespace testing_command
