/*
 * libvedrano: a camera turned into a grid of change detectors.
 *
 * Open a camera (or a clip) with startCapture / startCaptureFrom, give it a
 * grid with setGrid, then call process() once per frame: every cell of the
 * table from getGrid() becomes +1 when enough of its pixels changed against
 * the reference frame, else -1.  grab() asks for a new reference.
 *
 * All functions run on the caller's thread.  The library starts no threads
 * and takes no locks: calls must not overlap, so a host that calls from
 * several threads serialises them itself, and reading myGrabber (or a pointer
 * the library lent) while another thread closes the grabber is the host's
 * race.  No function throws or aborts; vedranoLastError() tells why the last
 * call failed.  Console lines go to standard output unless vedranoSetConsole
 * says otherwise.
 */
#ifndef VEDRANO_H
#define VEDRANO_H

#include <stdint.h>

#define VEDRANO_VERSION_MAJOR 1
#define VEDRANO_VERSION_MINOR 1
#define VEDRANO_VERSION_PATCH 0

#if defined(VEDRANO_BUILDING)
#define VEDRANO_API __attribute__((visibility("default")))
#else
#define VEDRANO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The same declarations OpenCV makes, so C++ hosts may include both. */
typedef struct _IplImage IplImage;
typedef struct CvCapture CvCapture;

/* One picture of three interleaved 8-bit channels.  The pixels live in a
 * buffer whose width and height are raised to powers of two; `image` is an
 * OpenCV header over the visible top-left width x height pixels. */
typedef struct ImageRecord {
    int32_t width;     /* visible width in pixels */
    int32_t height;    /* visible height in pixels */
    int32_t bufWidth;  /* buffer width: get2Fold(width) */
    int32_t bufHeight; /* buffer height: get2Fold(height) */
    uint8_t *buffer;   /* bufWidth * 3 * bufHeight bytes, rows bufWidth * 3 apart */
    IplImage *image;   /* header over the visible area; does not own buffer */
} ImageRecord;

/* The open grabber.  Read its fields through myGrabber; change it only
 * through the functions below. */
typedef struct Grabber {
    CvCapture *capture;     /* the library's capture handle; opaque */
    int32_t *internalTable; /* gridRows * gridCols cells, row by row; NULL until setGrid */
    ImageRecord *baseFrame; /* the reference image */
    ImageRecord *result;    /* |frame - reference|, written by process() */
    int32_t gridCols;       /* cell columns; undefined until setGrid */
    int32_t gridRows;       /* cell rows; undefined until setGrid */
    int32_t delta;          /* per-pixel difference that counts as changed, >= 0 */
    int32_t grabPending;    /* 1: the next process() renews the reference */
    float threshold;        /* fraction of a cell's pixels that must change, 0..1 */
} Grabber;

/* The open grabber, or NULL while none is open. */
extern VEDRANO_API Grabber *myGrabber;

/* ---- Version ------------------------------------------------------------ */

/* "MAJOR.MINOR.PATCH" of the loaded library; a static string. */
VEDRANO_API const char *vedranoVersion(void);

/* sizeof the record named "Grabber" or "ImageRecord" in the loaded library,
 * or -1: lets bindings check their layout of the records. */
VEDRANO_API int32_t vedranoSizeOf(const char *type);

/* ---- Grabber lifecycle ---------------------------------------------------- */

/* Opens camera `index`, asks it for 320 x 240 frames, takes the first frame
 * as the reference and opens the preview window "Prova" (when a display
 * answers).  An already open grabber is closed first.
 * Returns 0, or -1 when the camera cannot be opened, gives no first frame or
 * memory runs out; myGrabber is then NULL and a line says what failed. */
VEDRANO_API int32_t startCapture(int32_t index);

/* As startCapture, but opens `source` with OpenCV's video capture: a video
 * file, an image-sequence pattern such as "frames/%04d.png", or a stream URL.
 * A NULL or empty source fails with -1. */
VEDRANO_API int32_t startCaptureFrom(const char *source);

/* Releases the camera, the cell table and both image records, sets myGrabber
 * to NULL and destroys the preview window.  Safe with no grabber open.
 * Pointers obtained earlier from the library are invalid afterwards.
 * Returns 0. */
VEDRANO_API int32_t stopCapture(void);

/* Copies the last frame the grabber read (the first one right after
 * startCapture), in the reference's size and layout, into the visible area of
 * `into`, a record of the reference's width and height.  0, or -1 with no
 * grabber or a record of another size. */
VEDRANO_API int32_t getLastFrame(ImageRecord *into);

