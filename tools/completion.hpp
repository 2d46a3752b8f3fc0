// Shell completion for bash, zsh and fish, made from the options the
// command registers, so that every option and each value's kind (a file, a
// folder, a program, one of a few words) is said once, where it is defined.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tool {

// The script for `shell` ("bash", "zsh" or "fish"); nothing for another.
std::optional<std::string> completionScript(const CLI::App &app, std::string_view shell);

} // namespace tool
