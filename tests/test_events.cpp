// Motion events, their pictures and clips, and the --on-event program,
// driven frame by frame with scenes whose motion is known.
#include "outputs/events/clip_writer.hpp"
#include "outputs/events/event_files.hpp"
#include "outputs/events/motion_events.hpp"
#include "outputs/on_event/event_command.hpp"

#include "command_process.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The grid divides the 160 by 120 picture into twelve cells of 40 by 40 pixels. The pixel
// positions probed below rest on this: (10, 10) lies in cell (0,0), the picture's centre in column
// 2 of row 1, and the pixel 10 in from the bottom right corner in the last cell.
constexpr int32_t kCols = 4, kRows = 3;
constexpr int kWidth = 160, kHeight = 120;

// A temporary folder of the test's own.
struct TempDir {
    fs::path path;
    TempDir() {
        // The process id keeps test programs running side by side apart, and the counter does so
        // for several folders within one program.
        path = fs::temp_directory_path() /
               ("vedrano-events-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        // Process ids come round again, so a folder left by a run that died could bear this name.
        // Its files would upset the tests that count names.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    static int &counter() {
        static int n = 0;
        return n;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const auto &e : fs::directory_iterator(path))
            v.push_back(e.path().filename().string());
        // A directory iterator gives its entries in no fixed order, and callers index the result,
        // so it has to be sorted.
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Feeds frames to an output as the pipeline does: active cells are the first
// `active` cells in row order, levels follow them, and the picture's grey
// value tells the frame number apart.
struct Driver {
    std::vector<tool::Event> events;
    tool::OutputContext context;
    long seq = 0;
    int greyStep = 1; // grey levels between frames; a lossy clip needs more than one
    Driver() {
        // The callback holds this Driver's address. A Driver must therefore stay where it was
        // built and outlive the output it feeds, which is why the tests declare it before their
        // MotionEvents.
        context.emit = [this](tool::Event e) {
            // Numbering starts at 1, and the wall time is a constant, so nothing in the collected
            // events depends on when the test ran.
            e.seq = ++seq;
            e.wall = "2026-01-01T00:00:00Z";
            events.push_back(std::move(e));
        };
    }
    void feed(tool::Output &out, long frame, double time, long active, float level = 0.5f) {
        // An inactive cell holds -1 with level 0, and an active one holds 1. The bound on k in the
        // loop below stops a count above twelve from writing past the vectors.
        std::vector<int32_t> cells(kCols * kRows, -1);
        std::vector<float> levels(kCols * kRows, 0.0f);
        for (long k = 0; k < active && k < kCols * kRows; ++k) {
            cells[k] = 1;
            // Levels rise by 0.01 along the row order, so the last active cell has the peak: level
            // + 0.01 * (active - 1). Five cells at 0.6 peak at 0.64.
            levels[k] = level + 0.01f * static_cast<float>(k);
        }
        // Grey repeats once frame * greyStep reaches 250. With a step of 6, frame 39 gives 234 and
        // is still unique, while frame 42 would give 252 % 250 = 2, the grey of no motion at all
        // near it.
        cv::Mat picture(kHeight, kWidth, CV_8UC3,
                        cv::Scalar::all(static_cast<double>(frame * greyStep % 250)));
        tool::FrameInfo f;
        f.frame = f.sourceFrame = frame;
        f.time = time;
        f.cols = kCols;
        f.rows = kRows;
        // The three pointers lead to locals of this call and are valid until out.frame returns. An
        // output that needs the data later has to copy it.
        f.cells = cells.data();
        f.levels = levels.data();
        f.active = active;
        f.picture = &picture;
        out.frame(f);
    }
    std::vector<std::pair<std::string, long>> kinds() const {
        std::vector<std::pair<std::string, long>> v;
        for (const auto &e : events)
            v.emplace_back(e.kind, e.frame);
        return v;
    }
};

using Kinds = std::vector<std::pair<std::string, long>>;

// Each case gets a fresh Driver and MotionEvents, so no run or open motion carries over. finish is
// not called: in the case whose motion starts again at frame 3 that motion is still open when the
// frames run out, and no end is expected for it.
TEST(MotionEvents, StartsAndEndsAsTheRulesSay) {
    // Frames at 10 a second; `active` per frame.
    const struct {
        const char *what;
        // A frame counts as busy from minCells active cells on, and a motion starts on the frame
        // that completes minFrames busy ones in a row. With 2 and 2, the counts 2, 2, 0, 2, 0, 2,
        // 2 start at frame 1 and again at frame 6; the lone busy frame 3 is cancelled by the quiet
        // frame 4.
        long minCells, minFrames;
        // Quiet time is measured from the last busy frame. With 0.25, a busy frame 0 and quiet
        // frames 1 and 2 reach 0.2 s, which is bridged. After the busy frame 3, frame 5 is again
        // 0.2 s on, and frame 6 at 0.3 s ends the motion.
        double gap;
        std::vector<long> active;
        Kinds expected;
    } cases[] = {
        {"a blip shorter than min-frames is no event", 1, 3, 0.0, {0, 2, 2, 0, 0}, {}},
        {"three in a row start on the third",
         1,
         3,
         0.0,
         {0, 2, 2, 2, 0},
         {{"motion_start", 3}, {"motion_end", 4}}},
        {"too few cells never count", 3, 1, 0.0, {2, 2, 2, 2}, {}},
        {"the gap bridges short quiet spells",
         1,
         1,
         0.25,
         {1, 0, 0, 1, 0, 0, 0, 0},
         {{"motion_start", 0}, {"motion_end", 6}}},
        {"a gap of zero ends at the first quiet frame",
         1,
         1,
         0.0,
         {1, 1, 0, 1},
         {{"motion_start", 0}, {"motion_end", 2}, {"motion_start", 3}}},
        {"the run restarts after an end",
         2,
         2,
         0.0,
         {2, 2, 0, 2, 0, 2, 2},
         {{"motion_start", 1}, {"motion_end", 2}, {"motion_start", 6}}},
    };
    for (const auto &c : cases) {
        Driver d;
        tool::MotionSettings s;
        s.minCells = c.minCells;
        s.minFrames = c.minFrames;
        s.eventGap = c.gap;
        tool::MotionEvents events(s, d.context);
        for (std::size_t n = 0; n < c.active.size(); ++n)
            d.feed(events, static_cast<long>(n), static_cast<double>(n) / 10.0, c.active[n]);
        EXPECT_EQ(d.kinds(), c.expected) << c.what;
    }
}

// A loss acts as a hard stop in both states: an open motion ends at once despite its gap, and a
// run that has not yet become a motion goes back to zero.
TEST(MotionEvents, ALostSourceEndsTheMotionItSawAndTheRunTowardsOne) {
    Driver d;
    tool::MotionSettings s;
    s.minFrames = 2;
    s.eventGap = 5.0; // longer than the test: only the loss can end it
    tool::MotionEvents events(s, d.context);
    for (long n = 0; n < 3; ++n)
        d.feed(events, n, n / 10.0, 2);
    tool::Event lost;
    lost.kind = "source_lost";
    lost.frame = 2;
    // Later than the last frame fed, which was at 0.2 s, so the check on the end's time can tell
    // the moment of the loss from that of the last frame.
    lost.time = 0.4;
    events.event(lost);
    ASSERT_EQ(d.kinds(), (Kinds{{"motion_start", 1}, {"motion_end", 2}}));
    EXPECT_EQ(d.events[1].reason, "source_lost");
    EXPECT_EQ(d.events[1].time, 0.4);
    EXPECT_FALSE(d.events[1].cells.empty());
    // One busy frame before a loss and one after it are not two in a row.
    d.feed(events, 3, 0.5, 2);
    // The other kind of loss must reset the run as well. Frame 3 was the first busy frame of a new
    // run, so without the reset frame 4 would complete two in a row and start a motion; with it,
    // frame 5 is the one that does.
    lost.kind = "source_gave_up";
    events.event(lost);
    d.feed(events, 4, 0.6, 2);
    EXPECT_EQ(d.events.size(), 2u);
    d.feed(events, 5, 0.7, 2);
    EXPECT_EQ(d.kinds().back(), (std::pair<std::string, long>{"motion_start", 5}));
    // Nothing to end: a loss while still is no event.
    Driver still;
    tool::MotionEvents quiet(s, still.context);
    quiet.event(lost);
    EXPECT_TRUE(still.events.empty());
}

// The frames have 2, 5 and 1 active cells. The widest and strongest one is in the middle, so an
// end that reported just its first or last busy frame would fail here.
TEST(MotionEvents, StartCarriesItsCellsAndEndTheirUnionAndPeak) {
    Driver d;
    tool::MotionSettings s;
    s.minFrames = 1;
    s.eventGap = 0;
    tool::MotionEvents events(s, d.context);
    d.feed(events, 0, 0.0, 2, 0.2f);
    d.feed(events, 1, 0.1, 5, 0.6f);
    d.feed(events, 2, 0.2, 1, 0.1f);
    d.feed(events, 3, 0.3, 0);
    ASSERT_EQ(d.events.size(), 2u);
    const auto &start = d.events[0], &end = d.events[1];
    EXPECT_EQ(start.cells, (std::vector<tool::Cell>{{0, 0}, {1, 0}}));
    ASSERT_TRUE(start.peak);
    // The start knows frame 0 alone: two cells at 0.20 and 0.21.
    EXPECT_NEAR(*start.peak, 0.21, 1e-6);
    // Cells 0..4 in row order: four on row 0, then (0,1).
    EXPECT_EQ(end.cells, (std::vector<tool::Cell>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}}));
    ASSERT_TRUE(end.peak);
    // Frame 1 holds the maximum, 0.6 + 4 * 0.01, although the frame after it is much weaker.
    EXPECT_NEAR(*end.peak, 0.64, 1e-6);
    EXPECT_TRUE(start.snapshot.empty() && start.clip.empty()); // none asked for
    // The line is parsed rather than compared as text, so the order of its keys and its spacing
    // are free to change.
    const auto line = nlohmann::json::parse(tool::eventJsonLine(end));
    EXPECT_EQ(line["kind"], "motion_end");
    EXPECT_EQ(line["cells"].size(), 5u);
}

