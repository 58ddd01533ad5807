#include "LargeAllocations.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

void keepLargeAllocationsMapped()
{
#if defined(M_MMAP_THRESHOLD)
    // Setting the threshold turns its dynamic raising off.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}
