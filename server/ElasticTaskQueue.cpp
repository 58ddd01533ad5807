#include "ElasticTaskQueue.h"

#include <chrono>

namespace {
// Extra threads go soon after a burst, and their stacks and caches with them.
constexpr auto extraThreadIdleTime = std::chrono::seconds(2);
}

ElasticTaskQueue::ElasticTaskQueue(std::size_t core, std::size_t max)
    : m_core(std::max<std::size_t>(1, core))
    , m_max(std::max(m_core, max))
{
    {
        std::lock_guard lock(m_mutex);
        // Threads are detached; shutdown() waits until the count drops to zero.
        for (std::size_t i = 0; i < m_core; ++i) {
            ++m_threads;
            std::thread([this] { work(true); }).detach();
        }
    }
    m_starter = std::thread([this] { startThreads(); });
}

ElasticTaskQueue::~ElasticTaskQueue()
{
    shutdown();
}

void ElasticTaskQueue::enqueue(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(fn));
    if (m_idle + m_starting < m_jobs.size() && m_threads < m_max && !m_stopping) {
        ++m_threads;
        ++m_toStart;
        ++m_starting;
        m_wanted.notify_one();
    }
    m_wake.notify_one();
}

void ElasticTaskQueue::startThreads()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wanted.wait(lock, [this] { return m_stopping || m_toStart > 0; });
        if (m_stopping) {
            // Those never created are no longer counted.
            m_threads -= m_toStart;
            m_starting -= m_toStart;
            m_toStart = 0;
            m_gone.notify_all();
            return;
        }
        --m_toStart;
        lock.unlock();
        std::thread([this] { work(false); }).detach();
        lock.lock();
    }
}

void ElasticTaskQueue::work(bool core)
{
    std::unique_lock lock(m_mutex);
    if (!core)
        --m_starting;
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
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        m_wanted.notify_all();
        m_gone.wait(lock, [this] { return m_threads == 0 && m_toStart == 0; });
    }
    if (m_starter.joinable())
        m_starter.join();
}
