// --snapshot and --heatmap: written once, at the end of the run, whatever
// failed before; drawing them can fail only with a message.
#include "output_checks.hpp"
#include "outputs.hpp"
#include "outputs/pictures/pictures.hpp"

#include <stdexcept>

namespace tool {
namespace {

// Keeps the two paths until the run ends and draws from `pictures_` in finish(). An empty path
// skips its picture, and a failure of the first does not stop the second.
class PicturesOutput : public Output {
  public:
    PicturesOutput(std::string snapshot, std::string heatmap, const FinalPictures &pictures)
        : snapshot_(std::move(snapshot)), heatmap_(std::move(heatmap)), pictures_(pictures) {}

    void finish(const Summary &s) override {
        const FinalPictures &p = pictures_;
        const std::size_t cells = static_cast<std::size_t>(p.cols) * p.rows;
        if (!snapshot_.empty()) {
            // Guards the bare pointer handed to snapshotImage(), which reads one value for each
            // cell of the grid.
            if (p.frame.empty() || cells == 0 || p.cells.size() != cells)
                fail("no frame was processed, so no snapshot " + inQuotes(snapshot_));
            else
                fail(writePicture(snapshot_, "the snapshot", [&] {
                    return snapshotImage(p.frame, p.cols, p.rows, p.cells.data(),
                                         p.levels.size() == cells ? p.levels.data() : nullptr);
                }));
        }
        if (!heatmap_.empty()) {
            // heatmapImage() reads one share per cell without checking the count.
            if (p.reference.empty() || cells == 0 || s.shares.size() != cells)
                fail("no frame was processed, so no heat map " + inQuotes(heatmap_));
            else
                fail(writePicture(heatmap_, "the heat map", [&] {
                    // No zones are passed, so this heat map has no outlines; without matching
                    // active levels the tint depth follows the share.
                    return heatmapImage(p.reference, p.cols, p.rows, s.shares,
                                        p.activeLevels.size() == cells ? &p.activeLevels : nullptr);
                }));
        }
    }
    std::optional<std::string> failure() const override { return failure_; }

  private:
    // A nullopt from writePicture() changes nothing; a second message is joined to the first with
    // "; ".
    void fail(std::optional<std::string> message) {
        if (message && !failure_)
            failure_ = std::move(message);
        else if (message)
            *failure_ += "; " + *message;
    }

    std::string snapshot_, heatmap_;
    // Not a copy: the pictures must outlive this object, and finish() sees them as they are at
    // that moment.
    const FinalPictures &pictures_;
    std::optional<std::string> failure_;
};

} // namespace

// Returns null and sets `error` at the first path that cannot be written, the snapshot's being
// checked first. On success `error` is left as it was, so callers should test the pointer.
std::unique_ptr<Output> makePicturesOutput(const std::string &snapshot, const std::string &heatmap,
                                           const FinalPictures &pictures, std::string &error) {
    // A picture that could never be written is refused before the source opens.
    for (const auto &[option, path] : {std::pair{"--snapshot", &snapshot}, {"--heatmap", &heatmap}})
        if (!path->empty())
            if (auto problem = checkWritablePath(option, *path)) {
                error = problem->message;
                return nullptr;
            }
    return std::make_unique<PicturesOutput>(snapshot, heatmap, pictures);
}

} // namespace tool
