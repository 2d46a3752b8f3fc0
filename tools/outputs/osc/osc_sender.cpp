/*
 * Turns each frame and each event into OSC bundles and sends them as UDP datagrams to one target.
 * Both paths run the same way: start() picks a time tag and empties the packer, add() collects
 * messages, and send() closes the last bundle and writes the datagrams out. Frame, row and cell
 * messages are held between frames and rewritten in place, so each must be set before it is added
 * and added once per frame at most, since a bundle reads its messages only when it is serialised.
 * Zone and event messages are built anew and freed with their bundle.
 */
#include "outputs/osc/osc_sender.hpp"

#include "text.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace tool {
namespace {

constexpr std::size_t kBundleHeader = 16; // "#bundle\0" and the time tag

// With `binary` only 1 stays 1; -1 and everything else become 0. Without it the value passes
// unchanged.
int32_t cellValue(int32_t v, bool binary) {
    return binary ? (v == 1 ? 1 : 0) : v;
}

// The integer `first`, then `count` zeros of type T, to be set each frame.
template <typename T> lo_message rowMessage(int32_t first, std::size_t count) {
    // All arguments are added here, before a HeldOscMessage takes the argument pointers, because a
    // later add could move them.
    lo_message m = lo_message_new();
    lo_message_add_int32(m, first);
    for (std::size_t c = 0; c < count; ++c)
        if constexpr (std::is_same_v<T, float>)
            lo_message_add_float(m, 0.0f);
        else
            lo_message_add_int32(m, 0);
    return m;
}

// Nobody else holds the result, so the bundle it is added to frees it.
lo_message zoneMessage(const std::string &name, bool active, float level) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, name.c_str());
    lo_message_add_int32(m, active ? 1 : 0);
    lo_message_add_float(m, level);
    return m;
}

lo_message intMessage(std::initializer_list<int32_t> values) {
    lo_message m = lo_message_new();
    for (int32_t v : values)
        lo_message_add_int32(m, v);
    return m;
}

} // namespace

OscPacker::~OscPacker() {
    if (bundle_)
        lo_bundle_free_recursive(bundle_);
}

// The 64-bit tag splits into NTP seconds in the high half and the fraction in the low half.
void OscPacker::start(uint64_t timeTag) {
    if (bundle_)
        lo_bundle_free_recursive(bundle_);
    bundle_ = nullptr;
    count_ = 0;
    tag_ = {static_cast<uint32_t>(timeTag >> 32), static_cast<uint32_t>(timeTag)};
}

void OscPacker::add(const char *path, lo_message message) {
    // Each bundle element is a 4-byte size and the message. A row of 4 columns takes 16 bytes of
    // path, 8 of types and 20 of arguments, so 48 with its size, and a bundle holding just that is
    // 64 bytes.
    const std::size_t element = 4 + lo_message_length(message, path);
    // Only an open bundle is closed for lack of room, and an open one has at least one message, so
    // no empty datagram arises.
    if (bundle_ && bundleSize_ + element > limit_)
        close();
    if (!bundle_) {
        bundle_ = lo_bundle_new(tag_);
        bundleSize_ = kBundleHeader;
    }
    lo_bundle_add_message(bundle_, path, message); // the bundle frees it
    bundleSize_ += element;
}

// Needs an open bundle. Slots of datagrams_ past count_ are left from earlier frames and are
// reused before the vector grows.
void OscPacker::close() {
    if (datagrams_.size() == count_)
        datagrams_.emplace_back();
    std::string &d = datagrams_[count_++];
    // The serialiser writes into the buffer without knowing its size, so the room counted by add()
    // must be there first; the second resize sets the length really written.
    d.resize(bundleSize_);
    std::size_t size = 0;
    lo_bundle_serialise(bundle_, d.data(), &size);
    d.resize(size);
    lo_bundle_free_recursive(bundle_);
    bundle_ = nullptr;
}

// The span points into the packer's own buffers, so it must be used up before the next start() and
// add().
std::span<const std::string> OscPacker::finish() {
    if (bundle_)
        close();
    return {datagrams_.data(), count_};
}

