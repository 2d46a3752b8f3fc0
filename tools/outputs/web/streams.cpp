/*
 * Hands frames, event messages and pictures from the producing side to long-lived HTTP responses.
 * Producers only store or queue data under a short lock and signal a condition variable; the
 * blocking socket writes happen in the stream() loops, outside those locks. Event clients each
 * have a queue of their own, while MJPEG viewers share one JPEG made by a single encoder thread,
 * so start() must run before they get any picture. Sequence numbers tell the encoder and each
 * viewer whether something new has come. Both stop() methods set a flag and wake the waiters,
 * which then end their responses.
 */
#include "outputs/web/streams.hpp"

#include "outputs/pictures/pictures.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace tool::web {
namespace {

using Clock = std::chrono::steady_clock;

// Events waiting for one /events client before it counts as gone.
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr const char *kBoundary = "vedranoframe";
// The library notices a viewer that has gone only when it writes to it, so
// an idle MJPEG stream sends its newest picture again this often.
constexpr auto kMjpegResend = std::chrono::seconds(2);

} // namespace

// Copies what the FrameInfo points to, so the result can outlive the frame. A null cells or levels
// pointer leaves its vector empty, which view() turns back into null. The picture is not kept.
FrameCopy::FrameCopy(const FrameInfo &f)
    : frame(f.frame), sourceFrame(f.sourceFrame), active(f.active), time(f.time), cols(f.cols),
      rows(f.rows) {
    const std::size_t n = static_cast<std::size_t>(f.cols) * static_cast<std::size_t>(f.rows);
    if (f.cells)
        cells.assign(f.cells, f.cells + n);
    if (f.levels)
        levels.assign(f.levels, f.levels + n);
    if (f.zones) {
        for (const ZoneState &z : *f.zones)
            zones.names.push_back(Zone{z.zone->name, z.zone->share, {}});
        zones.states = *f.zones;
        // Only now are both vectors full: a push_back may move the names, so pointers set any
        // earlier could dangle. Until this call the copied states still point to the caller's
        // zones.
        zones.point();
    }
}

// Borrows instead of copying: the pointers lead into this FrameCopy, which must outlive the
// returned FrameInfo. zones is set even when the original had none, and then points to an empty
// vector.
FrameInfo FrameCopy::view() const {
    FrameInfo f;
    f.frame = frame;
    f.sourceFrame = sourceFrame;
    f.time = time;
    f.cols = cols;
    f.rows = rows;
    f.cells = cells.empty() ? nullptr : cells.data();
    f.levels = levels.empty() ? nullptr : levels.data();
    f.active = active;
    f.zones = &zones.states;
    return f;
}

// One connection's mailbox, shared by the fanout's list and the response's callbacks. Its mutex is
// taken after EventFanout::mutex_ when both are held, never the other way round.
struct EventFanout::Client {
    std::mutex mutex;
    std::condition_variable ready;
    std::shared_ptr<const FrameCopy> frame; // the newest not yet sent
    std::size_t before = 0;                 // messages that came before it
    std::deque<std::string> messages;       // never dropped
    long dropped = 0;
    bool overflow = false;
};

void EventFanout::frame(std::shared_ptr<const FrameCopy> frame) {
    std::lock_guard lock(mutex_);
    for (auto &client : clients_) {
        {
            std::lock_guard c(client->mutex);
            // A frame still waiting is replaced and counted. If 7, 8 and 9 come while the client
            // is busy, only 9 is sent, with a dropped count of 2.
            if (client->frame)
                ++client->dropped;
            client->frame = frame;
            // The new frame goes behind everything queued so far. With two messages waiting,
            // before is 2; a third message added later is sent after the frame.
            client->before = client->messages.size();
        }
        client->ready.notify_one();
    }
}

void EventFanout::message(const std::string &text) {
    std::lock_guard lock(mutex_);
    for (auto &client : clients_) {
        {
            std::lock_guard c(client->mutex);
            if (client->messages.size() >= kMaxQueuedEvents)
                client->overflow = true;
            else
                client->messages.push_back(text);
        }
        client->ready.notify_one();
    }
}

