// Live control over OSC: the addresses, and garbage that must change nothing.
#include "osc_wire.hpp"
#include "outputs/osc_listen/osc_listen.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

using osc_wire::be32;
using osc_wire::bundle;
using osc_wire::message;
using osc_wire::padded;

// One reader for every packet, as the listener keeps one.
bool read(const std::string &packet, std::vector<tool::ReceivedOscMessage> &out) {
    // The static reader is built on the first call and lives on through all the tests, so a packet
    // is always read by a reader that has already seen the ones before it, refused ones included.
    // State left over from one packet would show up in the next.
    static tool::OscPacketReader reader;
    EXPECT_FALSE(reader.failure());
    return reader.read(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), out);
}

// Starts from an empty vector each time, so a refusal has to leave it empty. This catches a reader
// that returns false but has already handed over the messages it read before the broken part.
bool parses(const std::string &packet) {
    std::vector<tool::ReceivedOscMessage> out;
    const bool taken = read(packet, out);
    EXPECT_TRUE(taken || out.empty()) << "nothing of a refused packet is kept";
    return taken;
}

// The arguments as the test's own reader sees them: numbers, or the text.
std::vector<double> numbers(const tool::ReceivedOscMessage &m) {
    // A text argument adds its number field as well, so the result is only worth comparing when
    // the type tags hold no 's'.
    std::vector<double> v;
    for (const auto &a : m.arguments)
        v.push_back(a.number);
    return v;
}

TEST(OscListen, MessagesAndBundlesOfAnyDepthAndTimeAreRead) {
    const std::string delta = message("/vedrano/set/delta", {{'i', 40}});
    const std::string grid = message("/vedrano/set/grid", {{'f', 4}, {'i', -3}});
    // Types the command sends none of, written here by hand: 'h', 'd' and 's'.
    const std::string wide = padded("/x") + padded(",hds") + be32(0xffffffffu) + be32(0xfffffffeu) +
                             be32(0x40091eb8u) + be32(0x51eb851fu) + padded("abcd");
    // The second argument is the bundle's time tag. The message is expected from this same read,
    // so a late time must not hold it back.
    const std::string far = bundle({delta}, 0xffffffff00000000ull); // far in the future
    std::string deep = grid;
    // Each pass makes the previous packet the only element of a new bundle, which leaves the grid
    // message 50 levels down and still the only address expected.
    for (int k = 0; k < 50; ++k)
        deep = bundle({deep});
    // Addresses are listed in the order they stand in the packet, with an inner bundle's messages
    // at the place of that bundle: delta, grid, delta. An empty bundle is accepted with no
    // messages, which is not the same as a refusal.
    const struct {
        std::string packet;
        std::vector<std::string> addresses;
    } cases[] = {
        {delta, {"/vedrano/set/delta"}},
        {message("/vedrano/reference"), {"/vedrano/reference"}},
        {bundle({delta, bundle({grid}), delta}),
         {"/vedrano/set/delta", "/vedrano/set/grid", "/vedrano/set/delta"}},
        {far, {"/vedrano/set/delta"}},
        {deep, {"/vedrano/set/grid"}},
        {bundle({}), {}},
        {wide, {"/x"}},
    };
    for (const auto &c : cases) {
        std::vector<tool::ReceivedOscMessage> out;
        ASSERT_TRUE(read(c.packet, out)) << c.packet.size();
        const osc_wire::Packet oracle = osc_wire::decode(c.packet);
        // The sizes are asserted before the loop because it indexes out, the expected addresses
        // and the oracle's messages with the same k.
        ASSERT_EQ(oracle.error, "");
        ASSERT_EQ(out.size(), c.addresses.size());
        ASSERT_EQ(oracle.messages.size(), c.addresses.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k].address, c.addresses[k]);
            std::string types;
            for (const auto &a : out[k].arguments)
                types += a.type;
            EXPECT_EQ(types, oracle.messages[k].types);
            // Packets with text skip the comparison of numbers; the one such case, wide, has its
            // values checked by hand after the loop.
            if (types.find('s') == std::string::npos) {
                EXPECT_EQ(numbers(out[k]), oracle.messages[k].numbers);
            }
        }
    }
    std::vector<tool::ReceivedOscMessage> out;
    ASSERT_TRUE(read(wide, out));
    ASSERT_EQ(out.at(0).arguments.size(), 3u);
    EXPECT_EQ(out[0].arguments[0].number, -2.0); // 'h' 0xfffffffffffffffe
    // The two words 0x40091eb8 and 0x51eb851f are the high and low halves of the double 3.14, so
    // swapping them would fail here.
    EXPECT_DOUBLE_EQ(out[0].arguments[1].number, 3.14);
    EXPECT_EQ(out[0].arguments[2].text, "abcd");
}

