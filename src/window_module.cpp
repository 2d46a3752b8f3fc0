// The window module: highgui's calls behind the table the library loads.
#include "window_module.hpp"

#include <opencv2/highgui.hpp>

namespace {

void create(const char *title) {
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
}
void show(const char *title, const cv::Mat &image) {
    cv::imshow(title, image);
}
int waitKey(int ms) {
    return cv::waitKey(ms);
}
void destroy(const char *title) {
    cv::destroyWindow(title);
}

constexpr vedrano::WindowCalls kCalls{vedrano::kWindowCallsVersion, create, show, waitKey, destroy};

} // namespace

// The module's one export, which the library looks up by name.
extern "C" __attribute__((visibility("default"))) const vedrano::WindowCalls *
vedranoWindowCalls(void) {
    return &kCalls;
}
