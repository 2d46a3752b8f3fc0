// Prints the table of docs/detection.md: every scene scored for the library's
// plain rule, the command's defaults, MOG2 and two simple peers, with the
// detection work per frame of each.
//
//   build/tests/detection_table
#include "command_rule.hpp"

#include <vedrano.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace scenes;

namespace {

// The best of three timings each with warm and with cold frames: the
// machine is shared.
Run timed(const std::vector<Frame> &frames,
          const std::function<std::unique_ptr<CellDetector>()> &make, double &warmMs,
          double &coldMs) {
    Run first;
    for (int i = 0; i < 3; ++i) {
        auto d = make();
        const Run r = run(frames, *d);
        if (i == 0)
            first = r;
        warmMs = std::min(warmMs, r.msPerFrame);
        d.reset(); // one grabber at a time
        d = make();
        coldMs = std::min(coldMs, run(frames, *d, nullptr, Frames::Cold).msPerFrame);
    }
    return first;
}

} // namespace

int main() {
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr);
    const std::vector<std::pair<const char *, std::function<std::unique_ptr<CellDetector>()>>>
        detectors = {{"before", [] { return makeCommandRule(plainRule()); }},
                     {"after", [] { return makeCommandRule(commandDefaults()); }},
                     {"MOG2", makeMog2},
                     {"running average", makeRunningAverage},
                     {"previous frame", makePreviousFrame}};
    std::vector<double> meanF1(detectors.size(), 0), msSum(detectors.size(), 0),
        coldSum(detectors.size(), 0);
    std::printf("| scene | before P | R | F1 | after P | R | F1 | MOG2 P | R | F1 | running "
                "average F1 | previous frame F1 |\n|---|---|---|---|---|---|---|---|---|---|---|"
                "---|\n");
    for (Kind kind : allKinds()) {
        const std::vector<Frame> frames = framesOf(Scene(kind));
        std::printf("| %s", name(kind));
        for (size_t d = 0; d < detectors.size(); ++d) {
            double ms = 1e30, cold = 1e30;
            const Run r = timed(frames, detectors[d].second, ms, cold);
            msSum[d] += ms;
            coldSum[d] += cold;
            meanF1[d] += r.score.f1();
            if (d < 3)
                std::printf(" | %.2f | %.2f | %.2f", r.score.precision(), r.score.recall(),
                            r.score.f1());
            else
                std::printf(" | %.2f", r.score.f1());
        }
        std::printf(" |\n");
    }
    const double n = double(allKinds().size());
    std::printf("| **mean F1** | | | %.3f | | | %.3f | | | %.3f | %.3f | %.3f |\n\n", meanF1[0] / n,
                meanF1[1] / n, meanF1[2] / n, meanF1[3] / n, meanF1[4] / n);
    std::printf("| detector | ms per %dx%d frame, warm | MOG2's time over this | ms, cold | "
                "MOG2's over this |\n|---|---|---|---|---|\n",
                kWidth, kHeight);
    for (size_t d = 0; d < detectors.size(); ++d)
        std::printf("| %s | %.4f | %.1fx | %.4f | %.1fx |\n", detectors[d].first, msSum[d] / n,
                    msSum[2] / msSum[d], coldSum[d] / n, coldSum[2] / coldSum[d]);
    // What the learning pass costs: the defaults without it.
    double unlearnt = 0, unlearntCold = 0;
    for (Kind kind : allKinds()) {
        const std::vector<Frame> frames = framesOf(Scene(kind));
        double ms = 1e30, cold = 1e30;
        tool::Settings s = commandDefaults();
        s.learn = 0;
        timed(
            frames, [&] { return makeCommandRule(s); }, ms, cold);
        unlearnt += ms;
        unlearntCold += cold;
    }
    std::printf("| after, but --learn 0 | %.4f | %.1fx | %.4f | %.1fx |\n", unlearnt / n,
                msSum[2] / unlearnt, unlearntCold / n, coldSum[2] / unlearntCold);

    // Each default against its alternatives: the mean F1 with one setting changed.
    std::vector<std::vector<Frame>> all;
    for (Kind kind : allKinds())
        all.push_back(framesOf(Scene(kind)));
    const std::vector<std::pair<const char *, std::function<void(tool::Settings &)>>> variants = {
        {"the defaults", [](tool::Settings &) {}},
        {"--channel first", [](tool::Settings &s) { s.channel = tool::Channel::First; }},
        {"--channel luma", [](tool::Settings &s) { s.channel = tool::Channel::Luma; }},
        {"--learn 0", [](tool::Settings &s) { s.learn = 0; }},
        {"--learn 2", [](tool::Settings &s) { s.learn = 2; }},
        {"--learn 4", [](tool::Settings &s) { s.learn = 4; }},
        {"--light-change 1", [](tool::Settings &s) { s.lightChange = 1; }},
        {"--light-change 0.3", [](tool::Settings &s) { s.lightChange = 0.3; }},
        {"--shake off", [](tool::Settings &s) { s.shake = false; }},
        {"--hold 0.5", [](tool::Settings &s) { s.hold = 0.5; }}};
    std::printf("\n| settings | mean F1 |\n|---|---|\n");
    for (const auto &[label, change] : variants) {
        tool::Settings s = commandDefaults();
        change(s);
        double sum = 0;
        for (const auto &frames : all) {
            auto d = makeCommandRule(s);
            sum += run(frames, *d).score.f1();
        }
        std::printf("| %s | %.3f |\n", label, sum / n);
    }

    // How long a ghost and a person who stops take at the defaults.
    const std::vector<Frame> ghost = framesOf(Scene(Kind::Ghost));
    std::vector<std::vector<uint8_t>> said;
    auto d = makeCommandRule(commandDefaults());
    run(ghost, *d, &said);
    std::vector<size_t> start;
    for (size_t c = 0; c < ghost[0].truth.size(); ++c)
        if (ghost[0].truth[c])
            start.push_back(c);
    const double clear = secondsToClear(ghost, said, start, 140);
    d.reset();
    const std::vector<Frame> stop = framesOf(Scene(Kind::LongStop));
    said.clear();
    d = makeCommandRule(commandDefaults());
    run(stop, *d, &said);
    std::printf("\nghost cleared %.2f s after the person left; a person who stops is seen for "
                "%.2f s\n",
                clear, secondsSeen(stop, said, 67));
    return 0;
}
