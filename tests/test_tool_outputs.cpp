// The command's outputs: OSC as a receiver decodes it, checked writes, the
// checks of output values before the source opens, the terminal view and
// the pictures; first the pieces driven directly, then the command as a
// user runs it.
#include "command_process.hpp"
#include "moving_square.hpp"
#include "osc_wire.hpp"
#include "output_checks.hpp"
#include "outputs.hpp"
#include "outputs/osc/osc_sender.hpp"
#include "outputs/pictures/pictures.hpp"
#include "outputs/terminal/terminal_view.hpp"

#include <vedrano.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <variant>

namespace fs = std::filesystem;

namespace {

// ---- Decoding what a receiver gets -----------------------------------------

using Decoded = osc_wire::Message;

// One datagram taken apart: the bundle's 64-bit time tag and its messages in the order they were
// packed. The tests compare tags to tell which frame a datagram belongs to.
struct Bundle {
    uint64_t tag = 0;
    std::vector<Decoded> messages;
};

// Every datagram the command sends is one bundle, read whole by the tests'
// own reader.
Bundle decodeBundle(const std::string &d) {
    // Decoding errors are reported with EXPECT, so a malformed datagram marks the test as failed
    // but still returns whatever was parsed. Callers therefore check the message count before they
    // index into it.
    const osc_wire::Packet p = osc_wire::decode(d);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.bundle) << "not a bundle";
    return {p.tag, p.messages};
}

// A UDP receiver on loopback, IPv4 or IPv6, that keeps what arrives and
// where it came from.
class Receiver {
  public:
    explicit Receiver(int family) {
        // The tests let the sender finish before they call drain(), so a whole run's datagrams
        // have to wait in the socket's queue. The buffer asked for is 8 MiB; the kernel may grant
        // less, and the result is not checked because small runs fit anyway.
        fd_ = socket(family, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            // The port is left at zero, so the kernel picks a free one and test runs side by side
            // do not collide. getsockname() then reads back which port it was. A failed bind is
            // only remembered: a machine without IPv6 shows up through bound().
            bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~Receiver() { close(fd_); }
    bool bound() const { return bound_; }
    int port() const { return port_; }
    // Everything that arrives until the line has been quiet for `quietMs`.
    std::vector<std::string> drain(int quietMs = 300) {
        std::vector<std::string> got;
        // 65536 bytes is more than the largest UDP payload, so recvfrom() cannot cut a datagram
        // short, and each call returns exactly one.
        std::string buf(65536, '\0');
        pollfd p{fd_, POLLIN, 0};
        // The timeout starts anew for each datagram: quietMs is the longest gap tolerated, not a
        // limit on the whole drain. The final wait always costs that gap, 300 ms by default.
        while (poll(&p, 1, quietMs) > 0) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                break;
            got.emplace_back(buf.data(), static_cast<std::size_t>(n));
            // sockaddr_storage has room for either family, and ss_family says which layout
            // recvfrom() filled in. Ports arrive in network byte order, hence ntohs().
            const int port = from.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6 &>(from).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in &>(from).sin_port);
            // A set, so a sender that keeps one socket leaves a single entry however many
            // datagrams it sends. A sender that opened a socket per datagram would normally leave
            // several.
            senderPorts.insert(port);
        }
        return got;
    }
    std::set<int> senderPorts;

  private:
    int fd_ = -1, port_ = 0;
    bool bound_ = false;
};

tool::OscTarget target(const std::string &text) {
    // Resolves an address a test relies on. If it is refused, the message is recorded as a failure
    // first, and std::get then throws on the wrong alternative, which ends the test instead of
    // going on with no address.
    auto r = tool::resolveOscTarget(text);
    if (auto *p = std::get_if<tool::Problem>(&r))
        ADD_FAILURE() << p->message;
    return std::get<tool::OscTarget>(r);
}

// A frame of a small grid, with levels that tell every cell apart.
struct TestFrame {
    int32_t cols, rows;
    // Row by row, cols * rows entries, 1 for an active cell and -1 for a quiet one. Cell (column
    // c, row r) is at r * cols + c, the index used by the tests below.
    std::vector<int32_t> cells;
    // Empty when the frame has no levels, otherwise one per cell in the same order as `cells`.
    std::vector<float> levels;
    std::vector<uint8_t> moving; // none: the rule did not look at the picture
    // The FrameInfo holds pointers into this object's vectors and owns nothing. The TestFrame must
    // stay alive and its vectors must not be resized while the result is in use. An empty vector
    // becomes a null pointer, which is how a frame says that it has no levels or no moving flags.
    tool::FrameInfo info(long n) {
        tool::FrameInfo f;
        f.frame = n;
        f.cols = cols;
        f.rows = rows;
        f.cells = cells.data();
        f.levels = levels.empty() ? nullptr : levels.data();
        f.moving = moving.empty() ? nullptr : moving.data();
        f.active = std::count(cells.begin(), cells.end(), 1);
        return f;
    }
};

TestFrame testFrame(int32_t cols, int32_t rows, int seed, bool levels = true) {
    TestFrame t{cols, rows, {}, {}, {}};
    for (int32_t k = 0; k < cols * rows; ++k) {
        // Since 7 leaves 1 when divided by 3, this marks each third cell and the seed shifts the
        // pattern. Seed 0 activates cells 0, 3, 6, 9 of a 4x3 grid, seed 1 activates 2, 5, 8, 11
        // and seed 2 activates 1, 4, 7, 10, so two frames with different seeds share no active
        // cell.
        t.cells.push_back((k * 7 + seed) % 3 == 0 ? 1 : -1);
        // Multiples of 1/64 plus 1/8 are exact in a float at these sizes, so a level sent as a
        // 32-bit float can be compared with == after decoding.
        if (levels)
            t.levels.push_back(static_cast<float>(k) / 64.0f + 0.125f);
    }
    return t;
}

// ---- OSC pieces -------------------------------------------------------------

// A frame's messages as the packer gets them: `count` of /m k, 12 bytes each.
void addCounted(tool::OscPacker &packer, int count) {
    // The 12 bytes are "/m" padded to 4, ",i" padded to 4 and the integer's 4. The counter k is
    // the payload, so the test can see a lost, doubled or reordered message.
    for (int k = 0; k < count; ++k) {
        lo_message m = lo_message_new();
        lo_message_add_int32(m, k);
        packer.add("/m", m);
    }
}

TEST(OscPacker, BundlesKeepOrderFitTheLimitAndShareTheTag) {
    // A bundle has a 16-byte header, and each 12-byte message costs 16 with its length prefix. 40
    // messages need 16 + 640 = 656 bytes: a limit of 656 gives one bundle, 655 pushes the last
    // message into a second. A limit of 100 leaves 84 bytes, so 5 messages per bundle and 8
    // bundles. Limits of 32 and 20 both give 40 bundles of one message.
    const struct {
        std::size_t limit, bundles;
    } cases[] = {{16 + 40 * 16, 1}, {16 + 40 * 16 - 1, 2}, {16 + 16, 40}, {100, 8}, {20, 40}};
    for (const auto &c : cases) {
        tool::OscPacker packer(c.limit);
        // Twice: what the first round left must not reach the second.
        for (int round = 0; round < 2; ++round) {
            const uint64_t tag = 0x1122334455667788ull + static_cast<uint64_t>(round);
            // start() has to drop what an earlier round added. The first round leaves 3 messages
            // under another tag and does not call finish(); if they survived, the second round
            // would find more than 40 messages and the count would restart partway.
            packer.start(tag);
            addCounted(packer, round == 0 ? 3 : 40);
            if (round == 0)
                continue; // started again without finishing
            const auto bundles = packer.finish();
            EXPECT_EQ(bundles.size(), c.bundles) << c.limit;
            // Runs on across the bundles and is not reset for each, so it checks the order inside
            // a bundle and from one bundle to the next.
            int next = 0;
            for (const auto &d : bundles) {
                // A message too large for the limit goes alone, over it.
                EXPECT_LE(d.size(), std::max<std::size_t>(c.limit, 32)) << c.limit;
                const Bundle b = decodeBundle(d);
                EXPECT_EQ(b.tag, tag);
                for (const auto &m : b.messages) {
                    EXPECT_EQ(m.path, "/m");
                    EXPECT_EQ(m.numbers.at(0), next++);
                }
            }
            EXPECT_EQ(next, 40) << c.limit;
        }
    }
}

