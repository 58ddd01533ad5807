#include "ElasticTaskQueue.h"

#include <chrono>
#include <thread>

namespace {
// Extra threads go soon after a burst, and their stacks and caches with them.
constexpr auto extraThreadIdleTime = std::chrono::seconds(2);
}

ElasticTaskQueue::ElasticTaskQueue(std::size_t core, std::size_t max)
    : m_core(std::max<std::size_t>(1, core))
    , m_max(std::max(m_core, max))
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_core; ++i)
        spawn(true);
}

ElasticTaskQueue::~ElasticTaskQueue()
{
    shutdown();
}

void ElasticTaskQueue::spawn(bool core)
{
    // Called with m_mutex held. Threads are detached; shutdown() waits until the count drops to zero.
    ++m_threads;
    std::thread([this, core] { work(core); }).detach();
}

void ElasticTaskQueue::enqueue(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(fn));
    if (m_idle < m_jobs.size() && m_threads < m_max)
        spawn(false);
    m_wake.notify_one();
}

void ElasticTaskQueue::work(bool core)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        const bool woken = m_wake.wait_for(lock, extraThreadIdleTime, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_jobs.empty() && (m_stopping || (!woken && !core)))
            break;
        if (m_jobs.empty())
            continue;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --m_threads;
    // Notified under the lock: shutdown() may destroy this object as soon as it sees zero threads.
    m_gone.notify_all();
}

void ElasticTaskQueue::shutdown()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    m_gone.wait(lock, [this] { return m_threads == 0; });
}
