// What one frame costs the OSC output: encoding, packing and sending to a
// loopback receiver that drains nothing (the kernel drops what overflows).
#include "outputs/osc/osc_sender.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <variant>
#include <vector>

namespace {

void frames(benchmark::State &state) {
    const int32_t cols = static_cast<int32_t>(state.range(0)), rows = cols * 3 / 4;
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &len);
    auto target = tool::resolveOscTarget("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    tool::OscSender osc(std::get<tool::OscTarget>(target), false);
    std::vector<int32_t> cells(static_cast<std::size_t>(cols) * rows, -1);
    std::vector<float> levels(cells.size(), 0.25f);
    tool::FrameInfo f;
    f.cols = cols;
    f.rows = rows;
    f.cells = cells.data();
    f.levels = levels.data();
    for (auto _ : state) {
        // A tenth of the cells change each frame, as a busy scene does.
        for (std::size_t k = f.frame % 10; k < cells.size(); k += 10)
            cells[k] = -cells[k];
        osc.frame(f);
        ++f.frame;
    }
    state.counters["datagrams/frame"] =
        static_cast<double>(osc.datagrams() + osc.failures()) / static_cast<double>(f.frame);
    close(receiver);
}

BENCHMARK(frames)->Arg(8)->Arg(40)->Arg(280)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