TEST(OscEncoding, TimeTagIsNow) {
    // The upper half of an OSC time tag counts seconds since 1900, while std::time() counts from
    // 1970; 2208988800 is the distance between the two. The tolerance of 2 covers whole-second
    // rounding and a second that ticks over between the two calls.
    const double now = static_cast<double>(std::time(nullptr));
    const uint64_t tag = tool::oscTimeTag();
    EXPECT_NEAR(static_cast<double>(tag >> 32) - 2208988800.0, now, 2.0);
}

// The parameter is the address family, so the same frames are checked over IPv4 and IPv6.
class OscFrames : public ::testing::TestWithParam<int> {};

// What a receiver gets for three frames: one bundle each (the grid is
// small), in order frame, rows, levels, moving (when known), then exactly
// the cells that changed.
TEST_P(OscFrames, OneBundlePerFrameWithRowsLevelsAndChanges) {
    const int family = GetParam();
    Receiver rx(family);
    ASSERT_TRUE(rx.bound());
    // An IPv6 address contains colons itself, so the brackets are what separate it from the port.
    const std::string where = family == AF_INET6 ? "[::1]:" : "127.0.0.1:";
    tool::OscSender osc(target(where + std::to_string(rx.port())), false);
    ASSERT_TRUE(osc.ok());
    // Frames 0 and 1 start out equal and differ in cell 5 alone, so frame 1 must carry a single
    // cell message. Frame 1 then has 0, 3, 5, 6, 9 active and frame 2 has 2, 5, 8, 11; cell 5
    // stays active, which leaves seven changes: 0, 2, 3, 6, 8, 9, 11.
    std::vector<TestFrame> frames = {testFrame(4, 3, 0), testFrame(4, 3, 0), testFrame(4, 3, 1)};
    frames[1].cells[5] = -frames[1].cells[5];
    frames[2].moving = {0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1}; // only the last frame knows
    for (std::size_t n = 0; n < frames.size(); ++n)
        osc.frame(frames[n].info(static_cast<long>(n)));
    const auto got = rx.drain();
    // ASSERT rather than EXPECT, because the loop below indexes `got` by frame number.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(rx.senderPorts.size(), 1u) << "one socket for every datagram";
    EXPECT_FALSE(osc.failure());
    uint64_t lastTag = 0;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const Bundle b = decodeBundle(got[n]);
        // Strictly greater: frames sent straight after one another must still get different,
        // rising tags, or a receiver could not tell which datagrams belong together.
        EXPECT_GT(b.tag, lastTag);
        lastTag = b.tag;
        const TestFrame &f = frames[n];
        std::vector<Decoded> expected;
        // The expected messages are built in the exact order of the wire, because the comparison
        // at the end goes position by position. The type strings here carry OSC's leading comma;
        // the reader gives them without it, so it is put back when comparing.
        expected.push_back({"/vedrano/frame",
                            ",iiii",
                            {static_cast<double>(n), 4, 3,
                             static_cast<double>(std::count(f.cells.begin(), f.cells.end(), 1))},
                            ""});
        for (int r = 0; r < 3; ++r) {
            // The first number of a row message is the row's index and the cells follow, so a
            // 4-column row has five integers.
            Decoded row{"/vedrano/row", ",iiiii", {static_cast<double>(r)}, ""};
            for (int c = 0; c < 4; ++c)
                row.numbers.push_back(f.cells[r * 4 + c]);
            expected.push_back(row);
        }
        for (int r = 0; r < 3; ++r) {
            Decoded row{"/vedrano/levels", ",iffff", {static_cast<double>(r)}, ""};
            for (int c = 0; c < 4; ++c)
                row.numbers.push_back(f.levels[r * 4 + c]);
            expected.push_back(row);
        }
        // The second half of the condition skips the loop for frames whose moving flags are
        // unknown: these must send no such message at all, rather than rows of zeros.
        for (int r = 0; r < 3 && !f.moving.empty(); ++r) {
            Decoded row{"/vedrano/moving", ",iiiii", {static_cast<double>(r)}, ""};
            for (int c = 0; c < 4; ++c)
                row.numbers.push_back(f.moving[r * 4 + c]);
            expected.push_back(row);
        }
        // Changed cells are expected row by row, but the message names the column before the row.
        // The n == 0 test comes first because it both makes the first frame send all its cells and
        // keeps frames[n - 1] from reaching before the start. The three frames total 19, 8 and 17
        // messages.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                if (n == 0 || frames[n - 1].cells[r * 4 + c] != f.cells[r * 4 + c])
                    expected.push_back({"/vedrano/cell",
                                        ",iii",
                                        {static_cast<double>(c), static_cast<double>(r),
                                         static_cast<double>(f.cells[r * 4 + c])},
                                        ""});
        ASSERT_EQ(b.messages.size(), expected.size()) << "frame " << n;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(b.messages[k].path, expected[k].path) << n << "/" << k;
            EXPECT_EQ("," + b.messages[k].types, expected[k].types) << n << "/" << k;
            // Exact comparison of doubles, which works because the integers are small and the
            // levels are values a float holds without rounding.
            EXPECT_EQ(b.messages[k].numbers, expected[k].numbers) << n << "/" << k;
        }
    }
}

// Names the two variants, so a failure reads IPv4 or IPv6 rather than a bare index.
INSTANTIATE_TEST_SUITE_P(Families, OscFrames, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &p) { return p.param == AF_INET6 ? "IPv6" : "IPv4"; });

TEST(OscSender, WideFramesSplitIntoBundlesThatShareTheFramesTag) {
    Receiver rx(AF_INET);
    tool::OscSender osc(target("127.0.0.1:" + std::to_string(rx.port())), false);
    // Width 280 is chosen close to the limit. A levels message takes 16 bytes of path, 284 of
    // types and 1124 of numbers, 1424 in all; with its length and the bundle header that is 1444,
    // still under 1472. The first frame's 1120 cell messages at 40 bytes each, length included,
    // then need many more bundles.
    TestFrame a = testFrame(280, 4, 0), b = testFrame(280, 4, 2);
    osc.frame(a.info(0));
    osc.frame(b.info(1));
    // Counts messages by path under each tag, whatever datagram they came in. A frame split over
    // many bundles thus collapses into one entry, which is what a receiver that groups by tag
    // would see.
    std::map<uint64_t, std::map<std::string, int>> byTag;
    for (const auto &d : rx.drain()) {
        // 1472 bytes is what a 1500-byte Ethernet packet leaves after the 20-byte IPv4 and 8-byte
        // UDP headers. A larger datagram would be split on such a network, and losing one piece
        // would lose it whole.
        EXPECT_LT(d.size(), 1472u);
        const Bundle bundle = decodeBundle(d);
        for (const auto &m : bundle.messages)
            ++byTag[bundle.tag][m.path];
    }
    ASSERT_EQ(byTag.size(), 2u) << "one tag per frame";
    // Splitting must not repeat the frame header or any row: each tag has one frame message and
    // one message per row for cells and levels, though they lie in different datagrams.
    for (auto &[tag, paths] : byTag) {
        EXPECT_EQ(paths["/vedrano/frame"], 1);
        EXPECT_EQ(paths["/vedrano/row"], 4);
        EXPECT_EQ(paths["/vedrano/levels"], 4);
    }
    // The map is sorted by tag and tags rise with time, so its first entry is the first frame.
    EXPECT_EQ(byTag.begin()->second["/vedrano/cell"], 280 * 4); // the first frame: all
}

