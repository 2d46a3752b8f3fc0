// Every kernel set this build and processor have against the plain C++ set,
// byte for byte, on random rows: no OpenCV and no GoogleTest, so the same
// program runs in cross builds (i686 natively, arm64 under qemu).
#include "grid_kernels.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using vedrano::KernelLevel;
using vedrano::Kernels;
using vedrano::Rule;

struct Named {
    KernelLevel level;
    const char *name;
};
// The plain set is not listed, as it is the reference the others are measured against.
const Named kSets[] = {{KernelLevel::Sse2, "sse2"},
                       {KernelLevel::Avx2, "avx2"},
                       {KernelLevel::Avx512, "avx512bw"},
                       {KernelLevel::Neon, "neon"}};

// Mismatches are counted and the run goes on, so one run reports them all; main() turns the count
// into the exit code.
int failures = 0;

// The accumulators, 64-byte aligned as the kernels ask.
alignas(64) uint8_t accWant[vedrano::kChunkBytes + 64];
alignas(64) uint8_t accGot[vedrano::kChunkBytes + 64];

std::vector<uint8_t> bytes(const uint8_t *p, std::size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

void expectSame(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got, const char *set,
                const char *what, std::size_t n, int rows) {
    if (want != got) {
        ++failures;
        std::printf("FAIL %s %s n=%zu rows=%d\n", set, what, n, rows);
    }
}

// One random case: rows of n bytes (a multiple of 3) `step` apart.
void compare(const Kernels &plain, const Kernels &set, const char *name, std::mt19937 &rng) {
    std::uniform_int_distribution<int> pixels(1, 4096), rowCount(1, vedrano::kMaxBlockRows),
        byte(0, 255), pad(0, 70);
    const std::size_t n = 3 * static_cast<std::size_t>(pixels(rng));
    // A first draw divisible by three takes the height from the whole range; otherwise it is 1 to
    // 20, which keeps short blocks frequent.
    const int rows = rowCount(rng) % 3 == 0 ? rowCount(rng) : rowCount(rng) % 20 + 1;
    // The padding puts later rows at odd offsets: n = 30 with a pad of 5 starts the second row at
    // byte 35.
    const std::size_t step = n + static_cast<std::size_t>(pad(rng));
    // A spread of 256 gives independent bytes; a smaller one keeps them near a common base,
    // wrapping at 256: base 250 plus 10 becomes 4.
    auto image = [&](int spread) {
        std::vector<uint8_t> m(step * rows + 64);
        const int base = byte(rng);
        for (uint8_t &v : m)
            v = static_cast<uint8_t>(spread == 256 ? byte(rng) : (base + byte(rng) % spread) & 255);
        return m;
    };
    const std::vector<uint8_t> a = image(256), b = image(256 - byte(rng) % 200);
    // Each upper bound is its lower bound plus 0..39, capped at 255, so lo <= hi holds for every
    // byte: 240 + 30 gives 255.
    std::vector<uint8_t> lo = image(256), hi = lo;
    for (std::size_t k = 0; k < lo.size(); ++k)
        hi[k] = static_cast<uint8_t>(std::min(255, lo[k] + byte(rng) % 40));
    // Runs from 1 to 255 and is never 0.
    const uint8_t delta = static_cast<uint8_t>(byte(rng) % 255 + 1);

    for (Rule rule : {Rule::First, Rule::Any, Rule::Luma})
        for (bool add : {false, true}) {
            std::memset(accWant, 0, sizeof accWant);
            // With add the kernels start from earlier counts, held in the first byte of each pixel
            // with the other two zero. Both sides get the same start through the copy below.
            if (add)
                for (std::size_t k = 0; k < n; k += 3)
                    accWant[k] = static_cast<uint8_t>(byte(rng));
            std::memcpy(accGot, accWant, sizeof accGot);
            plain.count(a.data(), step, rows, n, delta, rule, add, accWant);
            set.count(a.data(), step, rows, n, delta, rule, add, accGot);
            expectSame(bytes(accWant, n), bytes(accGot, n), name, "count", n, rows);
        }
    std::vector<uint8_t> outWant(step * rows + 64), outGot(step * rows + 64);
    std::vector<uint8_t> rowWant(n), rowGot(n);
    plain.diff(a.data(), b.data(), rowWant.data(), n);
    set.diff(a.data(), b.data(), rowGot.data(), n);
    expectSame(rowWant, rowGot, name, "diff", n, 1);
    std::vector<uint8_t> pairWant(n), pairGot(n);
    // One call writes two rows, the plain difference and the distance outside lo..hi; they are
    // compared separately so that a failure names the wrong one.
    plain.diffOutside(a.data(), b.data(), lo.data(), hi.data(), pairWant.data(), rowWant.data(), n);
    set.diffOutside(a.data(), b.data(), lo.data(), hi.data(), pairGot.data(), rowGot.data(), n);
    expectSame(rowWant, rowGot, name, "diffOutside range", n, 1);
    expectSame(pairWant, pairGot, name, "diffOutside diff", n, 1);
    const bool reachedWant =
        plain.outside(a.data(), lo.data(), hi.data(), rowWant.data(), n, delta);
    const bool reachedGot = set.outside(a.data(), lo.data(), hi.data(), rowGot.data(), n, delta);
    expectSame(rowWant, rowGot, name, "outside", n, 1);
    // Whether the row reaches delta, against the distances themselves.
    const bool reached =
        std::any_of(rowWant.begin(), rowWant.end(), [&](uint8_t d) { return d >= delta; });
    if (reachedWant != reached || reachedGot != reached) {
        ++failures;
        std::printf("FAIL %s outside reached n=%zu delta=%d\n", name, n, delta);
    }
    // The adaptive reference's update, from the same state on both sides:
    // 8.8 values held as the rounded reference and the low byte.
    std::vector<uint8_t> fracW(n), changed(n);
    std::vector<uint16_t> runW(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The cap keeps the rounding within a byte: 0xFF00 gives 255, while 0xFFFF would round to
        // 256 and wrap to 0. As an example, 0x12C0 is held as reference 0x13 and low byte 0xC0.
        const int acc = std::min(byte(rng) << 8 | byte(rng), 0xFF00);
        rowWant[k] = static_cast<uint8_t>((acc + 128) >> 8);
        fracW[k] = static_cast<uint8_t>(acc);
        runW[k] = static_cast<uint16_t>(byte(rng) % 8);
        changed[k] = byte(rng) < 100 ? 0xFF : 0;
    }
    rowGot = rowWant;
    std::vector<uint8_t> fracG = fracW;
    std::vector<uint16_t> runG = runW;
    // An accept of 0x10000 lies above anything a 16-bit counter can hold, so half the cases run
    // with a count that cannot be reached.
    const int32_t rate = 1 + byte(rng) * 128, accept = byte(rng) % 2 ? 1 + byte(rng) % 8 : 0x10000;
    const std::vector<uint8_t> before = rowWant;
    const bool movedW = plain.blend(a.data(), rowWant.data(), fracW.data(), runW.data(),
                                    changed.data(), n, rate, accept) != 0;
    const bool movedG = set.blend(a.data(), rowGot.data(), fracG.data(), runG.data(),
                                  changed.data(), n, rate, accept) != 0;
    expectSame(rowWant, rowGot, name, "blend reference", n, 1);
    // Besides agreeing with each other, the sets must report movement exactly when some reference
    // byte differs from its value before the call.
    if (fracW != fracG || runW != runG || movedW != movedG || movedW != (before != rowWant)) {
        ++failures;
        std::printf("FAIL %s blend state n=%zu\n", name, n);
    }
    // The same with 8-bit counters, which serve accept 1..255 only.
    {
        // Both sides copy the same vectors, so they start equal, and the reference goes back to
        // its state before the wide blend.
        std::vector<uint8_t> refW = before, refG = before, lowW = fracG, lowG = fracG;
        std::vector<uint8_t> runNW(n), runNG(n);
        // Counters just below the accept count, small and near the 8-bit cap
        // (a run never passes accept - 1, so 255 itself never occurs).
        const int32_t narrowAccept = byte(rng) % 4 ? 1 + byte(rng) % 8 : 200 + byte(rng) % 56;
        for (std::size_t k = 0; k < n; ++k)
            runNW[k] = runNG[k] = static_cast<uint8_t>(
                byte(rng) % 5 ? byte(rng) % 8 : std::max(0, narrowAccept - 1 - byte(rng) % 3));
        const bool movedNW = plain.blendNarrow(a.data(), refW.data(), lowW.data(), runNW.data(),
                                               changed.data(), n, rate, narrowAccept) != 0;
        const bool movedNG = set.blendNarrow(a.data(), refG.data(), lowG.data(), runNG.data(),
                                             changed.data(), n, rate, narrowAccept) != 0;
        expectSame(refW, refG, name, "narrow blend reference", n, 1);
        if (lowW != lowG || runNW != runNG || movedNW != movedNG || movedNW != (before != refW)) {
            ++failures;
            std::printf("FAIL %s narrow blend state n=%zu\n", name, n);
        }
    }
    // Sums over spans that start on a pixel and end anywhere.
    std::vector<uint8_t> acc(n + vedrano::kSumSlack);
    // Only the first byte of each pixel holds a count, as in the accumulators above; the slack at
    // the end stays zero.
    for (std::size_t k = 0; k < n; k += 3)
        acc[k] = static_cast<uint8_t>(byte(rng));
    for (int i = 0; i < 50; ++i) {
        // For n = 300 a draw of 10 gives pixel 160 % 100 = 60, so byte 180. The length is cut to
        // what is left of the row and may be 0. As n is at least 3, the modulus is never 0.
        const std::size_t start = 3 * (static_cast<std::size_t>(byte(rng)) * 16 % (n / 3));
        const std::size_t len = std::min(n - start, static_cast<std::size_t>(byte(rng) * 7 % 400));
        if (plain.sum(acc.data() + start, len) != set.sum(acc.data() + start, len)) {
            ++failures;
            std::printf("FAIL %s sum start=%zu len=%zu\n", name, start, len);
        }
    }
    // A strip's whole cells at once, narrow and wide cells, any count of
    // them (the batches of eight and the cells left over).
    for (const std::size_t cellBytes : {3, 36, 63, 66, 192, 387}) {
        const std::size_t cells = n / cellBytes;
        // The extra last element keeps its 7 unless a kernel writes past the final cell. With n =
        // 300 and 66-byte cells there are 4 cells and 5 elements; a row shorter than one cell
        // gives 0 cells, and nothing may be written.
        std::vector<int32_t> want(cells + 1, 7), got(cells + 1, 7);
        plain.sumCells(acc.data(), cellBytes, cells, want.data());
        set.sumCells(acc.data(), cellBytes, cells, got.data());
        if (want != got) {
            ++failures;
            std::printf("FAIL %s sumCells cellBytes=%zu cells=%zu\n", name, cellBytes, cells);
        }
    }
}

} // namespace

int main() {
    // The fixed seed makes a failure come back on the next run.
    std::mt19937 rng(77);
    vedrano::selectKernels(KernelLevel::Plain);
    // Taken before the loop, because selectKernels changes what kernels() returns. The comparison
    // relies on this reference still meaning the plain set after later selections.
    const Kernels &plain = vedrano::kernels();
    int sets = 0;
    for (const Named &set : kSets) {
        // A set that cannot be selected is skipped without counting as a failure, so a machine
        // with none of them still exits 0.
        if (!vedrano::selectKernels(set.level)) {
            std::printf("%s: not in this build or processor, skipped\n", set.name);
            continue;
        }
        const Kernels &k = vedrano::kernels();
        // All sets draw from one generator, so the rows a set sees depend on which sets ran before
        // it.
        for (int i = 0; i < 60; ++i)
            compare(plain, k, set.name, rng);
        std::printf("%s: compared with plain\n", set.name);
        ++sets;
    }
    std::printf("%d kernel sets, %d failures\n", sets, failures);
    return failures == 0 ? 0 : 1;
}
