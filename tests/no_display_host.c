/* A plain C host run with no usable display: every call must return, and
 * the process must end normally.  Exit 0 when all results are as expected,
 * 77 (skipped) without the clip. */
#include "vedrano.h"

#include <stdio.h>
#include <unistd.h>

static int failures = 0;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "no_display_host: %s\n", what);
        ++failures;
    }
}

int main(int argc, char **argv) {
    if (argc < 2 || access(argv[1], R_OK) != 0)
        return 77;
    expect(startCaptureFrom(argv[1]) == 0, "startCaptureFrom opens the clip");
    setGrid(4, 3, 20, 0.1f);
    expect(process() == 0, "process works without a window");
    expect(showOldFrame() == 0, "showOldFrame returns 0");
    /* No key can come, so the loops end with the clip. */
    expect(grabAndShow() > 100, "grabAndShow counts the clip's frames");
    expect(grabAndProcess() == -1, "grabAndProcess ends when frames stop");
    expect(stopCapture() == 0, "stopCapture");
    expect(stopCapture() == 0, "a second stopCapture");
    return failures == 0 ? 0 : 1;
}