TEST(OscSender, BinaryCellsAndEvents) {
    Receiver rx(AF_INET);
    tool::OscSender osc(target("127.0.0.1:" + std::to_string(rx.port())), true);
    // Made without levels, so the sender is handed a null pointer for them.
    TestFrame f = testFrame(3, 2, 0, false);
    osc.frame(f.info(9));
    tool::Event e;
    e.seq = 4;
    e.kind = "motion_start";
    e.frame = 9;
    e.time = 1.25;
    // Two cells: the event message carries how many there are and not their positions, so the
    // decoded number to look for is 2.
    e.cells = {{0, 0}, {2, 1}};
    e.peak = 0.75;
    osc.event(e);
    const auto got = rx.drain();
    // The frame and the event are separate datagrams, in the order they were handed over.
    ASSERT_EQ(got.size(), 2u);
    int cellsSeen = 0;
    for (const auto &m : decodeBundle(got[0]).messages) {
        EXPECT_NE(m.path, "/vedrano/levels") << "no levels without them";
        if (m.path == "/vedrano/row") {
            const std::size_t row = static_cast<std::size_t>(m.numbers[0]);
            for (std::size_t k = 1; k < m.numbers.size(); ++k) {
                // Number 0 is the row index, so the cell of column k - 1 sits at position k. In
                // binary form a quiet cell's -1 becomes 0 and an active 1 stays 1.
                EXPECT_EQ(m.numbers[k], f.cells[row * 3 + k - 1] == 1 ? 1 : 0);
            }
        }
        if (m.path == "/vedrano/cell") {
            // Every cell on the first frame, quiet ones (0) included.
            const int at = static_cast<int>(m.numbers[1] * 3 + m.numbers[0]);
            EXPECT_EQ(m.numbers[2], f.cells[at] == 1 ? 1 : 0);
            ++cellsSeen;
        }
    }
    EXPECT_EQ(cellsSeen, 6);
    const auto event = decodeBundle(got[1]).messages;
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].path, "/vedrano/event");
    EXPECT_EQ(event[0].types, "siifif");
    EXPECT_EQ(event[0].text, "motion_start");
    // The reader puts the string in `text` and leaves it out of `numbers`. What remains is
    // sequence, frame, time, cell count and peak; 1.25 and 0.75 are exact in 32-bit floats, so
    // they come back unchanged.
    EXPECT_EQ(event[0].numbers, (std::vector<double>{4, 9, 1.25, 2, 0.75}));
}

// The sender keeps its messages from frame to frame: a grid of another shape
// (the same cell count included) and levels that come and go must each be
// sent as they are, every cell again after a change of grid.
TEST(OscSender, GridChangesAndLevelsThatComeAndGoAreSentAsTheyAre) {
    Receiver rx(AF_INET);
    tool::OscSender osc(target("127.0.0.1:" + std::to_string(rx.port())), false);
    // The sequence drops the levels on the same grid, then goes from 4x3 to 6x2, which also has 12
    // cells, so comparing cell counts alone would miss the change. It repeats that grid unchanged,
    // shrinks to 2x5 without levels and finally brings the levels back. Each step would expose a
    // message kept from an earlier frame.
    std::vector<TestFrame> frames = {testFrame(4, 3, 0),        testFrame(4, 3, 1, false),
                                     testFrame(6, 2, 2),        testFrame(6, 2, 2),
                                     testFrame(2, 5, 0, false), testFrame(2, 5, 1)};
    for (std::size_t n = 0; n < frames.size(); ++n)
        osc.frame(frames[n].info(static_cast<long>(n)));
    const auto got = rx.drain();
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const TestFrame &f = frames[n];
        // Comparing the columns is enough for this list, because each change of grid in it changes
        // the width too.
        const bool newGrid = n == 0 || frames[n - 1].cols != f.cols;
        // The counters for rows and levels double as the row index expected next, so a missing,
        // repeated or misplaced row fails at once.
        std::size_t rows = 0, levels = 0, cells = 0;
        for (const auto &m : decodeBundle(got[n]).messages) {
            if (m.path == "/vedrano/frame") {
                EXPECT_EQ(m.numbers, (std::vector<double>{
                                         static_cast<double>(n), double(f.cols), double(f.rows),
                                         double(std::count(f.cells.begin(), f.cells.end(), 1))}));
                continue;
            }
            if (m.path == "/vedrano/cell") {
                const std::size_t at =
                    static_cast<std::size_t>(m.numbers.at(1) * f.cols + m.numbers.at(0));
                // The value is checked for each cell message that arrives, on unchanged grids as
                // well; the number of such messages is checked only when the grid is new.
                EXPECT_EQ(m.numbers.at(2), f.cells.at(at)) << n;
                ++cells;
                continue;
            }
            const bool level = m.path == "/vedrano/levels";
            ASSERT_TRUE(level || m.path == "/vedrano/row") << m.path;
            // One more than the columns, for the row index in front. It is asserted before the
            // loop below indexes up to m.numbers[f.cols].
            ASSERT_EQ(m.numbers.size(), static_cast<std::size_t>(f.cols) + 1) << n;
            EXPECT_EQ(m.numbers[0], static_cast<double>(level ? levels : rows)) << n;
            for (int32_t c = 0; c < f.cols; ++c) {
                const std::size_t at = (level ? levels : rows) * f.cols + c;
                EXPECT_EQ(m.numbers[c + 1], level ? f.levels.at(at) : f.cells.at(at)) << n;
            }
            ++(level ? levels : rows);
        }
        EXPECT_EQ(rows, static_cast<std::size_t>(f.rows)) << n;
        // No levels must mean no levels messages, even right after a frame that had them.
        EXPECT_EQ(levels, f.levels.empty() ? 0u : static_cast<std::size_t>(f.rows)) << n;
        if (newGrid) {
            EXPECT_EQ(cells, f.cells.size()) << n;
        }
    }
}

// Strings of every length modulo 4 shift what follows; each must realign,
// and a NUL inside a kind ends it there rather than misaligning the rest.
TEST(OscSender, EventKindsOfEveryLengthKeepTheNumbersAligned) {
    Receiver rx(AF_INET);
    tool::OscSender osc(target("127.0.0.1:" + std::to_string(rx.port())), false);
    // OSC strings end with a NUL and are padded to a multiple of 4: "abc" takes 4 bytes, "abcd"
    // takes 8 and an empty string still takes 4. The last kind is built with its length, 5,
    // because the constructor from a plain literal would stop at the inner NUL and there would be
    // nothing to test.
    const std::string kinds[] = {
        "", "a", "ab", "abc", "abcd", "motion_start", std::string("ab\0cd", 5)};
    long seq = 0;
    for (const std::string &kind : kinds) {
        tool::Event e;
        e.seq = ++seq;
        e.kind = kind;
        // A negative frame and an odd cell count give the fields after the string distinct values,
        // so a shift by one field would show.
        e.frame = -7;
        e.time = 0.5;
        e.cells.resize(3);
        osc.event(e); // no peak: 0
    }
    const auto got = rx.drain();
    ASSERT_EQ(got.size(), std::size(kinds));
    for (std::size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].size() % 4, 0u);
        const Bundle b = decodeBundle(got[n]);
        ASSERT_EQ(b.messages.size(), 1u);
        EXPECT_EQ(b.messages[0].types, "siifif");
        // For kinds without a NUL, find() gives npos and substr() keeps the whole string; for
        // "ab\0cd" it gives 2 and "ab" is expected.
        EXPECT_EQ(b.messages[0].text, kinds[n].substr(0, kinds[n].find('\0')));
        EXPECT_EQ(b.messages[0].numbers,
                  (std::vector<double>{static_cast<double>(n + 1), -7, 0.5, 3, 0}));
    }
}

