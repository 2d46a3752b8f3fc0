// The command's own log on standard error: every line is "vedrano: ...",
// shown when its level is within the one the user chose (--log-level,
// --quiet).  FFmpeg's and OpenCV's own lines follow the same choice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

enum class LogLevel { Error, Warning, Info, Debug };

// "error", "warning", "info" or "debug".
std::optional<LogLevel> logLevelNamed(std::string_view name);
void setLogLevel(LogLevel level);
bool logShows(LogLevel level);

// "vedrano: " + message, when `level` is shown.
void log(LogLevel level, const std::string &message);

// A whole line for standard error from any output while the run goes (an
// event): through the terminal view when it draws on that screen, so the
// drawing is not displaced, else straight to standard error.
void consoleLine(const std::string &line);
// Where consoleLine() goes; an empty function restores standard error.
void setConsoleLine(std::function<void(const std::string &)> printer);

// FFmpeg's lines go through log(): its errors (a damaged frame) as info,
// since the command counts and says what failed itself, the rest as debug.
// OpenCV's own lines show only at debug, through log() as well: from here on
// std::cout and std::cerr are OpenCV's log, and the command writes neither.
void routeLibraryLogs();

} // namespace tool
