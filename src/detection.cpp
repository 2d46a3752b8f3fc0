// Detection settings beyond the grid: levels, channel rule, adaptive
// reference, shake tolerance, cell mask, and the exports that set them.
#include "detection.hpp"

#include "alloc.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "wide_loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vedrano {
namespace {

// The one set of detection settings and buffers, which the functions below share. The buffers are
// raw pointers owned here, so they must be released before they are overwritten. width and height
// describe the learning and the shake buffers together.
Detection state;

// Clearing the pointer makes a second release harmless and lets a null pointer stand for a buffer
// that does not exist.
template <class T> void releaseInto(T *&block) noexcept {
    release(block);
    block = nullptr;
}

// Zeroed room for `count` items of T, or nullptr when the size does not fit
// the platform's sizes or memory runs out.
template <class T> T *allocateItems(uint64_t count) noexcept {
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
    // A count of 0 gives nullptr too, which callers treat like a refused allocation.
    if (count == 0 || count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return nullptr;
    return static_cast<T *>(allocate(static_cast<std::size_t>(count) * sizeof(T)));
}

// Leaves state.levels as it is, so that gridChanged can make the tables again for the next grid
// while the host's choice stands. A change of -1 means there is no value yet.
void releaseLevels() noexcept {
    releaseInto(state.counts);
    releaseInto(state.levelTable);
    state.tableCells = 0;
    state.change = -1.0f;
}

// Both tables or neither: when one allocation fails the other is released. tableCells is set last,
// so a nonzero value goes with two complete tables.
bool makeLevels(std::size_t cells) noexcept {
    releaseLevels();
    state.counts = allocateItems<int32_t>(cells);
    state.levelTable = allocateItems<float>(cells);
    if (!state.counts || !state.levelTable) {
        releaseLevels();
        return false;
    }
    state.tableCells = cells;
    return true;
}

// A rateQ15 of 0 is what makes learnFrame do nothing. The bands stay, being a setting of their
// own, and so do width and height, which the shake buffers may still depend on.
void releaseLearning() noexcept {
    releaseInto(state.accumulator);
    releaseInto(state.streak);
    releaseInto(state.learnRows);
    state.rateQ15 = 0;
    state.acceptFrames = 0;
    state.learnRate = 0.0f;
    state.learnAccept = 0;
}

// Releases the four buffers together, because the others use lowest as the sign that all of them
// exist.
void releaseShake() noexcept {
    releaseInto(state.lowest);
    releaseInto(state.highest);
    releaseInto(state.rangeRows);
    releaseInto(state.movedRows);
    state.rowsMoved = false;
    state.shake = 0;
    state.rangeStale = true;
}

// True when the buffers were made for a reference of the present size. Without this test a
// reference of another size would be read or written past the end of the buffers.
bool fitsReference(const Grabber &grabber) noexcept {
    return grabber.baseFrame && grabber.baseFrame->buffer &&
           grabber.baseFrame->width == state.width && grabber.baseFrame->height == state.height;
}

// The accumulator restarts from the reference as it stands: the 8.8 values
// are the reference bytes exactly, with no fraction.
void seedAccumulator(const Grabber &grabber) noexcept {
    const ImageRecord &ref = *grabber.baseFrame;
    const std::size_t bytes = static_cast<std::size_t>(ref.width) * ref.height * 3;
    std::fill_n(state.accumulator, bytes, uint8_t{0});
    // Counts 16-bit items, so the whole block is cleared and the runs start at 0 whether they are
    // stored in 8 or 16 bits.
    std::fill_n(state.streak, bytes, uint16_t{0});
}

// The minimum and maximum of one row of bytes over the pixels within R of
// each pixel.  lo and hi have kRangePad bytes before and after the row that
// hold 255 and 0, which no minimum or maximum picks: the row is clipped at
// its ends with no edge cases, and the loop vectorises whole.
template <int R>
VEDRANO_INLINE_LOOP void rowRange(const uint8_t *lo, const uint8_t *hi, std::size_t rowBytes,
                                  uint8_t *outLo, uint8_t *outHi) noexcept {
    const auto least = [](uint8_t a, uint8_t b) { return a < b ? a : b; };
    const auto most = [](uint8_t a, uint8_t b) { return a > b ? a : b; };
    const uint8_t *__restrict l = lo;
    const uint8_t *__restrict h = hi;
    uint8_t *__restrict ol = outLo;
    uint8_t *__restrict oh = outHi;
    for (std::size_t k = 0; k < rowBytes; ++k) {
        // Three bytes away is the same channel of the neighbouring pixel, so channels never mix.
        uint8_t a = least(least(l[k - 3], l[k]), l[k + 3]);
        uint8_t b = most(most(h[k - 3], h[k]), h[k + 3]);
        // Radius 2 also looks six bytes to each side, so the padding must hold at least six bytes.
        if constexpr (R == 2) {
            a = least(a, least(l[k - 6], l[k + 6]));
            b = most(b, most(h[k - 6], h[k + 6]));
        }
        ol[k] = a;
        oh[k] = b;
    }
}

// The minimum and maximum of each byte over N rows `step` apart, in one pass
// (N is at most 2 * radius + 1, so the loop unrolls and vectorises).
template <int N>
VEDRANO_INLINE_LOOP void columnRange(const uint8_t *rows, std::size_t step, std::size_t rowBytes,
                                     uint8_t *__restrict outLo,
                                     uint8_t *__restrict outHi) noexcept {
    const uint8_t *__restrict r = rows;
    for (std::size_t k = 0; k < rowBytes; ++k) {
        // Row 0 starts both results, so with N = 1 the row is its own minimum and maximum.
        uint8_t a = r[k], b = r[k];
        for (int i = 1; i < N; ++i) {
            const uint8_t v = r[static_cast<std::size_t>(i) * step + k];
            a = a < v ? a : v;
            b = b > v ? b : v;
        }
        outLo[k] = a;
        outHi[k] = b;
    }
}

// The run counters go from 16 to 8 bits or back when acceptFrames crosses
// 255, in place.  Narrowing saturates at 255, which changes nothing: a run
// that long takes the frame at the next change under any accept <= 255.
void changeRunWidth(const ImageRecord &ref, int32_t from, int32_t to) noexcept {
    // Counters just allocated are all 0, so converting them does no harm whatever acceptFrames was
    // before.
    if (narrowRuns(from) == narrowRuns(to))
        return;
    const std::size_t count = static_cast<std::size_t>(ref.width) * ref.height * 3;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(state.streak);
    if (narrowRuns(to)) {
        // Byte k is written after item k, at 2k, was read.
        for (std::size_t k = 0; k < count; ++k) {
            uint16_t run;
            std::memcpy(&run, bytes + 2 * k, 2);
            // A run of 300 is stored as 255, a run of 17 stays 17.
            bytes[k] = static_cast<uint8_t>(std::min<uint16_t>(run, 255));
        }
    } else {
        // Backwards: item k, at 2k, covers only bytes already read.
        for (std::size_t k = count; k-- > 0;) {
            const uint16_t run = bytes[k];
            std::memcpy(bytes + 2 * k, &run, 2);
        }
    }
}

// Derives the per-update pace from the host's settings and the bands,
// narrowing or widening the run counters in place when their width changes.
void applyPace(const ImageRecord &ref) noexcept {
    const LearningPace pace = learningPace(state.learnRate, state.learnAccept, state.bands);
    // The old acceptFrames tells how the counters are stored now, so the conversion has to come
    // before that field is overwritten.
    changeRunWidth(ref, state.acceptFrames, pace.acceptFrames);
    state.rateQ15 = pace.rateQ15;
    state.acceptFrames = pace.acceptFrames;
}

} // namespace

Detection &detection() noexcept {
    return state;
}

// Releases first and resets afterwards: the assignment at the end overwrites the pointers, and a
// buffer still held then would leak. It also puts the host's settings back to their defaults.
void forgetDetection() noexcept {
    releaseLevels();
    releaseLearning();
    releaseShake();
    releaseGain();
    releaseInto(state.mask);
    releaseInto(state.renew);
    state = Detection{};
}

// Fits the per-cell buffers to a new grid. A mask for another grid is dropped, since its bytes
// would land on the wrong cells. False means only that the level tables could not be allocated;
// with levels off, or without a cell table, there is nothing to allocate and the answer is true.
bool gridChanged(int32_t cols, int32_t rows, bool tableMade) noexcept {
    if (state.mask && (cols != state.maskCols || rows != state.maskRows))
        releaseInto(state.mask);
    if (!state.levels)
        return true;
    const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    if (!tableMade) {
        releaseLevels();
        return true;
    }
    // Only the number of cells matters for the size, so going from 4 x 6 to 6 x 4 reuses the 24
    // entries. They are cleared because the same index now means another cell.
    if (state.tableCells == cells && state.counts && state.levelTable) {
        std::fill_n(state.counts, cells, 0);
        std::fill_n(state.levelTable, cells, 0.0f);
        state.change = -1.0f;
        return true;
    }
    return makeLevels(cells);
}

// To be called after the reference bytes were replaced: the neighbourhood ranges no longer match
// them, and old fractions and runs would carry over into the new picture.
void referenceRenewed(const Grabber &grabber) noexcept {
    state.rangeStale = true;
    if (state.accumulator && fitsReference(grabber))
        seedAccumulator(grabber);
}

// Brings the neighbourhood ranges up to date with the reference, and returns at once when nothing
// changed since the last time. It has to run before shakeReady can answer true again.
void prepareShake(const Grabber &grabber) noexcept {
    if (state.shake == 0 || !state.lowest || !(state.rangeStale || state.rowsMoved) ||
        !fitsReference(grabber))
        return;
    const ImageRecord &ref = *grabber.baseFrame;
    // A stale range is computed for the whole picture, as the null row list asks. Otherwise only
    // rows near a flagged one are done again.
    neighbourhoodRange(ref.buffer, static_cast<std::size_t>(ref.bufWidth) * 3, ref.width,
                       ref.height, state.shake, state.lowest, state.highest, state.rangeRows,
                       state.rangeStale ? nullptr : state.movedRows);
    state.rangeStale = false;
    state.rowsMoved = false;
    // The flags are cleared once they were used, also after a full pass; otherwise later calls
    // would repeat the same rows.
    std::fill_n(state.movedRows, ref.height, uint8_t{0});
}

// Whether lowest and highest may be compared with a frame: both exist, match the reference's size
// and include its latest changes.
bool shakeReady(const Grabber &grabber) noexcept {
    return state.shake > 0 && state.lowest && state.highest && !state.rangeStale &&
           !state.rowsMoved && fitsReference(grabber);
}

// Blends one band of the frame into the reference, then records that the ranges no longer match.
// The frame must have the reference's size, because only the reference is checked here.
void learnFrame(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept {
    if (state.rateQ15 == 0 || !state.accumulator || !fitsReference(grabber))
        return;
    const ImageRecord &ref = *grabber.baseFrame;
    // One band of rows a call, in turn: band b is rows [b h / n, (b + 1) h / n).
    const int32_t band = state.nextBand, bands = state.bands;
    state.nextBand = (band + 1) % bands;
    // With 240 rows and 7 bands, band 0 is rows 0 to 33, band 1 rows 34 to 67 and band 6 rows 205
    // to 239: each band starts where the one before ended, so no row is missed or done twice. The
    // product is taken in 64 bits so that it cannot overflow.
    const int32_t from = static_cast<int32_t>(int64_t{band} * ref.height / bands);
    const int32_t to = static_cast<int32_t>(int64_t{band + 1} * ref.height / bands);
    // With more bands than rows some bands are empty: for 2 rows and 4 bands, band 0 runs from 0
    // to 0. The turn has already moved on.
    if (from == to)
        return;
    // Without the shake buffers nothing needs to know which rows moved.
    uint8_t *moved = state.lowest ? state.movedRows : nullptr;
    // A stepDelta of 0 or more takes the place of the grabber's own delta. The accumulator and the
    // counters are packed without gaps, so only the frame and the reference bring a step.
    blendReference(frame, frameStep, ref.buffer, static_cast<std::size_t>(ref.bufWidth) * 3,
                   state.accumulator, state.streak, ref.width, ref.height, state.rule,
                   state.stepDelta >= 0 ? state.stepDelta : grabber.delta, state.rateQ15,
                   state.acceptFrames, state.learnRows, moved, from, to);
    // rowsMoved only says that the flags need a look; which rows really changed is in movedRows.
    if (moved)
        state.rowsMoved = true;
    else
        state.rangeStale = true;
}

namespace {

// Scratch rows of the update: the differences, the pixels' verdicts at their
// first bytes (two bytes of room on either side) and the verdicts spread to
// all three bytes, plus the pattern that marks first bytes.
struct BlendRows {
    uint8_t *diff, *verdict, *spread, *firstByte;
};

// Cuts the scratch into four pieces of rowBytes + 4. For 320 pixels rowBytes is 960 and a piece
// 964: diff starts at 0, verdict at 966, spread at 1928 and firstByte at 2892. The extra 2 on
// verdict make room for the indices -1 and -2. blendScratchBytes must follow this layout.
BlendRows blendRows(uint8_t *scratch, std::size_t rowBytes) {
    const std::size_t row = rowBytes + 4;
    return {scratch, scratch + row + 2, scratch + 2 * row, scratch + 3 * row};
}

// The verdict of the pixel starting at each byte (the bytes between pixels
// get a verdict too, which spreading ignores).  Bytes are compared with a
// byte delta (1..255), so that the loops vectorise sixteen or more bytes to
// an instruction.
template <Rule R>
VEDRANO_INLINE_LOOP void verdicts(const uint8_t *__restrict d, uint8_t *__restrict out,
                                  std::size_t n, int32_t delta) noexcept {
    // The delta is 1 to 255 here, so the cast loses nothing. For differences of 3, 12 and 7 and a
    // delta of 10, the first-byte rule says unchanged (3) and the any-channel rule changed (12).
    const uint8_t least = static_cast<uint8_t>(delta);
    if constexpr (R == Rule::First) {
        for (std::size_t k = 0; k < n; ++k)
            out[k] = d[k] >= least ? 0xFF : 0;
    } else if constexpr (R == Rule::Any) {
        // d has two zero bytes past n.
        for (std::size_t k = 0; k < n; ++k) {
            const uint8_t a = d[k] > d[k + 1] ? d[k] : d[k + 1];
            out[k] = (a > d[k + 2] ? a : d[k + 2]) >= least ? 0xFF : 0;
        }
    } else {
        // Only the pixels' first bytes are written. The bytes between keep what an earlier row
        // left there, which is harmless because the spreading masks them out.
        const int32_t bound = lumaBound(delta);
        for (std::size_t k = 0; k + 2 < n; k += 3)
            out[k] = d[k] * kLumaB + d[k + 1] * kLumaG + d[k + 2] * kLumaR >= bound ? 0xFF : 0;
    }
}

// One row of the adaptive reference, over contiguous bytes and without
// branches, so that it vectorises.
VEDRANO_INLINE_LOOP uint8_t blendRow(const uint8_t *__restrict f, uint8_t *__restrict r,
                                     uint8_t *__restrict acc, uint8_t *__restrict run,
                                     std::size_t n, Rule rule, int32_t delta, int32_t rateQ15,
                                     int32_t acceptFrames, const BlendRows &rows) noexcept {
    // One more than the largest 16-bit run, so a 16-bit counter cannot reach it.
    const int32_t accept = acceptFrames > 0 ? acceptFrames : 0x10000; // 0x10000: never
    // `run` is the row's counters as bytes: 8-bit counters or 16-bit ones.
    const auto update = [&](const uint8_t *changed) {
        // The counters must be read in the width they are stored in, which narrowRuns derives from
        // the same acceptFrames that applyPace stored.
        if (narrowRuns(acceptFrames))
            return kernels().blendNarrow(f, r, acc, run, changed, n, rateQ15, accept);
        return kernels().blend(f, r, acc, reinterpret_cast<uint16_t *>(run), changed, n, rateQ15,
                               accept);
    };
    // Delta 0 changes every pixel, 256 none: no differences to look at.
    if (delta <= 0 || delta > 255) {
        std::memset(rows.spread, delta <= 0 ? 0xFF : 0, n);
        return update(rows.spread);
    }
    uint8_t *__restrict d = rows.diff;
    kernels().diff(f, r, d, n);
    // The any-channel rule reads two bytes ahead, so at the end of the row it would otherwise read
    // leftovers.
    d[n] = d[n + 1] = 0;
    switch (rule) {
    case Rule::First:
        verdicts<Rule::First>(d, rows.verdict, n, delta);
        break;
    case Rule::Any:
        verdicts<Rule::Any>(d, rows.verdict, n, delta);
        break;
    case Rule::Luma:
        verdicts<Rule::Luma>(d, rows.verdict, n, delta);
        break;
    }
    // Each byte takes the verdict of its pixel's first byte, at 0, 1 or 2
    // bytes before it.
    const uint8_t *__restrict v = rows.verdict;
    const uint8_t *__restrict first = rows.firstByte;
    uint8_t *__restrict changed = rows.spread;
    // Of the three terms one passes its mask for each byte. For k = 5, the last byte of the second
    // pixel, first[7] and first[6] are 0 and first[5] is set, so it takes v[3], the verdict of
    // that pixel's first byte.
    for (std::size_t k = 0; k < n; ++k)
        changed[k] = (v[k] & first[k + 2]) | (v[k - 1] & first[k + 1]) | (v[k - 2] & first[k]);
    return update(changed);
}

// Row y of the run counters, 8 or 16 bits wide, as bytes.
uint8_t *runRow(uint16_t *streak, int32_t y, std::size_t rowBytes, int32_t acceptFrames) {
    // For a row of 960 bytes, row 2 starts at byte 1920 with 8-bit counters and at 3840 with
    // 16-bit ones.
    const std::size_t width = narrowRuns(acceptFrames) ? 1 : 2;
    return reinterpret_cast<uint8_t *>(streak) + static_cast<std::size_t>(y) * rowBytes * width;
}

} // namespace

// Copies the cells marked by vedranoRenewCells from the frame into the reference and restarts
// learning there. The frame must have the reference's size. The ranges are not recomputed here,
// only marked for prepareShake.
void renewCells(const Grabber &grabber, const uint8_t *frame, std::size_t frameStep) noexcept {
    if (!state.renewPending || !state.renew)
        return;
    // Cleared before the grid is checked, so a request made for another grid is not tried again
    // with each frame.
    state.renewPending = false;
    const ImageRecord *ref = grabber.baseFrame;
    if (!ref || !ref->buffer || grabber.gridCols != state.renewCols ||
        grabber.gridRows != state.renewRows)
        return;
    const int32_t cols = state.renewCols, rows = state.renewRows;
    // Whole pixels per cell: 320 pixels in 7 columns give 45 each, and the last 5 pixels of a row
    // belong to no cell and are never copied.
    const int32_t cellWidth = ref->width / cols, cellHeight = ref->height / rows;
    const std::size_t refStep = static_cast<std::size_t>(ref->bufWidth) * 3;
    const std::size_t rowBytes = static_cast<std::size_t>(ref->width) * 3;
    const std::size_t span = static_cast<std::size_t>(cellWidth) * 3;
    // The accumulator and the counters are touched only if they match the reference's size; the
    // picture itself is renewed either way.
    const bool learning = state.accumulator && fitsReference(grabber);
    const std::size_t runWidth = narrowRuns(state.acceptFrames) ? 1 : 2;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) {
            if (!state.renew[static_cast<std::size_t>(r) * cols + c])
                continue;
            const std::size_t start = static_cast<std::size_t>(c) * span;
            for (int32_t y = r * cellHeight; y < (r + 1) * cellHeight; ++y) {
                std::copy_n(frame + static_cast<std::size_t>(y) * frameStep + start, span,
                            ref->buffer + static_cast<std::size_t>(y) * refStep + start);
                if (learning) {
                    // With no fraction left, the stored value is exactly the byte just copied.
                    std::fill_n(state.accumulator + static_cast<std::size_t>(y) * rowBytes + start,
                                span, uint8_t{0});
                    // Offset and length both grow with the counter width: 45 pixels have 135
                    // counters a row, which take 135 or 270 bytes.
                    std::fill_n(runRow(state.streak, y, rowBytes, state.acceptFrames) +
                                    start * runWidth,
                                span * runWidth, uint8_t{0});
                }
                // With shake buffers of the right size it is enough to flag the row. Without them
                // the whole range counts as stale.
                if (state.movedRows && state.lowest && fitsReference(grabber)) {
                    state.movedRows[y] = 1;
                    state.rowsMoved = true;
                } else {
                    state.rangeStale = true;
                }
            }
        }
    // Marks left standing would renew the same cells again at the next request, as
    // vedranoRenewCells adds to them.
    std::fill_n(state.renew, static_cast<std::size_t>(cols) * rows, uint8_t{0});
}

// Four pieces as blendRows cuts them: 4 x (960 + 4) = 3856 bytes for a width of 320.
std::size_t blendScratchBytes(int32_t width) noexcept {
    return 4 * (static_cast<std::size_t>(width) * 3 + 4);
}

// Works through the rows from fromRow up to but not including toRow, changing reference,
// accumulator and counters in place. The scratch needs blendScratchBytes(width) bytes, and the
// counters must already have the width that acceptFrames calls for. A null movedRows means nobody
// wants the flags.
VEDRANO_WIDE_LOOPS
void blendReference(const uint8_t *frame, std::size_t frameStep, uint8_t *reference,
                    std::size_t referenceStep, uint8_t *accumulator, uint16_t *streak,
                    int32_t width, int32_t height, Rule rule, int32_t delta, int32_t rateQ15,
                    int32_t acceptFrames, uint8_t *scratch, uint8_t *movedRows, int32_t fromRow,
                    int32_t toRow) noexcept {
    // Delta outside 1..255 decides every pixel alike: 0 or less, all changed;
    // above 255, none.  The first-byte rule says the same for both.
    if (delta <= 0 || delta > 255) {
        rule = Rule::First;
        delta = delta <= 0 ? 0 : 256;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    const BlendRows rows = blendRows(scratch, rowBytes);
    // firstByte[k + 2] marks byte k as a pixel's first; the two bytes before
    // the verdicts stay 0.
    rows.verdict[-2] = rows.verdict[-1] = 0;
    // For two pixels the pattern is 0, 0, FF, 0, 0, FF, 0, 0: it is two bytes longer than the row
    // because the spreading reads up to k + 2.
    for (std::size_t k = 0; k < rowBytes + 2; ++k)
        rows.firstByte[k] = k >= 2 && (k - 2) % 3 == 0 ? 0xFF : 0;
    // A negative toRow stands for the whole height, and both ends are clipped to the picture.
    const int32_t endRow = toRow < 0 ? height : std::min(toRow, height);
    for (int32_t y = std::max(fromRow, 0); y < endRow; ++y) {
        const uint8_t moved = blendRow(frame + static_cast<std::size_t>(y) * frameStep,
                                       reference + static_cast<std::size_t>(y) * referenceStep,
                                       accumulator + static_cast<std::size_t>(y) * rowBytes,
                                       runRow(streak, y, rowBytes, acceptFrames), rowBytes, rule,
                                       delta, rateQ15, acceptFrames, rows);
        // Flags are only set here, never cleared, so they gather over several bands until
        // prepareShake uses them.
        if (movedRows && moved)
            movedRows[y] = 1;
    }
}

// Two padded rows, one for the column minima and one for the maxima, as neighbourhoodRange lays
// them out.
std::size_t rangeScratchBytes(int32_t width) noexcept {
    return 2 * (static_cast<std::size_t>(width) * 3 + 2 * kRangePad);
}

LearningPace learningPace(float rate, int32_t acceptFrames, int32_t bands) noexcept {
    // Guards the divisions below against 0.
    bands = std::max(bands, 1);
    // An update stands for `bands` evaluations of blending: 1 - (1 - rate)^bands.
    const double step = bands == 1 ? rate : -std::expm1(bands * std::log1p(-double{rate}));
    // A rate of 0.01 with 4 bands gives 1 - 0.99^4 = 0.0394, which becomes 1291 of 32768. The
    // lower limit of 1 matters for tiny rates: rounded to 0, they would read as learning switched
    // off.
    const int32_t rateQ15 =
        std::max<int32_t>(1, static_cast<int32_t>(std::lround(std::min(step, 1.0) * 32768.0)));
    // A run of n updates covers between (n - 1) bands + 1 and n bands
    // evaluations of change: the least n that covers acceptFrames, so that
    // nothing is taken sooner than asked.
    int64_t accept = 0;
    // For 10 frames and 4 bands this is 1 + (9 + 3) / 4 = 4: four updates cover at least 13
    // evaluations, three might cover only 9. With acceptFrames 0 the result stays 0, which
    // blendRow takes as never.
    if (acceptFrames > 0)
        accept = 1 + (int64_t{acceptFrames} - 1 + bands - 1) / bands;
    // Capped at the largest value a 16-bit counter can hold.
    return {rateQ15, static_cast<int32_t>(std::min<int64_t>(accept, 0xFFFF))};
}

// Takes the minimum and maximum down the columns first and then along the row, which gives the
// range of the whole square around each pixel at far less cost than visiting all its pixels. The
// radius must be 1 or 2. The results are packed without gaps, while the reference has its own
// step.
VEDRANO_WIDE_LOOPS
void neighbourhoodRange(const uint8_t *reference, std::size_t referenceStep, int32_t width,
                        int32_t height, int32_t radius, uint8_t *lowest, uint8_t *highest,
                        uint8_t *scratch, const uint8_t *onlyRows) noexcept {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    uint8_t *columnLo = scratch + kRangePad;
    uint8_t *columnHi = columnLo + rowBytes + 2 * kRangePad;
    // The padding is written once, since the column pass fills only the bytes between and leaves
    // it intact for each row.
    std::fill_n(columnLo - kRangePad, kRangePad, uint8_t{255});
    std::fill_n(columnLo + rowBytes, kRangePad, uint8_t{255});
    std::fill_n(columnHi - kRangePad, kRangePad, uint8_t{0});
    std::fill_n(columnHi + rowBytes, kRangePad, uint8_t{0});
    for (int32_t y = 0; y < height; ++y) {
        // The window is clipped at the edges: with radius 2 and 240 rows, row 0 looks at rows 0 to
        // 2 and row 239 at rows 237 to 239.
        const int32_t top = std::max(0, y - radius), bottom = std::min(height - 1, y + radius);
        // A row must be redone when any row of its window moved, not just itself: with radius 2, a
        // change in row 10 affects rows 8 to 12.
        if (onlyRows && std::none_of(onlyRows + top, onlyRows + bottom + 1,
                                     [](uint8_t flag) { return flag != 0; }))
            continue;
        const uint8_t *first = reference + static_cast<std::size_t>(top) * referenceStep;
        // The number of rows becomes a template argument, so that the inner loop has a fixed
        // length. At radius 2 at most five rows are left, which the default case takes.
        switch (bottom - top) {
        case 0:
            columnRange<1>(first, referenceStep, rowBytes, columnLo, columnHi);
            break;
        case 1:
            columnRange<2>(first, referenceStep, rowBytes, columnLo, columnHi);
            break;
        case 2:
            columnRange<3>(first, referenceStep, rowBytes, columnLo, columnHi);
            break;
        case 3:
            columnRange<4>(first, referenceStep, rowBytes, columnLo, columnHi);
            break;
        default:
            columnRange<5>(first, referenceStep, rowBytes, columnLo, columnHi);
            break;
        }
        uint8_t *lo = lowest + static_cast<std::size_t>(y) * rowBytes;
        uint8_t *hi = highest + static_cast<std::size_t>(y) * rowBytes;
        if (radius == 1)
            rowRange<1>(columnLo, columnHi, rowBytes, lo, hi);
        else
            rowRange<2>(columnLo, columnHi, rowBytes, lo, hi);
    }
}

} // namespace vedrano

using vedrano::state;

namespace {

// The grabber a setting needs, or nullptr with the error told.
Grabber *openGrabber() {
    if (!myGrabber)
        vedrano::setLastError(vedrano::kNoGrabber);
    return myGrabber;
}

// The grabber with its grid and reference, or nullptr with the error told.
Grabber *gridGrabber() {
    // openGrabber has already set its own message when no grabber is open, so only a missing table
    // or reference is reported here.
    Grabber *grabber = openGrabber();
    if (grabber && (!grabber->internalTable || !grabber->baseFrame)) {
        vedrano::setLastError(vedrano::kNoTable);
        return nullptr;
    }
    return grabber;
}

// Both factors are widened first, so the product is not taken in 32 bits.
std::size_t cellsOf(const Grabber &grabber) {
    return static_cast<std::size_t>(grabber.gridCols) * static_cast<std::size_t>(grabber.gridRows);
}

// One byte per cell of the grid in `bytes`: kept when made for this grid,
// else made anew (zeroed).  -3, the error told, when memory runs out.
int32_t cellBytes(const Grabber &grabber, uint8_t *&bytes, int32_t &cols, int32_t &rows) {
    if (bytes && cols == grabber.gridCols && rows == grabber.gridRows)
        return 0;
    // Cleared before the new allocation, so a failure leaves a null pointer and not a buffer of
    // the wrong size. cols and rows are stored only after success.
    vedrano::releaseInto(bytes);
    bytes = vedrano::allocateItems<uint8_t>(cellsOf(grabber));
    if (!bytes) {
        vedrano::setLastError(vedrano::kOutOfMemory);
        return -3;
    }
    cols = grabber.gridCols;
    rows = grabber.gridRows;
    return 0;
}

// Whether counts and levels can be handed out: levels are on and the tables have one entry for
// each cell of the present grid.
bool tablesReady(const Grabber *grabber) {
    return grabber && grabber->internalTable && state.levels && state.counts &&
           state.tableCells == cellsOf(*grabber);
}

} // namespace

extern "C" {

// Switching on twice keeps tables that already fit, with their contents. Switching off releases
// them, which ends the pointers given out by vedranoGetCounts and vedranoGetLevels.
VEDRANO_API int32_t vedranoSetLevels(int32_t on) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = openGrabber();
        if (!grabber)
            return -1;
        if (on != 0 && on != 1) {
            vedrano::setLastError("vedranoSetLevels: on must be 0 or 1");
            return -1;
        }
        if (!on) {
            vedrano::releaseLevels();
            state.levels = false;
            return 0;
        }
        // Without a cell table only the wish is stored, and gridChanged allocates when a grid
        // comes. When memory runs out, state.levels keeps its former value.
        if (grabber->internalTable && !tablesReady(grabber) &&
            !vedrano::makeLevels(cellsOf(*grabber))) {
            vedrano::setLastError(vedrano::kOutOfMemory);
            return -3;
        }
        state.levels = true;
        return 0;
    });
}