TEST(OscTarget, ValuesAreParsedAndRefusedQuoted) {
    // Refused values must also say what was wrong, and `says` is the part of the message looked
    // for. An IPv6 address without brackets is refused because nothing shows whether its last
    // group belongs to the address or is the port. The 21-digit port does not fit a 64-bit integer
    // and must be quoted as typed.
    const struct {
        const char *value;
        int family; // 0: refused with status 2
        const char *says;
    } cases[] = {
        {"127.0.0.1:9000", AF_INET, ""},
        {"[::1]:9000", AF_INET6, ""},
        {"", 0, "not \"\""},
        {"nohost", 0, "\"nohost\""},
        {"host:0", 0, "from 1 to 65535"},
        {"h:99999", 0, "from 1 to 65535"},
        {"127.0.0.1:123456789012345678901", 0, "\"127.0.0.1:123456789012345678901\""},
        {"127.0.0.1:", 0, "from 1 to 65535"},
        {":9000", 0, "host is missing"},
        {"::1:9000", 0, "in brackets"},
        {"[::1]9000", 0, "IPv6"},
        {"[::1", 0, "IPv6"},
        {"[]:9000", 0, "host is missing"},
        {"127.0.0.1:9x", 0, "from 1 to 65535"},
    };
    for (const auto &c : cases) {
        const auto r = tool::resolveOscTarget(c.value);
        if (c.family) {
            ASSERT_TRUE(std::holds_alternative<tool::OscTarget>(r)) << c.value;
            const auto &t = std::get<tool::OscTarget>(r);
            EXPECT_EQ(t.address.ss_family, c.family) << c.value;
            const int port =
                c.family == AF_INET6
                    ? ntohs(reinterpret_cast<const sockaddr_in6 &>(t.address).sin6_port)
                    : ntohs(reinterpret_cast<const sockaddr_in &>(t.address).sin_port);
            // The accepted values all name port 9000, so one constant serves for both families.
            EXPECT_EQ(port, 9000);
        } else {
            ASSERT_TRUE(std::holds_alternative<tool::Problem>(r)) << c.value;
            const auto &p = std::get<tool::Problem>(r);
            EXPECT_EQ(p.status, 2) << c.value;
            EXPECT_NE(p.message.find(c.says), std::string::npos) << p.message;
            // 4294967295 is the largest 32-bit unsigned value. A port too long for its type must
            // not come back in the message as such a clamped number, since the user did not type
            // it.
            EXPECT_EQ(p.message.find("4294967295"), std::string::npos) << p.message;
        }
    }
}

// ---- Checked writes ---------------------------------------------------------

TEST(Sink, AFullDeviceFailsWithAMessage) {
    // On Linux each write to /dev/full fails with ENOSPC, so a full disk can be staged without
    // filling one.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    tool::Sink sink(fd, "standard output");
    EXPECT_FALSE(sink.write("{\"frame\":0}\n"));
    // write() returns false for both a lost reader and a real error; closed() and failure() tell
    // them apart, and only one of them may be set. The next test shows the opposite case.
    EXPECT_FALSE(sink.closed());
    ASSERT_TRUE(sink.failure());
    EXPECT_EQ(*sink.failure(), "cannot write to standard output (No space left on device)");
    EXPECT_FALSE(sink.write("more")) << "a failed sink stays failed";
    close(fd);
}

TEST(Sink, AGoneReaderIsClosedNotFailed) {
    // The setting is process-wide and is not put back here, so it also holds for tests that run
    // later in the same process.
    std::signal(SIGPIPE, SIG_IGN); // as the command does: EPIPE instead of death
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    tool::Sink sink(p[1], "standard output");
    EXPECT_TRUE(sink.write("first\n"));
    // Zeroed, so that the six bytes read are followed by a terminator and can be compared as a C
    // string.
    char buf[16] = {};
    ASSERT_EQ(read(p[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "first\n");
    // With the only read end closed, the next write to the pipe gets EPIPE. The first write had to
    // come before this to show that the same sink worked until then.
    close(p[0]);
    EXPECT_FALSE(sink.write("second\n"));
    EXPECT_TRUE(sink.closed());
    EXPECT_FALSE(sink.failure());
    close(p[1]);
}

// ---- Output paths -----------------------------------------------------------

class OutputPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps two test runs at the same time out of each other's folder. The
        // directory is named folder.png so that it passes the check of the picture format and
        // reaches the check for folders.
        dir_ = fs::temp_directory_path() / ("vedrano-paths-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "folder.png");
        std::ofstream(dir_ / "kept.png") << "old";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(OutputPaths, FormFirstThenWritabilityThenDistinctFiles) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::string fresh = (dir_ / "new.png").string(), kept = (dir_ / "kept.png").string();
    // Status 2 is for a value wrong in itself, 1 for a path the file system refuses.
    // /proc/version.png is used because no file can be created in /proc even by root, so the case
    // holds whoever runs the tests. The last case spells one new file in two ways, which plain
    // text comparison would take for two files.
    const struct {
        Pairs given;
        int status; // 0: accepted
        const char *says;
    } cases[] = {
        {{{"--snapshot", fresh}}, 0, ""},
        {{{"--heatmap", kept}}, 0, ""},
        {{{"--snapshot", fresh}, {"--heatmap", kept}}, 0, ""},
        {{{"--snapshot", ""}}, 2, "--snapshot needs a file name"},
        {{{"--heatmap", (dir_ / "a.nopicture").string()}}, 2, "no picture format"},
        {{{"--snapshot", (dir_ / "missing" / "a.png").string()}}, 1, "cannot be written"},
        {{{"--snapshot", (dir_ / "folder.png").string()}}, 1, "is a folder"},
        {{{"--heatmap", "/proc/version.png"}}, 1, "cannot be written"},
        // The value that is wrong in itself is told before the unwritable one.
        {{{"--snapshot", (dir_ / "missing" / "a.png").string()}, {"--heatmap", "x.bad"}},
         2,
         "\"x.bad\""},
        {{{"--snapshot", fresh}, {"--heatmap", (dir_ / "." / "new.png").string()}},
         2,
         "name one file"},
    };
    for (const auto &c : cases) {
        const auto problem = tool::checkPictureOptions(c.given);
        const std::string label = c.given.front().second;
        if (c.status == 0) {
            // GoogleTest evaluates the streamed part only when the check fails, so
            // problem->message is not touched while `problem` is empty.
            EXPECT_FALSE(problem) << label << ": " << problem->message;
        } else {
            ASSERT_TRUE(problem) << label;
            EXPECT_EQ(problem->status, c.status) << problem->message;
            EXPECT_NE(problem->message.find(c.says), std::string::npos) << problem->message;
        }
    }
    // Several cases above accept this path, so testing whether it could be written must not leave
    // an empty file there, and an existing picture must keep its content until the run has a new
    // one to put in its place.
    EXPECT_FALSE(fs::exists(fresh)) << "a check leaves nothing behind";
    std::ifstream in(kept);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old") << "a check does not truncate";
}

// ---- The terminal view -----------------------------------------------------

using testing_command::slurp;

// Visible characters of a drawing's line, escapes removed.
std::vector<std::string> visibleLines(const std::string &drawing) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t k = 0; k < drawing.size(); ++k) {
        // Skips from the escape to the letter that ends the sequence; `continue` then lets the
        // loop step past that letter. "\033[32m#\033[0m\n" yields the line "#". Text after the
        // last line feed is not returned, so each line of a drawing has to end with one.
        if (drawing[k] == '\033') {
            while (k < drawing.size() && !std::isalpha(static_cast<unsigned char>(drawing[k])))
                ++k;
            continue;
        }
        if (drawing[k] == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (drawing[k] != '\r') {
            line += drawing[k];
        }
    }
    return lines;
}

TEST(TerminalView, GridsLargerThanTheTerminalAreScaledToFit) {
    // The last column is left free, so 80 columns hold 79 marks: 79 cells fit one to one, 80 need
    // two cells per mark and give 40. For 400 cells the mark covers 6 and ceil(400 / 6) is 67. 100
    // rows on 24 lines take 5 per mark, giving 20 lines. A 1x1 terminal still gets one mark.
    const struct {
        int32_t cols, rows;
        tool::TerminalSize size;
        std::size_t width, lines; // of the grid drawn
    } cases[] = {
        {8, 6, {80, 24}, 8, 6},    {79, 3, {80, 24}, 79, 3},  {80, 3, {80, 24}, 40, 3},
        {400, 3, {80, 24}, 67, 3}, {5, 100, {80, 24}, 5, 20}, {1000, 1000, {40, 10}, 39, 8},
        {3, 2, {1, 1}, 1, 1},
    };
    for (const auto &c : cases) {
        TestFrame f = testFrame(c.cols, c.rows, 0, false);
        // One active cell in the far corner must still show.
        std::fill(f.cells.begin(), f.cells.end(), -1);
        // A mark that stands for several cells must show active if one of them is. The last mark
        // is the hard one, because it may cover a smaller remainder of the grid, as with 400 cells
        // in marks of 6.
        f.cells.back() = 1;
        for (bool colour : {false, true}) {
            const auto lines = visibleLines(tool::renderFrame(f.info(7), c.size, colour));
            // One line more than the grid, for the header in front. The check is repeated with
            // colours on, whose escapes must not count towards the width.
            ASSERT_EQ(lines.size(), 1 + c.lines) << c.cols << "x" << c.rows;
            for (const auto &line : lines)
                EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(1, c.size.columns - 1)))
                    << line;
            EXPECT_EQ(lines[1].size(), c.width) << c.cols << "x" << c.rows;
            EXPECT_EQ(lines.back().back(), '#') << c.cols << "x" << c.rows;
            // The header obeys the width limit too, so a 40-column terminal may have no room for
            // the note about the scale; it is looked for only on wider ones.
            if (c.width < static_cast<std::size_t>(c.cols) && c.size.columns > 40) {
                EXPECT_NE(lines[0].find("each mark"), std::string::npos) << lines[0];
            }
        }
    }
}

