/* A C host that defines its own get2Fold, as a host may by chance: the
 * library's records must still follow the library's rule.  Exit 0 when they
 * do; the host's own calls reach the host's function. */
#include "vedrano.h"

#include <stdio.h>

/* Deliberately wrong: were the library to call this, a 320 x 240 record
 * would get no buffer size, or a tiny one. */
int32_t get2Fold(int32_t n) {
    (void)n;
    return 1;
}

int main(void) {
    int failures = 0;
    ImageRecord *r = creaImmagine(320, 240);
    if (!r) {
        fprintf(stderr, "interposing_host: creaImmagine(320, 240) gave NULL\n");
        return 1;
    }
    if (r->bufWidth != 512 || r->bufHeight != 256) {
        fprintf(stderr, "interposing_host: buffer %d x %d, expected 512 x 256\n", r->bufWidth,
                r->bufHeight);
        ++failures;
    }
    if (r->buffer[0] != 255 || r->buffer[320 * 3] != 0) {
        fprintf(stderr, "interposing_host: visible area not as a new record has it\n");
        ++failures;
    }
    if (get2Fold(320) != 1) {
        fprintf(stderr, "interposing_host: the host's own get2Fold was not called\n");
        ++failures;
    }
    if (deleteImmagine(r) != 0)
        ++failures;
    return failures == 0 ? 0 : 1;
}