/* 1 when an X display answers and the window module loads, so the preview
 * loops can show a window; 0 when they will run without one (always 0 after
 * vedranoSetPreview(0)).  Probed once per process, within about 1.5 s; see
 * vedranoSetPreview. */
VEDRANO_API int32_t previewAvailable(void);

/* ---- Image records -------------------------------------------------------- */

/* Smallest power of two that is at least n and at least 2.  There is none in
 * int32 for n above 2^30: the result is then 0. */
VEDRANO_API int32_t get2Fold(int32_t n);

/* A new record of width x height visible pixels, every visible pixel
 * (255, 0, 0), everything outside it 0.  The caller owns it and releases it
 * once with deleteImmagine.  NULL when a side is below 1, when the buffer
 * would not fit OpenCV's 32-bit image sizes, or when memory runs out. */
VEDRANO_API ImageRecord *creaImmagine(int32_t width, int32_t height);

/* Releases a record from creaImmagine.  0, or -1 (with a message) for NULL
 * and for a pointer that is not a live record of creaImmagine (released
 * already, or never made by it).  The grabber's records are the grabber's:
 * stopCapture releases them. */
VEDRANO_API int32_t deleteImmagine(ImageRecord *record);

/* Fills the visible area with the colour (c0, c1, c2), each value saturated
 * to 0..255.  0, or -1 for NULL or a pointer that is not a live record. */
VEDRANO_API int32_t fillImmagine(ImageRecord *record, int32_t c0, int32_t c1, int32_t c2);

/* The open grabber's reference / difference record, or NULL with none open.
 * Borrowed: valid until stopCapture; never release them. */
VEDRANO_API ImageRecord *getBaseFrame(void);
VEDRANO_API ImageRecord *getResult(void);

/* ---- Grid settings -------------------------------------------------------- */

/* Sets the grid and the two detection settings and makes a fresh table of
 * zeros.  Counts below 1 become 2, a delta below 0 becomes 0, a threshold is
 * clamped to 0..1 (NaN is kept and makes every cell active).  Read the stored
 * values through myGrabber.  When the table cannot be had, prints a line and
 * leaves internalTable NULL with the settings stored.  No-op with no grabber. */
VEDRANO_API void setGrid(int32_t cols, int32_t rows, int32_t delta, float threshold);

/* Change one setting; applies from the next evaluation.  0, or 1 with no
 * grabber open. */
VEDRANO_API int32_t setDelta(int32_t delta);
VEDRANO_API int32_t setThreshold(float threshold);

/* The cell table (cell of column j, row i at i * gridCols + j), or NULL.
 * Borrowed: valid until the next setGrid or stopCapture. */
VEDRANO_API int32_t *getGrid(void);

/* ---- Evaluation and processing ------------------------------------------- */

/* Re-evaluates every cell from the current difference image.  The two
 * arguments are not used (NULL is fine).  No-op without grabber or table. */
VEDRANO_API void calculateGrid(IplImage *frame, IplImage *reference);

/* Asks for a new reference: the next process() that gets a frame takes it. */
VEDRANO_API void grab(void);

/* Reads one frame, renews the reference if asked, writes |frame - reference|
 * into the difference image and evaluates the cells.  Frames of another size
 * or format are converted to the reference's.
 * 0 on success; -1 with no table (or no grabber); -2 when no frame came;
 * -3 for an internal error (the capture failed or memory ran out). */
VEDRANO_API int32_t process(void);

/* ---- Preview loops (block until Escape or until frames stop) -------------- */

/* Shows the live picture in "Prova".  Returns the number of frames read. */
VEDRANO_API int32_t grabAndShow(void);

/* Shows the live picture (red and blue exchanged) with the active cells of
 * the last difference image painted red.  0 on Escape; -1 when frames stop,
 * with no table, with no grabber or when its image cannot be made. */
VEDRANO_API int32_t grabAndProcess(void);

/* Puts the reference image into "Prova" without waiting.  Returns 0. */
VEDRANO_API int32_t showOldFrame(void);

/* ======================================================================== */
/* Extensions (symbol version VEDRANO_1.1).  At their defaults every function
 * above behaves exactly as before.  New functions answer 0 on success, -1 for
 * a bad argument or a call in the wrong state, -3 for an internal error. */

/* ---- Errors and console lines ------------------------------------------- */

/* A short English message for the last failure of any library function on
 * the calling thread, or "" after a success.  A static string: do not free
 * it. */
VEDRANO_API const char *vedranoLastError(void);

