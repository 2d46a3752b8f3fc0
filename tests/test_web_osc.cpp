// Live control over OSC: the addresses, and garbage that must change nothing.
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

std::string oscString(const std::string &s) {
    std::string out = s;
    out.append(4 - s.size() % 4, '\0');
    return out;
}

std::string be32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

struct Arg {
    char type;
    double value;
};

std::string message(const std::string &address, std::vector<Arg> args = {}) {
    std::string tags = ",", data;
    for (const auto &a : args) {
        tags += a.type;
        if (a.type == 'i') {
            data += be32(static_cast<uint32_t>(static_cast<int32_t>(a.value)));
        } else {
            const float f = static_cast<float>(a.value);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            data += be32(bits);
        }
    }
    return oscString(address) + oscString(tags) + data;
}

std::string bundle(const std::vector<std::string> &elements) {
    std::string out = oscString("#bundle") + std::string(7, '\0') + '\1';
    for (const auto &e : elements)
        out += be32(static_cast<uint32_t>(e.size())) + e;
    return out;
}

bool parses(const std::string &packet) {
    std::vector<tool::OscMessage> out;
    return tool::parseOscPacket(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(),
                                out);
}

TEST(OscListen, MalformedPacketsAreRefused) {
    const std::string good = message("/vedrano/set/delta", {{'i', 40}});
    ASSERT_TRUE(parses(good));
    ASSERT_TRUE(parses(bundle({good, bundle({good})})));
    const std::string cases[] = {
        "",
        "abc",
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() - 4), // a missing argument
        good + std::string(4, '\0'),     // one too many
        oscString("vedrano") + oscString(","),
        oscString("/vedrano/set/delta") + oscString("i"), // no comma
        oscString("/vedrano/set/delta") + oscString(",x") + be32(1),
        std::string("/ved\0\0\0\0", 8) + std::string("no nul after this"),
        bundle({good}).substr(0, 12),
        oscString("#bundle") + std::string(8, '\0') + be32(1000) + good,
        oscString("#bundle") + std::string(8, '\0') + be32(0xffffffffu) + good,
        bundle({bundle({bundle({bundle({bundle({good})})})})}), // nested too deep
    };
    for (const auto &packet : cases)
        EXPECT_FALSE(parses(packet)) << packet.size();
}

TEST(OscListen, RandomBytesNeverCrash) {
    std::mt19937 random(7);
    const std::string good = message("/vedrano/set/grid", {{'i', 4}, {'i', 3}});
    for (int i = 0; i < 20000; ++i) {
        std::string packet = i % 2 ? good : bundle({good, good});
        if (i % 3 == 0)
            packet.resize(random() % (packet.size() + 8));
        for (int k = 0; k < 1 + i % 4; ++k)
            if (!packet.empty())
                packet[random() % packet.size()] = static_cast<char>(random());
        std::vector<tool::OscMessage> out;
        tool::parseOscPacket(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), out);
    }
}

class Listener : public ::testing::TestWithParam<const char *> {
  protected:
    void send(const std::string &packet) {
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
        for (int i = 0; i < 400 && listener_.applied() + listener_.ignored() < count; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(listener_.applied() + listener_.ignored(), count);
    }
    tool::SettingsHub hub_{tool::Settings{}};
    tool::OscListener listener_{hub_};
};

TEST_P(Listener, AddressesChangeSettingsAndGarbageNothing) {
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
    };
    for (const auto &g : garbage)
        send(g);
    settle(std::size(garbage));
    EXPECT_EQ(listener_.ignored(), static_cast<long>(std::size(garbage)));
    {
        const auto s = hub_.current();
        EXPECT_EQ(s.delta, 30);
        EXPECT_EQ(s.cols, 8);
        EXPECT_DOUBLE_EQ(s.threshold, 0.05);
        EXPECT_TRUE(s.handMask.empty());
    }

    send(message("/vedrano/set/delta", {{'i', 77}}));
    send(bundle({message("/vedrano/set/grid", {{'f', 4}, {'f', 3}}), // Pure Data's floats
                 message("/vedrano/set/threshold", {{'f', 0.25}})}));
    send(message("/vedrano/mask", {{'i', 3}, {'i', 2}}));
    settle(std::size(garbage) + 3);
    const auto s = hub_.current();
    EXPECT_EQ(s.delta, 77);
    EXPECT_EQ(s.cols, 4);
    EXPECT_EQ(s.rows, 3);
    EXPECT_DOUBLE_EQ(s.threshold, 0.25);
    EXPECT_EQ(s.handMask, (std::vector<tool::Cell>{{3, 2}}));

    tool::Settings taken;
    bool reference = false;
    hub_.take(taken, reference);
    EXPECT_FALSE(reference);
    send(message("/vedrano/reference"));
    settle(std::size(garbage) + 4);
    hub_.take(taken, reference);
    EXPECT_TRUE(reference);
    listener_.stop();
}

INSTANTIATE_TEST_SUITE_P(Loopback, Listener, ::testing::Values("127.0.0.1", "::1"));

} // namespace
