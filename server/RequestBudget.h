#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

// Bounds how many bytes of request bodies are worked on at once. Reading, parsing and answering a request
// costs a few times its body; a request waits (its body unread, on the wire) until enough of the budget is
// free, and gives its share back when its work ends. Every body counts: many small ones cost as much as a
// large one.
class RequestBudget
{
public:
    // From this size on, freed memory is handed back to the system at once.
    static constexpr std::size_t largeBytes = 1024 * 1024;

    explicit RequestBudget(std::size_t capacityBytes);

    class Ticket
    {
    public:
        ~Ticket();
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        // Gives the share back now rather than when the ticket goes.
        void release();

    private:
        friend class RequestBudget;
        Ticket(RequestBudget *budget, std::size_t bytes);
        RequestBudget *m_budget;
        std::size_t m_bytes;
    };

    // A ticket for a body of this many bytes, once it fits; null when it did not fit within timeout or the
    // server is stopping.
    std::shared_ptr<Ticket> acquire(std::size_t bodyBytes, std::chrono::milliseconds timeout);
    // Wakes waiting requests so that they see the server stopping.
    void wakeAll();

private:
    void give(std::size_t bytes);

    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_used = 0;
    bool m_trimPending = false; // a large body was worked on since the memory was last handed back
};
