// The camera and the preview window, behind two small interfaces: OpenCV's
// implementations by default, scripted ones in the tests.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <limits>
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
    // A capture property by OpenCV's cv::CAP_PROP_* number; false when the
    // source does not take it.
    virtual bool setProperty(int, double) { return false; }
    // NaN when the source cannot tell.
    virtual double property(int) const { return std::numeric_limits<double>::quiet_NaN(); }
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

// What the host chose for later opens (vedranoSetBackend, vedranoSetTimeouts,
// vedranoSetCaptureSize, vedranoSetCameraControl).
struct SourceSettings {
    int32_t backend = 0; // VEDRANO_BACKEND_*
    int32_t openMs = 0, readMs = 0;
    int32_t width = 0, height = 0; // 0 x 0: 320 x 240
    double controls[3] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN()};
};
SourceSettings &sourceSettings();

// How a request opens: OpenCV's back end (cv::CAP_*), for cameras by index
// the device number, and the timeouts; `refusal` is set when it must not be
// opened at all.
struct OpenPlan {
    int api = 0;
    int camera = -1;
    bool isCamera = false;
    bool live = false;
    bool localPath = false; // a name that must be an existing file or device
    int32_t openMs = 0, readMs = 0;
    const char *refusal = nullptr;
};

// Either a camera index or a source string opens a source; `plan` is filled
// in by planOpen before the source is opened.
struct SourceSpec {
    bool byIndex = true;
    int32_t index = 0;
    std::string name;
    OpenPlan plan;
};

// The library's rule for which back end opens what (see vedranoSetBackend).
OpenPlan planOpen(const SourceSpec &request, const SourceSettings &settings);

// The size and the camera controls of the settings, asked of a source just
// opened; the controls only of cameras.
void configureSource(FrameSource &source, const SourceSpec &request,
                     const SourceSettings &settings);

// nullptr when the source cannot be opened, with vedranoLastError set when
// there is a reason to give.  Created with vedrano::create.
using SourceFactory = FrameSource *(*)(const SourceSpec &request);

FrameSource *openOpenCvSource(const SourceSpec &request);
PreviewWindow &openCvWindow();

// Internal hook, not exported: nullptr restores the OpenCV backends.
void setBackends(SourceFactory sources, PreviewWindow *window) noexcept;
FrameSource *openSource(const SourceSpec &request);
PreviewWindow &window();

// Plans, opens and configures `request` by the library's rules and the
// current settings.  nullptr with `why` set to a short static English text
// and `refused` when the reason is more than "cannot be opened".
FrameSource *openByRules(SourceSpec &request, const char *&why, bool &refused);

// Whether a window can be had: an X display answers, Qt's platform can use
// it and the window module loads.  Probed once, with a time limit, before
// anything of the toolkit is loaded or called: Qt aborts the process when
// it finds no display.
bool displayAnswers();

// False once the host said "no preview here" (vedranoSetPreview(0)): window()
// then answers with noWindow(), which never makes a window.
bool previewAllowed() noexcept;
PreviewWindow &noWindow();

} // namespace vedrano