TEST(OscListen, MalformedPacketsAreRefused) {
    const std::string good = message("/vedrano/set/delta", {{'i', 40}});
    // The intact message and a nested bundle must pass first, otherwise the refusals below could
    // come from a reader that refuses everything.
    ASSERT_TRUE(parses(good));
    ASSERT_TRUE(parses(bundle({good, bundle({good})})));
    // The message is 28 bytes: 20 of padded address, 4 of type tags, 4 of argument. Cutting 4
    // leaves an 'i' with no value. The bundle cut at 12 bytes ends halfway through its time tag,
    // and the sizes 1000 and 0xffffffff claim more than what follows.
    const std::string cases[] = {
        "",
        "abc",
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() - 4), // a missing argument
        good + std::string(4, '\0'),     // one too many
        padded("vedrano") + padded(","),
        padded("/vedrano/set/delta"),               // no type tags at all
        padded("/vedrano/set/delta") + padded("i"), // no comma
        padded("/vedrano/set/delta") + padded(",x") + be32(1),
        padded("/vedrano/set/delta") + padded(",T"), // a type the command takes nothing of
        std::string("/ved\0\0\0\0", 8) + std::string("no nul after this"),
        bundle({good}).substr(0, 12),
        padded("#bundle") + std::string(8, '\0') + be32(1000) + good,
        padded("#bundle") + std::string(8, '\0') + be32(0xffffffffu) + good,
        bundle({good, good.substr(0, 8)}), // a good message, then a broken one
    };
    for (const auto &packet : cases) {
        EXPECT_FALSE(parses(packet)) << packet.size();
        EXPECT_NE(osc_wire::decode(packet).error, "") << "the oracle agrees " << packet.size();
    }
}

// Whatever liblo takes, the test's own reader reads the same from it.
TEST(OscListen, RandomBytesNeverCrash) {
    // The fixed seed gives the same packets on every run, so a failure can be repeated.
    std::mt19937 random(7);
    const std::string good = message("/vedrano/set/grid", {{'i', 4}, {'i', 3}});
    long taken = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string packet = i % 2 ? good : bundle({good, good});
        // The new length runs from 0 to 7 bytes past the old one, and added bytes are zero. An
        // empty packet is possible, hence the check before the modulo below.
        if (i % 3 == 0)
            packet.resize(random() % (packet.size() + 8));
        for (int k = 0; k < 1 + i % 4; ++k)
            if (!packet.empty())
                packet[random() % packet.size()] = static_cast<char>(random());
        std::vector<tool::ReceivedOscMessage> out;
        // Agreement is asked in one direction only: a refused packet is not shown to the oracle.
        if (!read(packet, out))
            continue;
        ++taken;
        const osc_wire::Packet oracle = osc_wire::decode(packet);
        ASSERT_EQ(out.size(), oracle.messages.size()) << oracle.error;
        for (std::size_t k = 0; k < out.size(); ++k)
            EXPECT_EQ(out[k].address, oracle.messages[k].path);
    }
    // Without enough accepted packets the comparisons above would hardly run and the test would
    // pass while proving little.
    EXPECT_GT(taken, 100);
}

class Listener : public ::testing::TestWithParam<const char *> {
  protected:
    void send(const std::string &packet) {
        // Only IPv6 text contains a colon, so the parameter itself selects the address family.
        const bool v6 = std::strchr(GetParam(), ':') != nullptr;
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage to{};
        socklen_t length;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(listener_.port()));
            inet_pton(AF_INET6, GetParam(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(listener_.port()));
            inet_pton(AF_INET, GetParam(), &a->sin_addr);
            length = sizeof *a;
        }
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), length);
        close(fd);
    }
    // Waits until the listener has looked at `count` datagrams in all.
    void settle(long count) {
        // Polls for up to 400 times 5 ms, about two seconds. The counts run from the start of the
        // listener, so callers pass a running total, and a bundle counts as one datagram however
        // many messages it holds.
        for (int i = 0; i < 400 && listener_.applied() + listener_.ignored() < count; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(listener_.applied() + listener_.ignored(), count);
    }
    // The hub must stay declared before the listener, which is constructed from it and so is also
    // destroyed first.
    tool::SettingsHub hub_{tool::Settings{}};
    tool::OscListener listener_{hub_};
};