#define VEDRANO_CONSOLE_STDOUT 0   /* the default: puts() to standard output */
#define VEDRANO_CONSOLE_SILENT 1   /* the lines are dropped */
#define VEDRANO_CONSOLE_CALLBACK 2 /* each line is handed to fn(line, user) */
typedef void (*VedranoConsoleFn)(const char *line, void *user);

/* Where the library's console lines ("StartCapture", ...) go; their text is
 * unchanged.  The line passed to fn is valid during the call only. */
VEDRANO_API int32_t vedranoSetConsole(int32_t mode, VedranoConsoleFn fn, void *user);

/* ---- Frame sources and host-supplied frames ----------------------------- */

/* How a source string opens: camera indices below 100 with V4L2 (100 and
 * above keep OpenCV's meaning, index + back end); files and URLs with FFmpeg;
 * image-sequence patterns ("%04d") with OpenCV's image reader.  Never a walk
 * over every back end, never a GStreamer pipeline unless asked for here.
 * A name without "scheme://" or a pattern must be an existing file or device
 * (a character device such as /dev/video0 opens with V4L2); a FIFO (also as
 * the first frame of a sequence), an empty file and a directory are refused,
 * so an open never waits for a writer.
 * These rules hold for startCapture, startCaptureFrom and the sources below. */
#define VEDRANO_BACKEND_AUTO 0
#define VEDRANO_BACKEND_V4L2 1
#define VEDRANO_BACKEND_FFMPEG 2
#define VEDRANO_BACKEND_IMAGES 3
#define VEDRANO_BACKEND_GSTREAMER 4
/* The back end for later opens of source strings; AUTO (the default) follows
 * the rule above.  Kept until changed. */
VEDRANO_API int32_t vedranoSetBackend(int32_t backend);

/* Wall-clock bounds in milliseconds for opening and for reading FFmpeg
 * sources (files and URLs), for later opens by startCapture,
 * startCaptureFrom and vedranoSourceOpen; 0 keeps OpenCV's own.  Kept until
 * changed. */
VEDRANO_API int32_t vedranoSetTimeouts(int32_t openMs, int32_t readMs);

/* The frame size asked of cameras from now on; 0 x 0 (the default) asks for
 * 320 x 240.  Kept until changed. */
VEDRANO_API int32_t vedranoSetCaptureSize(int32_t width, int32_t height);

#define VEDRANO_CONTROL_AUTO_EXPOSURE 0 /* 1 on, 0 off */
#define VEDRANO_CONTROL_EXPOSURE 1      /* the camera's own units */
#define VEDRANO_CONTROL_AUTO_WB 2       /* 1 on, 0 off */
/* A camera control applied at every later camera open; NaN leaves it as the
 * camera has it (the default).  Kept until changed. */
VEDRANO_API int32_t vedranoSetCameraControl(int32_t control, double value);

/* A frame source of its own, sharing nothing with the grabber: a host may
 * read it on a thread of its own (vedranoLastError is kept per thread).  The
 * first frame is read at open and handed out by the first read.  NULL when
 * it cannot be opened or gives no first frame (vedranoLastError says why).
 * Source functions print no console lines. */
typedef struct VedranoSource VedranoSource;
VEDRANO_API VedranoSource *vedranoSourceOpen(const char *source);
VEDRANO_API VedranoSource *vedranoSourceOpenCamera(int32_t index);

typedef struct VedranoSourceInfo {
    int32_t width, height; /* size of the first frame */
    double fps;            /* the source's frame rate, 0 when unknown */
    int64_t frameCount;    /* frames a file holds, 0 when unknown */
    int32_t live;          /* 1 for cameras and network streams */
} VedranoSourceInfo;
VEDRANO_API int32_t vedranoSourceInfo(const VedranoSource *source, VedranoSourceInfo *info);

/* Reads the next frame into `bgr`, a caller's buffer of width x height 8-bit
 * BGR pixels with rows `stride` bytes apart, converting any other size or
 * format; frames that already fit are decoded straight into it.  `seconds`
 * (media time: the source's timestamps, else position / fps, 25 fps when the
 * rate is unknown) and `position` (the frame's index from the start or the
 * last rewind, 0 for the first) may be NULL.  0, -1 for bad arguments, -2
 * when no frame came (the end, a timeout or a lost stream), -3 for an
 * internal error. */
VEDRANO_API int32_t vedranoSourceRead(VedranoSource *source, uint8_t *bgr, int32_t width,
                                      int32_t height, int32_t stride, double *seconds,
                                      int64_t *position);
/* Back to the first frame of a file: 0, or -1 when the source cannot (a
 * live one never can). */
