/*
 * Runs detection on the calling thread. run() pulls notes from the source; a frame goes through
 * processFrame(), which applies pending settings, renews the reference when due, maps the picture,
 * calls the grabber library and hands the result to the outputs, while a loss, return or resize of
 * the source becomes an event through emit(). start() has to succeed and the outputs have to be
 * set before run(); finish() comes last, as it fills the shared pictures, sends the summary and
 * closes the grabber. The per-cell vectors share one length, set where the grid changes.
 */
#include "detector/loop.hpp"

#include "log.hpp"

#include "run_control.hpp"
#include "service_notify.hpp"

#include <vedrano.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

namespace tool {

using Clock = std::chrono::steady_clock;

namespace {

// UTC with the milliseconds padded to three digits, so 5 ms ends in ".005Z". The date takes 19
// characters and the suffix 5, well within the 40 bytes.
std::string wallNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const long ms =
        static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ms);
    return text;
}

// A header over the record's own pixels, not a copy: it is valid while r.buffer lives. Rows are
// bufWidth * 3 bytes apart, so with a width of 638 in a bufWidth of 640 the last 6 bytes of each
// row are skipped.
cv::Mat visible(const ImageRecord &r) {
    return cv::Mat(r.height, r.width, CV_8UC3, r.buffer, static_cast<size_t>(r.bufWidth) * 3);
}

// Sleeps until `due`, waking for a stop request; the watchdog hears that
// the loop is alive meanwhile (--fps may ask for minutes between frames).
void sleepUntil(Clock::time_point due, long frames) {
    // May return before `due` when a stop is requested, so callers check for a stop again before
    // they process a frame.
    while (!stopRequested()) {
        serviceAlive(frames);
        const auto now = Clock::now();
        if (now >= due)
            return;
        // Slices of at most 50 ms bound the delay in seeing a stop: a wait of 120 ms sleeps about
        // 50, 50 and 20.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
}

} // namespace

// Stores pointers into the item, so its slot has to stay held for as long as bgr() may be called.
// Clearing made_ forces a new conversion for the new frame.
void DecodedPicture::set(const SourceItem &item, bool native, int32_t width, int32_t height) {
    working_ = item.picture;
    decoded_ = native ? nullptr : item.decoded;
    width_ = width;
    height_ = height;
    made_ = false;
}

// Converts at the first call for a frame and returns the cached picture to later ones, so several
// outputs share one conversion.
const cv::Mat &DecodedPicture::bgr() const {
    if (!decoded_)
        return *working_;
    if (!made_) {
        // A width or height of 0 means the decoded frame's own.
        full_.create(height_ > 0 ? height_ : decoded_->height,
                     width_ > 0 ? width_ : decoded_->width, CV_8UC3);
        made_ = scaler_.convert(*decoded_, full_);
        // A failed conversion yields a black picture instead of the previous frame's pixels; made_
        // stays false, so the next call tries again.
        if (!made_)
            full_.setTo(0);
    }
    return full_;
}

DetectorLoop::DetectorLoop(SourceThread &source, SettingsHub &settings, LoopConfig config,
                           FinalPictures &pictures)
    : source_(source), hub_(settings), config_(config), pictures_(pictures) {}

// Closes the grabber when finish() was not reached; finish() clears started_, so it is not closed
// twice.
DetectorLoop::~DetectorLoop() {
    if (started_)
        stopCapture();
}

std::optional<std::string> DetectorLoop::start(int32_t width, int32_t height) {
    // Read before openGrabber(), which passes the frame rate and the source size on to the
    // decision rule.
    sourceFps_ = source_.info().fps;
    sourceWidth_ = source_.info().width;
    sourceHeight_ = source_.info().height;
    working_ = source_.working();
    if (auto error = openGrabber(width, height))
        return error;
    // Has to follow openGrabber(), which fills settings_ through applySettings(true).
    for (const std::string &line : setupWarnings(settings_, width, height))
        log(LogLevel::Warning, "warning: " + line);
    return std::nullopt;
}

