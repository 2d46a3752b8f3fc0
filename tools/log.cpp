#include "log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <opencv2/core/utils/logger.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace tool {
namespace {

std::atomic<LogLevel> shown{LogLevel::Info};
std::mutex printerMutex;
std::function<void(const std::string &)> linePrinter;

LogLevel fromFfmpeg(int level) {
    return level <= AV_LOG_ERROR ? LogLevel::Info : LogLevel::Debug;
}

// FFmpeg may write a line in several calls: the pieces wait for its end.
void ffmpegLine(void *object, int level, const char *format, va_list args) {
    const LogLevel ours = fromFfmpeg(level);
    if (!logShows(ours))
        return;
    thread_local std::string pending;
    thread_local int prefix = 1;
    char piece[1024];
    av_log_format_line2(object, level, format, args, piece, sizeof piece, &prefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n')
        return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
        pending.pop_back();
    if (!pending.empty())
        log(ours, "ffmpeg: " + pending);
    pending.clear();
}

// OpenCV writes its info lines to std::cout and its warnings to std::cerr.
// The command's standard output carries its JSON lines (through stdio, not
// std::cout), so both streams become lines of the command's own log.
class OpenCvLines : public std::streambuf {
  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        // Each thread assembles its own lines; OpenCV logs from several.
        thread_local std::string pending;
        pending.append(s, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                log(LogLevel::Debug, "opencv: " + line);
        }
        return n;
    }
};

} // namespace

std::optional<LogLevel> logLevelNamed(std::string_view name) {
    if (name == "error")
        return LogLevel::Error;
    if (name == "warning")
        return LogLevel::Warning;
    if (name == "info")
        return LogLevel::Info;
    if (name == "debug")
        return LogLevel::Debug;
    return std::nullopt;
}

void setLogLevel(LogLevel level) {
    shown.store(level, std::memory_order_relaxed);
}

bool logShows(LogLevel level) {
    return level <= shown.load(std::memory_order_relaxed);
}

void log(LogLevel level, const std::string &message) {
    if (logShows(level))
        consoleLine("vedrano: " + message);
}

void consoleLine(const std::string &line) {
    std::lock_guard lock(printerMutex);
    if (linePrinter)
        linePrinter(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

void setConsoleLine(std::function<void(const std::string &)> printer) {
    std::lock_guard lock(printerMutex);
    linePrinter = std::move(printer);
}

void routeLibraryLogs() {
    av_log_set_callback(ffmpegLine);
    // OpenCV's lines mostly repeat what the command says in one line itself:
    // they show only when asked for all.
    namespace cvlog = cv::utils::logging;
    cvlog::setLogLevel(logShows(LogLevel::Debug) ? cvlog::LOG_LEVEL_INFO : cvlog::LOG_LEVEL_SILENT);
    // Never destroyed: the streams are flushed by the last library's static
    // destructors at exit, after any static of ours has gone.
    static OpenCvLines *lines = new OpenCvLines;
    std::cout.rdbuf(lines);
    std::cerr.rdbuf(lines);
}

} // namespace tool
