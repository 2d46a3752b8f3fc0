// Cell activity and events as OSC over UDP, to one address resolved at
// start, through one socket.  liblo packs the messages and bundles; every
// datagram stays within the usual Ethernet payload so no receiver sees a
// fragment.
#pragma once

#include "outputs/osc/osc_target.hpp"
#include "pipeline.hpp"

#include <lo/lo.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tool {

// The largest datagram sent: under the 1472 bytes of UDP payload that an
// Ethernet frame carries over IPv4.
inline constexpr std::size_t kMaxDatagram = 1471;
// The most grid columns whose /vedrano/row message fits one datagram.
inline constexpr int32_t kMaxOscColumns = 280;

// Packs messages, in order, into as few liblo bundles of at most `limit`
// bytes as they fit, all with one time tag.  A message too large for any
// bundle goes alone in one.  The datagrams' buffers are kept from one frame
// to the next, so a steady stream of frames allocates little.
class OscPacker {
  public:
    explicit OscPacker(std::size_t limit = kMaxDatagram) : limit_(limit) {}
    ~OscPacker();
    OscPacker(const OscPacker &) = delete;
    OscPacker &operator=(const OscPacker &) = delete;

    // Drops what was packed and starts bundles with `timeTag` (NTP format).
    void start(uint64_t timeTag);
    // Appends `message` to `path` (a string that outlives the packer, as a
    // literal does).  The bundle holds a reference of its own: a message
    // nobody else holds is freed with it.
    void add(const char *path, lo_message message);
    // The bundles packed since start(), each one datagram.
    std::span<const std::string> finish();

  private:
    void close();

    std::size_t limit_;
    lo_timetag tag_{};
    lo_bundle bundle_ = nullptr;
    std::size_t bundleSize_ = 0, count_ = 0;
    std::vector<std::string> datagrams_;
};

// A message kept from frame to frame, its arguments rewritten in place:
// liblo reallocates for every argument added, which made building each
// frame's messages anew most of what a frame cost.
class HeldOscMessage {
  public:
    HeldOscMessage() = default;
    explicit HeldOscMessage(lo_message m);
    ~HeldOscMessage();
    HeldOscMessage(HeldOscMessage &&other) noexcept;
    HeldOscMessage &operator=(HeldOscMessage &&other) noexcept;

    lo_message get() const { return message_; }
    // Argument `k`, which must be of the type written.
    void set(int k, int32_t v) const;
    void set(int k, float v) const;

  private:
    lo_message message_ = nullptr;
    lo_arg **argv_ = nullptr;
};

// Now as an OSC (NTP) time tag.
uint64_t oscTimeTag();

// Per frame, in one bundle while it fits, else in several with the frame's
// time tag: /vedrano/frame n cols rows active; /vedrano/row i v..., one per
// row; /vedrano/levels i f..., one per row when the frame has levels;
// /vedrano/cell col row v for each cell that changed since the previous frame
// (on the first frame, and after the grid changes, every cell).  With
// `binary` cell values are 0/1 instead of -1/+1; /vedrano/zone name active
// level for each zone.  Per event, a bundle of /vedrano/event kind seq frame
// time cells peak; when the source is lost, every zone as off.
class OscSender : public Output {
  public:
    OscSender(const OscTarget &target, bool binary);
    ~OscSender() override;
    OscSender(const OscSender &) = delete;
    OscSender &operator=(const OscSender &) = delete;

    // False (with failure() set) when no socket could be made.
    bool ok() const { return socket_ >= 0; }
    void frame(const FrameInfo &f) override;
    void event(const Event &e) override;
    std::optional<std::string> failure() const override { return failure_; }

    long datagrams() const { return sent_; }
    long failures() const { return failures_; }

  private:
    // Starts the packer with a tag later than the last one sent.
    void start();
    void send();
    // Rebuilds the held messages for a grid of another shape.
    void shape(int32_t cols, int32_t rows, bool levels, bool moving);

    int socket_ = -1;
    OscTarget target_;
    bool binary_;
    OscPacker packer_;
    std::vector<int32_t> previous_;
    // The frame's messages, built again only when the grid changes; cells_
    // grows to the most cells that ever changed in one frame.
    HeldOscMessage head_;
    std::vector<HeldOscMessage> rows_, levels_, moving_, cells_;
    std::vector<std::string> zones_; // the zones of the last frame
    int32_t previousCols_ = 0;
    bool havePrevious_ = false;
    uint64_t lastTag_ = 0;
    long sent_ = 0, failures_ = 0;
    std::optional<std::string> failure_;
};

} // namespace tool