// The array stays the library's: the host must not free it or use it after levels are switched off
// or the number of cells changes.
VEDRANO_API const int32_t *vedranoGetCounts(void) {
    return vedrano::guarded<const int32_t *>(nullptr, []() -> const int32_t * {
        if (!tablesReady(myGrabber)) {
            vedrano::setLastError("no levels: switch them on and call setGrid");
            return nullptr;
        }
        return state.counts;
    });
}

// Points into the live table under the same conditions as vedranoGetCounts, one float per cell.
VEDRANO_API const float *vedranoGetLevels(void) {
    return vedrano::guarded<const float *>(nullptr, []() -> const float * {
        if (!tablesReady(myGrabber)) {
            vedrano::setLastError("no levels: switch them on and call setGrid");
            return nullptr;
        }
        return state.levelTable;
    });
}

// The value -1 also stands in state.change after a reset, so the last error tells whether levels
// are unavailable or merely have no result yet.
VEDRANO_API float vedranoGetChange(void) {
    return vedrano::guarded<float>(-1.0f, []() -> float {
        if (!tablesReady(myGrabber)) {
            vedrano::setLastError("no levels: switch them on and call setGrid");
            return -1.0f;
        }
        return state.change;
    });
}

VEDRANO_API int32_t vedranoSetChannel(int32_t rule) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!openGrabber())
            return -1;
        // Checked before the cast, which would accept any number; blendRow's switch has no case
        // for a value outside the rules.
        if (rule < VEDRANO_CHANNEL_FIRST || rule > VEDRANO_CHANNEL_LUMA) {
            vedrano::setLastError("vedranoSetChannel: not a channel rule");
            return -1;
        }
        state.rule = static_cast<vedrano::Rule>(rule);
        return 0;
    });
}

