#pragma once

#include <cstddef>

// Memory for small objects that a long document holds by the hundred thousand (one per block):
// slots of equal size, in multiples of 8 bytes up to maxBytes, cut from pages of slots. malloc
// adds a header to each chunk and rounds it to 16 bytes, at least 32: a 28-byte object took 48.
// A page goes back once none of its slots is in use. Larger sizes go to operator new. Any thread.
namespace SlotPool {
constexpr std::size_t maxBytes = 64;
void *allocate(std::size_t bytes);
// bytes: as given to allocate().
void deallocate(void *memory, std::size_t bytes);
// Slots in use and pages held (for tests and figures).
std::size_t slotsInUse();
std::size_t pagesHeld();
} // namespace SlotPool
