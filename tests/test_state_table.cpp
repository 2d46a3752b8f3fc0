// Every exported function in every state, with null and extreme arguments:
// each call gives a documented result, and afterwards the grabber is either
// absent or whole.
#include "alloc_probe.hpp"
#include "scripted.hpp"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <tuple>

using namespace vt;

namespace {

// Runs a table of library calls against a set of grabber states and checks every pairing. For each
// pair the test drives the library into the state with enter(), runs the call with its output
// captured, and compares the number it returns with the set that the row's allowed function gives
// for that state. It then inspects the global grabber with expectWhole(), stops the capture and
// expects no live allocations. isOpen() and hasTable() describe the states in the terms the
// expected results are written in. The script, the grabber and the source settings are global, so
// each pair has to leave them as the next one expects to find them.
enum class State {
    NeverOpened,
    OpenNoGrid,
    OpenWithGrid,
    AfterFailedSetGrid,
    Stopped,
    StoppedTwice,
    OpenedTwice
};

// The text goes into failure messages. The switch has no default, so a compiler that checks enum
// switches can point out a state added without a name here.
const char *name(State s) {
    switch (s) {
    case State::NeverOpened:
        return "never opened";
    case State::OpenNoGrid:
        return "open without grid";
    case State::OpenWithGrid:
        return "open with grid";
    case State::AfterFailedSetGrid:
        return "after a failed setGrid";
    case State::Stopped:
        return "stopped";
    case State::StoppedTwice:
        return "stopped twice";
    case State::OpenedTwice:
        return "opened twice";
    }
    return "?";
}

// A setGrid that gets no table still leaves the grabber open, so AfterFailedSetGrid counts as open
// here but not in hasTable().
bool isOpen(State s) {
    return s == State::OpenNoGrid || s == State::OpenWithGrid || s == State::AfterFailedSetGrid ||
           s == State::OpenedTwice;
}
bool hasTable(State s) {
    return s == State::OpenWithGrid;
}

// Shared by many rows as camera index, size, count, delta and colour, so adding a value here adds
// rows all over the table and each expected result must hold for it.
const int32_t kInts[] = {0, -1, INT_MAX, INT_MIN, 1, 2};
// Holds values inside 0 to 1, both zeros, values on either side of that range, both infinities and
// NaN.
const float kFloats[] = {0.0f,     -0.0f,     -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                         INFINITY, -INFINITY, 0.5f};

// A short scripted source: a few frames of changing size and format.
std::vector<std::optional<cv::Mat>> frames() {
    return {noise(64, 48, 1), noise(64, 48, 2), noise(32, 24, 3, CV_8UC1), noise(64, 48, 4)};
}

// Expects no grabber on entry: NeverOpened does nothing at all and relies on the stopCapture()
// that ended the previous cell. Whatever the set-up calls print is captured, so it does not mix
// with the output of the call under test.
void enter(State s) {
    script().frames = frames();
    script().reads = 0;
    stdoutOf([&] {
        switch (s) {
        case State::NeverOpened:
            break;
        case State::OpenNoGrid:
            script().frames = frames();
            startCapture(0);
            break;
        case State::OpenWithGrid:
            script().frames = frames();
            startCapture(0);
            // A grid of 4 by 3 gives 12 cells, small enough for a table, which makes this the one
            // state where hasTable() is true.
            setGrid(4, 3, 10, 0.2f);
            break;
        case State::AfterFailedSetGrid:
            script().frames = frames();
            startCapture(0);
            // INT_MAX times INT_MAX cells is far beyond int32, so no table is made, while the
            // grabber opened just before stays.
            setGrid(INT_MAX, INT_MAX, 1, 0.5f);
            break;
        case State::Stopped:
            script().frames = frames();
            startCapture(0);
            stopCapture();
            break;
        case State::StoppedTwice:
            // No startCapture comes first, so both stops run with nothing open; the Stopped state
            // covers stopping a running capture.
            stopCapture();
            stopCapture();
            break;
        case State::OpenedTwice:
            script().frames = frames();
            startCapture(0);
            // Puts the read count back to the start for the second open, which happens while the
            // first grabber still exists.
            script().reads = 0;
            startCapture(1);
            break;
        }
    });
    // The call under test finds the whole script again.
    script().frames = frames();
    script().reads = 0;
}

// Null, or a grabber whose records and table agree with its settings.
void expectWhole(const std::string &where) {
    SCOPED_TRACE(where);
    const Grabber *g = myGrabber;
    if (!g)
        return;
    ASSERT_NE(g->capture, nullptr);
    ASSERT_NE(g->baseFrame, nullptr);
    ASSERT_NE(g->result, nullptr);
    EXPECT_EQ(g->baseFrame->width, g->result->width);
    EXPECT_EQ(g->baseFrame->height, g->result->height);
    EXPECT_TRUE(g->grabPending == 0 || g->grabPending == 1);
    EXPECT_GE(g->delta, 0);
    // NaN needs its own test because its comparisons with 0 and 1 are false; it is an accepted
    // stored threshold.
    EXPECT_TRUE(std::isnan(g->threshold) || (g->threshold >= 0.0f && g->threshold <= 1.0f));
    // A missing table is valid whatever the grid settings are. When there is one, both dimensions
    // must be at least 1 before their product can be used as its length.
    if (g->internalTable) {
        ASSERT_GE(g->gridCols, 1);
        ASSERT_GE(g->gridRows, 1);
        // The cast comes before the multiplication, so the product is formed in long and not in
        // int32.
        const long n = static_cast<long>(g->gridCols) * g->gridRows;
        for (long k = 0; k < n; ++k)
            ASSERT_TRUE(g->internalTable[k] >= -1 && g->internalTable[k] <= 1) << k;
    }
}

// One row of the table. Each run reduces its outcome to a long, with pointers turned into 1 for
// non-null and 0 for null, so that a single comparison serves every function.
struct Call {
    std::string label;
    std::function<long()> run;
    // The documented results in a state.
    std::function<std::set<long>(State)> allowed;
};

// Only builds the rows; nothing in the library is called until the test invokes run, once per
// state. The lambdas therefore capture loop variables by value, since the loops are long finished
// by then.
std::vector<Call> calls() {
    std::vector<Call> c;
    auto always = [](std::set<long> s) { return [s](State) { return s; }; };
    auto openOr = [](std::set<long> open, std::set<long> closed) {
        return [=](State s) { return isOpen(s) ? open : closed; };
    };
    for (int32_t i : kInts)
        c.push_back({"startCapture(" + std::to_string(i) + ")", [i] { return startCapture(i); },
                     always({0})});
    c.push_back({"startCaptureFrom(null)", [] { return startCaptureFrom(nullptr); }, always({-1})});
    c.push_back({"startCaptureFrom(\"\")", [] { return startCaptureFrom(""); }, always({-1})});
    c.push_back(
        {"startCaptureFrom(clip)", [] { return startCaptureFrom("clip.avi"); }, always({0})});
    c.push_back({"stopCapture()", [] { return stopCapture(); }, always({0})});
    for (int32_t i : kInts)
        c.push_back(
            {"get2Fold(" + std::to_string(i) + ")", [i] { return get2Fold(i); },
             [i](State) {
                 // Of the values in kInts only INT_MAX lies above 2^30 and expects 0; the other
                 // five are at most 2 and expect 2.
                 return std::set<long>{i <= 2 ? 2 : i > (1 << 30) ? 0 : i == 1 << 30 ? i : 2};
             }});
    for (int32_t w : kInts)
        for (int32_t h : {1, -1, INT_MAX}) {
            c.push_back({"creaImmagine(" + std::to_string(w) + ", " + std::to_string(h) + ")",
                         [w, h] {
                             ImageRecord *r = creaImmagine(w, h);
                             // Noted before the record is deleted. A refused size passes null on
                             // to deleteImmagine, so those rows exercise that path too.
                             const long made = r != nullptr;
                             if (r) {
                                 // The colour arguments lie far outside a byte, yet the fill is
                                 // still expected to report success.
                                 EXPECT_EQ(fillImmagine(r, INT_MIN, INT_MAX, -1), 0);
                             }
                             deleteImmagine(r);
                             return made;
                         },
                         always({w >= 1 && w <= 4096 && h == 1 ? 1L : 0L})});
        }
    c.push_back({"deleteImmagine(null)", [] { return deleteImmagine(nullptr); }, always({-1})});
    for (int32_t v : kInts)
        c.push_back({"fillImmagine(null, " + std::to_string(v) + ")",
                     [v] { return fillImmagine(nullptr, v, v, v); }, always({-1})});
    c.push_back({"getBaseFrame()", [] { return getBaseFrame() != nullptr; }, openOr({1}, {0})});
    c.push_back({"getResult()", [] { return getResult() != nullptr; }, openOr({1}, {0})});
    c.push_back({"getLastFrame(null)", [] { return getLastFrame(nullptr); }, always({-1})});
    // Six column counts, four deltas and eight thresholds make 192 combinations; the skip below
    // drops 24 of them and leaves 168 rows.
    for (int32_t cols : kInts)
        for (int32_t delta : {0, -1, INT_MAX, INT_MIN})
            for (float t : kFloats) {
                if (cols == INT_MAX && delta != 0)
                    continue; // one huge grid per threshold is enough
                c.push_back({"setGrid(" + std::to_string(cols) + ", 3, " + std::to_string(delta) +
                                 ", " + std::to_string(t) + ")",
                             [=] {
                                 setGrid(cols, 3, delta, t);
                                 if (!myGrabber)
                                     return 0L;
                                 const bool table = getGrid() != nullptr;
                                 // Uses the dimensions stored in the grabber, not the arguments,
                                 // so adjusted settings are judged as they stand. Two columns by 3
                                 // rows are 6 cells and need a table; INT_MAX by 3 is 6442450941
                                 // and must have none.
                                 const long area = long(myGrabber->gridCols) * myGrabber->gridRows;
                                 // A table exactly when the cell count fits in int32.
                                 EXPECT_EQ(table, area <= INT_MAX);
                                 return 1L;
                             },
                             openOr({1}, {0})});
            }
    // The codes differ from most rows: 0 with a grabber open, and 1, not -1, without one.
    // setThreshold below follows the same pattern.
    for (int32_t d : kInts)
        c.push_back(
            {"setDelta(" + std::to_string(d) + ")", [d] { return setDelta(d); }, openOr({0}, {1})});
    for (float t : kFloats)
        c.push_back({"setThreshold(" + std::to_string(t) + ")", [t] { return setThreshold(t); },
                     openOr({0}, {1})});
    c.push_back({"getGrid()", [] { return getGrid() != nullptr; },
                 [](State s) { return std::set<long>{hasTable(s) ? 1L : 0L}; }});
    // The constant 0 says nothing about the call itself; this row checks that null arguments are
    // survived and that the grabber and memory are in order afterwards.
    c.push_back({"calculateGrid(null, null)",
                 [] {
                     calculateGrid(nullptr, nullptr);
                     return 0L;
                 },
                 always({0})});
    // The result is read from the grabber's pending flag after the call, with 0 standing for no
    // grabber.
    c.push_back({"grab()",
                 [] {
                     grab();
                     return myGrabber ? long(myGrabber->grabPending) : 0L;
                 },
                 openOr({1}, {0})});
    // An open grabber without a table gives -1, the same as no grabber at all. With a table, both
    // 0 and -2 are accepted.
    c.push_back({"process()", [] { return process(); },
                 [](State s) {
                     return hasTable(s) ? std::set<long>{0, -2} : std::set<long>{-1};
                 }});
    c.push_back({"grabAndShow()", [] { return grabAndShow(); },
                 [](State s) { return isOpen(s) ? std::set<long>{4} : std::set<long>{0}; }});
    c.push_back({"grabAndProcess()", [] { return grabAndProcess(); }, always({-1})});
    c.push_back({"showOldFrame()", [] { return showOldFrame(); }, always({0})});
    // Either answer passes, so the row does not depend on whether the machine running the test can
    // show a preview.
    c.push_back({"previewAvailable()", [] { return previewAvailable(); }, always({0, 1})});
    c.push_back({"vedranoVersion()", [] { return vedranoVersion() != nullptr; }, always({1})});
    c.push_back({"vedranoSizeOf(null)", [] { return vedranoSizeOf(nullptr); }, always({-1})});

    // Frame sources, host-supplied frames and the source settings.  Each
    // setting is put back after its call, so the rows stay independent.
    auto restoring = [](std::function<long()> body) {
        return [body] {
            const long result = body();
            vedrano::sourceSettings() = vedrano::SourceSettings{};
            return result;
        };
    };
    for (int32_t i : kInts) {
        const std::string arg = std::to_string(i);
        c.push_back({"vedranoSetBackend(" + arg + ")",
                     restoring([i] { return vedranoSetBackend(i); }),
                     always({i >= 0 && i <= 4 ? 0L : -1L})});
        c.push_back({"vedranoSetTimeouts(" + arg + ", " + arg + ")",
                     restoring([i] { return vedranoSetTimeouts(i, i); }),
                     always({i >= 0 ? 0L : -1L})});
        c.push_back({"vedranoSetCaptureSize(" + arg + ", " + arg + ")",
                     restoring([i] { return vedranoSetCaptureSize(i, i); }),
                     always({i >= 0 ? 0L : -1L})});
        for (double v : {0.0, 1.0, 0.5, std::nan(""), double(INFINITY)}) {
            // Control 1 takes each finite value and NaN, while controls 0 and 2 take only 0, 1 or
            // NaN. So (1, 0.5) expects 0, (2, 0.5) expects -1, (2, NaN) expects 0, and an infinity
            // expects -1 for every control.
            const bool known = i >= 0 && i <= 2 && !std::isinf(v);
            const bool onOff = v == 0 || v == 1 || std::isnan(v);
            c.push_back({"vedranoSetCameraControl(" + arg + ", " + std::to_string(v) + ")",
                         restoring([i, v] { return vedranoSetCameraControl(i, v); }),
                         always({known && (i == 1 || onOff) ? 0L : -1L})});
        }
        // Every index is expected to yield a source, negative and extreme ones included.
        c.push_back({"vedranoSourceOpenCamera(" + arg + ") and close",
                     [i] {
                         VedranoSource *source = vedranoSourceOpenCamera(i);
                         vedranoSourceClose(source);
                         return long(source != nullptr);
                     },
                     always({1})});
        // Both sides are limited to 4096, as in the creaImmagine rows, so only widths 1 and 2 with
        // heights 1 and 48 expect success.
        for (int32_t h : {1, 48, INT_MAX})
            c.push_back({"vedranoStartHost(" + arg + ", " + std::to_string(h) + ")",
                         [i, h] { return vedranoStartHost(i, h); },
                         always({i >= 1 && i <= 4096 && h <= 4096 ? 0L : -1L})});
    }
    // Null and the empty string must both give no source. The label tests for null first because a
    // std::string cannot be built from a null pointer. Capturing the bare pointer is fine, as
    // string literals last for the whole program.
    for (const char *name : {static_cast<const char *>(nullptr), "", "clip.avi"})
        c.push_back({std::string("vedranoSourceOpen(") + (name ? name : "null") + "), read, close",
                     [name] {
                         VedranoSource *source = vedranoSourceOpen(name);
                         if (!source)
                             return 0L;
                         // Tightly packed three-byte pixels: 16 * 3 gives the stride of 48, and 12
                         // rows make 576 bytes. That is smaller than each scripted frame, so the
                         // read has to deliver a size other than the source's own.
                         std::vector<uint8_t> pixels(16 * 12 * 3);
                         EXPECT_EQ(
                             vedranoSourceRead(source, pixels.data(), 16, 12, 48, nullptr, nullptr),
                             0);
                         vedranoSourceClose(source);
                         return 1L;
                     },
                     always({name && *name ? 1L : 0L})});
    c.push_back({"vedranoSourceInfo(null, null)",
                 [] { return vedranoSourceInfo(nullptr, nullptr); }, always({-1})});
    c.push_back({"vedranoSourceRead(null, ...)",
                 [] { return vedranoSourceRead(nullptr, nullptr, 0, 0, 0, nullptr, nullptr); },
                 always({-1})});
    c.push_back(
        {"vedranoSourceRewind(null)", [] { return vedranoSourceRewind(nullptr); }, always({-1})});
    c.push_back({"vedranoSourceClose(null)",
                 [] {
                     vedranoSourceClose(nullptr);
                     return 0L;
                 },
                 always({0})});
    // In order: a tight stride (64 * 3 = 192), one with 12 spare bytes per row (60 against 48),
    // one a single byte too short, and a zero width.
    for (auto [w, h, stride] : {std::tuple{64, 48, 192}, {16, 12, 60}, {64, 48, 191}, {0, 48, 0}})
        c.push_back({"vedranoProcessFrame(" + std::to_string(w) + " x " + std::to_string(h) +
                         ", stride " + std::to_string(stride) + ")",
                     [w, h, stride] {
                         // The extra byte keeps the vector from being empty when the stride is 0,
                         // so that row tests the zero width and not a possibly null pointer.
                         std::vector<uint8_t> pixels(static_cast<size_t>(stride) * h + 1, 77);
                         return vedranoProcessFrame(pixels.data(), w, h, stride);
                     },
                     [w, stride](State s) {
                         // Good dimensions are not enough: without a table the frame is refused
                         // with -1, so success is expected only in the OpenWithGrid state.
                         const bool good = w >= 1 && stride >= w * 3;
                         return std::set<long>{good && hasTable(s) ? 0L : -1L};
                     }});
    c.push_back({"vedranoProcessFrame(null)",
                 [] { return vedranoProcessFrame(nullptr, 64, 48, 192); }, always({-1})});
    return c;
}

using StateTable = Scripted;

TEST_F(StateTable, EveryCallInEveryStateGivesADocumentedResult) {
    const State states[] = {State::NeverOpened,        State::OpenNoGrid, State::OpenWithGrid,
                            State::AfterFailedSetGrid, State::Stopped,    State::StoppedTwice,
                            State::OpenedTwice};
    long cells = 0;
    for (const Call &call : calls())
        for (State s : states) {
            // Opened before enter(), so memory allocated while reaching the state is counted along
            // with that of the call.
            ProbeScope probe;
            enter(s);
            long result = 0;
            const std::string where = call.label + " in state " + name(s);
            const bool openBefore = myGrabber != nullptr;
            // Output is held back and shown only if the result is not an allowed one.
            const std::string printed = stdoutOf([&] { result = call.run(); });
            if (isOpen(s)) {
                // Guards against an empty pass: if the set-up failed to open a grabber,
                // expectWhole() could accept the null one without a word.
                EXPECT_TRUE(openBefore) << where << ": the state was not entered";
            }
            const std::set<long> allowed = call.allowed(s);
            EXPECT_TRUE(allowed.count(result)) << where << " returned " << result << ", printing:\n"
                                               << printed;
            expectWhole(where);
            // Must come before the memory check, because a grabber still open owns allocations. It
            // also gives the next cell the closed start that enter() depends on.
            stdoutOf([] { stopCapture(); });
            EXPECT_EQ(AllocProbe::live, 0) << where << " left memory behind";
            ++cells;
        }
    RecordProperty("cells", std::to_string(cells));
    std::printf("state table: %ld cells\n", cells);
    // The 320 rows by seven states make 2240 cells. The floor catches a table that has lost a
    // large part of its rows, while leaving room to edit a few.
    EXPECT_GT(cells, 1000);
}

} // namespace