// Starts, adjusts or ends the adaptive reference. A rate of 0 releases everything it holds,
// whatever acceptFrames says.
VEDRANO_API int32_t vedranoSetLearning(float rate, int32_t acceptFrames) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = openGrabber();
        if (!grabber)
            return -1;
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(rate >= 0.0f && rate <= 1.0f) || acceptFrames < 0) {
            vedrano::setLastError(
                "vedranoSetLearning: rate must be 0 to 1, acceptFrames 0 or more");
            return -1;
        }
        if (rate == 0.0f) {
            vedrano::releaseLearning();
            return 0;
        }
        const ImageRecord *ref = grabber->baseFrame;
        if (!ref || !ref->buffer) {
            vedrano::setLastError("vedranoSetLearning: the grabber has no reference");
            return -1;
        }
        // Buffers that still fit are kept, so a new rate or acceptFrames does not throw away the
        // fractions and runs gathered so far.
        if (!state.accumulator || !vedrano::fitsReference(*grabber)) {
            vedrano::releaseLearning();
            const uint64_t pixels = static_cast<uint64_t>(ref->width) * ref->height;
            state.accumulator = vedrano::allocateItems<uint8_t>(pixels * 3);
            state.streak = vedrano::allocateItems<uint16_t>(pixels * 3);
            state.learnRows =
                vedrano::allocateItems<uint8_t>(vedrano::blendScratchBytes(ref->width));
            if (!state.accumulator || !state.streak || !state.learnRows) {
                vedrano::releaseLearning();
                vedrano::setLastError(vedrano::kOutOfMemory);
                return -3;
            }
            if (!state.lowest) {
                state.width = ref->width;
                state.height = ref->height;
            }
            vedrano::seedAccumulator(*grabber);
        }
        state.learnRate = rate;
        state.learnAccept = acceptFrames;
        // Comes after the two settings are stored, because applyPace reads them from state.
        vedrano::applyPace(*ref);
        return 0;
    });
}

