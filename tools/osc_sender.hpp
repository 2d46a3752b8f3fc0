// Cell activity as OSC over UDP, integers only, every datagram below the
// usual Ethernet payload so no receiver sees a fragment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

inline constexpr std::size_t kMaxDatagram = 1471;

class OscSender {
  public:
    OscSender(const std::string &host, int port);
    ~OscSender();
    OscSender(const OscSender &) = delete;
    OscSender &operator=(const OscSender &) = delete;

    bool ok() const { return address_ != nullptr; }
    // Per frame: bundles of /vedrano/frame and /vedrano/row, then bundles of
    // /vedrano/cell for each cell that changed since the previous frame (on
    // the first frame, every cell).
    void sendFrame(long frame, int32_t cols, int32_t rows, int32_t active, const int32_t *cells);
    // Datagrams that could not be sent.
    long failures() const { return failures_; }

  private:
    void *address_ = nullptr; // lo_address
    std::vector<int32_t> previous_;
    long failures_ = 0;
};

} // namespace tool
