// vedrano: runs the library over a camera or a clip and reports what the
// grid sees, as a live terminal view, JSON lines, OSC, or pictures.
#include "options.hpp"
#include "osc_sender.hpp"
#include "pictures.hpp"
#include "terminal_view.hpp"

#include <vedrano.h>

#include <nlohmann/json.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const kSampleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

struct RecordDeleter {
    void operator()(ImageRecord *r) const { deleteImmagine(r); }
};
using Record = std::unique_ptr<ImageRecord, RecordDeleter>;

cv::Mat visible(const ImageRecord &r) {
    return cv::Mat(r.height, r.width, CV_8UC3, r.buffer, static_cast<size_t>(r.bufWidth) * 3);
}

// With --verbose the library's console lines go to standard error, away
// from the command's own results.
void libraryLine(const char *line, void *) {
    std::fprintf(stderr, "%s\n", line);
}

// Opens the source; without one, camera 0 and else the sample clip.  OpenCV's
// own log lines about back ends that could not open it are kept quiet: the
// command says in one line what failed.
bool openSource(const tool::Options &o, std::string &opened) {
    const auto level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    struct Restore {
        cv::utils::logging::LogLevel level;
        ~Restore() { cv::utils::logging::setLogLevel(level); }
    } restore{level};
    if (o.camera) {
        opened = "camera " + std::to_string(*o.camera);
        return startCapture(*o.camera) == 0;
    }
    if (!o.source.empty()) {
        opened = o.source;
        return startCaptureFrom(o.source.c_str()) == 0;
    }
    opened = "camera 0";
    if (startCapture(0) == 0)
        return true;
    std::fprintf(stderr, "vedrano: no camera could be opened; using the sample clip %s\n",
                 kSampleClip);
    opened = kSampleClip;
    return startCaptureFrom(kSampleClip) == 0;
}

// How many frames a file source holds, or 0 when it cannot be told.
long knownLength(const tool::Options &o) {
    const std::string source = o.camera || o.source.empty() ? "" : o.source;
    if (source.empty())
        return 0;
    cv::VideoCapture probe(source);
    const double count = probe.isOpened() ? probe.get(cv::CAP_PROP_FRAME_COUNT) : 0.0;
    // The first frame becomes the reference; the rest are processed.
    return count > 1 && count < 1e9 ? static_cast<long>(count) - 1 : 0;
}

// Paints the active cells as the library's painted preview does.
cv::Mat previewImage(const ImageRecord &frame, int32_t cols, int32_t rows, const int32_t *cells) {
    cv::Mat image;
    cv::cvtColor(visible(frame), image, cv::COLOR_BGR2RGB);
    const int cw = frame.width / cols, ch = frame.height / rows;
    for (int32_t j = 0; j < cols; ++j)
        for (int32_t i = 0; i < rows; ++i)
            if (cells[static_cast<size_t>(i) * cols + j] == 1)
                cv::rectangle(image, {j * cw, i * ch}, {j * cw + cw, i * ch + ch},
                              cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_8, 0);
    return image;
}

std::string frameJson(long n, long active, int32_t cols, int32_t rows, const int32_t *cells,
                      bool binary) {
    nlohmann::ordered_json table = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < rows; ++i) {
        auto row = nlohmann::ordered_json::array();
        for (int32_t j = 0; j < cols; ++j) {
            const int32_t v = cells[static_cast<size_t>(i) * cols + j];
            row.push_back(binary ? (v == 1 ? 1 : 0) : v);
        }
        table.push_back(std::move(row));
    }
    return nlohmann::ordered_json{{"frame", n}, {"active", active}, {"cells", std::move(table)}}
               .dump() +
           "\n";
}

int run(int argc, char **argv);

} // namespace

int main(int argc, char **argv) {
    // Nothing the command does may end it with an uncaught exception: an
    // internal error is a message and status 1, with the camera released.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vedrano: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vedrano: internal error\n");
    }
    stopCapture();
    return 1;
}

