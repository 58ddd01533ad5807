#include "RequestBudget.h"

#include "Shutdown.h"

#include <algorithm>
#include <malloc.h>

RequestBudget::RequestBudget(std::size_t capacityBytes)
    : m_capacity(capacityBytes)
{
}

RequestBudget::Ticket::Ticket(RequestBudget *budget, std::size_t bytes)
    : m_budget(budget)
    , m_bytes(bytes)
{
}

RequestBudget::Ticket::~Ticket()
{
    release();
}

void RequestBudget::Ticket::release()
{
    if (m_budget && m_bytes > 0)
        m_budget->give(m_bytes);
    m_bytes = 0;
}

std::shared_ptr<RequestBudget::Ticket> RequestBudget::acquire(std::size_t bodyBytes, std::chrono::milliseconds timeout)
{
    if (bodyBytes == 0)
        return std::shared_ptr<Ticket>(new Ticket(this, 0));
    // One request larger than the whole budget still runs, alone.
    const std::size_t bytes = std::min(bodyBytes, m_capacity);
    std::unique_lock lock(m_mutex);
    const bool fits = m_freed.wait_for(lock, timeout, [&] { return Shutdown::requested() || m_used + bytes <= m_capacity; });
    if (!fits || Shutdown::requested())
        return nullptr;
    m_used += bytes;
    return std::shared_ptr<Ticket>(new Ticket(this, bytes));
}

void RequestBudget::wakeAll()
{
    std::lock_guard lock(m_mutex);
    m_freed.notify_all();
}

void RequestBudget::give(std::size_t bytes)
{
    bool idle = false;
    {
        std::lock_guard lock(m_mutex);
        m_used -= bytes;
        m_trimPending = m_trimPending || bytes >= largeBytes;
        idle = m_used == 0 && m_trimPending;
        if (idle)
            m_trimPending = false;
        m_freed.notify_all();
    }
    // The allocator keeps freed memory for reuse; after a burst of large requests, hand it back.
    if (idle)
        ::malloc_trim(0);
}