// The grey value of a cell that is never painted tells which frame a picture shows.
int frameOf(const fs::path &picture) {
    const cv::Mat image = cv::imread(picture.string());
    EXPECT_FALSE(image.empty()) << picture;
    // EXPECT_FALSE records the failure but does not leave the function. Without this return the
    // next line would read a pixel of an empty image.
    if (image.empty())
        return -1;
    // The channels of a grey pixel are equal, so the first will do. The value is the frame number
    // itself as long as greyStep is 1, the frame is below 250 and the format is lossless.
    return image.at<cv::Vec3b>(kHeight - 10, kWidth - 10)[0];
}

TEST(MotionEvents, SnapshotsOfStartAndBestFrameWrittenWhole) {
    TempDir dir;
    Driver d;
    tool::MotionSettings s;
    s.minFrames = 2;
    s.eventGap = 0;
    s.files.snapshotDir = dir.path.string();
    // PNG is lossless, which the exact grey comparisons below need; JPEG could shift a value by a
    // level or more.
    s.files.format = "png";
    tool::MotionEvents events(s, d.context);
    // Best: frame 4 and frame 6 both have 7 active cells; the first wins.
    const long active[] = {0, 1, 3, 3, 7, 2, 7, 1, 0, 0};
    for (long n = 0; n < 10; ++n)
        d.feed(events, n, static_cast<double>(n) / 10.0, active[n]);
    // The folder is examined after finish, when no temporary file may be left.
    events.finish({});
    ASSERT_EQ(d.kinds(), (Kinds{{"motion_start", 2}, {"motion_end", 8}}));
    const fs::path start = d.events[0].snapshot, best = d.events[1].snapshot;
    ASSERT_FALSE(start.empty());
    ASSERT_FALSE(best.empty());
    EXPECT_EQ(start.parent_path(), dir.path);
    // Frames 1 and 2 are the first two busy ones in a row, so the start picture shows frame 2,
    // where the rule was met, not frame 1, where the movement began.
    EXPECT_EQ(frameOf(start), 2);
    EXPECT_EQ(frameOf(best), 4);
    // Active cells are painted red: cell (0,0) is redder than the grey frame.
    const cv::Mat image = cv::imread(best.string());
    const auto px = image.at<cv::Vec3b>(10, 10);
    // Pixels are in blue, green, red order. Unpainted, both channels would be 4 here, so a lead of
    // 40 can come from the paint alone.
    EXPECT_GT(px[2], px[0] + 40);
    // Only the two pictures, no temporaries; the names sort start first.
    const auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    // Both files of an event share one id, so the suffix decides how they sort, and "-best." comes
    // before "-start.".
    EXPECT_EQ(tool::eventIdOf(names[0]), tool::eventIdOf(names[1]));
    EXPECT_NE(names[0].find("-best."), std::string::npos);
    EXPECT_NE(names[1].find("-start."), std::string::npos);
    EXPECT_EQ(fs::path(names[0]).extension(), ".png");
    EXPECT_TRUE(tool::eventIdOf(names[0]) && tool::eventIdOf(names[1]));
}