VEDRANO_API int32_t vedranoSourceRewind(VedranoSource *source);
/* Closes and frees the source; NULL is fine. */
VEDRANO_API void vedranoSourceClose(VedranoSource *source);

/* Opens a grabber with no capture for frames of width x height that the host
 * passes in: records as startCapture makes them, a renewal pending.  An open
 * grabber is closed first; no preview window is made.  process() on it
 * answers -2 as a camera that gives no frame, and getLastFrame -1.  0 or -1,
 * as startCapture. */
VEDRANO_API int32_t vedranoStartHost(int32_t width, int32_t height);

/* The processing step on a frame the host passes in (8-bit BGR, rows
 * `stride` bytes apart, of any size: another is converted to the
 * reference's): renewal, conversion, difference and evaluation as process()
 * does them, with no capture read; works on any open grabber.  The frame is
 * only read, and not kept after the call.  0; -1 with no table, no grabber
 * or bad arguments; -3 for an internal error. */
VEDRANO_API int32_t vedranoProcessFrame(const uint8_t *bgr, int32_t width, int32_t height,
                                        int32_t stride);

/* ---- Detection ---------------------------------------------------------- */

/* These settings belong to the open grabber: each needs one (-1 without),
 * and stopCapture or the next startCapture / vedranoStartHost puts them all
 * back to their defaults, under which every result is as before. */

/* Per-cell counts and levels: once on, every evaluation also gives each
 * cell's exact count of pixels that reached delta and its level (count over
 * the cell's pixels).  Off by default.  With levels on no cell stops its walk
 * early; a masked cell and a cell of no pixels have count and level 0.
 * Levels follow every later setGrid; -3 when their tables cannot be had. */
VEDRANO_API int32_t vedranoSetLevels(int32_t on);
/* gridRows x gridCols tables row by row, or NULL with levels off or no table.
 * Borrowed: valid until the next setGrid or stopCapture. */
VEDRANO_API const int32_t *vedranoGetCounts(void);
VEDRANO_API const float *vedranoGetLevels(void);
/* Share of the examined pixels that changed in the last evaluation, with
 * levels on; -1 otherwise. */
VEDRANO_API float vedranoGetChange(void);

#define VEDRANO_CHANNEL_FIRST 0 /* the first channel only (the default) */
#define VEDRANO_CHANNEL_ANY 1   /* the largest of the three channel differences */
#define VEDRANO_CHANNEL_LUMA 2  /* the BT.601-weighted sum of the three */
/* Which bytes of the difference image decide whether a pixel changed; every
 * rule reads the difference image alone.  Luma is rounded as OpenCV's
 * BGR2GRAY rounds 8-bit pixels: (R*9798 + G*19235 + B*3735 + 16384) >> 15. */
VEDRANO_API int32_t vedranoSetChannel(int32_t rule);

/* Adaptive reference: quiet pixels move `rate` (0..1) of the way toward each
 * frame; a pixel that stays changed for `acceptFrames` evaluations in a row is
 * taken into the reference (0: never).  Rate 0, the default, keeps the fixed
 * reference.
 * The rule is the one watch systems such as Motion use: blending only quiet
 * pixels keeps a passer-by out of the reference, and accepting what stays
 * changed clears what the reference got wrong.  So both a ghost (someone who
 * stood in the reference frame and left) and a person who stands still are
 * absorbed after acceptFrames evaluations (at 25 frames a second, 75 take
 * 3 s); a slow change of light on quiet pixels is followed with a time
 * constant of about 1 / rate evaluations (rate 0.04: 25 evaluations).
 * "Changed" is the channel rule on |frame - reference| with the current
 * delta, without the shake tolerance.  The reference is kept in a private
 * 8.8 fixed-point accumulator (an 8-bit reference could not move by less than
 * one level), made here, never per frame; after each processing step
 * baseFrame holds the rounded reference, and a renewal (grab) restarts the
 * accumulator from the new frame.  -3 when the accumulator cannot be had. */
VEDRANO_API int32_t vedranoSetLearning(float rate, int32_t acceptFrames);

/* Spreads the adaptive reference's work over `bands` (1 to 64) evaluations:
 * each evaluation updates one band of rows in turn, so learning costs about
 * 1/bands as much per frame.  1, the default, updates every row every time.
 * rate and acceptFrames keep their meaning per evaluation: a band's update
 * blends as `bands` evaluations would (1 - (1 - rate)^bands of the way), and
 * a pixel is taken in after acceptFrames to acceptFrames + 2 * bands - 2
 * evaluations of change, never sooner.  What changes is a delay of up to
 * bands - 1 evaluations before a row follows the scene.  Kept until changed
 * or the grabber closes. */
