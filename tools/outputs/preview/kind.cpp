// --preview: the frame with its active cells painted, in the window "Prova";
// Escape or q ends the run.
#include "options.hpp"
#include "outputs.hpp"
#include "run_control.hpp"

#include <vedrano.h>
#include <window_module.hpp>

#include <CLI/CLI.hpp>
#include <opencv2/imgproc.hpp>

namespace tool {
namespace {

class PreviewOutput : public Output {
  public:
    explicit PreviewOutput(const vedrano::WindowCalls &calls) : calls_(calls) {}
    void frame(const FrameInfo &f) override {
        if (!f.picture)
            return;
        // Red and blue exchanged, as the library's painted preview shows them.
        cv::cvtColor(*f.picture, image_, cv::COLOR_BGR2RGB);
        const int cw = image_.cols / f.cols, ch = image_.rows / f.rows;
        for (int32_t j = 0; j < f.cols; ++j)
            for (int32_t i = 0; i < f.rows; ++i)
                if (f.cells[static_cast<size_t>(i) * f.cols + j] == 1)
                    cv::rectangle(image_, {j * cw, i * ch}, {j * cw + cw, i * ch + ch},
                                  cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_8, 0);
        calls_.show("Prova", image_);
        shown_ = true;
        const int key = calls_.waitKey(1) & 0xFF;
        if (key == 27 || key == 'q')
            requestStop();
    }

    // The window goes with the run, as the library's own does at stopCapture.
    void finish(const Summary &) override {
        if (shown_)
            calls_.destroy("Prova");
        shown_ = false;
    }

  private:
    const vedrano::WindowCalls &calls_;
    bool shown_ = false;
    cv::Mat image_; // made once, reused for every frame
};

class PreviewKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        g.app.add_flag("--preview", on_, "show the painted preview window (Escape or q quits)");
        g.checks.push_back([this]() -> std::string {
            // Without --preview the library makes no window "Prova" of its
            // own, and never contacts a display.
            if (!on_)
                vedranoSetPreview(0);
            return "";
        });
    }
    bool wanted() const override { return on_; }
    std::optional<std::string> make(const Options &, const OutputEnvironment &,
                                    Outputs &outputs) override {
        // The library's own window module, found beside the library; asked
        // for first, so a machine without it (a package of its own) is told so.
        std::string why;
        const vedrano::WindowCalls *calls =
            vedrano::loadWindowModule(reinterpret_cast<const void *>(&previewAvailable), why);
        if (!calls)
            return "--preview cannot load the window module (in the package "
                   "libvedrano1-window): " +
                   why;
        if (!previewAvailable())
            return "--preview needs a display, and none answers (is DISPLAY set to a running X "
                   "server?)";
        outputs.push_back(std::make_unique<PreviewOutput>(*calls));
        return std::nullopt;
    }

  private:
    bool on_ = false;
};

} // namespace

std::unique_ptr<OutputKind> previewOutput() {
    return std::make_unique<PreviewKind>();
}

} // namespace tool