void EventFanout::serve(httplib::Response &res, std::function<void()> done) {
    // Both callbacks hold this shared_ptr, so the client stays valid for its stream even once it
    // is off the list.
    auto client = std::make_shared<Client>();
    {
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
    }
    ++count_;
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink &sink) { return stream(*client, sink); },
        [this, client, done = std::move(done)](bool) {
            {
                std::lock_guard lock(mutex_);
                clients_.erase(std::remove(clients_.begin(), clients_.end(), client),
                               clients_.end());
            }
            --count_;
            done();
        });
}

// One call lasts for the whole connection and returns false at its end, whatever the reason.
bool EventFanout::stream(Client &client, httplib::DataSink &sink) {
    if (!sink.write("retry: 2000\n\n", 13))
        return false;
    while (!stopping_) {
        std::string out;
        {
            std::unique_lock lock(client.mutex);
            // Waits at most 10 seconds, so that an idle connection still gets a write, which is
            // how a client that has gone is noticed.
            client.ready.wait_for(lock, std::chrono::seconds(10), [&] {
                return stopping_ || client.overflow || client.frame || !client.messages.empty();
            });
            if (stopping_ || client.overflow)
                return false; // a client that cannot keep up with events is let go
            // In the order they came, the waiting frame among the messages.
            if (client.frame && client.before == 0) {
                out = "data: " + frameJsonLine(client.frame->view(), binary_, client.dropped) +
                      "\n\n";
                client.frame.reset();
                client.dropped = 0;
            } else if (!client.messages.empty()) {
                out = std::move(client.messages.front());
                client.messages.pop_front();
                // One message fewer stands ahead of the waiting frame; at 0 the frame is next.
                if (client.before > 0)
                    --client.before;
            } else {
                // A line that starts with a colon is a comment in Server-Sent Events, which the
                // browser ignores.
                out = ": still here\n\n";
            }
        }
        // Written with the client's lock released, so a slow socket does not hold up frame() or
        // message().
        if (!sink.write(out.data(), out.size()))
            return false;
    }
    return false;
}

void EventFanout::stop() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    // Taking each client's mutex after the flag is set closes a gap: a waiter that has just found
    // nothing to do is asleep by the time the lock is free, so the notify reaches it.
    for (auto &client : clients_) {
        { std::lock_guard c(client->mutex); }
        client->ready.notify_all();
    }
}

void MjpegStream::start() {
    encoder_ = std::thread([this] { encodeLoop(); });
}

// May run twice, as the destructor calls it too: joinable() is false after the first join. The
// empty lock scopes keep a waiter from missing the wake-up between its check and its sleep.
void MjpegStream::stop() {
    stopping_ = true;
    { std::lock_guard lock(pictureMutex_); }
    pictureReady_.notify_all();
    { std::lock_guard lock(jpegMutex_); }
    jpegReady_.notify_all();
    if (encoder_.joinable())
        encoder_.join();
}

// next_ and back_ are used without a lock, so calls must come from one thread at a time.
void MjpegStream::offer(const FrameInfo &f) {
    const auto now = Clock::now();
    if (!f.picture || f.picture->empty() || now < next_)
        return;
    // Counted from now, not from the last due time, so a pause is not followed by a burst. At 5
    // fps the next picture is taken 200 ms later at the earliest.
    next_ = now +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
    f.picture->copyTo(back_);
    const std::size_t n = static_cast<std::size_t>(f.cols) * static_cast<std::size_t>(f.rows);
    {
        std::lock_guard lock(pictureMutex_);
        // Swaps only the Mat headers, so the lock is not held for the pixel copy. The old front
        // buffer becomes the target of the next copy.
        std::swap(back_, front_);
        if (f.cells)
            cells_.assign(f.cells, f.cells + n);
        else
            cells_.assign(n, -1);
        cols_ = f.cols;
        rows_ = f.rows;
        ++pictureSeq_;
    }
    pictureReady_.notify_one();
}

