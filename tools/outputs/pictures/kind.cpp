// --snapshot and --heatmap: written once, at the end of the run, whatever
// failed before; drawing them can fail only with a message.
#include "files.hpp"
#include "options.hpp"
#include "output_checks.hpp"
#include "outputs.hpp"
#include "outputs/pictures/pictures.hpp"

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace tool {
namespace {

// Does its work in finish(), with one block per picture; an empty path means that picture was not
// asked for. The two blocks are independent, so a snapshot that fails does not keep the heat map
// from being tried.
class PicturesOutput : public Output {
  public:
    PicturesOutput(std::string snapshot, std::string heatmap, const FinalPictures &pictures)
        : snapshot_(std::move(snapshot)), heatmap_(std::move(heatmap)), pictures_(pictures) {}

    void finish(const Summary &s) override {
        const FinalPictures &p = pictures_;
        // The cast comes before the multiplication, so the product is computed as size_t and not
        // as int.
        const std::size_t cells = static_cast<std::size_t>(p.cols) * p.rows;
        if (!snapshot_.empty()) {
            // snapshotImage() gets a bare pointer and reads cols * rows values from it, so a cell
            // list of another size must not reach it.
            if (p.frame.empty() || cells == 0 || p.cells.size() != cells)
                fail("no frame was processed, so no snapshot " + inQuotes(snapshot_));
            else
                fail(writePicture(snapshot_, "the snapshot", [&] {
                    // Levels are passed only when there is one for each cell. Otherwise the null
                    // pointer makes active cells take one fixed tint.
                    return snapshotImage(p.frame, p.cols, p.rows, p.cells.data(),
                                         p.levels.size() == cells ? p.levels.data() : nullptr);
                }));
        }
        if (!heatmap_.empty()) {
            // The shares come from the summary, not from pictures_, and heatmapImage() indexes
            // them without a bounds check. Their count therefore has to match the grid here.
            if (p.reference.empty() || cells == 0 || s.shares.size() != cells)
                fail("no frame was processed, so no heat map " + inQuotes(heatmap_));
            else
                fail(writePicture(heatmap_, "the heat map", [&] {
                    // The zones are always passed; an empty list simply draws no outline.
                    return heatmapImage(p.reference, p.cols, p.rows, s.shares,
                                        p.activeLevels.size() == cells ? &p.activeLevels : nullptr,
                                        &p.zones);
                }));
        }
    }
    std::optional<std::string> failure() const override { return failure_; }

  private:
    // Takes what writePicture() returns as it is: nullopt means success and changes nothing. A
    // second message is appended, so two failures read "first; second" and neither is lost.
    void fail(std::optional<std::string> message) {
        if (message && !failure_)
            failure_ = std::move(message);
        else if (message)
            *failure_ += "; " + *message;
    }

    std::string snapshot_, heatmap_;
    const FinalPictures &pictures_;
    std::optional<std::string> failure_;
};

// Carries the two paths from the command line to the output. CLI11 writes them into the members
// through the references given in addOptions(), so this object must stay in place until parsing is
// over, and the check and make() read them after that.
class PicturesKind : public OutputKind {
  public:
    void addOptions(OptionGroup g, const Options &) override {
        g.app
            .add_option("--snapshot", snapshot_,
                        "write the last frame with its active cells (PNG or JPEG)")
            ->type_name("FILE");
        g.app
            .add_option("--heatmap", heatmap_,
                        "write the reference tinted by cell activity (PNG or JPEG)")
            ->type_name("FILE");
        // The check runs after this function has returned. It holds `this` and a reference to the
        // app, so both must still exist then.
        g.checks.push_back([this, &app = g.app]() -> std::string {
            // Every value's form is checked before the source is opened; a
            // file that cannot be written is told when the output is made,
            // with status 1.
            std::vector<std::pair<std::string, std::string>> pictures;
            // Counts the option instead of testing the path for emptiness, so an option given with
            // an empty value is checked too.
            if (app.count("--snapshot") > 0)
                pictures.emplace_back("--snapshot", snapshot_);
            if (app.count("--heatmap") > 0)
                pictures.emplace_back("--heatmap", heatmap_);
            if (auto problem = checkPictureOptions(pictures); problem && problem->status == 2)
                return problem->message;
            return "";
        });
    }
    bool wanted() const override { return !snapshot_.empty() || !heatmap_.empty(); }
    std::optional<std::string> make(const Options &, const OutputEnvironment &env,
                                    Outputs &outputs) override {
        // The output keeps a reference to *env.pictures, so the pointer must not be null and its
        // target must outlive the output.
        auto made = makePicturesOutput(snapshot_, heatmap_, *env.pictures);
        if (auto *error = std::get_if<std::string>(&made))
            return *error;
        outputs.push_back(std::move(std::get<std::unique_ptr<Output>>(made)));
        return std::nullopt;
    }

  private:
    std::string snapshot_, heatmap_;
};

} // namespace

// Checks the snapshot path first, then the heat map's, skips empty ones and returns the first
// problem only. Nothing is drawn or opened for writing here; the output made at the end does that
// in finish().
std::variant<std::unique_ptr<Output>, std::string>
makePicturesOutput(const std::string &snapshot, const std::string &heatmap,
                   const FinalPictures &pictures) {
    // A picture that could never be written is refused before the source opens.
    for (const auto &[option, path] : {std::pair{"--snapshot", &snapshot}, {"--heatmap", &heatmap}})
        if (!path->empty()) {
            if (auto problem = checkWritablePath(option, *path))
                return problem->message;
            // Runs only for a path that has passed its check.
            removeStaleTemporariesOf(*path); // what a run that was killed left half written
        }
    return std::unique_ptr<Output>(std::make_unique<PicturesOutput>(snapshot, heatmap, pictures));
}

std::unique_ptr<OutputKind> picturesOutput() {
    return std::make_unique<PicturesKind>();
}

} // namespace tool