// May be called before learning is on: the number is kept, and vedranoSetLearning takes it into
// account through applyPace.
VEDRANO_API int32_t vedranoSetLearningBands(int32_t bands) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = openGrabber();
        if (!grabber)
            return -1;
        if (bands < 1 || bands > 64) {
            vedrano::setLastError("vedranoSetLearningBands: bands must be 1 to 64");
            return -1;
        }
        state.bands = bands;
        // The old turn could lie outside the new count: band 6 of 4 would begin at row 360 of a
        // picture 240 rows high.
        state.nextBand = 0;
        // More bands mean fewer updates per row, so a running pace is derived again from the
        // host's rate and acceptFrames.
        if (state.accumulator && vedrano::fitsReference(*grabber))
            vedrano::applyPace(*grabber->baseFrame);
        return 0;
    });
}

// Only prepares buffers and marks the ranges stale; prepareShake fills them later.
VEDRANO_API int32_t vedranoSetShake(int32_t radius) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = openGrabber();
        if (!grabber)
            return -1;
        if (radius < 0 || radius > 2) {
            vedrano::setLastError("vedranoSetShake: the radius must be 0, 1 or 2");
            return -1;
        }
        if (radius == 0) {
            vedrano::releaseShake();
            return 0;
        }
        const ImageRecord *ref = grabber->baseFrame;
        if (!ref || !ref->buffer) {
            vedrano::setLastError("vedranoSetShake: the grabber has no reference");
            return -1;
        }
        // The buffers do not depend on the radius, so going between 1 and 2 keeps them.
        if (!state.lowest || !vedrano::fitsReference(*grabber)) {
            vedrano::releaseShake();
            const uint64_t bytes = static_cast<uint64_t>(ref->width) * ref->height * 3;
            state.lowest = vedrano::allocateItems<uint8_t>(bytes);
            state.highest = vedrano::allocateItems<uint8_t>(bytes);
            state.rangeRows =
                vedrano::allocateItems<uint8_t>(vedrano::rangeScratchBytes(ref->width));
            state.movedRows = vedrano::allocateItems<uint8_t>(static_cast<uint64_t>(ref->height));
            if (!state.lowest || !state.highest || !state.rangeRows || !state.movedRows) {
                vedrano::releaseShake();
                vedrano::setLastError(vedrano::kOutOfMemory);
                return -3;
            }
            // Must be asked while width and height still hold the old size. Once they are
            // overwritten, learning buffers made for another size would seem to fit.
            if (state.accumulator && !vedrano::fitsReference(*grabber))
                vedrano::releaseLearning();
            state.width = ref->width;
            state.height = ref->height;
        }
        state.shake = radius;
        // Ranges computed with another radius are wrong for this one, even if the reference did
        // not change.
        state.rangeStale = true;
        return 0;
    });
}

