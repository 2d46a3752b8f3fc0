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

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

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

// The library writes its console lines to standard output; the command keeps
// that stream for its own results and sends the library's lines to stderr.
std::FILE *takeStandardOutput() {
    std::fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // keep them in order with our own lines
    return fdopen(own, "w");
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

nlohmann::ordered_json frameJson(long n, long active, int32_t cols, int32_t rows,
                                 const int32_t *cells) {
    nlohmann::ordered_json table = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < rows; ++i)
        table.push_back(std::vector<int32_t>(cells + static_cast<size_t>(i) * cols,
                                             cells + static_cast<size_t>(i + 1) * cols));
    return {{"frame", n}, {"active", active}, {"cells", std::move(table)}};
}

} // namespace

int main(int argc, char **argv) {
    tool::Options o;
    if (auto status = tool::parseOptions(argc, argv, o))
        return *status;
    // From here on Ctrl-C ends the run cleanly, even while the source opens.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::FILE *out = takeStandardOutput();
    if (!out)
        return 1;

    // Without --preview the library makes no window "Prova" of its own, and
    // never contacts a display.
    if (!o.preview)
        vedranoSetPreview(0);
    if (o.preview && !previewAvailable()) {
        std::fprintf(stderr, "vedrano: --preview needs a display, and none answers "
                             "(is DISPLAY set to a running X server?)\n");
        return 1;
    }
    std::unique_ptr<tool::OscSender> osc;
    if (!o.oscHost.empty()) {
        osc = std::make_unique<tool::OscSender>(o.oscHost, o.oscPort);
        if (!osc->ok()) {
            std::fprintf(stderr, "vedrano: cannot send OSC to %s:%d\n", o.oscHost.c_str(),
                         o.oscPort);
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
        std::fprintf(stderr, "vedrano: a grid of %dx%d cells is too large\n", o.cols, o.rows);
        stopCapture();
        return 1;
    }
    const int32_t cols = myGrabber->gridCols, rows = myGrabber->gridRows;
    const size_t cellCount = static_cast<size_t>(cols) * rows;

    const bool terminal = !o.json && isatty(fileno(out));
    const bool colour = terminal && !(std::getenv("NO_COLOR") && *std::getenv("NO_COLOR"));
    long total = terminal ? knownLength(o) : 0;
    if (o.frames > 0 && (total == 0 || o.frames < total))
        total = terminal ? o.frames : 0;
    tool::TerminalView view(out, isatty(STDERR_FILENO) ? stderr : nullptr, colour, total);

    const ImageRecord &reference = *getBaseFrame();
    Record frameCopy(creaImmagine(reference.width, reference.height));
    std::vector<long> activeFrames(cellCount, 0);
    long n = 0;
    const auto started = std::chrono::steady_clock::now();
    auto fps = [&] {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return s > 0 ? static_cast<double>(n) / s : 0.0;
    };

    while (!interrupted && (o.frames == 0 || n < o.frames)) {
        if (o.renew > 0 && n > 0 && n % o.renew == 0)
            grab();
        if (process() != 0)
            break;
        const int32_t *cells = getGrid();
        long active = 0;
        for (size_t k = 0; k < cellCount; ++k)
            if (cells[k] == 1) {
                ++active;
                ++activeFrames[k];
            }
        if (o.json) {
            std::fputs((frameJson(n, active, cols, rows, cells).dump() + "\n").c_str(), out);
            std::fflush(out);
        }
        if (osc)
            osc->sendFrame(n, cols, rows, static_cast<int32_t>(active), cells);
        if (terminal)
            view.frame(n, fps(), cols, rows, cells);
        if (o.preview && frameCopy && getLastFrame(frameCopy.get()) == 0) {
            cv::imshow("Prova", previewImage(*frameCopy, cols, rows, cells));
            const int key = cv::waitKey(1) & 0xFF;
            if (key == 27 || key == 'q')
                interrupted = 1;
        }
        ++n;
    }
    if (terminal) {
        if (n > 0) // the last frame, whatever the redraw pace skipped
            view.frame(n - 1, fps(), cols, rows, getGrid(), true);
        view.finish();
    }

    std::vector<double> shares(cellCount, 0.0);
    for (size_t k = 0; k < cellCount; ++k)
        shares[k] = n ? static_cast<double>(activeFrames[k]) / static_cast<double>(n) : 0.0;

    int status = 0;
    if (!o.snapshot.empty()) {
        if (n > 0 && frameCopy && getLastFrame(frameCopy.get()) == 0)
            status |= !tool::writePng(
                o.snapshot, tool::snapshotImage(visible(*frameCopy), cols, rows, getGrid()));
        else {
            std::fprintf(stderr, "vedrano: no frame was processed, so no snapshot\n");
            status = 1;
        }
    }
    if (!o.heatmap.empty())
        status |=
            !tool::writePng(o.heatmap, tool::heatmapImage(visible(reference), cols, rows, shares));
    if (osc && osc->failures() > 0)
        std::fprintf(stderr, "vedrano: %ld OSC datagrams could not be sent\n", osc->failures());

    const double finalFps = fps();
    frameCopy.reset();
    stopCapture();
    tool::printSummary(o.json ? stderr : out, n, finalFps, cols, rows, shares);
    std::fclose(out);
    return status;
}
