// What a host embedding the library relies on: a message for every failure
// and none after a success, releases of records that are not live answered
// instead of corrupting the heap, and a host that wants no preview window.
#include "alloc_probe.hpp"
#include "scripted.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

using namespace vt;

namespace {

class Embedding : public Scripted {
  protected:
    void TearDown() override {
        stdoutOf([] { stopCapture(); });
        vedranoSetPreview(1);
        Scripted::TearDown();
    }
    void openWithGrid() {
        open({solid(32, 24), solid(32, 24)});
        setGrid(2, 2, 1, 0.5f);
    }
};

struct ErrorCase {
    const char *name;
    std::function<void()> setUp;
    std::function<long()> call;
    long result;
    const char *message;
};

// Each failure answers its documented result and names its cause; the same
// call once it succeeds leaves the message empty.
TEST_F(Embedding, EveryFailureSaysWhyAndEverySuccessClearsIt) {
    auto none = [] {};
    auto grid = [this] { openWithGrid(); };
    auto noGrid = [this] { open({solid(32, 24)}); };
    auto drained = [this] {
        open({solid(32, 24)});
        setGrid(2, 2, 1, 0.5f);
    };
    ImageRecord other{};
    const ErrorCase cases[] = {
        {"process, no grabber", none, [] { return process(); }, -1, "no grabber is open"},
        {"process, no table", noGrid, [] { return process(); }, -1,
         "no cell table: call setGrid first"},
        {"process, no frame", drained, [] { return process(); }, -2,
         "no frame came from the source"},
        {"grabAndProcess, no table", noGrid, [] { return grabAndProcess(); }, -1,
         "no cell table: call setGrid first"},
        {"grabAndShow, frames stop", drained, [] { return grabAndShow(); }, 0,
         "no frame came from the source"},
        {"setDelta, no grabber", none, [] { return setDelta(3); }, 1, "no grabber is open"},
        {"setThreshold, no grabber", none, [] { return setThreshold(0.5f); }, 1,
         "no grabber is open"},
        {"getGrid, no table", noGrid, [] { return getGrid() ? 0L : -1L; }, -1,
         "no cell table: call setGrid first"},
        {"getBaseFrame, no grabber", none, [] { return getBaseFrame() ? 0L : -1L; }, -1,
         "no grabber is open"},
        {"setGrid too large", noGrid,
         [] {
             setGrid(INT32_MAX, INT32_MAX, 1, 0.5f);
             return myGrabber->internalTable ? 0L : -1L;
         },
         -1, "too many cells: the grid must have at most 2^31 - 1"},
        {"startCapture, unopenable", [] { script().opens = false; }, [] { return startCapture(3); },
         -1, "cannot open the camera"},
        {"startCaptureFrom, empty", none, [] { return startCaptureFrom(""); }, -1,
         "no source given"},
        {"startCapture, no first frame", [] { script().frames = {}; },
         [] { return startCapture(0); }, -1, "no frame came from the source"},
        {"creaImmagine(0, 5)", none, [] { return creaImmagine(0, 5) ? 0L : -1L; }, -1,
         "width and height must be at least 1"},
        {"deleteImmagine(null)", none, [] { return deleteImmagine(nullptr); }, -1,
         "no record given"},
        {"fillImmagine(foreign)", none, [&] { return fillImmagine(&other, 1, 2, 3); }, -1,
         "not a record from creaImmagine, or released already"},
        {"getLastFrame, other size", grid,
         [] {
             ImageRecord *r = creaImmagine(8, 8);
             const long result = getLastFrame(r);
             const std::string kept = vedranoLastError();
             deleteImmagine(r);
             // deleteImmagine succeeded and cleared it: report what getLastFrame said.
             return kept == "the record is not of the reference's size" ? result : 99;
         },
         -1, ""},
        {"vedranoSizeOf", none, [] { return vedranoSizeOf("Camera"); }, -1,
         "unknown record name: \"Grabber\" or \"ImageRecord\""},
        {"vedranoSetPreview(2)", none, [] { return vedranoSetPreview(2); }, -1,
         "vedranoSetPreview: 0 or 1"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        stdoutOf([] { stopCapture(); });
        script() = SourceScript{};
        c.setUp();
        long result = 0;
        stdoutOf([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(vedranoLastError(), c.message);
    }
    // Successes clear whatever an earlier failure left.
    stdoutOf([] { stopCapture(); });
    const std::function<void()> successes[] = {
        [this] { openWithGrid(); },
        [] { EXPECT_EQ(stdoutOf([] { EXPECT_EQ(process(), 0); }), ""); },
        [] { EXPECT_NE(getGrid(), nullptr); },
        [] { EXPECT_EQ(setDelta(4), 0); },
        [] { grab(); },
        [] { EXPECT_GT(vedranoSizeOf("Grabber"), 0); },
        [] { EXPECT_EQ(get2Fold(300), 512); },
        [] { EXPECT_EQ(stdoutOf([] { stopCapture(); }), "StopCapture\n"); },
    };
    for (const auto &success : successes) {
        stdoutOf([] { deleteImmagine(nullptr); });
        ASSERT_STRNE(vedranoLastError(), "");
        success();
        EXPECT_STREQ(vedranoLastError(), "");
    }
}

// A failed allocation in process() is an internal error, -3, not the -1 that
// means "no cell table"; the grabber stays whole and works on.
TEST_F(Embedding, AnInternalErrorInProcessIsMinusThree) {
    open({solid(32, 24), solid(32, 24), solid(32, 24), solid(32, 24)});
    setGrid(2, 2, 1, 0.5f);
    script().throws = true;
    std::string out = stdoutOf([] { EXPECT_EQ(process(), -3); });
    EXPECT_STREQ(vedranoLastError(), "internal error");
    EXPECT_EQ(out.find("internalTable non esistente!"), std::string::npos) << out;
    script().throws = false;
    EXPECT_EQ(process(), 0);
    EXPECT_STREQ(vedranoLastError(), "");
}

TEST_F(Embedding, ASecondOrForeignReleaseIsRefusedWithTheUsualLine) {
    ProbeScope probe;
    ImageRecord *r = creaImmagine(16, 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(deleteImmagine(r), 0); }), "");
    EXPECT_EQ(AllocProbe::live, 0);
    // The same pointer again: the heap is not touched, the answer is -1.
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(deleteImmagine(r), -1); }),
              "deleteImmagine: immagine non valida!\n");
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(fillImmagine(r, 1, 2, 3), -1); }), "");

    // Records the library never made: one on the stack, one from malloc
    // whose fields look like a record's.
    ImageRecord onStack{};
    auto *fromMalloc = static_cast<ImageRecord *>(std::calloc(1, sizeof(ImageRecord)));
    fromMalloc->width = fromMalloc->height = 4;
    for (ImageRecord *foreign : {&onStack, fromMalloc}) {
        EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(deleteImmagine(foreign), -1); }),
                  "deleteImmagine: immagine non valida!\n");
        EXPECT_STREQ(vedranoLastError(), "not a record from creaImmagine, or released already");
    }
    std::free(fromMalloc);

    // A record made after the release may reuse the address: it is live again.
    ImageRecord *again = creaImmagine(16, 8);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(fillImmagine(again, 1, 2, 3), 0);
    EXPECT_EQ(deleteImmagine(again), 0);
    EXPECT_EQ(AllocProbe::live, 0);
}

