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

FrameSource *openSource(const SourceSpec &spec) {
    return sourceFactory ? sourceFactory(spec) : openOpenCvSource(spec);
}

PreviewWindow &window() {
    return windowOverride ? *windowOverride : openCvWindow();
}

} // namespace vedrano
