/* The public header must stay plain C: this file is compiled as C11. */
#include "vedrano.h"

#include <stddef.h>

_Static_assert(offsetof(Grabber, threshold) == 4 * sizeof(void *) + 16, "Grabber layout");
_Static_assert(offsetof(ImageRecord, image) == 16 + sizeof(void *), "ImageRecord layout");

int vedrano_header_compiles_as_c(void) {
    Grabber *g = myGrabber;
    ImageRecord *r = creaImmagine(4, 4);
    int ok = (g == NULL || g->capture != NULL) && r != NULL;
    deleteImmagine(r);
    return ok;
}