TEST(TerminalView, SizeFromTheEnvironmentWhenNotATerminal) {
    // /dev/null is not a terminal and has no size to report, so only COLUMNS and LINES, or the
    // defaults of 80 and 24, can supply one. Words, negative numbers, overflowing digits and an
    // empty string all fall back to the default.
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    const struct {
        const char *columns, *lines;
        int wantColumns, wantLines;
    } cases[] = {{"50", "12", 50, 12},
                 {nullptr, nullptr, 80, 24},
                 {"abc", "-3", 80, 24},
                 {"99999999999999999999", "", 80, 24}};
    for (const auto &c : cases) {
        c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
        c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
        const tool::TerminalSize size = tool::terminalSize(fd);
        EXPECT_EQ(size.columns, c.wantColumns) << (c.columns ? c.columns : "unset");
        EXPECT_EQ(size.lines, c.wantLines) << (c.lines ? c.lines : "unset");
    }
    // The environment belongs to the whole process and is inherited by the commands that later
    // tests start, so it must not keep this test's values.
    unsetenv("COLUMNS");
    unsetenv("LINES");
    close(fd);
}

TEST(TerminalView, TheLastFrameIsAlwaysDrawn) {
    const fs::path file = fs::temp_directory_path() / ("vedrano-view-" + std::to_string(getpid()));
    // A plain file takes the terminal's place, so what was drawn can be read back afterwards. The
    // inner block ends the view and the sink before the file is closed and read.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        tool::Sink sink(fd, "the terminal");
        tool::TerminalView view(sink, nullptr, false, 0, [] { return tool::TerminalSize{}; });
        // Far faster than the redraw pace: most frames are not drawn at once.
        for (long n = 0; n < 50; ++n) {
            TestFrame f = testFrame(6, 2, static_cast<int>(n), false);
            view.frame(f.info(n));
        }
        // The pace may have held back the newest frame, and finish() is the last chance to draw
        // it. Without that the screen would end on an older frame.
        view.finish(tool::Summary{});
    }
    close(fd);
    const std::string text = slurp(file);
    fs::remove(file);
    const auto last = text.rfind("frame ");
    ASSERT_NE(last, std::string::npos);
    // The nine characters include the space after 49, so a longer number beginning with 49 would
    // not match.
    EXPECT_EQ(text.compare(last, 9, "frame 49 "), 0) << text.substr(last);
    // Each drawing has a header and two rows, three line feeds. Drawing all 50 frames would give
    // at least 150, so fewer shows that some were skipped.
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 50 * 3) << "the pace was kept";
}

// What a terminal shows after `text`: only the moves the view uses (carriage
// return, line feed, cursor up, erase to the end of the line) and colours.
std::vector<std::string> screenAfter(const std::string &text) {
    // A small model of a terminal: the screen's lines plus a cursor. Feeding it everything written
    // shows what a person would see at the end, which the raw text cannot, since redraws overwrite
    // earlier lines.
    std::vector<std::string> screen(1);
    std::size_t row = 0, col = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '\033' && k + 1 < text.size() && text[k + 1] == '[') {
            std::size_t end = k + 2;
            while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end])))
                ++end;
            const std::string arg = text.substr(k + 2, end - k - 2);
            // The cursor stops at the top line, as on a real terminal; without the min() the
            // unsigned row would wrap around. A missing count means one line. Other final letters,
            // such as the m of a colour, change nothing on the screen.
            if (text[end] == 'A')
                row -= std::min<std::size_t>(row, arg.empty() ? 1 : std::stoul(arg));
            else if (text[end] == 'K')
                screen[row].resize(std::min(screen[row].size(), col));
            k = end;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            ++row;
            col = 0;
        } else {
            // Writing past the end of a line fills the gap with spaces, so text keeps its column.
            // Inside the line the character replaces the old one, and what lies to its right stays
            // until it is erased.
            if (screen[row].size() <= col)
                screen[row].resize(col + 1, ' ');
            screen[row][col++] = c;
        }
        if (screen.size() <= row)
            screen.resize(row + 1);
    }
    // The line feed after the last line of output opens an empty line; dropping such lines lets
    // the test compare the exact number of lines.
    while (!screen.empty() && screen.back().empty())
        screen.pop_back();
    return screen;
}