std::optional<std::string> DetectorLoop::openGrabber(int32_t width, int32_t height) {
    // Taken before started_ is set below: it tells a reopening for a new picture size from the
    // first opening.
    const bool again = started_;
    if (vedranoStartHost(width, height) != 0)
        return std::string("cannot open the grabber: ") + vedranoLastError();
    // Set as soon as the library is open, so that an error further down still leads to
    // stopCapture() in the destructor.
    started_ = true;
    grabberWidth_ = width;
    grabberHeight_ = height;
    // Levels for the outputs; and nothing in the command reads the
    // difference image, so the library need not write it.
    if (vedranoSetLevels(1) != 0 || vedranoSetDifferenceImage(0) != 0)
        return std::string("cannot set up the grabber: ") + vedranoLastError();
    decision_.setSourceSize(sourceWidth_, sourceHeight_);
    // A reopened grabber gets the grid from the settings in force directly. Going through
    // applySettings(true) would clear the per-cell tallies, though the grid has not changed.
    const bool ok = again ? (setGrid(settings_.cols, settings_.rows, settings_.delta,
                                     static_cast<float>(settings_.threshold)),
                             getGrid() != nullptr)
                          : applySettings(true);
    if (!ok)
        return "a grid of " + std::to_string(settings_.cols) + "x" +
               std::to_string(settings_.rows) + " cells is too large";
    if (again)
        if (auto error = decision_.configure(settings_, sourceFps_))
            log(LogLevel::Error, *error);
    return std::nullopt;
}

// Returns false if the grid cannot be made, true otherwise, also when nothing is pending. Called
// between frames, so one frame sees one set of settings.
bool DetectorLoop::applySettings(bool first) {
    Settings next;
    bool reference = false, maskOnly = false;
    if (first) {
        // The first call uses the current settings whatever take() answers, and drops a reference
        // request.
        hub_.take(next, reference);
        next = hub_.current();
        reference = false;
    } else if (!hub_.take(next, reference, &maskOnly)) {
        return true;
    }
    if (maskOnly) {
        // A flood of toggles costs the frame one pass over the cells.
        if (auto error = decision_.setHandMask(next.handMask))
            log(LogLevel::Error, *error);
        settings_ = std::move(next);
        return true;
    }
    if (first || next.cols != settings_.cols || next.rows != settings_.rows) {
        // settings_ still holds the old grid and its zones here; it is replaced at the end, which
        // lets the code compare old with new.
        if (!first && !settings_.zones.empty()) {
            std::string names;
            for (std::size_t z = 0; z < settings_.zones.size(); ++z)
                names += (z ? ", " : "") + settings_.zones[z].name;
            log(LogLevel::Warning, "the grid is now " + std::to_string(next.cols) + "x" +
                                       std::to_string(next.rows) + ": zones " + names +
                                       " were dropped, their cells belonged to the " +
                                       std::to_string(settings_.cols) + "x" +
                                       std::to_string(settings_.rows) + " grid");
        }
        setGrid(next.cols, next.rows, next.delta, static_cast<float>(next.threshold));
        // The refused settings are stored all the same, because the callers' error messages read
        // the grid size from settings_.
        if (!getGrid())
            return settings_ = next, false;
        // The size is read back from the grabber and given to the source, so that both work on the
        // same grid.
        cols_ = myGrabber->gridCols;
        rows_ = myGrabber->gridRows;
        source_.setGrid(cols_, rows_);
        const size_t cells = static_cast<size_t>(cols_) * rows_;
        // Index k means another cell on a new grid, so the old tallies cannot be carried over. -1
        // stands until a frame has been decided on this grid.
        cells_.assign(cells, -1);
        activeFrames_.assign(cells, 0);
        activeLevels_.assign(cells, 0.0);
        framesOnGrid_ = 0;
    } else {
        // On an unchanged grid the library is told just the values that differ.
        if (next.delta != settings_.delta)
            setDelta(next.delta);
        if (next.threshold != settings_.threshold)
            setThreshold(static_cast<float>(next.threshold));
    }
    if (first || next.detectFps != settings_.detectFps)
        source_.setDetectFps(next.detectFps);
    // Levels, channel, learning, shake and the mask, re-applied at every grid.
    if (auto error = decision_.configure(next, sourceFps_))
        log(LogLevel::Error, *error);
    // Comes after configure(), so the rule hears of the new reference with the new settings
    // already in place.
    if (reference) {
        grab();
        decision_.referenceTaken();
    }
    settings_ = std::move(next);
    return true;
}

