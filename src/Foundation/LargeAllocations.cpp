#include "LargeAllocations.h"

void keepLargeAllocationsMapped()
{
#if defined(M_MMAP_THRESHOLD)
    // Setting the threshold turns its dynamic raising off.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#if defined(M_TRIM_THRESHOLD)
    // With the threshold fixed, the trim threshold stays at 128 KiB: freeing a text-shaping
    // buffer at the top of the heap gave the memory back to the kernel and took it again at the
    // next keystroke, a third of the time of typing into a long line.
    LargeAllocations::trimThreshold = 16 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, LargeAllocations::trimThreshold);
#endif
}