TEST(TerminalView, EventLinesGoAboveTheDrawingAndNeverShiftIt) {
    const fs::path file = fs::temp_directory_path() / ("vedrano-note-" + std::to_string(getpid()));
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        tool::Sink sink(fd, "the terminal");
        // The progress bar on the same screen, as stderr on one terminal is.
        tool::TerminalView view(sink, &sink, false, 100, [] { return tool::TerminalSize{}; });
        // The notes come in the middle of a run, when a drawing and a bar are already on the
        // screen. They must take that place and let the drawing move down, or parts of an older
        // drawing would remain between the lines.
        for (long n = 0; n < 30; ++n) {
            TestFrame f = testFrame(6, 3, static_cast<int>(n), false);
            view.frame(f.info(n));
            if (n == 10)
                view.note("vedrano: camera 0: source_lost");
            if (n == 20)
                view.note("vedrano: camera 0: source_back");
        }
        view.finish(tool::Summary{});
    }
    close(fd);
    const auto screen = screenAfter(slurp(file));
    fs::remove(file);
    // Two notes, then one drawing of the last frame and its progress bar.
    ASSERT_EQ(screen.size(), 2u + 1u + 3u + 1u) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[0], "vedrano: camera 0: source_lost");
    EXPECT_EQ(screen[1], "vedrano: camera 0: source_back");
    EXPECT_EQ(screen[2].rfind("frame 29 ", 0), 0u) << screen[2];
    for (int r = 3; r < 6; ++r)
        EXPECT_EQ(screen[r].size(), 6u) << screen[r];
    // The view was told to expect 100 frames and got 30.
    EXPECT_NE(screen[6].find("30%"), std::string::npos) << screen[6];
}

TEST(TerminalView, TheShadeHookDrawsEachCell) {
    TestFrame f = testFrame(4, 1, 0, true);
    f.cells = {1, -1, 1, -1};
    f.levels = {0.9f, 0.1f, 0.4f, 0.0f};
    const std::string drawing =
        tool::renderFrame(f.info(0), {80, 24}, false, [](int32_t cell, float level, bool) {
            return std::string(1, cell == 1 ? (level > 0.5f ? '@' : '+') : ' ');
        });
    EXPECT_EQ(visibleLines(drawing).at(1), "@ + ");
}

// ---- Pictures ---------------------------------------------------------------