// The extra reference keeps the message alive when a bundle that carried it is freed recursively.
HeldOscMessage::HeldOscMessage(lo_message m) : message_(m) {
    lo_message_incref(m);
    argv_ = lo_message_get_argv(m); // stays valid while no argument is added
}

HeldOscMessage::~HeldOscMessage() {
    if (message_)
        lo_message_free(message_);
}

HeldOscMessage::HeldOscMessage(HeldOscMessage &&other) noexcept
    : message_(std::exchange(other.message_, nullptr)), argv_(std::exchange(other.argv_, nullptr)) {
}

// Swapping leaves the old message with `other`, whose destructor releases it.
HeldOscMessage &HeldOscMessage::operator=(HeldOscMessage &&other) noexcept {
    std::swap(message_, other.message_);
    std::swap(argv_, other.argv_);
    return *this;
}

// liblo keeps arguments in host order and swaps them as it serialises; they
// are aligned to four bytes only, so written byte-wise, not through the union.
void HeldOscMessage::set(int k, int32_t v) const {
    std::memcpy(argv_[k], &v, sizeof v);
}

void HeldOscMessage::set(int k, float v) const {
    std::memcpy(argv_[k], &v, sizeof v);
}

// Seconds sit above the fraction, so two tags compare as plain integers in time order.
uint64_t oscTimeTag() {
    lo_timetag now;
    lo_timetag_now(&now);
    return static_cast<uint64_t>(now.sec) << 32 | now.frac;
}

OscSender::OscSender(const OscTarget &target, bool binary) : target_(target), binary_(binary) {
    // The socket takes the family of the resolved address, so IPv4 and IPv6 targets both work.
    socket_ = ::socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        failure_ = "cannot make a socket for --osc " + inQuotes(target.text) + " (" +
                   std::strerror(errno) + ")";
}

OscSender::~OscSender() {
    if (socket_ >= 0)
        ::close(socket_);
}

void OscSender::start() {
    // Distinct, increasing tags, so a receiver can join the bundles of one
    // frame by their tag even when two frames fall in one clock tick.
    uint64_t tag = oscTimeTag();
    // Also covers a clock set back: with a last tag of 100 and a clock at 90, the frame gets 101.
    if (tag <= lastTag_)
        tag = lastTag_ + 1;
    lastTag_ = tag;
    packer_.start(tag);
}

