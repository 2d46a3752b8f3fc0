/* A C host that opens a clip and uses the preview calls, for the display
 * tests: prints how long the open took and whether a window can be had, and
 * keeps a SIGINT/SIGTERM handler as an interactive host would.
 * Usage: display_host CLIP [nopreview].  Exit 0, 4 when a signal came. */
#include "vedrano.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t signalled = 0;

static void onSignal(int sig) {
    (void)sig;
    signalled = 1;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    vedranoSetConsole(VEDRANO_CONSOLE_SILENT, NULL, NULL);
    if (argc > 2 && strcmp(argv[2], "nopreview") == 0 && vedranoSetPreview(0) != 0)
        return 3;
    const double start = now();
    const int opened = startCaptureFrom(argv[1]);
    const double took = now() - start;
    const int preview = previewAvailable();
    printf("opened %d in %.3f s, preview %d\n", opened, took, preview);
    fflush(stdout);
    if (opened != 0)
        return 1;
    setGrid(4, 3, 20, 0.1f);
    int ok = process() == 0 && showOldFrame() == 0;
    stopCapture();
    if (signalled) {
        puts("signalled");
        return 4;
    }
    return ok ? 0 : 1;
}
