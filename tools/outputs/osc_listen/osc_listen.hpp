// Live control over OSC (--osc-listen): a UDP socket on a thread of its own
// that changes settings through the hub, as the web page does.
//
//   /vedrano/set/grid i i      columns and rows
//   /vedrano/set/delta i       0..255
//   /vedrano/set/threshold f   0..1
//   /vedrano/set/zone s        a zone, NAME[@SHARE]=CELLS as --zone takes it
//   /vedrano/set/KEY x         any other live setting, one value (s, i or f)
//                              as its option takes it: /vedrano/set/learn f
//   /vedrano/reference         take a new reference
//   /vedrano/mask i i          toggle the hand mask of cell (column, row)
//
// Integers may come as floats with no fraction (Pure Data sends floats).
// Anything malformed, unknown or out of range is ignored.
#pragma once

#include "pipeline.hpp"

#include <lo/lo.h>

#include <atomic>
#include <cstddef>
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

struct ReceivedOscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
};

// Splits datagrams (a message or a bundle of any depth) into messages with
// liblo.  liblo parses only through a server, and its servers bind every
// address, IPv4 only: the reader's server is given a socket of ours instead
// of its own (by default one bound nowhere), and owns it from then on.
class OscPacketReader {
  public:
    explicit OscPacketReader(int socket = -1);
    ~OscPacketReader();
    OscPacketReader(const OscPacketReader &) = delete;
    OscPacketReader &operator=(const OscPacketReader &) = delete;

    // An English message when liblo made no server.
    const std::optional<std::string> &failure() const { return failure_; }
    int socket() const;
    // Appends the messages of one datagram to `out`; false, appending
    // nothing, when any part of it is malformed or of a type not taken.
    bool read(const uint8_t *data, std::size_t size, std::vector<ReceivedOscMessage> &out);

  private:
    static int take(const char *path, const char *types, lo_arg **argv, int argc,
                    lo_message message, void *self);

    lo_server server_ = nullptr;
    std::optional<std::string> failure_;
    std::vector<ReceivedOscMessage> found_;
    bool refused_ = false;
};

// Applies one message; an English message when it is ignored.
std::optional<std::string> applyOscMessage(const ReceivedOscMessage &message, SettingsHub &hub);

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
    std::optional<OscPacketReader> reader_; // holds the bound socket
    int wake_[2] = {-1, -1}, port_ = 0;
    std::thread thread_;
    std::atomic<long> applied_{0}, ignored_{0};
};

} // namespace tool
