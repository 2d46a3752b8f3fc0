// The preview window through OpenCV's highgui.  Debian's highgui is built on
// Qt, which aborts the whole process when it finds no display, so every call
// here first makes sure an X server answers and otherwise does nothing.
#include "backends.hpp"

#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <dlfcn.h>

namespace vedrano {
namespace {

// Asks libxcb, the library Qt itself connects through, whether the display
// named by DISPLAY accepts a connection.  Loaded at run time so the library
// does not link X directly.
bool probeDisplay() {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    void *xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return false;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        void *conn = connect(name, nullptr);
        answers = conn && hasError(conn) == 0;
        if (conn)
            disconnect(conn);
    }
    // libxcb stays loaded: highgui links it anyway, and unloading a library
    // that registered atexit handlers is not safe.
    return answers;
}

class OpenCvWindow final : public PreviewWindow {
  public:
    void create(const char *title) override {
        if (displayAnswers())
            cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    }
    void show(const char *title, const cv::Mat &image) override {
        if (displayAnswers())
            cv::imshow(title, image);
    }
    int waitKey(int ms) override { return displayAnswers() ? cv::waitKey(ms) : -1; }
    void destroy(const char *title) override {
        if (displayAnswers())
            cv::destroyWindow(title);
    }
};

} // namespace

bool displayAnswers() {
    static const bool answers = probeDisplay();
    return answers;
}

PreviewWindow &openCvWindow() {
    static OpenCvWindow instance;
    return instance;
}

} // namespace vedrano
