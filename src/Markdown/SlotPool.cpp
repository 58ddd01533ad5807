#include "SlotPool.h"

#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>

namespace {

constexpr std::size_t pageBytes = 64 * 1024;
constexpr std::size_t classCount = SlotPool::maxBytes / 8;

// A page starts with this header, its slots after it. Pages are aligned to their size, so a
// slot's page is found from the slot's address.
struct Page {
    Page *prev = nullptr; // among its class's pages with room
    Page *next = nullptr;
    void *free = nullptr;  // slots given back, linked through themselves
    std::size_t slot = 0;  // bytes
    std::size_t used = 0;  // slots handed out
    std::size_t fresh = 0; // where the slots never handed out start
    bool listed = false;   // among the pages with room
};
constexpr std::size_t firstSlot = (sizeof(Page) + 7) / 8 * 8;

struct Pools {
    std::mutex mutex;
    Page *withRoom[classCount] = {};
    std::size_t slotsInUse = 0;
    std::size_t pages = 0;
};

// Never destroyed: a document's blocks may go after this file's statics at exit.
Pools &pools()
{
    static auto *p = new Pools;
    return *p;
}

// Pages are mapped apart from the heap: freed ones go back to the system at once, and their
// slots, kept for long, leave no holes among the heap's short-lived allocations.
void *mapPage()
{
    // Twice the size, then cut to a run aligned to it.
    void *mapped = ::mmap(nullptr, 2 * pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + pageBytes - 1) & ~std::uintptr_t(pageBytes - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const std::uintptr_t tail = start + 2 * pageBytes - (aligned + pageBytes))
        ::munmap(reinterpret_cast<void *>(aligned + pageBytes), tail);
    return reinterpret_cast<void *>(aligned);
}

std::size_t classOf(std::size_t bytes)
{
    return (bytes + 7) / 8 - 1;
}

bool pooled(std::size_t bytes)
{
    return bytes > 0 && bytes <= SlotPool::maxBytes;
}

void link(Page *&head, Page *page)
{
    page->prev = nullptr;
    page->next = head;
    if (head)
        head->prev = page;
    head = page;
    page->listed = true;
}

void unlink(Page *&head, Page *page)
{
    if (page->prev)
        page->prev->next = page->next;
    else
        head = page->next;
    if (page->next)
        page->next->prev = page->prev;
    page->prev = page->next = nullptr;
    page->listed = false;
}

} // namespace

void *SlotPool::allocate(std::size_t bytes)
{
    if (!pooled(bytes))
        return ::operator new(bytes);
    Pools &p = pools();
    const std::size_t c = classOf(bytes);
    const std::lock_guard lock(p.mutex);
    Page *page = p.withRoom[c];
    if (!page) {
        void *memory = mapPage();
        page = new (memory) Page;
        page->slot = (c + 1) * 8;
        page->fresh = firstSlot;
        link(p.withRoom[c], page);
        ++p.pages;
    }
    void *slot = page->free;
    if (slot) {
        page->free = *static_cast<void **>(slot);
    } else {
        slot = reinterpret_cast<char *>(page) + page->fresh;
        page->fresh += page->slot;
    }
    ++page->used;
    ++p.slotsInUse;
    if (!page->free && page->fresh + page->slot > pageBytes)
        unlink(p.withRoom[c], page);
    return slot;
}

void SlotPool::deallocate(void *memory, std::size_t bytes)
{
    if (!memory)
        return;
    if (!pooled(bytes)) {
        ::operator delete(memory);
        return;
    }
    Pools &p = pools();
    const std::size_t c = classOf(bytes);
    auto *page = reinterpret_cast<Page *>(reinterpret_cast<std::uintptr_t>(memory) & ~std::uintptr_t(pageBytes - 1));
    const std::lock_guard lock(p.mutex);
    *static_cast<void **>(memory) = page->free;
    page->free = memory;
    --page->used;
    --p.slotsInUse;
    if (!page->listed)
        link(p.withRoom[c], page);
    // An empty page goes back unless it is the only one with room: one object made and dropped
    // in turn would otherwise take and free a page each time.
    if (page->used == 0 && (page->prev || page->next)) {
        unlink(p.withRoom[c], page);
        page->~Page();
        ::munmap(page, pageBytes);
        --p.pages;
    }
}

std::size_t SlotPool::slotsInUse()
{
    Pools &p = pools();
    const std::lock_guard lock(p.mutex);
    return p.slotsInUse;
}

std::size_t SlotPool::pagesHeld()
{
    Pools &p = pools();
    const std::lock_guard lock(p.mutex);
    return p.pages;
}
