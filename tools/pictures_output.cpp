// --snapshot and --heatmap: written once, at the end of the run.
#include "outputs.hpp"
#include "pictures.hpp"

#include <unistd.h>

#include <filesystem>

namespace tool {
namespace {

// A picture that could never be written is refused before the source opens.
bool writableDirectory(const std::string &path) {
    // A bare name such as cam.png has an empty parent, which means the current directory. A
    // missing folder fails access() just as an unwritable one does.
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    return access(dir.empty() ? "." : dir.c_str(), W_OK) == 0;
}

// Takes no frames itself: it keeps a reference to the pictures and reads them in finish(), so they
// must outlive that call.
class PicturesOutput : public Output {
  public:
    PicturesOutput(std::string snapshot, std::string heatmap, const FinalPictures &pictures)
        : snapshot_(std::move(snapshot)), heatmap_(std::move(heatmap)), pictures_(pictures) {}

    void finish(const Summary &s) override {
        const FinalPictures &p = pictures_;
        if (!snapshot_.empty()) {
            // The drawing gets a bare pointer without a length, so the cell count must match the
            // grid first: 16 columns by 12 rows need 192 cells.
            if (p.frame.empty() || p.cells.size() != static_cast<size_t>(p.cols) * p.rows) {
                std::fprintf(stderr, "vedrano: no frame was processed, so no snapshot\n");
                failed_ = true;
            } else if (!writePng(snapshot_,
                                 snapshotImage(p.frame, p.cols, p.rows, p.cells.data()))) {
                failed_ = true;
            }
        }
        if (!heatmap_.empty()) {
            // Checked apart from the snapshot, so the failure of one picture does not keep the
            // other from being tried.
            if (p.reference.empty() || s.shares.size() != static_cast<size_t>(p.cols) * p.rows) {
                std::fprintf(stderr, "vedrano: no frame was processed, so no heat map\n");
                failed_ = true;
            } else if (!writePng(heatmap_, heatmapImage(p.reference, p.cols, p.rows, s.shares))) {
                failed_ = true;
            }
        }
    }
    std::optional<std::string> failure() const override {
        if (!failed_)
            return std::nullopt;
        return std::string("not every picture was written");
    }

  private:
    std::string snapshot_, heatmap_;
    const FinalPictures &pictures_;
    bool failed_ = false;
};

} // namespace

std::unique_ptr<Output> makePicturesOutput(const std::string &snapshot, const std::string &heatmap,
                                           const FinalPictures &pictures, std::string &error) {
    // An empty path means that picture was not asked for. Only the folder is tested here; a write
    // that fails later in finish() is reported through failure().
    for (const std::string *path : {&snapshot, &heatmap})
        if (!path->empty() && !writableDirectory(*path)) {
            error = "cannot write " + *path + ": its folder is missing or not writable";
            return nullptr;
        }
    return std::make_unique<PicturesOutput>(snapshot, heatmap, pictures);
}

} // namespace tool