// An output may call this from inside event(). If the first of two outputs emits B while taking A,
// B waits in emitLater_ until the second has A too, and is numbered after it.
void DetectorLoop::emit(Event e) {
    if (emitting_) {
        emitLater_.push_back(std::move(e));
        return;
    }
    emitting_ = true;
    deliver(std::move(e));
    // Taken one at a time: an event delivered here may emit another.
    for (std::size_t k = 0; k < emitLater_.size(); ++k)
        deliver(std::move(emitLater_[k]));
    emitLater_.clear();
    emitting_ = false;
}

void DetectorLoop::deliver(Event e) {
    e.seq = ++seq_;
    e.wall = wallNow();
    // A frame of 0 counts as not set. Inside the outputs' frame() calls it becomes the current
    // frame; between frames it is the last finished one, so after frames 0 to 9, with processed_
    // at 10, it becomes 9.
    if (e.frame == 0)
        e.frame = inFrame_ ? processed_ : std::max(0L, processed_ - 1);
    // A time of 0.0 is likewise filled in: seconds since run() began for a live source, the last
    // frame's media time for a file.
    if (e.time == 0.0)
        e.time = source_.plan().live
                     ? std::chrono::duration<double>(Clock::now() - startedAt_).count()
                     : lastTime_;
    if (state_)
        state_->countEvent(e.kind);
    if (outputs_)
        for (auto &output : *outputs_)
            output->event(e);
}

// Delays a file's frame until it is due; run() calls it for sources that are not live. With both
// realtime and the cap in force, the later due time wins.
void DetectorLoop::pace(const SourceItem &item) {
    if (!config_.realtime && config_.fpsCap <= 0)
        return;
    const auto now = Clock::now();
    Clock::time_point due = now;
    if (config_.realtime) {
        if (!paced_) {
            paced_ = true;
            paceStart_ = now;
            paceMediaStart_ = item.time;
        }
        // Media time is laid onto the wall clock from the first paced frame: if that one was at
        // 12.0 s, a frame at 12.5 s is due half a second after it.
        due = paceStart_ + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(item.time - paceMediaStart_));
        // Far behind (a slow disk, a pause): start the clock again rather
        // than catch up in a burst.
        if (now - due > std::chrono::seconds(1)) {
            paceStart_ = now;
            paceMediaStart_ = item.time;
            due = now;
        }
    }
    // A cap of 4 puts at least 250 ms between this due time and the last one.
    if (config_.fpsCap > 0 && processed_ > 0)
        due = std::max(due, lastDue_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(1.0 / config_.fpsCap)));
    sleepUntil(due, processed_);
    // The due time is kept rather than the moment of waking, so oversleeping does not add up; a
    // late frame counts from now, so lost time is not made up in a burst.
    lastDue_ = std::max(due, now);
}