// Through the command's own socket rather than liblo's: liblo 0.31 sends
// from IPv4 sockets only, and resolves names again where ours are resolved
// once, at start.
void OscSender::send() {
    for (const std::string &d : packer_.finish()) {
        if (socket_ < 0)
            return;
        ssize_t n;
        do
            n = sendto(socket_, d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr *>(&target_.address), target_.length);
        while (n < 0 && errno == EINTR);
        // A failed datagram does not stop the ones after it. The text of the first failure is kept
        // and later ones are only counted.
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

void OscSender::shape(int32_t cols, int32_t rows, bool levels, bool moving) {
    const std::size_t width = static_cast<std::size_t>(cols);
    if (!head_.get())
        head_ = HeldOscMessage(intMessage({0, 0, 0, 0}));
    // The argument count tells the old width, one more than the columns because of the leading row
    // index: 6 columns make 7 arguments.
    if (rows_.size() != static_cast<std::size_t>(rows) ||
        (!rows_.empty() && lo_message_get_argc(rows_[0].get()) != cols + 1)) {
        rows_.clear();
        levels_.clear();
        moving_.clear();
        for (int32_t r = 0; r < rows; ++r)
            rows_.emplace_back(rowMessage<int32_t>(r, width));
    }
    // Levels and moving rows are made when a frame first brings them, and stay held through frames
    // without them until the grid changes.
    if (levels && levels_.empty())
        for (int32_t r = 0; r < rows; ++r)
            levels_.emplace_back(rowMessage<float>(r, width));
    if (moving && moving_.empty())
        for (int32_t r = 0; r < rows; ++r)
            moving_.emplace_back(rowMessage<int32_t>(r, width));
}

// The order matters: shape() makes the held messages fit the grid before they are indexed, and
// start() comes before the first add().
void OscSender::frame(const FrameInfo &f) {
    const std::size_t cols = static_cast<std::size_t>(f.cols), count = cols * f.rows;
    shape(f.cols, f.rows, f.levels != nullptr, f.moving != nullptr);
    start();
    head_.set(0, static_cast<int32_t>(f.frame));
    head_.set(1, f.cols);
    head_.set(2, f.rows);
    head_.set(3, static_cast<int32_t>(f.active));
    packer_.add("/vedrano/frame", head_.get());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        for (std::size_t c = 0; c < cols; ++c)
            rows_[r].set(static_cast<int>(c + 1), cellValue(f.cells[r * cols + c], binary_));
        packer_.add("/vedrano/row", rows_[r].get());
    }
    if (f.levels)
        for (std::size_t r = 0; r < levels_.size(); ++r) {
            for (std::size_t c = 0; c < cols; ++c)
                levels_[r].set(static_cast<int>(c + 1), f.levels[r * cols + c]);
            packer_.add("/vedrano/levels", levels_[r].get());
        }
    if (f.moving)
        for (std::size_t r = 0; r < moving_.size(); ++r) {
            for (std::size_t c = 0; c < cols; ++c)
                moving_[r].set(static_cast<int>(c + 1), int32_t{f.moving[r * cols + c]});
            packer_.add("/vedrano/moving", moving_[r].get());
        }
    // A new grid, even one of as many cells (4x3 after 6x2): every cell is news.
    if (f.cols != previousCols_ || previous_.size() != count)
        havePrevious_ = false;
    previousCols_ = f.cols;
    previous_.resize(count);
    std::size_t changed = 0;
    for (int32_t r = 0; r < f.rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const int32_t v = f.cells[r * cols + c];
            // The raw value is remembered, not its binary form, so a step from 0 to -1 counts as a
            // change even when both are sent as 0.
            int32_t &was = previous_[r * cols + c];
            if (!havePrevious_ || v != was) {
                // Every changed cell needs a message of its own; reusing one would overwrite a
                // cell still waiting in the open bundle.
                if (changed == cells_.size())
                    cells_.emplace_back(intMessage({0, 0, 0}));
                const HeldOscMessage &cell = cells_[changed++];
                cell.set(0, static_cast<int32_t>(c));
                cell.set(1, r);
                cell.set(2, cellValue(v, binary_));
                packer_.add("/vedrano/cell", cell.get());
            }
            was = v;
        }
    havePrevious_ = true;
    zones_.clear();
    if (f.zones)
        for (const ZoneState &z : *f.zones) {
            packer_.add("/vedrano/zone", zoneMessage(z.zone->name, z.active, z.level));
            // Names are copied so event() can switch these zones off after the frame is gone.
            zones_.push_back(z.zone->name);
        }
    send();
}

void OscSender::event(const Event &e) {
    start();
    lo_message m = lo_message_new();
    // c_str(): a NUL inside the kind ends the string, as OSC strings end.
    lo_message_add_string(m, e.kind.c_str());
    lo_message_add_int32(m, static_cast<int32_t>(e.seq));
    lo_message_add_int32(m, static_cast<int32_t>(e.frame));
    lo_message_add_float(m, static_cast<float>(e.time));
    // The number of cells goes out, not the cells; an event without a peak sends 0.
    lo_message_add_int32(m, static_cast<int32_t>(e.cells.size()));
    lo_message_add_float(m, static_cast<float>(e.peak.value_or(0.0)));
    packer_.add("/vedrano/event", m);
    if (e.kind == "source_lost" || e.kind == "source_gave_up") // nothing is seen until it is back
        for (const std::string &name : zones_)
            packer_.add("/vedrano/zone", zoneMessage(name, false, 0.0f));
    send();
}

} // namespace tool
