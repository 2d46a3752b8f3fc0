// The yardstick for the command's throughput: a bare cv::VideoCapture::read()
// loop over a file with the back end the library picks for files (FFmpeg).
// With --handoff the frames go, as in the command, through four buffers to
// a second thread that reads every byte of each: the least a pipeline of a
// reader and a detector costs.  --frames N stops after N frames (a short run,
// whose cost against a whole one gives the cost per frame without the
// start).  Prints the frames read, wall seconds and CPU seconds of the whole
// process.
#include "read_pass.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The reads' result is kept, so that they are not left out.
volatile uint64_t kept;

long handOff(cv::VideoCapture &capture, uint64_t &sum, long limit) {
    std::array<cv::Mat, 4> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> ready;
    unsigned free = 0xF;
    bool ended = false;
    long frames = 0, sent = 0;
    std::thread reader([&] {
        for (;;) {
            int slot;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !ready.empty() || ended; });
                if (ready.empty())
                    return;
                slot = ready.front();
                ready.pop_front();
            }
            // Every byte, read with the least work: what any detection must do.
            const cv::Mat &frame = slots[slot];
            sum ^=
                vb::read128(frame.data, frame.step[0], frame.cols * frame.elemSize(), frame.rows);
            ++frames;
            std::lock_guard lock(mutex);
            free |= 1u << slot;
            changed.notify_all();
        }
    });
    for (;;) {
        int slot;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return free != 0; });
            slot = __builtin_ctz(free);
            free &= ~(1u << slot);
        }
        const bool got = sent < limit && capture.read(slots[slot]);
        ++sent;
        std::lock_guard lock(mutex);
        if (!got) {
            ended = true;
            changed.notify_all();
            break;
        }
        ready.push_back(slot);
        changed.notify_all();
    }
    reader.join();
    return frames;
}

} // namespace

int main(int argc, char **argv) {
    bool handoff = false, bad = argc < 2;
    long limit = LONG_MAX;
    for (int i = 2; i < argc && !bad; ++i) {
        if (std::strcmp(argv[i], "--handoff") == 0)
            handoff = true;
        else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc)
            bad = (limit = std::atol(argv[++i])) < 1;
        else
            bad = true;
    }
    if (bad) {
        std::fprintf(stderr, "usage: capture_loop FILE [--handoff] [--frames N]\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const auto start = std::chrono::steady_clock::now();
    cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "capture_loop: cannot open %s\n", argv[1]);
        return 1;
    }
    long frames = 0;
    uint64_t sum = 0;
    if (handoff) {
        frames = handOff(capture, sum, limit);
    } else {
        cv::Mat frame;
        while (frames < limit && capture.read(frame))
            ++frames;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    kept = sum;
    std::printf("frames %ld wall %.3f cpu %.3f fps %.1f\n", frames, wall, cpu,
                wall > 0 ? static_cast<double>(frames) / wall : 0.0);
    return 0;
}
