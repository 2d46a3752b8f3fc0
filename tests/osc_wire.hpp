// OSC 1.0 as bytes on the wire, written here from the format alone so the
// tests check the command's liblo packing and parsing against a reader and a
// writer that are not liblo: decode() for what the command sends, message()
// and bundle() for what the tests send it (malformed packets included).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace osc_wire {

struct Message {
    std::string path;
    std::string types;           // the type tags without the comma
    std::vector<double> numbers; // the i, f, h and d arguments, in order
    std::string text;            // the last s argument
};

struct Packet {
    std::string error; // empty when the whole datagram was read
    bool bundle = false;
    uint64_t tag = 0; // the outermost bundle's time tag
    std::vector<Message> messages;
};

inline uint32_t big32(std::string_view d, std::size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(d.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

namespace detail {

// A NUL-terminated string padded to four bytes; false when it runs off the end
// or its padding is not NULs.
inline bool string(std::string_view d, std::size_t &at, std::string &out) {
    const std::size_t nul = d.find('\0', at);
    if (at >= d.size() || nul == std::string_view::npos)
        return false;
    out.assign(d.substr(at, nul - at));
    const std::size_t next = (nul + 4) & ~std::size_t(3);
    if (next > d.size())
        return false;
    for (std::size_t k = nul; k < next; ++k)
        if (d[k] != '\0')
            return false;
    at = next;
    return true;
}

inline std::string message(std::string_view d, std::vector<Message> &out) {
    std::size_t at = 0;
    Message m;
    std::string tags;
    if (!string(d, at, m.path) || m.path.empty() || m.path[0] != '/')
        return "no address";
    if (!string(d, at, tags) || tags.empty() || tags[0] != ',')
        return "no type tags in " + m.path;
    m.types = tags.substr(1);
    for (const char type : m.types) {
        const std::size_t width = type == 'h' || type == 'd' ? 8 : 4;
        if (type != 's' && d.size() - at < width)
            return "arguments cut short in " + m.path;
        if (type == 'i') {
            m.numbers.push_back(static_cast<int32_t>(big32(d, at)));
        } else if (type == 'f') {
            const uint32_t bits = big32(d, at);
            float f;
            std::memcpy(&f, &bits, 4);
            m.numbers.push_back(f);
        } else if (type == 'h' || type == 'd') {
            const uint64_t bits = uint64_t(big32(d, at)) << 32 | big32(d, at + 4);
            double v;
            if (type == 'h') {
                v = static_cast<double>(static_cast<int64_t>(bits));
            } else {
                std::memcpy(&v, &bits, 8);
            }
            m.numbers.push_back(v);
        } else if (type == 's') {
            if (!string(d, at, m.text))
                return "a bad string in " + m.path;
            continue;
        } else {
            return std::string("type '") + type + "' in " + m.path;
        }
        at += width;
    }
    if (at != d.size())
        return std::to_string(d.size() - at) + " bytes left after " + m.path;
    out.push_back(std::move(m));
    return "";
}

inline std::string packet(std::string_view d, Packet &p, int depth) {
    if (d.size() % 4 != 0)
        return "a length of " + std::to_string(d.size()) + ", not a multiple of 4";
    if (d.substr(0, 8) != std::string_view("#bundle\0", 8))
        return message(d, p.messages);
    if (d.size() < 16)
        return "a bundle without a time tag";
    if (depth == 0) {
        p.bundle = true;
        p.tag = uint64_t(big32(d, 8)) << 32 | big32(d, 12);
    }
    for (std::size_t at = 16; at < d.size();) {
        if (d.size() - at < 4)
            return "a bundle element without its size";
        const std::size_t size = big32(d, at);
        if (size > d.size() - at - 4)
            return "a bundle element longer than the bundle";
        if (std::string e = packet(d.substr(at + 4, size), p, depth + 1); !e.empty())
            return e;
        at += 4 + size;
    }
    return "";
}

} // namespace detail

// Reads one datagram: a message, or a bundle (of any depth) of them.
inline Packet decode(std::string_view datagram) {
    Packet p;
    p.error = detail::packet(datagram, p, 0);
    if (!p.error.empty())
        p.messages.clear();
    return p;
}

// ---- Writing ---------------------------------------------------------------

inline std::string padded(std::string_view s) {
    std::string out(s);
    out.append(4 - s.size() % 4, '\0');
    return out;
}

inline std::string be32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

struct Arg {
    char type; // 'i' or 'f'
    double value;
};

inline std::string message(std::string_view address, const std::vector<Arg> &args = {}) {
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
    return padded(address) + padded(tags) + data;
}

// A bundle with the time tag 1 ("at once") unless told.
inline std::string bundle(const std::vector<std::string> &elements, uint64_t tag = 1) {
    std::string out = padded("#bundle") + be32(uint32_t(tag >> 32)) + be32(uint32_t(tag));
    for (const auto &e : elements)
        out += be32(static_cast<uint32_t>(e.size())) + e;
    return out;
}

} // namespace osc_wire
