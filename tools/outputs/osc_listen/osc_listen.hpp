// Live control over OSC (--osc-listen): a UDP socket on a thread of its own
// that changes settings through the hub, as the web page does.
//
//   /vedrano/set/grid i i      columns and rows
//   /vedrano/set/delta i       0..255
//   /vedrano/set/threshold f   0..1
//   /vedrano/reference         take a new reference
//   /vedrano/mask i i          toggle the hand mask of cell (column, row)
//
// Integers may come as floats with no fraction (Pure Data sends floats).
// Anything malformed, unknown or out of range is ignored.
#pragma once

#include "pipeline.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tool {

struct OscArgument {
    char type = 0; // 'i', 'f', 'd', 'h' or 's'
    double number = 0;
    std::string text;
};

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
};

// Splits one datagram (a message or a bundle, nested to a small depth) into
// messages; false when any part of it is malformed.
bool parseOscPacket(const uint8_t *data, std::size_t size, std::vector<OscMessage> &out);

// Applies one message; an English message when it is ignored.
std::optional<std::string> applyOscMessage(const OscMessage &message, SettingsHub &hub);

class OscListener {
  public:
    explicit OscListener(SettingsHub &hub) : hub_(hub) {}
    ~OscListener();
    OscListener(const OscListener &) = delete;
    OscListener &operator=(const OscListener &) = delete;

    // Binds HOST:PORT (port 0: any free one) and starts listening.
    std::optional<std::string> start(const std::string &host, int port);
    int port() const { return port_; }
    void stop();
    // Datagrams taken and ignored so far.
    long applied() const { return applied_; }
    long ignored() const { return ignored_; }

  private:
    void run();
    SettingsHub &hub_;
    int fd_ = -1, wake_[2] = {-1, -1}, port_ = 0;
    std::thread thread_;
    std::atomic<long> applied_{0}, ignored_{0};
};

} // namespace tool
