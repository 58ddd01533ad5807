#include "SlotPool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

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
        void *memory = std::aligned_alloc(pageBytes, pageBytes);
        if (!memory)
            throw std::bad_alloc();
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
        std::free(page);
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