TEST_P(Listener, AddressesChangeSettingsAndGarbageNothing) {
    // Port 0 lets the system pick a free port, which send() then reads back, so nothing can be
    // sent before this succeeds. A false result means it started.
    ASSERT_FALSE(listener_.start(GetParam(), 0));
    ASSERT_GT(listener_.port(), 0);
    const std::string garbage[] = {
        "\x01\x02\x03",
        std::string(70000 / 10, '#'),
        message("/vedrano/set/delta", {{'i', 300}}),    // out of range
        message("/vedrano/set/delta", {{'f', 12.5}}),   // not whole
        message("/vedrano/set/grid", {{'i', 4}}),       // one short
        message("/vedrano/mask", {{'i', 8}, {'i', 0}}), // outside the grid
        message("/vedrano/set/colour", {{'i', 1}}),
        message("/vedrano/set/threshold", {{'f', 1.5}}),
        message("/vedrano/set/learn", {{'f', -1}}),          // out of range
        message("/vedrano/set/learn", {{'f', 1}, {'f', 2}}), // two values
        message("/vedrano/set/detect_size", {{'i', 320}}),   // not live
        message("/vedrano/set/shake", {{'i', 2}}),           // no switch
    };
    for (const auto &g : garbage)
        send(g);
    settle(std::size(garbage));
    EXPECT_EQ(listener_.ignored(), static_cast<long>(std::size(garbage)));
    {
        // These are the values of a default Settings, so a changed default has to be changed here
        // too.
        const auto s = hub_.current();
        EXPECT_EQ(s.delta, 30);
        EXPECT_EQ(s.cols, 8);
        EXPECT_DOUBLE_EQ(s.threshold, 0.05);
        EXPECT_TRUE(s.handMask.empty());
        EXPECT_DOUBLE_EQ(s.learn, 3);
        EXPECT_TRUE(s.shake);
    }

    send(message("/vedrano/set/delta", {{'i', 77}}));
    send(bundle({message("/vedrano/set/grid", {{'f', 4}, {'f', 3}}), // Pure Data's floats
                 message("/vedrano/set/threshold", {{'f', 0.25}})}));
    send(message("/vedrano/mask", {{'i', 3}, {'i', 2}}));
    // Any other live key by its name, a Pure Data toggle's 0 for a switch.
    send(bundle({message("/vedrano/set/learn", {{'f', 2.5}}),
                 message("/vedrano/set/hold", {{'i', 2}}),
                 message("/vedrano/set/shake", {{'f', 0}})}));
    // Four more datagrams, two of them bundles: 12 + 4 = 16.
    settle(std::size(garbage) + 4);
    const auto s = hub_.current();
    EXPECT_EQ(s.delta, 77);
    EXPECT_EQ(s.cols, 4);
    EXPECT_EQ(s.rows, 3);
    EXPECT_DOUBLE_EQ(s.threshold, 0.25);
    // Column 3, row 2 is the last cell of the new 4 by 3 grid, as cells count from zero.
    EXPECT_EQ(s.handMask.cells(), (std::vector<tool::Cell>{{3, 2}}));
    EXPECT_DOUBLE_EQ(s.learn, 2.5);
    EXPECT_DOUBLE_EQ(s.hold, 2);
    EXPECT_FALSE(s.shake);

    tool::Settings taken;
    bool reference = false;
    // Taken once before the request to show that none of the earlier messages asked for a
    // reference; the second take must then see the flag.
    hub_.take(taken, reference);
    EXPECT_FALSE(reference);
    send(message("/vedrano/reference"));
    settle(std::size(garbage) + 5);
    hub_.take(taken, reference);
    EXPECT_TRUE(reference);
    listener_.stop();
}

INSTANTIATE_TEST_SUITE_P(Loopback, Listener, ::testing::Values("127.0.0.1", "::1"));

} // namespace
