// The yardstick for the command's throughput: a bare cv::VideoCapture::read()
// loop over a file with the back end the library picks for files (FFmpeg).
// Prints the frames read, wall seconds and CPU seconds of the whole process.
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_loop FILE\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const auto start = std::chrono::steady_clock::now();
    cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "capture_loop: cannot open %s\n", argv[1]);
        return 1;
    }
    cv::Mat frame;
    long frames = 0;
    while (capture.read(frame))
        ++frames;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("frames %ld wall %.3f cpu %.3f fps %.1f\n", frames, wall, cpu,
                wall > 0 ? static_cast<double>(frames) / wall : 0.0);
    return 0;
}