VEDRANO_API int32_t vedranoSetLearningBands(int32_t bands);

/* Camera-shake tolerance: 0 (the default) off; 1 or 2, the pixel radius
 * within which a match in the reference means no change.  A pixel counts only
 * when, by the channel rule, it lies at least delta outside the range of the
 * reference values within the radius, so it also differs by delta from every
 * reference pixel there.  Applies in process() and vedranoProcessFrame, which
 * have the frame; calculateGrid, which has only the difference image, uses
 * the channel rule alone.  The ranges are rebuilt whenever the library
 * changes the reference.  -3 when their buffers cannot be had. */
VEDRANO_API int32_t vedranoSetShake(int32_t radius);

/* A cell mask of gridCols x gridRows bytes row by row, non-zero masked;
 * NULL clears it.  Masked cells are always -1 and left out of levels and
 * shares.  setGrid with other dimensions clears it, with the same ones keeps
 * it.  -1 with no cell table or a count other than gridCols x gridRows. */
VEDRANO_API int32_t vedranoSetMask(const uint8_t *masked, int32_t count);

/* Pixels the grid leaves unexamined at the right and at the bottom (either
 * pointer may be NULL).  -1 with no cell table. */
VEDRANO_API int32_t vedranoGetCoverage(int32_t *right, int32_t *bottom);

/* 0 lets process() skip writing the difference image when the host never
 * reads it (calculateGrid and the painted preview then see the last one
 * written); 1 (the default) writes it as before. */
VEDRANO_API int32_t vedranoSetDifferenceImage(int32_t keep);

/* Gain compensation: 1 scales each frame per channel back to the
 * reference's exposure before it is compared (and learnt), the gains
 * estimated robustly from sampled pixels of the cells the last evaluation
 * found quiet; 0 (the default) compares the frame as it is.  -3 when its
 * buffer cannot be had. */
VEDRANO_API int32_t vedranoSetGainCompensation(int32_t on);

/* The gains of the last processing step, frame over reference, for B, G and
 * R (1 when compensation is off or left the frame as it was). */
VEDRANO_API int32_t vedranoGetGain(float *bgr);

/* Adaptive delta: with noiseFactor > 0 (up to 16) each processing step
 * compares with a delta raised to noiseFactor times the sensor's noise (the
 * 90th percentile of the distances of sampled pixels in the cells the last
 * evaluation found quiet, smoothed over frames), never below setGrid's;
 * with darkLevel > 0 (up to 255, needs noiseFactor) a reference whose mean
 * brightness is below darkLevel lowers a delta below 255 in proportion (to a
 * quarter at most), still never below the noise: contrast follows the light.  0, 0
 * (the default) compares with setGrid's delta.  calculateGrid keeps it. */
VEDRANO_API int32_t vedranoSetAdaptiveDelta(float noiseFactor, float darkLevel);

/* The delta the last processing step compared with (setGrid's when the
 * adaptive delta is off) and the noise it measured (-1 before any); either
 * pointer may be NULL, not both. */
VEDRANO_API int32_t vedranoGetDelta(int32_t *delta, float *noise);

/* Renews part of the reference: at the next processing step the pixels of
 * every cell whose byte is non-zero (gridCols x gridRows bytes, row by row)
 * are copied from the frame (after gain compensation) into the reference,
 * and their learning restarts.  Calls before that step add up.  -1 with no
 * cell table or a count other than gridCols x gridRows. */
VEDRANO_API int32_t vedranoRenewCells(const uint8_t *cells, int32_t count);

/* ---- Embedding ---------------------------------------------------------- */

/* Called before startCapture: 0 means "no preview here", and then no window
 * is ever created; 1 (the default) keeps the window "Prova".  -1 for another
 * value or while a grabber is open; kept until changed.
 * Even when allowed, a window is made only where the toolkit can have one,
 * decided once per process from these environment variables:
 *   DISPLAY          an X server that accepts and answers within about 1.5 s
 *                    (a silent one counts as none);
 *   QT_QPA_PLATFORM  unset, or naming xcb, offscreen or minimal (any other
 *                    platform, wayland included, counts as no display).
 * Otherwise the preview calls run without a window, and no key can end the
 * preview loops: they run until the frames stop. */
VEDRANO_API int32_t vedranoSetPreview(int32_t allowed);

#ifdef __cplusplus
}
#endif

#endif /* VEDRANO_H */
