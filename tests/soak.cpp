// Soak: many open -> grid -> process -> close cycles, many process() calls on
// one grabber, and one real preview window reused for many frames; resident
// memory at the end must stay within 1 MiB of where it was after the first 1 %.
//   soak CYCLES PROCESS_CALLS PREVIEW_FRAMES
#include "alloc.hpp"
#include "backends.hpp"
#include "vedrano.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

std::vector<cv::Mat> frames;
FILE *out = stderr;   // standard output carries the library's console lines
long framesLeft = -1; // -1: endless
long framesRead = 0;
long sampleAt = -1; // frame read at which the preview loop samples memory
long sampled = 0;

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Source final : public vedrano::FrameSource {
  public:
    void requestSize(int, int) override {}
    bool read(cv::Mat &frame) override {
        if (framesLeft == 0)
            return false;
        if (framesLeft > 0)
            --framesLeft;
        frame = frames[static_cast<size_t>(framesRead++) % frames.size()];
        if (framesRead == sampleAt)
            sampled = residentKiB();
        return true;
    }
};

vedrano::FrameSource *open(const vedrano::SourceSpec &) {
    return vedrano::create<Source>();
}

bool report(const char *what, long count, long start, long end) {
    const bool flat = end - start <= 1024;
    std::fprintf(out, "%s: %ld; resident after 1 %%: %ld KiB, at the end: %ld KiB (%+ld KiB) %s\n",
                 what, count, start, end, end - start, flat ? "ok" : "GREW");
    return flat;
}

} // namespace

int main(int argc, char **argv) {
    const long cycles = argc > 1 ? std::atol(argv[1]) : 10000;
    const long calls = argc > 2 ? std::atol(argv[2]) : 1000000;
    const long previewFrames = argc > 3 ? std::atol(argv[3]) : 10000;
    std::freopen("/dev/null", "w", stdout); // the library's console lines
    cv::RNG rng(1);
    for (int i = 0; i < 4; ++i) {
        cv::Mat f(240, 320, CV_8UC3);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(f);
    }
    bool ok = true;

    // Scripted window: only the source and the grabber are soaked here.
    struct NoWindow final : vedrano::PreviewWindow {
        void create(const char *) override {}
        void show(const char *, const cv::Mat &) override {}
        int waitKey(int) override { return -1; }
        void destroy(const char *) override {}
    } none;
    vedrano::setBackends(open, &none);
    long start = 0;
    for (long i = 0; i < cycles; ++i) {
        if (startCapture(0) != 0)
            return 2;
        setGrid(16, 12, 30, 0.1f);
        if (process() != 0)
            return 2;
        stopCapture();
        if (i == cycles / 100)
            start = residentKiB();
    }
    ok &= report("open/grid/process/close cycles", cycles, start, residentKiB());

    if (startCapture(0) != 0)
        return 2;
    setGrid(16, 12, 30, 0.1f);
    for (long i = 0; i < calls; ++i) {
        if (process() != 0)
            return 2;
        if (i == calls / 100)
            start = residentKiB();
    }
    stopCapture();
    ok &= report("process() calls on one grabber", calls, start, residentKiB());

    // One real window, reused for every frame of one preview loop.
    vedrano::setBackends(open, nullptr);
    if (previewFrames > 0 && vedrano::displayAnswers()) {
        framesRead = 0;
        if (startCapture(0) != 0)
            return 2;
        framesLeft = previewFrames;
        sampleAt = previewFrames / 100 + 1;
        const long shown = grabAndShow();
        const long end = residentKiB();
        stopCapture();
        ok &= report("frames shown in one preview window", shown, sampled, end);
    } else if (previewFrames > 0) {
        std::fprintf(stderr, "no display answers: preview soak skipped\n");
    }
    std::fflush(stderr);
    return ok ? 0 : 1;
}
