// The motion events' options and factory.
#include "options.hpp"
#include "outputs.hpp"
#include "outputs/events/motion_events.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

namespace tool {
namespace {

// Motion events with their snapshots and clips: always on, since the other
// outputs pass the events on.
class EventsKind : public OutputKind {
  public:
    // Binds each option to a member that the parser fills in, so the values hold only once the
    // command line has been parsed; make() reads them after that. A value outside its range is
    // refused during parsing and never reaches make().
    void addOptions(OptionGroup g, const Options &) override {
        CLI::App &app = g.app;
        app.add_option("--min-cells", minCells_, "active cells that count as motion")
            ->type_name("N")
            ->check(CLI::Range(1L, 1000000L).description(""))
            ->default_val(minCells_);
        app.add_option("--min-frames", minFrames_, "frames in a row with them before motion_start")
            ->type_name("N")
            ->check(CLI::Range(1L, 1000000L).description(""))
            ->default_val(minFrames_);
        app.add_option("--event-gap", eventGap_, "seconds with fewer before motion_end")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 86400.0).description(""))
            ->default_val(eventGap_);
        // Has no default: a folder left empty turns snapshots off in EventFiles, and --clip-dir
        // works the same way for clips.
        app.add_option("--snapshot-dir", files_.snapshotDir,
                       "write a picture of each event's start and best frame here")
            ->type_name("DIR");
        app.add_option("--snapshot-format", files_.format, "jpg or png")
            ->type_name("jpg|png")
            ->check(CLI::IsMember({"jpg", "png"}).description(""))
            ->default_val(files_.format);
        app.add_option("--clip-dir", files_.clipDir, "write a clip of each event here (MP4, H.264)")
            ->type_name("DIR");
        app.add_flag("--clip-encode", encode_,
                     "encode clips even from an H.264 source, whose packets they copy otherwise");
        app.add_option("--pre", files_.pre, "seconds of clip before an event")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 60.0).description(""))
            ->default_val(files_.pre);
        app.add_option("--post", files_.post, "seconds of clip after an event")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 60.0).description(""))
            ->default_val(files_.post);
        app.add_option("--keep", files_.keep, "keep the files of the newest N events (0: all)")
            ->type_name("N")
            ->check(CLI::Range(0L, 100000000L).description(""));
    }
    bool wanted() const override { return true; }

    // Copies the parsed options into one MotionSettings and builds the output from it. The output
    // joins the list only after its folders are ready, so on an error the list is left as it was.
    std::optional<std::string> make(const Options &, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        MotionSettings m;
        m.minCells = minCells_;
        m.minFrames = minFrames_;
        m.eventGap = eventGap_;
        m.files = files_;
        // The run is captured by itself, not through env, and is asked at each call, so a change
        // of live during the run is seen. Without a run the answer is false, which means a file:
        // its frames wait for the encoder and are not dropped.
        m.files.live = [run = env.run] { return run && run->live; };
        // With --clip-encode the packets stay null, which is what makes EventFiles encode every
        // clip.
        if (!encode_)
            m.files.packets = env.packets;
        // On a terminal view, a line per motion event on standard error.
        m.console = !env.linesOnStdout && env.out && isatty(fileno(env.out));
        auto motion = std::make_unique<MotionEvents>(m, env.context);
        if (auto error = motion->prepare())
            return error;
        outputs.push_back(std::move(motion));
        return std::nullopt;
    }

  private:
    // These defaults win over those in MotionSettings, because make() copies them all across: a
    // start takes 2 frames in a row here, against 1 there.
    long minCells_ = 1, minFrames_ = 2;
    double eventGap_ = 2.0;
    bool encode_ = false;
    EventFileSettings files_;
};

} // namespace

std::unique_ptr<OutputKind> eventsOutput() {
    return std::make_unique<EventsKind>();
}

} // namespace tool
