#include "backends.hpp"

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

} // namespace vedrano
