// The preview loops in a real OpenCV window on an X server, driven by real
// key presses from xdotool.  Skipped when no display answers.
#include "backends.hpp"
#include "vedrano.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// An X server of the tests' own (Xvfb, when installed): on a shared display
// another program's window named alike, or its keys, would be taken for ours.
// Xvfb picks a free display and says which once it answers; it lives as long
// as this process (the window module keeps its connection to the end).
void useOwnDisplay() {
    static bool done = false;
    if (done || std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        return; // the display the tests were given, if any
    done = true;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The number comes once the server is ready; a loaded machine may take a while.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid > 0 && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (!number.empty())
        setenv("DISPLAY", (":" + number).c_str(), 1);
}

class RealWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { useOwnDisplay(); }
    void SetUp() override {
        if (!vedrano::displayAnswers())
            GTEST_SKIP() << "no X display answers";
        if (!std::filesystem::exists(kClip))
            GTEST_SKIP() << kClip << " is missing";
        ASSERT_EQ(startCaptureFrom(kClip), 0);
    }
    void TearDown() override { stopCapture(); }

    // In the background: wait for the window to show, note its id, then
    // press Escape in it, once it is at least `height` pixels high (a window
    // is mapped before it has laid the picture out).
    std::thread pressEscape(int height = 0) {
        window_ = (std::filesystem::temp_directory_path() /
                   ("vedrano-window-" + std::to_string(getpid())))
                      .string();
        const std::string script =
            "id=$(timeout 30 xdotool search --sync --onlyvisible --name '^Prova$' | head -n1) && "
            "echo \"$id\" > '" +
            window_ +
            "' && for i in $(seq 300); do "
            "h=$(xwininfo -id \"$id\" | sed -n 's/^ *Height: *//p'); "
            "[ \"${h:-0}\" -ge " +
            std::to_string(height) +
            " ] && break; sleep 0.1; done; xdotool windowfocus --sync \"$id\" key Escape";
        return std::thread([script] { status_ = std::system(script.c_str()); });
    }
    // The window's id, as pressEscape() found it.
    std::string windowId() const {
        std::ifstream in(window_);
        std::string id;
        std::getline(in, id);
        return id;
    }
    static inline int status_ = -1;
    std::string window_;
};

TEST_F(RealWindow, GrabAndShowEndsOnARealEscape) {
    std::thread keys = pressEscape();
    ::testing::internal::CaptureStdout();
    const int32_t frames = grabAndShow();
    const std::string out = ::testing::internal::GetCapturedStdout();
    keys.join();
    std::filesystem::remove(window_);
    EXPECT_EQ(status_, 0);
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, 795); // the clip did not run out
    EXPECT_EQ(out.find("Errore nella cvQueryFrame"), std::string::npos);
}

TEST_F(RealWindow, ThePaintedCellsShowInRed) {
    const int cols = 8, rows = 6;
    setGrid(cols, rows, 25, 0.05f);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(process(), 0);
    const int32_t *cells = getGrid();
    const int active = static_cast<int>(std::count(cells, cells + cols * rows, 1));
    ASSERT_GT(active, 0);
    ASSERT_LT(active, cols * rows);

    const std::string shot = (std::filesystem::temp_directory_path() /
                              ("vedrano-shot-" + std::to_string(getpid()) + ".png"))
                                 .string();
    std::thread keys = pressEscape(getBaseFrame()->height);
    EXPECT_EQ(grabAndProcess(), 0);
    keys.join();
    ASSERT_EQ(status_, 0);
    // Taken once the loop has ended: the window still shows the frame whose
    // cells getGrid() holds, however long the key took to arrive.
    const std::string id = windowId();
    std::filesystem::remove(window_);
    ASSERT_EQ(std::system(("import -window '" + id + "' '" + shot + "'").c_str()), 0);
    cv::Mat screen = cv::imread(shot);
    std::filesystem::remove(shot);
    ASSERT_FALSE(screen.empty());

    // Where the painting must be: each active cell to the next cell's corner.
    const ImageRecord *ref = getBaseFrame();
    const int cw = ref->width / cols, ch = ref->height / rows;
    cv::Mat expected(ref->height, ref->width, CV_8U, cv::Scalar(0));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (cells[i * cols + j] == 1)
                cv::rectangle(expected, {j * cw, i * ch}, {j * cw + cw, i * ch + ch}, 255,
                              cv::FILLED);
    cv::Mat red;
    cv::inRange(screen, cv::Scalar(0, 0, 245), cv::Scalar(10, 10, 255), red);
    ASSERT_GE(screen.cols, expected.cols);
    ASSERT_GE(screen.rows, expected.rows);
    // The picture sits somewhere in the window, below any toolbar: find it.
    cv::Mat score;
    cv::Mat redF, expectedF;
    red.convertTo(redF, CV_32F, 1.0 / 255);
    expected.convertTo(expectedF, CV_32F, 1.0 / 255);
    cv::matchTemplate(redF, expectedF, score, cv::TM_CCORR);
    cv::Point at;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &at);
    cv::Mat seen = red(cv::Rect(at, expected.size()));
    const int mismatched = cv::countNonZero(seen != expected);
    EXPECT_LT(mismatched, cv::countNonZero(expected) / 50)
        << "red in the window differs from the active cells at " << mismatched << " pixels";
    // And no red elsewhere in the window.
    EXPECT_LT(cv::countNonZero(red) - cv::countNonZero(seen), cv::countNonZero(expected) / 50);
}

} // namespace