// Copies the host's bytes, so the host may free its array afterwards. A null pointer removes the
// mask and needs no grid.
VEDRANO_API int32_t vedranoSetMask(const uint8_t *masked, int32_t count) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = openGrabber();
        if (!grabber)
            return -1;
        if (!masked) {
            vedrano::releaseInto(state.mask);
            return 0;
        }
        if (!grabber->internalTable) {
            vedrano::setLastError(vedrano::kNoTable);
            return -1;
        }
        const std::size_t cells = cellsOf(*grabber);
        // The copy below reads one byte per cell, so a shorter array would be read past its end.
        if (count < 0 || static_cast<std::size_t>(count) != cells) {
            vedrano::setLastError("vedranoSetMask: count must be gridCols x gridRows");
            return -1;
        }
        if (cellBytes(*grabber, state.mask, state.maskCols, state.maskRows) != 0)
            return -3;
        for (std::size_t i = 0; i < cells; ++i)
            state.mask[i] = masked[i] ? 1 : 0;
        return 0;
    });
}

// Only notes which cells to renew; renewCells does the copying when it is next given a frame.
VEDRANO_API int32_t vedranoRenewCells(const uint8_t *cells, int32_t count) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = gridGrabber();
        if (!grabber)
            return -1;
        const std::size_t n = cellsOf(*grabber);
        if (!cells || count < 0 || static_cast<std::size_t>(count) != n) {
            vedrano::setLastError("vedranoRenewCells: count must be gridCols x gridRows");
            return -1;
        }
        if (cellBytes(*grabber, state.renew, state.renewCols, state.renewRows) != 0)
            return -3;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            // Requests add up until they are carried out: cells 1 and 5 from two calls are both
            // renewed, and a call with nothing but zeros cancels nothing.
            state.renew[i] = state.renew[i] || cells[i];
            any = any || cells[i];
        }
        state.renewPending = state.renewPending || any;
        return 0;
    });
}

