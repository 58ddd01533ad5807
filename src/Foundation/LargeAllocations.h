#pragma once

#include <atomic>
#include <functional>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// Keeps every large allocation (256 KB and more) in its own mapping, for the life of the process.
//
// An open 10 MB document holds arrays of tens of megabytes that grow by doubling (Qt's text
// storage among them). glibc raises its mapping threshold each time such a mapping is freed,
// after which the arrays come from the heap: each doubling then copies the array into freshly
// touched pages, a stall of up to 90 ms on the main thread. In their own mapping they grow in
// place (mremap), and freed ones go back to the system at once. Call it before any document opens.
void keepLargeAllocationsMapped();

// Runs release, which frees what worker threads built (a parse's scratch), and gives the memory
// freed back to the system. A worker thread's heap gives back its free top only when a free
// reaches it while the top is over the trim threshold, which keepLargeAllocationsMapped() raises,
// and trimming never reaches it later: without this, each such heap would keep up to the
// threshold's worth of freed pages for the life of the process. Any thread; a few hundred
// milliseconds for a 10 MB document's parse, so not on the main thread. Inline: the Markdown
// library, which builds without this folder's library, uses it.
namespace LargeAllocations {
// The trim threshold the process runs with (glibc's default until keepLargeAllocationsMapped).
inline std::atomic<int> trimThreshold{128 * 1024};
// Releases running at once: the threshold goes back up only after the last.
inline std::atomic<int> releases{0};
} // namespace LargeAllocations

inline void releaseAndGiveBack(const std::function<void()> &release)
{
#if defined(M_TRIM_THRESHOLD) && defined(__GLIBC__)
    // Low while the scratch is freed, so that each heap's top goes back as the frees reach it;
    // the main thread's typing meets the low threshold only for that while.
    if (LargeAllocations::releases++ == 0)
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    release();
    malloc_trim(0); // the free pages inside the heaps
    if (--LargeAllocations::releases == 0)
        mallopt(M_TRIM_THRESHOLD, LargeAllocations::trimThreshold);
#else
    release();
#endif
}
