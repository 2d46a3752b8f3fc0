// Cell activity and events as OSC over UDP, to one address resolved at
// start, through one socket.  Every datagram stays within the usual Ethernet
// payload so no receiver sees a fragment.
#pragma once

#include "output_checks.hpp"
#include "pipeline.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The largest datagram sent: under the 1472 bytes of UDP payload that an
// Ethernet frame carries over IPv4.
inline constexpr std::size_t kMaxDatagram = 1471;

// OSC 1.0 encoding of the few types the command sends.
class OscMessage {
  public:
    explicit OscMessage(std::string_view path) : path_(path) {}
    OscMessage &i(int32_t v);
    OscMessage &f(float v);
    OscMessage &s(std::string_view v);
    // The encoded message: padded path, type tags, arguments.
    std::string bytes() const;

  private:
    std::string path_, tags_ = ",", args_;
};

// Packs encoded messages, in order, into as few bundles of at most
// `limit` bytes as they fit; every bundle carries `timeTag`.  A message too
// large for any bundle goes alone in one.
std::vector<std::string> packBundles(const std::vector<std::string> &messages, uint64_t timeTag,
                                     std::size_t limit = kMaxDatagram);

// Now as an OSC (NTP) time tag.
uint64_t oscTimeTag();

// Per frame, in one bundle while it fits, else in several with the frame's
// time tag: /vedrano/frame n cols rows active; /vedrano/row i v..., one per
// row; /vedrano/levels i f..., one per row when the frame has levels;
// /vedrano/cell col row v for each cell that changed since the previous frame
// (on the first frame, and after the grid changes, every cell).  With
// `binary` cell values are 0/1 instead of -1/+1.  Per event, a bundle of
// /vedrano/event kind seq frame time cells peak.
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
    void send(const std::vector<std::string> &messages);

    int socket_ = -1;
    OscTarget target_;
    bool binary_;
    std::vector<int32_t> previous_;
    bool havePrevious_ = false;
    uint64_t lastTag_ = 0;
    long sent_ = 0, failures_ = 0;
    std::optional<std::string> failure_;
};

} // namespace tool
