#include "outputs/osc/osc_sender.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tool {
namespace {

void putBig32(std::string &out, uint32_t v) {
    const uint32_t big = htonl(v);
    out.append(reinterpret_cast<const char *>(&big), 4);
}

// An OSC string: the text, a NUL, and NULs up to a multiple of four bytes.
void putPadded(std::string &out, std::string_view text) {
    out.append(text);
    out.append(4 - text.size() % 4, '\0');
}

int32_t cellValue(int32_t v, bool binary) {
    return binary ? (v == 1 ? 1 : 0) : v;
}

} // namespace

OscMessage &OscMessage::i(int32_t v) {
    tags_ += 'i';
    putBig32(args_, static_cast<uint32_t>(v));
    return *this;
}

OscMessage &OscMessage::f(float v) {
    tags_ += 'f';
    putBig32(args_, std::bit_cast<uint32_t>(v));
    return *this;
}

OscMessage &OscMessage::s(std::string_view v) {
    tags_ += 's';
    // A NUL inside would end the string early and misalign what follows.
    putPadded(args_, v.substr(0, v.find('\0')));
    return *this;
}

std::string OscMessage::bytes() const {
    std::string out;
    out.reserve(path_.size() + tags_.size() + args_.size() + 8);
    putPadded(out, path_);
    putPadded(out, tags_);
    out += args_;
    return out;
}

std::vector<std::string> packBundles(const std::vector<std::string> &messages, uint64_t timeTag,
                                     std::size_t limit) {
    std::string header("#bundle\0", 8);
    putBig32(header, static_cast<uint32_t>(timeTag >> 32));
    putBig32(header, static_cast<uint32_t>(timeTag));
    std::vector<std::string> bundles;
    std::string bundle;
    for (const std::string &m : messages) {
        const std::size_t element = 4 + m.size();
        if (!bundle.empty() && bundle.size() + element > limit) {
            bundles.push_back(std::move(bundle));
            bundle.clear();
        }
        if (bundle.empty())
            bundle = header;
        putBig32(bundle, static_cast<uint32_t>(m.size()));
        bundle += m;
    }
    if (!bundle.empty())
        bundles.push_back(std::move(bundle));
    return bundles;
}

uint64_t oscTimeTag() {
    using namespace std::chrono;
    constexpr uint64_t kNtpToUnix = 2208988800u; // seconds from 1900 to 1970
    const auto since = system_clock::now().time_since_epoch();
    const auto secs = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs).count();
    const uint64_t fraction = (static_cast<uint64_t>(nanos) << 32) / 1000000000u;
    return (static_cast<uint64_t>(secs.count()) + kNtpToUnix) << 32 | fraction;
}

OscSender::OscSender(const OscTarget &target, bool binary) : target_(target), binary_(binary) {
    socket_ = ::socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        failure_ = "cannot make a socket for --osc " + inQuotes(target.text) + " (" +
                   std::strerror(errno) + ")";
}

OscSender::~OscSender() {
    if (socket_ >= 0)
        close(socket_);
}

void OscSender::send(const std::vector<std::string> &messages) {
    if (socket_ < 0)
        return;
    // Distinct, increasing tags, so a receiver can join the bundles of one
    // frame by their tag even when two frames fall in one clock tick.
    uint64_t tag = oscTimeTag();
    if (tag <= lastTag_)
        tag = lastTag_ + 1;
    lastTag_ = tag;
    for (const std::string &d : packBundles(messages, tag)) {
        ssize_t n;
        do
            n = sendto(socket_, d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr *>(&target_.address), target_.length);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(d.size())) {
            ++sent_;
        } else if (!failure_) {
            ++failures_;
            failure_ = "cannot send OSC to " + inQuotes(target_.text) + " (" +
                       (n < 0 ? std::strerror(errno) : "datagram cut short") + ")";
        } else {
            ++failures_;
        }
    }
}

void OscSender::frame(const FrameInfo &f) {
    const std::size_t cols = static_cast<std::size_t>(f.cols), count = cols * f.rows;
    std::vector<std::string> messages;
    messages.reserve(1 + 2 * static_cast<std::size_t>(f.rows));
    messages.push_back(OscMessage("/vedrano/frame")
                           .i(static_cast<int32_t>(f.frame))
                           .i(f.cols)
                           .i(f.rows)
                           .i(static_cast<int32_t>(f.active))
                           .bytes());
    for (int32_t r = 0; r < f.rows; ++r) {
        OscMessage row("/vedrano/row");
        row.i(r);
        for (std::size_t c = 0; c < cols; ++c)
            row.i(cellValue(f.cells[r * cols + c], binary_));
        messages.push_back(row.bytes());
    }
    if (f.levels)
        for (int32_t r = 0; r < f.rows; ++r) {
            OscMessage row("/vedrano/levels");
            row.i(r);
            for (std::size_t c = 0; c < cols; ++c)
                row.f(f.levels[r * cols + c]);
            messages.push_back(row.bytes());
        }
    if (previous_.size() != count)
        havePrevious_ = false; // a new grid: every cell is news
    previous_.resize(count);
    for (int32_t r = 0; r < f.rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const int32_t v = f.cells[r * cols + c];
            int32_t &was = previous_[r * cols + c];
            if (!havePrevious_ || v != was)
                messages.push_back(OscMessage("/vedrano/cell")
                                       .i(static_cast<int32_t>(c))
                                       .i(r)
                                       .i(cellValue(v, binary_))
                                       .bytes());
            was = v;
        }
    havePrevious_ = true;
    send(messages);
}

void OscSender::event(const Event &e) {
    send({OscMessage("/vedrano/event")
              .s(e.kind)
              .i(static_cast<int32_t>(e.seq))
              .i(static_cast<int32_t>(e.frame))
              .f(static_cast<float>(e.time))
              .i(static_cast<int32_t>(e.cells.size()))
              .f(static_cast<float>(e.peak.value_or(0.0)))
              .bytes()});
}

} // namespace tool
