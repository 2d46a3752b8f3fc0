/* A plain C host that never shows a window: it must not load the window
 * toolkit.  "capture" opens the clip with startCaptureFrom (run it with no
 * display: with one, startCapture makes the window "Prova"); "frames" passes
 * frames in to a grabber of vedranoStartHost (run it with a display).  Exit 0
 * when no toolkit is loaded, 77 (skipped) without the clip. */
#include "vedrano.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether a library whose path holds `name` is mapped into this process. */
static int mapped(const char *name) {
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    while (maps && !found && fgets(line, sizeof line, maps))
        found = strstr(line, name) != NULL;
    if (maps)
        fclose(maps);
    return found;
}

int main(int argc, char **argv) {
    if (argc < 3 || access(argv[2], R_OK) != 0)
        return 77;
    int failures = 0;
    if (strcmp(argv[1], "capture") == 0) {
        if (startCaptureFrom(argv[2]) != 0) {
            fprintf(stderr, "toolkit_free_host: the clip does not open\n");
            return 1;
        }
        setGrid(4, 3, 20, 0.1f);
        failures += process() != 0;
        failures += previewAvailable() != 0;
    } else {
        enum { W = 64, H = 48 };
        static uint8_t frame[W * H * 3];
        if (vedranoStartHost(W, H) != 0) {
            fprintf(stderr, "toolkit_free_host: no grabber\n");
            return 1;
        }
        setGrid(4, 3, 20, 0.1f);
        for (int i = 0; i < 5; ++i) {
            memset(frame, i * 40, sizeof frame);
            failures += vedranoProcessFrame(frame, W, H, W * 3) != 0;
        }
    }
    if (failures)
        fprintf(stderr, "toolkit_free_host: processing failed\n");
    stopCapture();
    const char *toolkit[] = {"libopencv_highgui", "libQt5"};
    for (int k = 0; k < 2; ++k)
        if (mapped(toolkit[k])) {
            fprintf(stderr, "toolkit_free_host: %s is loaded, with no window shown\n", toolkit[k]);
            ++failures;
        }
    return failures == 0 ? 0 : 1;
}