// An id holds the time to the millisecond and then a zero-padded frame number, so plain text order
// is time order. The pattern is strict because the same ids decide which files may be removed when
// old events are dropped: an unpadded "f1" or a trailing ".part" is refused.
TEST(MotionEvents, NamesSortByTime) {
    std::vector<std::string> ids;
    for (long frame : {5L, 10L, 200L, 1000L}) {
        ids.push_back(tool::eventFileId(frame));
        // Puts neighbouring ids in different milliseconds, so the time part alone orders them.
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_TRUE(tool::eventIdOf(ids[0] + "-start.jpg"));
    EXPECT_TRUE(tool::eventIdOf(ids[0] + ".mp4"));
    EXPECT_TRUE(tool::eventIdOf(ids[0] + ".avi")); // clips of earlier versions
    // Nothing else in the folder is ever taken for an event's file.
    for (const std::string &other : std::vector<std::string>{
             "notes.txt", "20260101-000000.000-f1.mp4", ".part.mp4", "x.mp4",
             "20260101-000000.000-f000000001-start.jpg.part", "." + ids[0] + ".mp4.part"})
        EXPECT_FALSE(tool::eventIdOf(other)) << other;
}

TEST(MotionEvents, ClipHoldsPreRollEventAndPostRoll) {
    TempDir dir;
    Driver d;
    // Neighbouring frames are six levels apart, so the tolerance of 3 used below still identifies
    // one frame after lossy encoding.
    d.greyStep = 6;
    tool::MotionSettings s;
    s.minFrames = 1;
    s.eventGap = 0;
    s.files.clipDir = dir.path.string();
    s.files.pre = 0.5;  // frames 5..10 before the start at 10 (times 0.5..1.0)
    s.files.post = 0.5; // up to 0.5 s after the end at 15 (frames 16..20)
    tool::MotionEvents events(s, d.context);
    for (long n = 0; n < 40; ++n)
        d.feed(events, n, static_cast<double>(n) / 10.0, n >= 10 && n < 15 ? 3 : 0);
    events.finish({});
    ASSERT_EQ(d.kinds(), (Kinds{{"motion_start", 10}, {"motion_end", 15}}));
    ASSERT_FALSE(d.events[0].clip.empty());
    // The clip's path is announced with the start, while the clip is still growing, and the end
    // repeats it.
    EXPECT_EQ(d.events[0].clip, d.events[1].clip);
    cv::VideoCapture clip(d.events[0].clip);
    ASSERT_TRUE(clip.isOpened());
    std::vector<int> frames;
    cv::Mat f;
    // The centre lies in row 1, and the three active cells are in row 0, so the value read is the
    // plain grey of the frame.
    while (clip.read(f))
        frames.push_back(f.at<cv::Vec3b>(kHeight / 2, kWidth / 2)[0]);
    // Six frames up to and including the start (5 to 10), the rest of the motion with its end (11
    // to 15), and the post-roll (16 to 20).
    ASSERT_EQ(frames.size(), 16u); // 5..20
    // H.264 keeps a flat grey within a few levels: frame n is grey 6 n.
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_NEAR(frames[k], 6 * (5 + static_cast<int>(k)), 3) << k;
    // The settings name no frame rate; ten a second has to come from the frames' times, which are
    // 0.1 s apart.
    EXPECT_NEAR(clip.get(cv::CAP_PROP_FPS), 10.0, 0.5);
    EXPECT_EQ(dir.names().size(), 1u); // no temporary left behind
}

// The first encoder this FFmpeg has writes the clip; one that is not the
// first choice is said once.  Sizes come out even and at most 1280 wide.
TEST(ClipWriter, FallsBackToTheNextEncoderAndSaysSo) {
    const struct {
        std::vector<std::string> encoders;
        const char *used;
        bool notice;
        cv::Size in, out;
    } cases[] = {
        {{"libx264", "mpeg4"}, "libx264", false, {321, 241}, {320, 240}},
        {{"no-such-encoder", "mpeg4"}, "mpeg4", true, {1920, 1080}, {1280, 720}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.used);
        TempDir dir;
        tool::ClipFormat format;
        format.encoders = c.encoders;
        tool::ClipScaler scaler(format.maxWidth);
        tool::ClipWriter writer(format);
        const std::string path = (dir.path / "clip.mp4").string();
        // Odd sizes are rounded down to even, so 321 by 241 becomes 320 by 240. Wider pictures
        // shrink in proportion: at 1280 of 1920, a height of 1080 becomes 720.
        EXPECT_EQ(tool::ClipScaler::clipSize(c.in, format.maxWidth), c.out);
        // open, write and close return an error if there is one, so false means success. The
        // writer is opened with the scaled size, which must match what the scaler delivers.
        ASSERT_FALSE(writer.open(path, c.out.width, c.out.height, 10));
        EXPECT_EQ(writer.encoder(), c.used);
        const auto notice = writer.takeNotice();
        EXPECT_EQ(notice.has_value(), c.notice);
        if (notice) {
            EXPECT_NE(notice->find("no-such-encoder"), std::string::npos) << *notice;
        }
        // Taking the notice also clears it, so a caller may ask repeatedly without repeating the
        // message.
        EXPECT_FALSE(writer.takeNotice()); // once
        for (int n = 0; n < 12; ++n) {
            const cv::Mat bgr(c.in, CV_8UC3, cv::Scalar::all(n * 20));
            ASSERT_FALSE(writer.write(scaler.convert(bgr, n / 10.0)));
        }
        // The clip has to be closed before it is read, since an MP4 gets its index when the file
        // is completed.
        ASSERT_FALSE(writer.close());
        cv::VideoCapture clip(path);
        ASSERT_TRUE(clip.isOpened());
        int frames = 0;
        for (cv::Mat f; clip.read(f); ++frames)
            EXPECT_EQ(f.size(), c.out);
        EXPECT_EQ(frames, 12);
    }
}

// Noise is slow to encode, and the budget leaves room for one waiting frame:
// the encoder falls behind at once.  A file waits for it; a live source goes
// on and counts what its clip lost.
TEST(EventFiles, AFileWaitsForTheEncoderALiveSourceDropsAndCounts) {
    constexpr int kW = 640, kH = 480, kFramesIn = 60;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        TempDir dir;
        tool::EventFileSettings s;
        s.clipDir = dir.path.string();
        // With neither pre-roll nor post-roll, the clip should hold exactly the frames fed, which
        // makes the sums below exact.
        s.pre = s.post = 0;
        // Room for two uncompressed frames of three bytes a pixel: 2 * 640 * 480 * 3 = 1843200
        // bytes.
        s.memoryBudget = std::size_t(2) * kW * kH * 3;
        s.live = [live] { return live; };
        tool::EventFiles files(s);
        ASSERT_FALSE(files.prepare());
        cv::Mat picture(kH, kW, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
        // Frame 0 goes in before the clip is started and still belongs to it, so all 60 frames are
        // expected and not 59.
        files.frame(picture, 0.0);
        const std::string path = files.startClip(tool::eventFileId(0));
        ASSERT_FALSE(path.empty());
        for (int n = 1; n < kFramesIn; ++n) {
            rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
            files.frame(picture, n / 10.0);
        }
        // The end is given the time of the last frame, 5.9 s; an earlier time with no post-roll
        // could cut frames off.
        files.endClip((kFramesIn - 1) / 10.0);
        files.finish();
        ASSERT_FALSE(files.failure()) << *files.failure();
        cv::VideoCapture clip(path);
        ASSERT_TRUE(clip.isOpened());
        long frames = 0;
        for (cv::Mat f; clip.read(f);)
            ++frames;
        if (live) {
            EXPECT_GT(files.droppedFrames(), 0);
            // A lost frame must be counted exactly once: those in the clip and those dropped add
            // up to the 60 fed.
            EXPECT_EQ(frames + files.droppedFrames(), kFramesIn);
        } else {
            EXPECT_EQ(files.droppedFrames(), 0);
            EXPECT_EQ(frames, kFramesIn);
        }
    }
}

TEST(MotionEvents, KeepBoundsTheEventsWhoseFilesStay) {
    TempDir dir;
    Driver d;
    tool::MotionSettings s;
    s.minFrames = 1;
    s.eventGap = 0;
    s.files.snapshotDir = dir.path.string();
    s.files.clipDir = dir.path.string();
    s.files.pre = 0.1;
    s.files.post = 0.1;
    // The limit counts events, not files. Each event here leaves three: a start picture, a best
    // picture and a clip.
    s.files.keep = 2;
    // A file of someone else's is never touched.
    std::ofstream(dir.path / "notes.txt") << "mine";
    tool::MotionEvents events(s, d.context);
    // Runs on through all four events, so times keep rising. Each event takes eight frames, three
    // busy and five quiet, which leaves the 0.1 s of post-roll time to run out before the next
    // start.
    long n = 0;
    for (int event = 0; event < 4; ++event) {
        for (int k = 0; k < 3; ++k, ++n)
            d.feed(events, n, static_cast<double>(n) / 10.0, 2);
        for (int k = 0; k < 5; ++k, ++n)
            d.feed(events, n, static_cast<double>(n) / 10.0, 0);
        std::this_thread::sleep_for(2ms); // distinct, ordered names
    }
    events.finish({});
    ASSERT_EQ(d.events.size(), 8u);
    const auto names = dir.names();
    std::set<std::string> ids;
    for (const auto &name : names)
        if (auto id = tool::eventIdOf(name))
            ids.insert(*id);
    EXPECT_EQ(ids.size(), 2u);
    // Two events with three files each, plus notes.txt, make seven. The count also shows that an
    // event is dropped with all its files.
    EXPECT_EQ(names.size(), 2u * 3 + 1) << ::testing::PrintToString(names);
    // The two newest stay, each whole.
    for (int e : {6, 7})
        EXPECT_TRUE(fs::exists(d.events[static_cast<std::size_t>(e)].snapshot));
    // Events come in pairs of start and end, so indices 6 and 7 belong to the fourth and newest
    // motion, and index 0 to the oldest.
    EXPECT_TRUE(fs::exists(d.events[7].clip));
    EXPECT_FALSE(fs::exists(d.events[0].snapshot));
    EXPECT_TRUE(fs::exists(dir.path / "notes.txt"));
}

TEST(MotionEvents, AFolderThatCannotBeMadeIsReported) {
    TempDir dir;
    std::ofstream(dir.path / "file") << "x";
    tool::MotionSettings s;
    // An ordinary file stands where a parent folder would be needed. Creating the folder fails for
    // every user, root included, which a folder without write permission would not ensure.
    s.files.snapshotDir = (dir.path / "file" / "sub").string();
    tool::MotionEvents events(s, {});
    EXPECT_TRUE(events.prepare());
}

// The result is an error, so false means the text was split. Quotes group characters without
// ending a word, so a"b c"d is the one word "ab cd", and "" is an empty word. Dollar signs,
// backquotes, semicolons, stars and single quotes are ordinary characters, as no shell is
// involved.
TEST(EventCommand, SplitsOnSpacesHonouringDoubleQuotesOnly) {
    const struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"notify-send hello", {"notify-send", "hello"}},
        {"  a   b  ", {"a", "b"}},
        {"prog \"two words\" x", {"prog", "two words", "x"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog $HOME `id` ; rm *", {"prog", "$HOME", "`id`", ";", "rm", "*"}},
        {"prog 'single quotes' stay", {"prog", "'single", "quotes'", "stay"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words;
        EXPECT_FALSE(tool::splitCommand(c.text, words)) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    // Refused are a text without words, a quote left open and an empty program name. An empty word
    // is allowed as an argument but not in first place.
    for (const char *bad : {"", "   ", "prog \"open", "\"\" arg"}) {
        std::vector<std::string> words;
        EXPECT_TRUE(tool::splitCommand(bad, words)) << bad;
    }
}

TEST(EventCommand, FindsProgramsOnPathOrByPath) {
    EXPECT_TRUE(tool::findProgram("sh"));
    EXPECT_TRUE(tool::findProgram("/bin/sh"));
    EXPECT_FALSE(tool::findProgram("no-such-program-vedrano"));
    EXPECT_FALSE(tool::findProgram("/etc/passwd")); // not executable
    EXPECT_FALSE(tool::findProgram("/tmp"));        // a folder
}

using testing_command::slurp;

// Polls every 20 ms. The condition is tested before the deadline, so one that comes true during
// the last sleep still counts, and one that holds already returns without waiting.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A zombie waiting for its reaper counts as gone.
bool alive(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself contain a closing one, so the last
    // is searched for. The state letter is two characters on: in "123 (sleep) S" the parenthesis
    // is at 10 and the letter at 12. Text without a parenthesis counts as not alive.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

tool::Event sampleEvent(const char *kind, long seq) {
    tool::Event e;
    e.seq = seq;
    e.kind = kind;
    e.frame = 42;
    e.time = 1.5;
    e.wall = "2026-01-01T00:00:00Z";
    e.cells = {{1, 2}, {3, 0}};
    e.peak = 0.75;
    // Spaces, a semicolon and a dollar sign would do something if a shell ever read this value, so
    // a test can see that it arrives unchanged.
    e.snapshot = "/tmp/x; rm -rf $HOME.jpg";
    return e;
}

TEST(EventCommand, FactsArriveInTheEnvironmentAndNeverAsArguments) {
    TempDir dir;
    const fs::path out = dir.path / "env.txt", args = dir.path / "args.txt";
    const fs::path script = dir.path / "record.sh";
    // The stream is a temporary and closes at the end of this statement. That matters because the
    // system can refuse to run a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nenv > \"$1\"\nprintf '%s\\n' \"$@\" > \"$2\"\n"
                             "echo to-standard-output\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("VEDRANO_MQTT_PASSWORD", "secret", 1);
    {
        tool::EventCommand command({script.string(), out.string(), args.string(), "$VEDRANO_SEQ"},
                                   5.0);
        command.event(sampleEvent("motion_start", 7));
        // Waits for the program, so its two output files are complete when they are read below.
        command.finish({});
        EXPECT_EQ(command.started(), 1);
    }
    unsetenv("VEDRANO_MQTT_PASSWORD");
    const std::string env = slurp(out);
    for (const char *line :
         {"VEDRANO_EVENT=motion_start\n", "VEDRANO_SEQ=7\n", "VEDRANO_FRAME=42\n",
          "VEDRANO_TIME=1.500000\n", "VEDRANO_CELLS=1,2 3,0\n", "VEDRANO_CELL_COUNT=2\n",
          "VEDRANO_PEAK=0.750000\n", "VEDRANO_SNAPSHOT=/tmp/x; rm -rf $HOME.jpg\n",
          "VEDRANO_WALL=2026-01-01T00:00:00Z\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line << "\n" << env;
    EXPECT_EQ(env.find("secret"), std::string::npos) << "the password leaked to the program";
    EXPECT_NE(env.find("PATH="), std::string::npos); // the rest of the environment stays
    // Arguments are as given, unexpanded.
    EXPECT_EQ(slurp(args), out.string() + "\n" + args.string() + "\n$VEDRANO_SEQ\n");
}

TEST(EventCommand, OnePerKindAtATimeAndOthersSkipped) {
    TempDir dir;
    const fs::path log = dir.path / "log.txt";
    const fs::path script = dir.path / "slow.sh";
    std::ofstream(script)
        << "#!/bin/sh\necho \"$VEDRANO_EVENT $VEDRANO_SEQ\" >> \"$1\"\nsleep 0.5\n";
    fs::permissions(script, fs::perms::owner_all);
    tool::EventCommand command({script.string(), log.string()}, 5.0);
    const auto before = std::chrono::steady_clock::now();
    command.event(sampleEvent("motion_start", 1));
    command.event(sampleEvent("motion_start", 2)); // skipped: 1 still runs
    command.event(sampleEvent("motion_end", 3));   // another kind runs at once
    // The caller never waits for a program.
    EXPECT_LT(std::chrono::steady_clock::now() - before, wall_clock::bound(300ms));
    // Programs are started apart from the caller, so the count may lag behind event and has to be
    // waited for.
    ASSERT_TRUE(waitFor([&] { return command.started() == 2; }, 2s));
    // Longer than the script's 0.5 s sleep, so the first motion_start program has ended and its
    // kind is free again.
    std::this_thread::sleep_for(900ms);
    command.event(sampleEvent("motion_start", 4)); // 1 has ended by now
    command.finish({});
    EXPECT_EQ(command.started(), 3);
    // A skipped event is dropped, not queued: number 2 does not appear in the log later either.
    EXPECT_EQ(command.skipped(), 1);
    std::istringstream lines(slurp(log));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // The programs for events 1 and 3 run at the same time, and either may write its line first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"motion_end 3", "motion_start 1", "motion_start 4"}));
}

TEST(EventCommand, AnOverrunningProgramIsStoppedWithWhatItStarted) {
    TempDir dir;
    const fs::path script = dir.path / "stubborn.sh";
    const fs::path pidFile = dir.path / "child.pid";
    // Ignores SIGTERM and leaves a grandchild: both must go.
    std::ofstream(script) << "#!/bin/sh\ntrap '' TERM\nsleep 60 &\necho $! > \"$1\"\nwait\n";
    fs::permissions(script, fs::perms::owner_all);
    tool::EventCommand command({script.string(), pidFile.string()}, 0.3);
    const auto before = std::chrono::steady_clock::now();
    command.event(sampleEvent("motion_start", 1));
    // The shell creates the file before echo writes to it, so existence alone could leave an empty
    // text for stoi, which would throw.
    ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile) && !slurp(pidFile).empty(); }, 3s));
    const pid_t grandchild = std::stoi(slurp(pidFile));
    command.finish({}); // returns once the program is gone
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 2s);  // SIGTERM was ignored, so SIGKILL 2 s later
    EXPECT_LT(took, 10s); // a generous bound on the give-up
    // finish waits for the program itself; its child may take a moment longer to disappear, hence
    // the polling.
    EXPECT_TRUE(waitFor([&] { return !alive(grandchild); }, 3s));
}

TEST(EventCommand, AProgramThatCannotStartIsReportedNotFatal) {
    tool::EventCommand command({"/nonexistent/program"}, 1.0);
    command.event(sampleEvent("motion_start", 1));
    command.finish({});
    // A failed start is not counted as started, and both calls above return normally, without an
    // exception or a hang.
    EXPECT_EQ(command.started(), 0);
}

} // namespace