TEST(Pictures, DrawingOutOfMemoryIsAMessageNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer an allocation past the cap is reported and ends
    // the process (its operator new never throws), so the fault cannot be staged.
    GTEST_SKIP() << "AddressSanitizer ends the process on an exhausted heap";
#endif
    // In a child whose address space is capped just above what it uses, so
    // the heat map's copy of the reference cannot be had.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Allocated before the cap, so that only the copy fails. It takes 3000 * 3000 * 3 =
        // 27,000,000 bytes, while the cap leaves 8 MiB, 8,388,608 bytes, above what is in use.
        cv::Mat reference(3000, 3000, CV_8UC3, cv::Scalar(10, 20, 30));
        long pages = 0;
        // The first field of statm is the size of the process's address space in pages, the same
        // quantity RLIMIT_AS limits. Zero means that it could not be read.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t used = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
        rlimit cap{used + (8u << 20), used + (8u << 20)};
        if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0)
            _exit(77);
        // The picture is made inside the callback, so writePicture() is the one that must catch
        // the failed allocation and turn it into a message with the picture's name.
        const auto problem = tool::writePicture("/tmp/never-written.png", "the heat map", [&] {
            return tool::heatmapImage(reference, 8, 6, std::vector<double>(48, 0.5));
        });
        _exit(problem && problem->find("the heat map") != std::string::npos &&
                      problem->find("out of memory") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An uncaught exception or an abort would end the child by signal, which this tells apart from
    // a wrong message, exit status 1. Status 77 means that the fault could not be staged, and the
    // test is skipped.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "the address space cannot be capped here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pictures, BothWrittenAtTheEndAndFailuresNamed) {
    const fs::path dir = fs::temp_directory_path() / ("vedrano-pics-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string snap = (dir / "snap.png").string(), heat = (dir / "heat.png").string();
    tool::FinalPictures final;
    // Plain colours, no active cell and shares of zero leave nothing to draw over the images. With
    // 80x60 pixels and a 4x3 grid each cell is 20x20, so pixel (5, 5) lies well inside the first
    // one. PNG loses nothing, so the colours can be compared exactly.
    final.frame = cv::Mat(60, 80, CV_8UC3, cv::Scalar(0, 255, 0));
    final.reference = cv::Mat(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
    final.cols = 4;
    final.rows = 3;
    final.cells.assign(12, -1);
    tool::Summary s;
    s.cols = 4;
    s.rows = 3;
    s.shares.assign(12, 0.0);
    // The result is either the output or a message saying why it was refused. The std::get in the
    // check below would throw on a success, but it is evaluated only if the check fails.
    auto made = tool::makePicturesOutput(snap, heat, final);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<tool::Output>>(made))
        << std::get<std::string>(made);
    auto &pictures = std::get<std::unique_ptr<tool::Output>>(made);
    EXPECT_FALSE(fs::exists(snap)) << "nothing is written before the end";
    pictures->finish(s);
    EXPECT_FALSE(pictures->failure()) << *pictures->failure();
    const cv::Mat snapshot = cv::imread(snap), heatmap = cv::imread(heat);
    ASSERT_FALSE(snapshot.empty());
    ASSERT_FALSE(heatmap.empty());
    EXPECT_EQ(snapshot.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 255, 0)) << "the last frame";
    EXPECT_EQ(heatmap.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0)) << "the reference";

    // The folder goes away during the run: the end says which picture failed.
    fs::remove_all(dir);
    // finish() runs a second time on the same output, now with nowhere to write. Both pictures
    // must be attempted: the failure names the snapshot and the heat map, so the first error may
    // not hide the second.
    pictures->finish(s);
    ASSERT_TRUE(pictures->failure());
    EXPECT_NE(pictures->failure()->find("cannot write the snapshot \"" + snap + "\""),
              std::string::npos)
        << *pictures->failure();
    EXPECT_NE(pictures->failure()->find("cannot write the heat map"), std::string::npos);
    // The same missing folder is refused at the start when the output is made anew. The empty
    // second name means that no heat map is wanted.
    const auto refused = tool::makePicturesOutput(snap, "", final);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    const std::string &error = std::get<std::string>(refused);
    EXPECT_NE(error.find("--snapshot \"" + snap + "\" cannot be written"), std::string::npos)
        << error;

    fs::create_directories(dir);
    // Holds no image, as when the source ends before its first frame. Making the output still
    // succeeds, because the path is fine; only the end can tell that there is nothing to write.
    const tool::FinalPictures none;
    auto madeNothing = tool::makePicturesOutput(snap, "", none);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<tool::Output>>(madeNothing));
    auto &nothing = std::get<std::unique_ptr<tool::Output>>(madeNothing);
    nothing->finish(s);
    ASSERT_TRUE(nothing->failure());
    EXPECT_NE(nothing->failure()->find("no frame was processed"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace

// ---- The command as a user runs it ------------------------------------------

namespace {

constexpr int kFrames = 24;
const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

using testing_command::Outcome;
using testing_command::shellQuote;

// Runs the built command on a generated clip. Folder and clip are made once for the suite and
// shared; out.txt and err.txt are reused by each run, so tests of this suite must not run at the
// same time within one process.
class Run : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("vedrano-outputs-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        pattern_ = vt::writeMovingSquare(dir_, kFrames, 160, 120);
        // A path where no clip is written. With it as the source, "cannot open" in the output
        // would prove that the command got as far as opening it.
        missing_ = (dir_ / "no-such-clip.avi").string();
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The command through sh; `out` is where its standard output goes.
    static Outcome run(const std::string &args, const std::string &out = "") {
        const fs::path outFile = dir_ / "out.txt", errFile = dir_ / "err.txt";
        // `args` is shell text and is used as it stands, so callers quote their own paths. `out`
        // is not quoted either, and replaces the file as the target of standard output.
        const std::string cmd = shellQuote(VEDRANO_COMMAND) + " " + args + " >" +
                                (out.empty() ? shellQuote(outFile.string()) : out) + " 2>" +
                                shellQuote(errFile.string());
        return shell(cmd, outFile, errFile);
    }
    static Outcome shell(const std::string &cmd, const fs::path &outFile, const fs::path &errFile) {
        return testing_command::runShell(cmd, outFile, errFile);
    }
    static std::vector<nlohmann::json> jsonLines(const std::string &text) {
        std::vector<nlohmann::json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // The third argument turns exceptions off: bad text comes back as a discarded value,
            // and the failure can show the line. The value is still added, so line counts stay
            // right.
            auto j = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
            lines.push_back(j);
        }
        return lines;
    }
    // Only the frame lines of --json, without the event lines between them.
    static std::vector<nlohmann::json> frameLines(const std::string &text) {
        std::vector<nlohmann::json> frames;
        // Lines without a "type" count as an empty one and are left out.
        for (auto &line : jsonLines(text))
            if (line.value("type", "") == "frame")
                frames.push_back(std::move(line));
        return frames;
    }
    static bool has(const std::string &text, const std::string &what) {
        return text.find(what) != std::string::npos;
    }

    static inline fs::path dir_;
    static inline std::string pattern_, missing_;
};

TEST_F(Run, BadValuesAreToldQuotedBeforeTheSourceOpens) {
    const std::string folder = dir_.string();
    fs::create_directories(dir_ / "folder.png");
    // The source is missing in each case, so a command that opened it too early would complain
    // about the wrong thing. The values are quoted for the shell here, which is why an empty one
    // is written as ''.
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--delta 256", 2, "\"256\""},
        {"--delta 99999999999999999999", 2, "\"99999999999999999999\""},
        {"--grid 0x5", 2, "\"0x5\""},
        {"--grid 1001x2", 2, "1000"},
        {"--frames 99999999999999999999", 2, "\"99999999999999999999\""},
        {"--renew -1", 2, "\"-1\""},
        {"--osc ''", 2, "--osc"},
        {"--osc ::1:9000", 2, "brackets"},
        {"--osc '[::1]:70000'", 2, "from 1 to 65535"},
        {"--snapshot out.nopicture", 2, "\"out.nopicture\""},
        {"--heatmap ''", 2, "--heatmap needs a file name"},
        {"--snapshot " + shellQuote(folder + "/missing/s.png"), 1, "cannot be written"},
        {"--heatmap " + shellQuote(folder + "/folder.png"), 1, "is a folder"},
        {"--snapshot " + shellQuote(folder + "/a.png") + " --heatmap " +
             shellQuote(folder + "/./a.png"),
         2, "name one file"},
    };
    for (const auto &c : cases) {
        const Outcome r = run(c.args + " " + shellQuote(missing_));
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "vedrano: ") && has(r.err, c.says)) << c.args << "\n" << r.err;
        EXPECT_FALSE(has(r.err, "cannot open")) << c.args << ": the source was opened first";
        // The pointer to --help belongs to mistakes in the command line, status 2. It must be
        // absent for status 1, where the value is well formed and the file system is the obstacle.
        EXPECT_EQ(has(r.err, "(see vedrano --help)"), c.status == 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST_F(Run, VersionIsTheLibrarys) {
    const Outcome r = run("--version");
    EXPECT_EQ(r.status, 0);
    // Asks the library the test is linked with, so the expected text follows the library's version
    // by itself.
    EXPECT_EQ(r.out, std::string("vedrano ") + vedranoVersion() + "\n");
}

TEST_F(Run, JsonThatCannotBeWrittenFailsLoudly) {
    const fs::path heat = dir_ / "full-heat.png";
    // Standard output goes to /dev/full, so the first JSON line that is written out fails. The
    // error, the summary and the heat map must all survive that, because none of them depends on
    // standard output.
    const Outcome r = run(
        "--json --heatmap " + shellQuote(heat.string()) + " " + shellQuote(pattern_), "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "vedrano: cannot write") && has(r.err, "No space left on device"))
        << r.err;
    EXPECT_TRUE(has(r.err, "frames processed:")) << "the summary still comes";
    EXPECT_FALSE(cv::imread(heat.string()).empty()) << "and so do the pictures";
}

TEST_F(Run, AClosedPipeEndsQuietlyWith141AndThePictures) {
    if (!fs::exists(kClip))
        GTEST_SKIP() << kClip << " is missing";
    const fs::path heat = dir_ / "pipe-heat.png", err = dir_ / "pipe-err.txt";
    // The command is started without a shell, so the test holds the pipe itself and sees the
    // command's own exit status rather than one a shell made of it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(p[1], 1);
        // The child must give up its copy of the read end. If it kept one, the pipe would still
        // have a reader after the parent closed its own, and the command would block on a full
        // pipe instead of getting EPIPE.
        close(p[0]);
        close(p[1]);
        if (!freopen(err.c_str(), "w", stderr))
            _exit(126);
        // Wide lines fill the pipe long before the clip ends.
        execl(VEDRANO_COMMAND, "vedrano", "--json", "--grid", "60x40", "--heatmap", heat.c_str(),
              kClip, static_cast<char *>(nullptr));
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and a child that died early would
    // leave fgets() waiting for ever instead of seeing the end.
    close(p[1]);
    FILE *lines = fdopen(p[0], "r");
    char buf[1 << 16];
    ASSERT_TRUE(std::fgets(buf, sizeof buf, lines));
    std::fclose(lines); // the reader goes away, as `| head -1` does
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // 141 is 128 + 13, the status a shell reports for a process ended by SIGPIPE. The command
    // exits with it on its own, as the check before this shows, and so has time to write its
    // pictures.
    EXPECT_EQ(WEXITSTATUS(status), 141);
    const std::string printed = slurp(err);
    EXPECT_FALSE(has(printed, "cannot write")) << printed;
    EXPECT_FALSE(has(printed, "the end of")) << "it stopped early";
    EXPECT_FALSE(cv::imread(heat.string()).empty());
}

TEST_F(Run, TheLibrarysLinesOnlyWithVerbose) {
    for (bool verbose : {false, true}) {
        const Outcome r =
            run(std::string(verbose ? "--verbose " : "") + "--json " + shellQuote(pattern_));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::size_t frames = frameLines(r.out).size();
        // One frame fewer than the clip holds is accepted. The exact number is then compared with
        // the one in the closing message.
        EXPECT_GE(frames, static_cast<std::size_t>(kFrames - 1));
        for (const char *line : {"StartCapture", "StopCapture"}) {
            EXPECT_FALSE(has(r.out, line)) << line;
            // The library's lines belong on standard error and only with --verbose. Standard
            // output must be free of them in both runs, or the JSON could not be parsed.
            EXPECT_EQ(has(r.err, line), verbose) << line << "\n" << r.err;
        }
        EXPECT_FALSE(has(r.out + (verbose ? "" : r.err), "Errore nella cvQueryFrame"));
        EXPECT_TRUE(has(r.err, "vedrano: the end of " + pattern_ + ", after " +
                                   std::to_string(frames) + " processed frames"))
            << r.err;
    }
}

TEST_F(Run, BinaryCellsAreZeroAndOne) {
    // Two runs over the same clip with the same settings, so the frames can be compared one by
    // one; only the form of the cells may differ.
    const Outcome plain = run("--json --grid 4x3 --delta 20 " + shellQuote(pattern_));
    const Outcome binary = run("--json --binary --grid 4x3 --delta 20 " + shellQuote(pattern_));
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(binary.status, 0);
    const auto a = frameLines(plain.out), b = frameLines(binary.out);
    ASSERT_EQ(a.size(), b.size());
    long active = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 4; ++j) {
                const int v = a[n]["cells"][i][j];
                EXPECT_EQ(b[n]["cells"][i][j], v == 1 ? 1 : 0) << n;
                active += v == 1;
            }
        EXPECT_EQ(b[n]["active"], a[n]["active"]);
    }
    // Guards against a comparison that proves nothing: if no cell were ever active, all the checks
    // above would pass on zeros.
    EXPECT_GT(active, 0);
}