// Any failure here sets status_ to 1 and requests a stop, which ends run() at its next turn;
// processed_ does not count that frame.
void DetectorLoop::processFrame(const SourceItem &item) {
    if (!applySettings(false)) {
        log(LogLevel::Error, "a grid of " + std::to_string(settings_.cols) + "x" +
                                 std::to_string(settings_.rows) + " cells is too large");
        status_ = 1;
        requestStop();
        return;
    }
    // With renew at 100 this takes a reference before frames 100 and 200, but not before frame 0.
    // grab() and referenceTaken() belong together, as the rule has to learn of the new reference.
    if (renewPending_ || (config_.renew > 0 && processed_ > 0 && processed_ % config_.renew == 0)) {
        grab();
        decision_.referenceTaken();
    }
    renewPending_ = false;
    const bool native = working_.native;
    // Mapped for the grid in force, so every cell keeps exactly its own pixels.
    if (!mapPicture(item, mapper_, native, cols_, rows_)) {
        log(LogLevel::Error, "the source's frames cannot be converted");
        status_ = 1;
        requestStop();
        return;
    }
    const cv::Mat &picture = *item.picture;
    if (picture.cols != grabberWidth_ || picture.rows != grabberHeight_) {
        // A new working picture (the source changed its size): the grabber
        // is opened for it, with the same settings and a new reference.
        if (auto error = openGrabber(picture.cols, picture.rows)) {
            log(LogLevel::Error, *error);
            status_ = 1;
            requestStop();
            return;
        }
    }
    const auto detectFrom = Clock::now();
    // The row step goes along in bytes, so rows may be padded.
    if (vedranoProcessFrame(picture.data, picture.cols, picture.rows,
                            static_cast<int32_t>(picture.step[0])) != 0) {
        log(LogLevel::Error, std::string("the processing step failed: ") + vedranoLastError());
        status_ = 1;
        requestStop();
        return;
    }
    FrameInfo info;
    info.frame = processed_;
    info.sourceFrame = item.sourceFrame;
    info.time = item.time;
    info.picture = item.picture;
    // The command's decision on the library's table: cells, levels, change.
    std::optional<Event> light = decision_.apply(info);
    // The time measured covers the library's step and the decision, not the mapping or the
    // outputs.
    if (state_) {
        state_->detectionSeconds +=
            std::chrono::duration<double>(Clock::now() - detectFrom).count();
        state_->frames = processed_ + 1;
        state_->droppedFrames = source_.droppedFrames();
        state_->decodeSeconds = source_.readSeconds();
    }
    // Copied because finish() needs the cells after the last frame; info.cells is pointed at the
    // copy below. A cell counts as active at exactly 1, and its level is summed just for those
    // frames.
    const size_t count = cells_.size();
    for (size_t k = 0; k < count; ++k) {
        cells_[k] = info.cells[k];
        activeFrames_[k] += info.cells[k] == 1;
        if (info.cells[k] == 1 && info.levels)
            activeLevels_[k] += info.levels[k];
    }
    ++framesOnGrid_;
    // A frame the decoder made smaller is shown at the source's size.
    const bool reduced = working_.lowres > 0;
    picture_.set(item, native, reduced ? sourceWidth_ : 0, reduced ? sourceHeight_ : 0);
    havePicture_ = true;
    lastTime_ = item.time;
    info.cells = cells_.data();
    zoneStates(settings_.zones, cols_, info.cells, info.levels, zones_);
    info.zones = &zones_;
    info.picture = PictureRef(&picture_);
    // The average since run() began, not a momentary rate: 50 frames in 2 seconds give 25.
    const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    info.fps = elapsed > 0 ? static_cast<double>(processed_ + 1) / elapsed : 0.0;
    // While this is set, events take the number of this frame, including the one emitted after the
    // outputs have seen it.
    inFrame_ = true;
    for (auto &output : *outputs_)
        output->frame(info);
    if (light) // a new reference is on its way
        emit(std::move(*light));
    inFrame_ = false;
    // Raised last, so that frame numbers start at 0 and events during the frame still read its own
    // number.
    ++processed_;
}

// Logs the first failure and ignores later ones, as failed_ stays set. A status of 3 is kept; any
// other becomes 1.
int DetectorLoop::checkOutputs(int status) {
    for (auto &output : *outputs_)
        if (auto message = output->failure(); message && !failed_) {
            log(LogLevel::Error, *message);
            failed_ = true;
            status = status == 3 ? 3 : 1;
        }
    return status;
}