namespace {

int run(int argc, char **argv) {
    tool::Options o;
    if (auto status = tool::parseOptions(argc, argv, o))
        return *status;
    // From here on Ctrl-C ends the run cleanly, even while the source opens.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A reader that goes away shows as EPIPE on the next write.
    tool::ignoreBrokenPipe();
    if (o.verbose)
        vedranoSetConsole(VEDRANO_CONSOLE_CALLBACK, libraryLine, nullptr);
    else
        vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    tool::Sink out(STDOUT_FILENO, "standard output"), err(STDERR_FILENO, "standard error");

    if (o.preview && !previewAvailable()) {
        std::fprintf(stderr, "vedrano: --preview needs a display, and none answers "
                             "(is DISPLAY set to a running X server?)\n");
        return 1;
    }
    std::unique_ptr<tool::OscSender> osc;
    if (o.osc) {
        osc = std::make_unique<tool::OscSender>(*o.osc, o.binary);
        if (!osc->ok()) {
            std::fprintf(stderr, "vedrano: %s\n", osc->failure()->c_str());
            return 1;
        }
    }

    std::string opened;
    if (!openSource(o, opened)) {
        std::fprintf(stderr, "vedrano: cannot open %s\n", opened.c_str());
        return 1;
    }
    setGrid(o.cols, o.rows, o.delta, o.threshold);
    if (!getGrid()) {
        std::fprintf(stderr, "vedrano: not enough memory for a grid of %dx%d cells\n", o.cols,
                     o.rows);
        stopCapture();
        return 1;
    }
    const int32_t cols = myGrabber->gridCols, rows = myGrabber->gridRows;
    const size_t cellCount = static_cast<size_t>(cols) * rows;

    const bool terminal = !o.json && out.terminal();
    const bool colour = terminal && !(std::getenv("NO_COLOR") && *std::getenv("NO_COLOR"));
    long total = terminal ? knownLength(o) : 0;
    if (o.frames > 0 && (total == 0 || o.frames < total))
        total = terminal ? o.frames : 0;

    const ImageRecord &reference = *getBaseFrame();
    std::vector<tool::Output *> outputs;
    std::unique_ptr<tool::TerminalView> view;
    if (terminal) {
        view = std::make_unique<tool::TerminalView>(out, err.terminal() ? &err : nullptr, colour,
                                                    total);
        outputs.push_back(view.get());
    }
    if (osc)
        outputs.push_back(osc.get());
    std::unique_ptr<tool::Pictures> pictures;
    if (!o.snapshot.empty() || !o.heatmap.empty()) {
        pictures = std::make_unique<tool::Pictures>(o.snapshot, o.heatmap,
                                                    [&] { return visible(reference); });
        outputs.push_back(pictures.get());
    }

    Record frameCopy(creaImmagine(reference.width, reference.height));
    std::vector<long> activeFrames(cellCount, 0);
    long n = 0;
    int ended = 0; // process()'s answer when the source ended the run
    std::optional<std::string> failed;
    const auto started = std::chrono::steady_clock::now();
    auto fps = [&] {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return s > 0 ? static_cast<double>(n) / s : 0.0;
    };

    while (!interrupted && (o.frames == 0 || n < o.frames)) {
        if (o.renew > 0 && n > 0 && n % o.renew == 0)
            grab();
        if ((ended = process()) != 0)
            break;
        const int32_t *cells = getGrid();
        long active = 0;
        for (size_t k = 0; k < cellCount; ++k)
            if (cells[k] == 1) {
                ++active;
                ++activeFrames[k];
            }
        if (o.json && !out.write(frameJson(n, active, cols, rows, cells, o.binary)))
            break;
        tool::FrameInfo info;
        info.frame = info.sourceFrame = n;
        info.cols = cols;
        info.rows = rows;
        info.cells = cells;
        info.active = active;
        info.fps = fps();
        const bool copied =
            (o.preview || !o.snapshot.empty()) && frameCopy && getLastFrame(frameCopy.get()) == 0;
        cv::Mat picture = copied ? visible(*frameCopy) : cv::Mat();
        info.picture = copied ? &picture : nullptr;
        for (tool::Output *output : outputs)
            output->frame(info);
        ++n;
        for (tool::Output *output : outputs)
            if (!failed)
                failed = output->failure();
        if (failed || !out.usable())
            break;
        if (o.preview && copied) {
            cv::imshow("Prova", previewImage(*frameCopy, cols, rows, cells));
            const int key = cv::waitKey(1) & 0xFF;
            if (key == 27 || key == 'q')
                interrupted = 1;
        }
    }
    const bool sourceEnded = ended == -2 && !interrupted;
    if (ended != 0 && ended != -2)
        failed = std::string("processing failed (") + vedranoLastError() + ")";

    tool::Summary summary;
    summary.frames = n;
    summary.fps = fps();
    summary.cols = cols;
    summary.rows = rows;
    summary.shares.assign(cellCount, 0.0);
    for (size_t k = 0; k < cellCount; ++k)
        summary.shares[k] = n ? static_cast<double>(activeFrames[k]) / static_cast<double>(n) : 0.0;
    // Every output finishes, the pictures too, whatever failed before.
    std::vector<std::string> problems;
    auto note = [&](const std::optional<std::string> &problem) {
        if (problem && std::find(problems.begin(), problems.end(), *problem) == problems.end())
            problems.push_back(*problem);
    };
    note(failed);
    note(out.failure());
    for (tool::Output *output : outputs) {
        output->finish(summary);
        note(output->failure());
    }

    frameCopy.reset();
    stopCapture();
    // After the terminal view's last drawing, which this line would displace.
    if (sourceEnded)
        std::fprintf(stderr, "vedrano: the end of %s, after %ld processed frames\n", opened.c_str(),
                     n);
    tool::Sink &summaryTo = o.json ? err : out;
    summaryTo.write(tool::summaryText(summary));
    for (const std::string &problem : problems)
        std::fprintf(stderr, "vedrano: %s\n", problem.c_str());
    if (!problems.empty())
        return 1;
    return out.closed() ? tool::kClosedOutputStatus : 0;
}

} // namespace
