/*
 * Declares the command-line options that choose and tune the video source, and adds one check that
 * validates them together. Plain values are bound straight to SourceOptions; switches and texts
 * that need translating land in shared holders first. The check reads option counts, so it must
 * run after parsing; it then turns the holders into the final fields and returns the message for
 * the first bad value it meets.
 */
#include "source/source_options.hpp"

#include "options.hpp"
#include "output_checks.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <cmath>

namespace tool {
namespace {

// Signs, spaces, points and an empty text all fail, so a later std::stoi sees digits alone and
// needs only a length limit to stay in range.
bool allDigits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "WxH" with both sides from 1 to 16384.
bool parseSize(const std::string &text, int32_t &width, int32_t &height) {
    // Splits at the first x; in 640x480x2 the second part is 480x2, which fails the digit test.
    const auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    // Five digits are enough for 16384 and keep std::stoi from overflowing.
    if (!allDigits(w) || !allDigits(h) || w.size() > 5 || h.size() > 5)
        return false;
    width = std::stoi(w);
    height = std::stoi(h);
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384;
}

} // namespace

// CLI11 keeps references to `o` and to the holders, so `o` must outlive both the parsing and the
// check. The holders are shared pointers captured by the check, which keeps them alive after this
// function returns.
void addSourceOptions(OptionGroup g, SourceOptions &o) {
    CLI::App &app = g.app;
    app.add_option("source", o.source,
                   "camera index, /dev/video*, video file, image-sequence pattern or stream URL "
                   "(default: camera 0, else the sample clip)")
        ->type_name("SOURCE");
    app.add_option("--timeout", o.timeout,
                   "seconds to wait for the source to open and for each frame")
        ->type_name("SECONDS")
        ->default_val(5);
    // Each switch keeps its value too: --reconnect=off is --no-reconnect.
    auto on = std::make_shared<std::array<bool, 4>>();
    auto *reconnect =
        app.add_flag("--reconnect", (*on)[0], "reopen a lost source (default for live sources)");
    auto *noReconnect =
        app.add_flag("--no-reconnect", (*on)[1], "end when the source is lost (default for files)");
    // The parser refuses both switches together, so the check never has to settle which of the two
    // wins.
    reconnect->excludes(noReconnect);
    app.add_option("--reconnect-for", o.reconnectFor,
                   "seconds to keep trying to reopen a lost source (0: for ever)")
        ->type_name("SECONDS")
        ->default_val(60);
    app.add_flag("--loop", o.loop, "play a file again from the start at its end");
    auto *realtime = app.add_flag("--realtime", (*on)[2], "play files at their own frame rate");
    auto *noRealtime = app.add_flag("--no-realtime", (*on)[3],
                                    "play files as fast as they decode, even with --osc");
    realtime->excludes(noRealtime);
    app.add_option("--fps", o.fps, "process at most N frames per second")->type_name("RATE");
    auto size = std::make_shared<std::string>();
    app.add_option("--size", *size, "frame size asked of a camera, WxH (default 320x240)")
        ->type_name("WxH");
    app.add_option("--exposure", o.exposure, "a camera's exposure, in the camera's own units")
        ->type_name("N");
    auto autoExposure = std::make_shared<std::string>(), autoWb = std::make_shared<std::string>();
    app.add_option("--auto-exposure", *autoExposure, "a camera's automatic exposure, on or off")
        ->type_name("on|off");
    app.add_option("--auto-wb", *autoWb, "a camera's automatic white balance, on or off")
        ->type_name("on|off");
    app.add_flag("--list-cameras", o.listCameras, "list the cameras (/dev/video*) and end");
    auto threads = std::make_shared<std::string>();
    app.add_option("--decoder-threads", *threads,
                   "threads of the decoder for files and URLs (default 0: its own choice)")
        ->type_name("N");
    app.add_option("--rtsp-transport", o.rtspTransport, "RTSP over tcp (the default) or udp")
        ->type_name("tcp|udp");

    g.checks.push_back([&app, &o, on, reconnect, noReconnect, realtime, noRealtime, size,
                        autoExposure, autoWb, threads]() -> std::string {
        // Tells a source that was typed from one left out; only a typed one can be refused as
        // blank.
        o.given = app.count("source") > 0;
        if (o.given && o.source.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
            return "the source is empty; give a camera index, a file or a URL";
        // A name made of digits alone is a camera index, even if a file is called that. At most
        // six digits are taken, so 999999 is the largest index and std::stoi cannot overflow.
        if (allDigits(o.source)) {
            if (o.source.size() > 6)
                return "camera index out of range: " + inQuotes(o.source);
            o.camera = std::stoi(o.source);
        }
        // The finite test is needed because NaN compares false with both bounds and would pass
        // them.
        if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > 86400)
            return "--timeout takes seconds above 0, at most 86400";
        if (!std::isfinite(o.reconnectFor) || o.reconnectFor < 0 || o.reconnectFor > 1e7)
            return "--reconnect-for takes seconds from 0 (for ever) up";
        // The field changes only when a switch was given, so otherwise it keeps the value it came
        // with. --reconnect=off stores false and gives false; --no-reconnect=off also stores
        // false, but is inverted below and gives true.
        if (reconnect->count() > 0)
            o.reconnect = (*on)[0];
        if (noReconnect->count() > 0)
            o.reconnect = !(*on)[1];
        if (realtime->count() > 0)
            o.realtime = (*on)[2];
        if (noRealtime->count() > 0)
            o.realtime = !(*on)[3];
        // Checked only when given, so the value the field starts with is not held to this range.
        if (app.count("--fps") && (!std::isfinite(o.fps) || o.fps <= 0 || o.fps > 10000))
            return "--fps takes a rate above 0, at most 10000";
        // parseSize() writes width and height before it tests their range, so they may already be
        // changed when this returns the error.
        if (!size->empty() && !parseSize(*size, o.width, o.height))
            return "--size takes WxH, for example 640x480";
        if (o.exposure && !std::isfinite(*o.exposure))
            return "--exposure takes a number";
        // Stores the parsed switch and tests it in one expression; without the option the field is
        // left alone.
        if (!autoExposure->empty() && !(o.autoExposure = parseSwitch(*autoExposure)))
            return "--auto-exposure takes on or off";
        if (!autoWb->empty() && !(o.autoWb = parseSwitch(*autoWb)))
            return "--auto-wb takes on or off";
        if (!threads->empty()) {
            // The length is tested before std::stoi runs, so a long row of digits gets this
            // message instead of an exception. 064 passes as 64, while 0064 is too long.
            if (!allDigits(*threads) || threads->size() > 3 || std::stoi(*threads) > 64)
                return "--decoder-threads takes 0 (the decoder's choice) to 64, not " +
                       inQuotes(*threads);
            o.decoderThreads = std::stoi(*threads);
        }
        // The comparison is exact, so TCP in capitals is refused.
        if (o.rtspTransport != "tcp" && o.rtspTransport != "udp")
            return "--rtsp-transport takes tcp or udp, not " + inQuotes(o.rtspTransport);
        return "";
    });
}

} // namespace tool
