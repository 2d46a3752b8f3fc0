// The camera and the preview window, behind two small interfaces: OpenCV's
// implementations by default, scripted ones in the tests.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <string>

namespace vedrano {

inline constexpr const char *kWindowTitle = "Prova";

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // A size request; sources that cannot honour it ignore it.
    virtual void requestSize(int width, int height) = 0;
    // The next frame into `frame` (storage may be reused), or false when none.
    // The frame stays valid until the next read.
    virtual bool read(cv::Mat &frame) = 0;
};

class PreviewWindow {
  public:
    virtual ~PreviewWindow() = default;
    virtual void create(const char *title) = 0;
    virtual void show(const char *title, const cv::Mat &image) = 0;
    // Key code pressed within `ms` milliseconds, or -1.
    virtual int waitKey(int ms) = 0;
    virtual void destroy(const char *title) = 0;
};

// Either a camera index or a source string opens a source.
struct SourceSpec {
    bool byIndex = true;
    int32_t index = 0;
    std::string name;
};

// nullptr when the source cannot be opened.  Created with vedrano::create.
using SourceFactory = FrameSource *(*)(const SourceSpec &request);

FrameSource *openOpenCvSource(const SourceSpec &request);
PreviewWindow &openCvWindow();

// Internal hook, not exported: nullptr restores the OpenCV backends.
void setBackends(SourceFactory sources, PreviewWindow *window) noexcept;
FrameSource *openSource(const SourceSpec &request);
PreviewWindow &window();

// Whether an X display answers and Qt's platform can use it; probed once,
// with a time limit, without touching the toolkit, which aborts the process
// when it finds no display.
bool displayAnswers();

// False once the host said "no preview here" (vedranoSetPreview(0)): window()
// then answers with noWindow(), which never makes a window.
bool previewAllowed() noexcept;
PreviewWindow &noWindow();

} // namespace vedrano
