#pragma once

// Keeps every large allocation (256 KB and more) in its own mapping, for the life of the process.
//
// An open 10 MB document holds arrays of tens of megabytes that grow by doubling (Qt's text
// storage among them). glibc raises its mapping threshold each time such a mapping is freed,
// after which the arrays come from the heap: each doubling then copies the array into freshly
// touched pages, a stall of up to 90 ms on the main thread. In their own mapping they grow in
// place (mremap), and freed ones go back to the system at once. Call it before any document opens.
void keepLargeAllocationsMapped();