// Tells how many pixels at the right and bottom edges no cell covers. Either pointer may be null,
// but not both.
VEDRANO_API int32_t vedranoGetCoverage(int32_t *right, int32_t *bottom) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        Grabber *grabber = gridGrabber();
        if (!grabber)
            return -1;
        if (!right && !bottom) {
            vedrano::setLastError("vedranoGetCoverage: nowhere to write");
            return -1;
        }
        const int32_t w = grabber->baseFrame->width, h = grabber->baseFrame->height;
        // With 320 pixels and 7 columns this is 320 - 7 x 45 = 5.
        if (right)
            *right = w - grabber->gridCols * (w / grabber->gridCols);
        if (bottom)
            *bottom = h - grabber->gridRows * (h / grabber->gridRows);
        return 0;
    });
}

// Stores the choice in the shared state, so forgetDetection resets it with the other settings.
VEDRANO_API int32_t vedranoSetDifferenceImage(int32_t keep) {
    return vedrano::guarded<int32_t>(-3, [&]() -> int32_t {
        if (!openGrabber())
            return -1;
        if (keep != 0 && keep != 1) {
            vedrano::setLastError("vedranoSetDifferenceImage: keep must be 0 or 1");
            return -1;
        }
        state.keepDifference = keep == 1;
        return 0;
    });
}

} // extern "C"
