/*
 * Turns a request into an opened, configured source, and picks between OpenCV and the replacements
 * given to setBackends. openByRules plans first, stops at a refusal, then opens and configures;
 * configureSource relies on that plan to tell cameras from other sources. The replacements and the
 * settings are shared by the whole process.
 */
#include "backends.hpp"
#include "alloc.hpp"
#include "console.hpp"
#include "vedrano.h"

#include <opencv2/videoio.hpp>

#include <cmath>

namespace vedrano {
namespace {
SourceFactory sourceFactory = nullptr;
PreviewWindow *windowOverride = nullptr;
} // namespace

void setBackends(SourceFactory sources, PreviewWindow *win) noexcept {
    sourceFactory = sources;
    windowOverride = win;
}

FrameSource *openSource(const SourceSpec &request) {
    return sourceFactory ? sourceFactory(request) : openOpenCvSource(request);
}

PreviewWindow &window() {
    if (!previewAllowed())
        return noWindow();
    return windowOverride ? *windowOverride : openCvWindow();
}

SourceSettings &sourceSettings() {
    static SourceSettings settings;
    return settings;
}

void configureSource(FrameSource &source, const SourceSpec &request,
                     const SourceSettings &settings) {
    const bool asked = settings.width > 0 && settings.height > 0;
    source.requestSize(asked ? settings.width : 320, asked ? settings.height : 240);
    if (!request.plan.isCamera)
        return;
    // Auto exposure first: a manual exposure only holds once it is off.
    static constexpr int kProperties[] = {cv::CAP_PROP_AUTO_EXPOSURE, cv::CAP_PROP_EXPOSURE,
                                          cv::CAP_PROP_AUTO_WB};
    // NaN marks a control the host left alone.
    for (int i = 0; i < 3; ++i)
        if (!std::isnan(settings.controls[i]))
            source.setProperty(kProperties[i], settings.controls[i]);
}

FrameSource *openByRules(SourceSpec &request, const char *&why, bool &refused) {
    const SourceSettings &settings = sourceSettings();
    request.plan = planOpen(request, settings);
    refused = request.plan.refusal != nullptr;
    if (refused) {
        why = request.plan.refusal;
        return nullptr;
    }
    // Cleared first, so that a message left by an earlier failure is not read below as this one's
    // reason.
    clearLastError();
    FrameSource *source = openSource(request);
    if (!source) {
        why = vedranoLastError();
        // An empty message means the open failed without a reason of its own: a general text is
        // used instead.
        refused = *why != '\0';
        if (!refused)
            why = request.plan.isCamera ? "cannot open the camera" : "cannot open the source";
        return nullptr;
    }
    try {
        configureSource(*source, request, settings);
    } catch (...) {
        // Until it is returned the source belongs to this function.
        destroy(source);
        throw;
    }
    return source;
}

} // namespace vedrano
