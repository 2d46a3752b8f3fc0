// How the command's functions report failure, one way throughout:
//  - a function that can fail returns std::optional<std::string>: nothing
//    when it worked, else one English line saying what failed and naming the
//    value or file ("cannot write \"cam.toml\" (No space left on device)"),
//    without the "vedrano: " prefix, which only the place that prints adds;
//  - a function that makes a T returns std::variant<T, std::string>; one
//    that fills in a value the caller holds (a settings struct, a cell set
//    made for its grid) returns the optional message;
//  - where the exit status depends on the kind of failure, Problem takes the
//    message's place (std::optional<Problem>, std::variant<T, Problem>);
//  - option checks registered with CLI11 return its "" for none.
//  - a thing that keeps running (an output, a writer thread) reports a later
//    failure through a failure() accessor of the same optional message.
#pragma once

#include <string>

namespace tool {

// Why something cannot be done: the exit status (2 for a value that is
// wrong in itself, 1 for one the machine cannot serve) and its message.
struct Problem {
    int status = 2;
    std::string message;
};

} // namespace tool