// Writes front_ directly, leaving back_ and next_ to offer(), and replaces whatever picture was
// waiting.
void MjpegStream::show(const cv::Mat &picture, const std::vector<int32_t> &cells, int32_t cols,
                       int32_t rows) {
    {
        std::lock_guard lock(pictureMutex_);
        picture.copyTo(front_);
        cells_ = cells;
        cols_ = cols;
        rows_ = rows;
        ++pictureSeq_;
    }
    pictureReady_.notify_all();
}

cv::Mat MjpegStream::painted() {
    cv::Mat picture;
    std::vector<int32_t> marks;
    int32_t c = 0, r = 0;
    {
        std::lock_guard lock(pictureMutex_);
        front_.copyTo(picture);
        marks = cells_;
        c = cols_;
        r = rows_;
    }
    return picture.empty() ? picture : snapshotImage(picture, c, r, marks.data());
}

int MjpegStream::viewers() {
    std::lock_guard lock(pictureMutex_);
    return viewers_;
}

void MjpegStream::serve(httplib::Response &res, std::function<void()> done) {
    {
        std::lock_guard lock(pictureMutex_);
        ++viewers_;
    }
    // The encoder sleeps while viewers_ is 0; this wakes it to encode a picture that came in the
    // meantime.
    pictureReady_.notify_all();
    // jpegSeq_ is 1 or more once a JPEG exists, so starting from 0 sends a new viewer the current
    // one at once.
    auto last = std::make_shared<uint64_t>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
        [this, last](size_t, httplib::DataSink &sink) { return stream(sink, *last); },
        [this, done = std::move(done)](bool) {
            {
                std::lock_guard lock(pictureMutex_);
                --viewers_;
            }
            done();
        });
}

bool MjpegStream::stream(httplib::DataSink &sink, uint64_t &last) {
    auto sent = Clock::now();
    while (!stopping_) {
        std::shared_ptr<const std::string> picture;
        {
            std::unique_lock lock(jpegMutex_);
            jpegReady_.wait_for(lock, std::chrono::milliseconds(250),
                                [&] { return stopping_ || (jpeg_ && jpegSeq_ != last); });
            if (stopping_)
                return false;
            if (jpeg_ && (jpegSeq_ != last || Clock::now() - sent >= kMjpegResend)) {
                picture = jpeg_;
                last = jpegSeq_;
            }
        }
        // Nothing to send within 250 ms: check the connection and wait again.
        if (!picture) {
            if (!sink.is_writable())
                return false;
            continue;
        }
        // The newest picture only: a slow viewer skips the ones it missed.
        const std::string head =
            std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture->size()) +
            "\r\n\r\n";
        if (!sink.write(head.data(), head.size()) ||
            !sink.write(picture->data(), picture->size()) || !sink.write("\r\n", 2))
            return false;
        sent = Clock::now();
    }
    return false;
}

void MjpegStream::encodeLoop() {
    cv::Mat work;
    std::vector<int32_t> marks;
    std::vector<uchar> buffer;
    while (true) {
        int32_t c = 0, r = 0;
        {
            std::unique_lock lock(pictureMutex_);
            // Needs a viewer and a picture not yet encoded. Pictures that arrive during an encode
            // are skipped but for the newest.
            pictureReady_.wait(lock, [&] {
                return stopping_ || (viewers_ > 0 && pictureSeq_ != encodedSeq_ && !front_.empty());
            });
            if (stopping_)
                return;
            front_.copyTo(work);
            marks = cells_;
            c = cols_;
            r = rows_;
            // Marked before encoding, so a picture that fails to encode is not tried again and
            // again.
            encodedSeq_ = pictureSeq_;
        }
        buffer.clear();
        if (!cv::imencode(".jpg", snapshotImage(work, c, r, marks.data()), buffer,
                          {cv::IMWRITE_JPEG_QUALITY, 80}))
            continue;
        auto encoded = std::make_shared<const std::string>(buffer.begin(), buffer.end());
        {
            std::lock_guard lock(jpegMutex_);
            // Viewers still sending the previous JPEG hold their own reference to it, so replacing
            // the pointer does not disturb them.
            jpeg_ = std::move(encoded);
            ++jpegSeq_;
        }
        jpegReady_.notify_all();
    }
}

} // namespace tool::web