int DetectorLoop::run() {
    startedAt_ = Clock::now();
    const bool live = source_.plan().live;
    for (;;) {
        serviceAlive(processed_);
        if (stopRequested() || (status_ != 0 && status_ != 3))
            break;
        if (config_.frames > 0 && processed_ >= config_.frames)
            break;
        status_ = checkOutputs(status_);
        if (failed_)
            break;
        // A live source is sampled at the capped rate: the newest frame then.
        if (live && config_.fpsCap > 0 && processed_ > 0)
            sleepUntil(lastDue_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(1.0 / config_.fpsCap)),
                       processed_);
        SourceItem item;
        // The wait is limited to 100 ms so that the loop comes round to report itself alive and to
        // check for a stop while no frame arrives.
        if (!source_.next(item, std::chrono::milliseconds(100)))
            continue;
        bool ended = false;
        Event e;
        switch (item.note) {
        case SourceNote::Frame:
            // The slot stays held after processing, since picture_ points into it and may be
            // converted later; it goes back when the next frame arrives, or in finish().
            if (heldSlot_ >= 0)
                source_.release(heldSlot_);
            heldSlot_ = item.slot;
            if (!live)
                pace(item);
            else
                lastDue_ = Clock::now();
            if (!stopRequested())
                processFrame(item);
            break;
        case SourceNote::Opened:
            break;
        case SourceNote::Lost:
            e.kind = "source_lost";
            break;
        case SourceNote::Back:
            e.kind = "source_back";
            renewPending_ = true; // the scene may have changed meanwhile
            if (state_)
                ++state_->reconnects;
            break;
        case SourceNote::Resized:
            e.kind = "source_resized";
            renewPending_ = true; // the old reference no longer matches the picture
            // The new size is just noted here; processFrame() reopens the grabber once a picture
            // of another size arrives.
            sourceWidth_ = item.width;
            sourceHeight_ = item.height;
            working_ = item.working;
            decision_.setSourceSize(sourceWidth_, sourceHeight_);
            break;
        case SourceNote::GaveUp:
            e.kind = "source_gave_up";
            status_ = 3;
            ended = true;
            break;
        case SourceNote::EndedEarly:
            e.kind = "source_ended_early";
            status_ = 3;
            ended = true;
            break;
        case SourceNote::OpenFailed:
            log(LogLevel::Error, "cannot open " + source_.plan().name + ": " + item.reason);
            status_ = 1;
            ended = true;
            break;
        case SourceNote::Ended:
            ended = sourceEnded_ = true;
            break;
        }
        // Notes that set no kind, such as a frame or a plain end, emit nothing.
        if (!e.kind.empty()) {
            e.reason = item.reason;
            // Down before the outputs hear of it, so each reads the flag it is told of.
            if (state_ && (item.note == SourceNote::Lost || item.note == SourceNote::GaveUp))
                state_->setSourceDown(true, e.kind);
            else if (state_ && item.note == SourceNote::Back)
                state_->setSourceDown(false);
            emit(std::move(e));
        }
        // Left after the event is emitted, so the outputs hear why the source ended before they
        // get the summary.
        if (ended)
            break;
    }
    return status_;
}

int DetectorLoop::finish(int status) {
    // The higher status wins: 1 and 3 give 3.
    status = std::max(status, status_);
    pictures_.cols = cols_;
    pictures_.rows = rows_;
    pictures_.cells = cells_;
    pictures_.zones = settings_.zones;
    // Copied out while the grabber is still open.
    if (const float *levels = started_ ? vedranoGetLevels() : nullptr)
        pictures_.levels.assign(levels, levels + cells_.size());
    // The mean over active frames: levels of 0.25 and 0.75 give 0.5. A cell that was not active
    // keeps 0, which also avoids dividing by zero.
    pictures_.activeLevels.assign(activeLevels_.size(), 0.0f);
    for (size_t k = 0; k < activeLevels_.size(); ++k)
        if (activeFrames_[k] > 0)
            pictures_.activeLevels[k] =
                static_cast<float>(activeLevels_[k] / static_cast<double>(activeFrames_[k]));
    pictures_.frame = processed_ > 0 && havePicture_ ? picture_.bgr() : cv::Mat();
    // Shares the grabber's memory, so it has to be dropped before stopCapture().
    if (started_ && getBaseFrame())
        pictures_.reference = visible(*getBaseFrame());
    Summary summary;
    summary.frames = processed_;
    const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    summary.fps = elapsed > 0 && processed_ > 0 ? static_cast<double>(processed_) / elapsed : 0.0;
    summary.cols = cols_;
    summary.rows = rows_;
    // The share of frames since the last grid change: active in 30 of 120 gives 0.25.
    summary.shares.assign(activeFrames_.size(), 0.0);
    for (size_t k = 0; k < activeFrames_.size(); ++k)
        summary.shares[k] = framesOnGrid_ ? static_cast<double>(activeFrames_[k]) /
                                                static_cast<double>(framesOnGrid_)
                                          : 0.0;
    summary.status = status;
    summary.sourceEnded = sourceEnded_;
    summary.corrupt = source_.corrupt();
    if (outputs_) {
        for (auto &output : *outputs_)
            output->finish(summary);
        // An output can fail while finishing; that changes the returned status, but not the one
        // already in the summary.
        status = checkOutputs(status);
    }
    // Emptied before the slot is released and the grabber closed, because its pictures may point
    // into either one's memory.
    pictures_ = FinalPictures{};
    if (heldSlot_ >= 0)
        source_.release(heldSlot_);
    heldSlot_ = -1;
    if (started_)
        stopCapture();
    started_ = false;
    return status;
}

} // namespace tool