TEST_F(Run, OscArrivesOverIPv6InOneBundlePerFrame) {
    // Opened before the command starts, because UDP does not keep datagrams for a receiver that
    // comes later. They wait in the socket's buffer until the command has ended.
    Receiver rx(AF_INET6);
    ASSERT_TRUE(rx.bound());
    const Outcome r = run("--json --grid 4x3 --delta 20 --osc '[::1]:" + std::to_string(rx.port()) +
                          "' " + shellQuote(pattern_));
    ASSERT_EQ(r.status, 0) << r.err;
    // Every JSON line of a frame or an event is one datagram, in the same
    // order; the source's opening has none.
    std::vector<nlohmann::json> lines;
    for (auto &line : jsonLines(r.out))
        if (line.value("type", "") != "opened")
            lines.push_back(std::move(line));
    const auto got = rx.drain();
    // The counts must be equal before the loop pairs datagram n with line n; one lost or extra
    // datagram would shift all that follow.
    ASSERT_EQ(got.size(), lines.size()) << "a small grid's frame fits one datagram";
    EXPECT_EQ(rx.senderPorts.size(), 1u);
    long events = 0;
    for (std::size_t n = 0; n < got.size(); ++n) {
        const Bundle b = decodeBundle(got[n]);
        ASSERT_FALSE(b.messages.empty());
        const auto &line = lines[n];
        if (line["type"] == "event") {
            ++events;
            // An event has a datagram to itself. Its sequence and frame number are compared with
            // the JSON line, so the two outputs must agree on them and not just on the kind.
            ASSERT_EQ(b.messages.size(), 1u);
            EXPECT_EQ(b.messages[0].path, "/vedrano/event");
            EXPECT_EQ(b.messages[0].text, line["kind"].get<std::string>());
            EXPECT_EQ(b.messages[0].numbers.at(0), line["seq"].get<double>());
            EXPECT_EQ(b.messages[0].numbers.at(1), line["frame"].get<double>());
            continue;
        }
        EXPECT_EQ(b.messages[0].path, "/vedrano/frame");
        EXPECT_EQ(b.messages[0].numbers, (std::vector<double>{line["frame"].get<double>(), 4, 3,
                                                              line["active"].get<double>()}));
    }
    EXPECT_GT(events, 0) << "the square's motion makes events";
}

// Names are resolved in a network namespace of its own, with nothing but
// loopback: the resolver cannot be reached, so it is never asked.
TEST_F(Run, HostNamesAreResolvedOnceAtStart) {
    // Creating a network namespace needs privileges that many machines do not give, so it is tried
    // first with a command that does nothing.
    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private network namespace here (needs root)";
    const fs::path out = dir_ / "ns-out.txt", err = dir_ / "ns-err.txt";
    auto isolated = [&](const std::string &args) {
        // A new namespace starts with loopback down; it is brought up so that "localhost" leads
        // somewhere. Paths are quoted once for the inner shell, and the whole text again for the
        // outer one.
        const std::string inner = "ip link set lo up; exec " + shellQuote(VEDRANO_COMMAND) + " " +
                                  args + " >" + shellQuote(out.string()) + " 2>" +
                                  shellQuote(err.string());
        return shell("unshare -n sh -c " + shellQuote(inner), out, err);
    };
    // The source is missing too, so the message shows that the name was looked up before the
    // source was opened.
    const Outcome unknown = isolated("--osc no-such-host.invalid:9000 " + shellQuote(missing_));
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_TRUE(has(unknown.err, "\"no-such-host.invalid\" cannot be resolved")) << unknown.err;
    EXPECT_FALSE(has(unknown.err, "cannot open")) << unknown.err;
    // Nothing listens in the fresh namespace, and the run must still succeed: UDP has no
    // connection, and an absent receiver does not count as a failed send. --frames 3 ends the run
    // early.
    const Outcome known = isolated("--frames 3 --osc localhost:9 " + shellQuote(pattern_));
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_TRUE(has(known.out, "frames processed: 3")) << known.out;
}

// A datagram that cannot be sent is a failed write like any other.
TEST_F(Run, OscThatCannotBeSentFails) {
    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private network namespace here (needs root)";
    const fs::path out = dir_ / "down-out.txt", err = dir_ / "down-err.txt";
    // Loopback left down: every send fails at once.
    const Outcome r = shell("unshare -n " + shellQuote(VEDRANO_COMMAND) + " --osc 127.0.0.1:9 " +
                                shellQuote(pattern_) + " >" + shellQuote(out.string()) + " 2>" +
                                shellQuote(err.string()),
                            out, err);
    // A failed send found during the run gives status 1, unlike an address that cannot be
    // resolved, which is refused with 2 before the start.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "vedrano: cannot send OSC to \"127.0.0.1:9\" (Network is unreachable)"))
        << r.err;
    EXPECT_TRUE(has(r.out, "frames processed: 1")) << "it stops at the first failure\n" << r.out;
}

TEST_F(Run, AGridWiderThanTheTerminalIsNotGarbled) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const std::string session = "vedrano-wide-" + std::to_string(getpid());
    // The sleep keeps the tmux session open after the command ends; otherwise the pane would close
    // before its content could be read.
    const std::string cmd = "env NO_COLOR=1 " + shellQuote(VEDRANO_COMMAND) +
                            " --grid 100x4 --delta 20 " + shellQuote(pattern_) + "; sleep 30";
    ASSERT_EQ(
        std::system(
            ("tmux new-session -d -x 60 -y 30 -s " + session + " " + shellQuote(cmd)).c_str()),
        0);
    std::string screen;
    // Up to 300 tries, 100 ms apart, so at least 30 seconds in the worst case. It stops as soon as
    // the summary appears, which comes after the last drawing.
    for (int i = 0; i < 300 && !has(screen, "frames processed"); ++i) {
        usleep(100000);
        // "-S -" starts the capture at the beginning of the history, so lines that scrolled off
        // the top are seen too. Old headers would otherwise escape the count below.
        FILE *p = popen(("tmux capture-pane -p -S - -t " + session).c_str(), "r");
        screen.clear();
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            screen.append(buf, n);
        pclose(p);
    }
    // The session is closed before the checks, so a failure does not leave it running.
    std::system(("tmux kill-session -t " + session).c_str());
    // Wrapped lines, or a motion event's line printed under the drawing,
    // would leave old headers and rows behind on the screen.
    EXPECT_TRUE(has(screen, "vedrano: motion_start #1")) << screen;
    // Each redraw has to overwrite the one before, so a single header may remain, however many
    // frames were drawn.
    std::size_t headers = 0;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        headers += line.rfind("frame ", 0) == 0;
    EXPECT_EQ(headers, 1u) << screen;
    EXPECT_TRUE(has(screen, "frame " + std::to_string(kFrames - 1) + " "))
        << "the last frame is drawn\n"
        << screen;
    // 60 columns leave room for 59 marks, so 100 cells need two per mark and the grid is drawn 50
    // wide. The four rows fit as they are, hence 2x1.
    EXPECT_TRUE(has(screen, "(each mark 2x1")) << screen;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        EXPECT_LE(line.size(), 60u);
}

} // namespace
