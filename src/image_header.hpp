// The toolkit's side of an image record: the IplImage header over its visible
// area, and the fill.  The rest of a record is plain memory, so the records,
// the kernels and the evaluation also build where OpenCV is not at hand.
#pragma once

#include "vedrano.h"

#include <cstdint>

namespace vedrano {

// Gives the record its header (allocated with allocate(), released with
// release()); false when memory runs out.  May throw the toolkit's errors.
bool makeHeader(ImageRecord &record);

// Fills the visible area with (c0, c1, c2), each value saturated to 0..255.
void fillVisible(ImageRecord &record, int32_t c0, int32_t c1, int32_t c2);

} // namespace vedrano
