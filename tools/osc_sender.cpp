/*
 * Turns one frame's cell values into OSC messages and sends them over UDP with liblo. Each frame
 * goes out in two passes: the frame header with its full rows, then single cells that differ from
 * the stored previous frame. A pass first queues messages that own their memory, then sendBundles
 * packs them in order into datagrams. Failed bundles from both passes add to one running count.
 */
#include "osc_sender.hpp"

#include <lo/lo.h>

#include <memory>

namespace tool {
namespace {

struct MessageDeleter {
    void operator()(lo_message m) const { lo_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageDeleter>;

struct Pending {
    std::string path;
    Message message;
};

// Builds a message of int32 arguments, head first and then n values from tail. With n at 0 tail is
// not read, so it may be null.
Message ints(std::initializer_list<int32_t> head, const int32_t *tail = nullptr, int n = 0) {
    Message m(lo_message_new());
    for (int32_t v : head)
        lo_message_add_int32(m.get(), v);
    for (int i = 0; i < n; ++i)
        lo_message_add_int32(m.get(), tail[i]);
    return m;
}

// Packs the messages greedily into bundles that each fit one datagram.
long sendBundles(lo_address address, std::vector<Pending> &messages) {
    long failures = 0;
    constexpr std::size_t kBundleHeader = 16; // "#bundle\0" and the time tag
    std::size_t i = 0;
    while (i < messages.size()) {
        lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
        std::size_t size = kBundleHeader;
        std::size_t first = i;
        for (; i < messages.size(); ++i) {
            const std::size_t element =
                4 + lo_message_length(messages[i].message.get(), messages[i].path.c_str());
            // A /vedrano/cell message takes 36 bytes plus its 4-byte size, so 36 of them fill a
            // bundle to 16 + 36 * 40 = 1456 bytes and a 37th would pass 1471. The i > first test
            // admits the first message whatever its size, so the outer loop always advances.
            if (i > first && size + element > kMaxDatagram)
                break;
            size += element;
            // The bundle takes the message over; it keeps no reference count.
            lo_bundle_add_message(bundle, messages[i].path.c_str(), messages[i].message.release());
        }
        if (lo_send_bundle(address, bundle) < 0)
            ++failures;
        lo_bundle_free_messages(bundle); // with its messages and its copies of the paths
    }
    return failures;
}

} // namespace

OscSender::OscSender(const std::string &host, int port) {
    address_ = lo_address_new(host.c_str(), std::to_string(port).c_str());
}

OscSender::~OscSender() {
    if (address_)
        lo_address_free(static_cast<lo_address>(address_));
}

void OscSender::sendFrame(long frame, int32_t cols, int32_t rows, int32_t active,
                          const int32_t *cells) {
    auto address = static_cast<lo_address>(address_);
    std::vector<Pending> messages;
    messages.push_back({"/vedrano/frame", ints({static_cast<int32_t>(frame), cols, rows, active})});
    for (int32_t i = 0; i < rows; ++i)
        messages.push_back(
            {"/vedrano/row", ints({i}, cells + static_cast<std::size_t>(i) * cols, cols)});
    failures_ += sendBundles(address, messages);

    const std::size_t n = static_cast<std::size_t>(cols) * rows;
    // A new grid size, like the first frame, is compared with all zeros, so cells at 0 yield no
    // change message then.
    if (previous_.size() != n)
        previous_.assign(n, 0);
    std::vector<Pending> changes;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * cols + j;
            // The arguments are column, row, value, while the array is indexed row by row.
            if (cells[at] != previous_[at])
                changes.push_back({"/vedrano/cell", ints({j, i, cells[at]})});
            previous_[at] = cells[at];
        }
    failures_ += sendBundles(address, changes);
}

} // namespace tool