TEST_F(Embedding, TheGrabbersRecordsAreReleasedByStopCaptureAlone) {
    openWithGrid();
    ImageRecord *base = getBaseFrame();
    stdoutOf([] { stopCapture(); });
    // stopCapture released them: a late release by the host is refused.
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(deleteImmagine(base), -1); }),
              "deleteImmagine: immagine non valida!\n");
}

TEST_F(Embedding, NoPreviewMeansNoWindowCallAtAll) {
    ASSERT_EQ(vedranoSetPreview(0), 0);
    window().keys = {27, 27};
    open({solid(32, 24), solid(32, 24), solid(32, 24)});
    setGrid(2, 2, 1, 0.5f);
    EXPECT_EQ(previewAvailable(), 0);
    EXPECT_EQ(showOldFrame(), 0);
    // No key can come without a window, so the loop runs to the end of the frames.
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(grabAndShow(), 2); }), "Errore nella cvQueryFrame\n");
    stdoutOf([] { stopCapture(); });
    EXPECT_TRUE(window().calls.empty()) << window().calls.front();

    // While a grabber is open the choice is refused and kept.
    open({solid(32, 24)});
    EXPECT_EQ(vedranoSetPreview(1), -1);
    EXPECT_STREQ(vedranoLastError(), "vedranoSetPreview: call it before startCapture");
    stdoutOf([] { stopCapture(); });
    EXPECT_TRUE(window().calls.empty());

    // Allowed again: the next grabber has its window, as by default.
    ASSERT_EQ(vedranoSetPreview(1), 0);
    open({solid(32, 24)});
    stdoutOf([] { stopCapture(); });
    EXPECT_EQ(window().calls, (std::vector<std::string>{"create Prova", "destroy Prova"}));
}

} // namespace
